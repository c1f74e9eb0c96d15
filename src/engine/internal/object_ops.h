// Reference release and object deletion, inside a caller's transaction.
//
// These are the only routines that change reference counts (besides the 0
// that Put writes for a new object) and that remove objects. They read with
// exclusive locks and stage writes in the caller's transaction; the caller
// commits or discards it, and must discard it on any non-OK status.

#ifndef LUMARITH_ENGINE_INTERNAL_OBJECT_OPS_H_
#define LUMARITH_ENGINE_INTERNAL_OBJECT_OPS_H_

#include <rocksdb/status.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace rocksdb {
class ColumnFamilyHandle;
class Transaction;
}  // namespace rocksdb

namespace lumarith::internal {

// Changes to the total-store-bytes counter staged by one transaction. They
// reach the counter only when that transaction commits, so a retried or
// failed transaction never moves it.
struct PendingBytes {
  uint64_t added = 0;    // sizes of objects the transaction creates
  uint64_t removed = 0;  // sizes of objects the transaction deletes

  // Applies the staged changes; call once, after a successful commit. The
  // subtraction saturates at zero even against concurrent updates.
  void ApplyTo(std::atomic<uint64_t>* counter) const;
};

// Lowers (delta == -1) or raises (any other delta) the count of `object_id`
// by one, storing the count written in `*new_count` on success.
// InvalidArgument "txn is null"; Corruption "refcount underflow" when
// lowering a missing or zero count; Corruption "refcount value is not
// uint64_le"; the read's or write's own status.
rocksdb::Status AdjustRefcount(rocksdb::Transaction* txn,
                               rocksdb::ColumnFamilyHandle* refcount_cf,
                               std::string_view object_id, int64_t delta,
                               uint64_t* new_count);

// Stages the removal of all five records of `object_id`, whatever its count,
// and adds its size to `pending->removed`. A dedup entry that names another
// object is left alone; `lru_cf` may be null to leave the LRU entry.
// InvalidArgument "txn is null"; Corruption "object_meta missing; best-effort
// cleanup done" (value and count deletes are staged); Corruption "Failed to
// parse object metadata"; a read's or staged delete's own status.
rocksdb::Status DeleteObject(rocksdb::Transaction* txn,
                             rocksdb::ColumnFamilyHandle* object_store_cf,
                             rocksdb::ColumnFamilyHandle* dedup_index_cf,
                             rocksdb::ColumnFamilyHandle* refcount_cf,
                             rocksdb::ColumnFamilyHandle* object_meta_cf,
                             rocksdb::ColumnFamilyHandle* lru_cf,
                             PendingBytes* pending, std::string_view object_id);

// True when no record of `object_id` is left (no count, no metadata, no
// value): maintenance removed the object while keys still pointed at it.
// Reads inside `txn`, locking the count and metadata records.
rocksdb::Status ObjectWhollyGone(rocksdb::Transaction* txn,
                                 rocksdb::ColumnFamilyHandle* object_store_cf,
                                 rocksdb::ColumnFamilyHandle* refcount_cf,
                                 rocksdb::ColumnFamilyHandle* object_meta_cf,
                                 std::string_view object_id, bool* gone);

}  // namespace lumarith::internal

#endif  // LUMARITH_ENGINE_INTERNAL_OBJECT_OPS_H_
