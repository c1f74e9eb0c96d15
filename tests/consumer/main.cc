// Opens a store through the installed headers and library, stores a value
// twice and reads it back.

#include <lumarith/store.h>

#include <cstdio>
#include <memory>
#include <string>

// Threads one status through open, two puts, a get and a count, so the first failure skips the
// rest; exits 2 on bad usage, 1 on failure.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer STORE_DIR\n");
    return 2;
  }
  std::unique_ptr<lumarith::Store> store;
  rocksdb::Status s =
      lumarith::Store::Open(argv[1], &store, lumarith::Options());
  if (s.ok()) s = store->Put("a", "shared");
  if (s.ok()) s = store->Put("b", "shared");
  std::string value;
  if (s.ok()) s = store->Get("b", &value);
  uint64_t objects = 0;
  if (s.ok()) s = store->CountUniqueValues(&objects);
  if (!s.ok()) {
    std::fprintf(stderr, "consumer: %s\n", s.ToString().c_str());
    return 1;
  }
  // Both keys hold "shared", so one object is expected; 2 would mean the second put stored its own
  // copy.
  if (value != "shared" || objects != 1) {
    std::fprintf(stderr, "consumer: unexpected value or object count\n");
    return 1;
  }
  std::printf("consumer ok: %s stored once\n", value.c_str());
  return 0;
}
