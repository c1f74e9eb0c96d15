/*
 * Runs a pooled write as rounds of reserve, upload, publish and settle, passing each value's state
 * between steps in the shared vector; a failure ends the write unless Publish asks for another
 * round.
 */
#include "core/value_pool.h"

#include <algorithm>

namespace lumarith::internal {

using rocksdb::Status;

namespace {

Status Upload(ValuePool* pool, std::vector<PoolValue>* values) {
  for (PoolValue& v : *values) {
    if (!v.upload) continue;
    Status s = pool->Write(v.name, v.bytes, &v.crc32c);
    if (!s.ok()) return s;
    v.written = true;
  }
  return Status::OK();
}

}  // namespace

Status WriteThroughPool(ValuePool* pool, PoolWrite* write,
                        std::vector<PoolValue>* values, int rounds,
                        const Status& exhausted) {
  const bool any = !values->empty();
  // At least one round runs even when `rounds` is zero or negative, so the publish is never
  // skipped.
  for (int round = 0; round < std::max(1, rounds); ++round) {
    if (any) {
      // Keeps only the bytes: names and flags of a settled round must not reach the next Reserve
      // or Settle.
      for (PoolValue& v : *values) v = PoolValue(v.bytes);
      Status s = write->Reserve(values);
      if (s.ok()) {
        write->Reached(PoolStep::kReserved);
        s = Upload(pool, values);
      }
      if (!s.ok()) {
        write->Settle(*values, s);
        return s;
      }
      write->Reached(PoolStep::kUploaded);
    }
    bool reserve_again = false;
    Status s = write->Publish(values, &reserve_again);
    if (any) {
      if (s.ok()) write->Reached(PoolStep::kPublished);
      write->Settle(*values, s);
    }
    if (s.ok() || !reserve_again) return s;
  }
  return exhausted;
}

}  // namespace lumarith::internal
