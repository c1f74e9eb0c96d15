/*
 * Stages reference count changes and object removal in a transaction the caller owns, and keeps
 * the byte counter in step with them. Records are read under exclusive locks before they are
 * changed, so concurrent transactions on the same object queue up instead of losing updates.
 * Removal starts from the metadata, which holds the digest, access time and size needed to reach
 * the other records. Byte changes gather in PendingBytes and touch the shared counter only through
 * ApplyTo, once the commit is done.
 */
#include "engine/internal/object_ops.h"

#include <rocksdb/utilities/transaction.h>

#include <string>

#include "engine/internal/records.h"
#include "engine/store_internal.h"

namespace lumarith::internal {

using rocksdb::ColumnFamilyHandle;
using rocksdb::ReadOptions;
using rocksdb::Slice;
using rocksdb::Status;
using rocksdb::Transaction;

// Adds before it subtracts, so a transaction's own additions can absorb its removals. With a
// counter of 100, 20 added and 150 removed, it goes to 120 and then to 0 instead of wrapping.
void PendingBytes::ApplyTo(std::atomic<uint64_t>* counter) const {
  if (added != 0) counter->fetch_add(added, std::memory_order_acq_rel);
  if (removed == 0) return;
  uint64_t current = counter->load(std::memory_order_acquire);
  uint64_t next;
  // A failed exchange reloads `current`, so the clamp is worked out again from the value another
  // thread just stored. A plain fetch_sub could not clamp.
  do {
    next = removed > current ? 0 : current - removed;
  } while (!counter->compare_exchange_weak(
      current, next, std::memory_order_acq_rel, std::memory_order_acquire));
}

Status AdjustRefcount(Transaction* txn, ColumnFamilyHandle* refcount_cf,
                      std::string_view object_id, int64_t delta,
                      uint64_t* new_count) {
  if (txn == nullptr) return Status::InvalidArgument("txn is null");
  // Only exactly -1 lowers; the size of `delta` is otherwise ignored, so +5 or -2 also raises by
  // one.
  const bool lower = delta == -1;
  std::string stored;
  Status s = txn->GetForUpdate(ReadOptions(), refcount_cf, ToSlice(object_id),
                               &stored, /*exclusive=*/true,
                               /*do_validate=*/true);
  uint64_t count;
  // A missing record counts as zero: raising it writes 1, lowering it is an underflow.
  if (s.IsNotFound()) {
    if (lower) return Status::Corruption("refcount underflow");
    count = 1;
  } else if (!s.ok()) {
    return s;
  } else {
    const std::optional<uint64_t> current = DecodeRefcount(stored);
    if (!current) return Status::Corruption("refcount value is not uint64_le");
    if (lower) {
      // Checked before the subtraction, which would wrap an unsigned zero to the largest count and
      // keep the object forever.
      if (*current == 0) return Status::Corruption("refcount underflow");
      count = *current - 1;
    } else {
      count = *current + 1;
    }
  }
  s = txn->Put(refcount_cf, ToSlice(object_id), EncodeRefcount(count),
               /*assume_tracked=*/false);
  if (!s.ok()) return s;
  *new_count = count;
  return Status::OK();
}

Status DeleteObject(Transaction* txn, ColumnFamilyHandle* object_store_cf,
                    ColumnFamilyHandle* dedup_index_cf,
                    ColumnFamilyHandle* refcount_cf,
                    ColumnFamilyHandle* object_meta_cf,
                    ColumnFamilyHandle* lru_cf, PendingBytes* pending,
                    std::string_view object_id) {
  if (txn == nullptr) return Status::InvalidArgument("txn is null");
  const Slice id = ToSlice(object_id);
  std::string meta_bytes;
  Status s = txn->GetForUpdate(ReadOptions(), object_meta_cf, id, &meta_bytes,
                               /*exclusive=*/true, /*do_validate=*/true);
  if (s.IsNotFound()) {
    // The dedup and LRU keys are only known from the metadata, so only the
    // value and the count can be cleaned up. The caller discards the
    // transaction on this status anyway.
    txn->Delete(object_store_cf, id, false).PermitUncheckedError();
    txn->Delete(refcount_cf, id, false).PermitUncheckedError();
    return Status::Corruption("object_meta missing; best-effort cleanup done");
  }
  if (!s.ok()) return s;

  ObjectMeta meta;
  if (!ObjectMeta::Deserialize(meta_bytes, &meta)) {
    return Status::Corruption("Failed to parse object metadata");
  }

  std::string dedup_target;
  // Put takes the same exclusive lock on a digest before it reuses an object, so it cannot pick
  // this one as a dedup hit while the removal is under way.
  s = txn->GetForUpdate(ReadOptions(), dedup_index_cf, meta.digest,
                        &dedup_target, /*exclusive=*/true,
                        /*do_validate=*/true);
  if (s.ok()) {
    // A dedup entry naming another object means the digest was taken over
    // since; it belongs to that object now.
    if (dedup_target == object_id) {
      s = txn->Delete(dedup_index_cf, meta.digest, false);
      if (!s.ok()) return s;
    }
  } else if (!s.IsNotFound()) {
    return s;
  }

  // The LRU key is rebuilt from the stored access time, so it finds the entry only while the two
  // agree.
  if (lru_cf != nullptr && meta.has_times()) {
    // A stale LRU entry is harmless (eviction skips it), so its delete may
    // fail without failing the removal.
    txn->Delete(lru_cf, MakeLRUKey(meta.last_access_us, object_id), false)
        .PermitUncheckedError();
  }

  s = txn->Delete(object_store_cf, id, false);
  if (!s.ok()) return s;
  s = txn->Delete(object_meta_cf, id, false);
  if (!s.ok()) return s;
  s = txn->Delete(refcount_cf, id, false);
  if (!s.ok()) return s;

  // Reached only once the required deletes are staged, so a failed removal adds nothing to the
  // byte count.
  pending->removed += meta.size_bytes;
  return Status::OK();
}

// Stops at the first record found, leaving `*gone` false with an OK status; only three NotFound
// results set it. Any other read error is returned, so an unreadable record is never taken for a
// missing one.
Status ObjectWhollyGone(Transaction* txn, ColumnFamilyHandle* object_store_cf,
                        ColumnFamilyHandle* refcount_cf,
                        ColumnFamilyHandle* object_meta_cf,
                        std::string_view object_id, bool* gone) {
  const Slice id = ToSlice(object_id);
  std::string ignored;
  *gone = false;
  for (ColumnFamilyHandle* cf : {refcount_cf, object_meta_cf}) {
    Status s = txn->GetForUpdate(ReadOptions(), cf, id, &ignored,
                                 /*exclusive=*/true, /*do_validate=*/true);
    if (s.ok()) return Status::OK();
    if (!s.IsNotFound()) return s;
  }
  // Comes last because it loads the whole value, which is worth doing only when both small records
  // are missing.
  Status s = txn->Get(ReadOptions(), object_store_cf, id, &ignored);
  if (s.ok()) return Status::OK();
  if (!s.IsNotFound()) return s;
  *gone = true;
  return Status::OK();
}

}  // namespace lumarith::internal
