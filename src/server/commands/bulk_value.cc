#include "server/commands/bulk_value.h"

#include <rocksdb/slice.h>

#include <string>

#include "lumarith/store.h"
#include "server/resp.h"

namespace lumarith::server {
namespace {

// Room in the reply for a value that the store assembles from its chunks.
class BulkSpace : public lumarith::ValueBuffer {
 public:
  explicit BulkSpace(std::string* out) : out_(out) {}
  char* Allocate(size_t size) override {
    used_ = true;
    return AppendBulkSpace(out_, size);
  }
  bool used() const { return used_; }

 private:
  std::string* out_;
  bool used_ = false;
};

}  // namespace

rocksdb::Status BulkValue(ServerContext& ctx, std::string_view key, Reply& r) {
  thread_local std::string buffer;
  rocksdb::Status s;
  {
    rocksdb::PinnableSlice value(&buffer);
    BulkSpace space(r.out());
    s = ctx.store->GetPinnedOrAssembled(key, &value, &space);
    if (s.ok() && !space.used()) {
      r.Bulk(std::string_view(value.data(), value.size()));
    }
  }
  // A large value's buffer is not kept by the thread.
  if (buffer.capacity() > (1 << 20)) std::string().swap(buffer);
  return s;
}

}  // namespace lumarith::server
