// LRU keys sort by time first, then by object id, for any two inputs.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "local/internal/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16 + 2 * 16) return 0;
  uint64_t t1, t2;
  memcpy(&t1, data, 8);
  memcpy(&t2, data + 8, 8);
  const std::string id1(reinterpret_cast<const char*>(data + 16), 16);
  const std::string id2(reinterpret_cast<const char*>(data + 32), 16);
  using lumarith::internal::MakeLRUKey;
  const std::string k1 = MakeLRUKey(t1, id1), k2 = MakeLRUKey(t2, id2);
  if (k1.size() != 24 || k2.size() != 24) abort();
  const int by_key = k1.compare(k2);
  const int by_time = t1 < t2 ? -1 : t1 > t2 ? 1 : 0;
  // std::string compares bytes as unsigned chars, like RocksDB's comparator.
  const int by_id = id1.compare(id2);
  const int expected = by_time != 0 ? by_time : by_id;
  if ((by_key < 0) != (expected < 0) || (by_key > 0) != (expected > 0)) abort();
  return 0;
}
