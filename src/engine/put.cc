// Put: store a value under a key with content deduplication.

#include <string>

#include "engine/call_guard.h"
#include "engine/internal/normalize.h"
#include "engine/internal/object_ops.h"
#include "engine/internal/records.h"
#include "engine/internal/sha256.h"
#include "engine/retry.h"

namespace lumarith {

using internal::AttemptResult;
using internal::ToSlice;
using rocksdb::ReadOptions;
using rocksdb::Status;

Status Store::Put(std::string_view key, std::string_view value) {
  CallGuard guard(this);
  if (!guard.admitted()) return internal::ClosedStatus();
  return PutImpl(key, value);
}

// Hashes the value once, then runs a transaction that finds or creates the object for that digest,
// points the key at it, raises its count and releases the object the key held before. All of it
// commits together, so a key never names an object whose count leaves it out.
Status Store::PutImpl(std::string_view key, std::string_view value) {
  MetricsSink* metrics = sink();
  if (metrics != nullptr) {
    metrics->Counter(names::kPutCalls, 1);
    metrics->Histogram(names::kPutValueBytes,
                       static_cast<int64_t>(value.size()));
  }
  internal::OperationScope scope(internal::OperationKind::kPut, metrics,
                                 options_.tracer.get(), names::kSpanPut);
  scope.Attribute(names::kAttrKeyBytes, static_cast<int64_t>(key.size()));
  scope.Attribute(names::kAttrValueBytes, static_cast<int64_t>(value.size()));

  // Normalization and hashing run once per call, so retries cost only
  // database work.
  const int64_t t0 = scope.Now();
  std::string normalized;
  std::string_view hash_input = value;
  const NormalizationMode mode = options_.normalization_mode;
  const uint64_t limit = options_.normalization_max_bytes;
  // A limit of 0 means no limit. With a limit of 1000, a value of 1000 bytes is normalized and one
  // of 1001 is hashed as it is.
  if (mode != NormalizationMode::NONE &&
      !(limit != 0 && value.size() > limit)) {
    const int64_t n0 = scope.Now();
    normalized = internal::Normalize(value, mode);
    scope.Sample(names::kPutNormalizeUs, scope.Now() - n0);
    scope.Attribute(names::kAttrNormalizedBytes,
                    static_cast<int64_t>(normalized.size()));
    // Only the hash sees the normalized form; the bytes stored are the caller's. Values that
    // normalize alike therefore share one object, which keeps the bytes of whichever was stored
    // first. The view points into `normalized`, so that string must outlive the hashing.
    hash_input = normalized;
  }
  std::string digest;
  if (!internal::Sha256(hash_input, &digest)) {
    return scope.Finish(Status::IOError("SHA-256 digest failed"));
  }
  // Measured from `t0`, so this sample includes the normalization time as well.
  scope.Sample(names::kPutSha256Us, scope.Now() - t0);

  const ReadOptions read_options;
  return RunWithRetry(
      &scope, /*is_put=*/true,
      [&](rocksdb::Transaction* txn,
          internal::PendingBytes* pending) -> AttemptResult {
        std::string old_id;
        // Locks the key first, so `old_id` stays its current object until the transaction ends and
        // its reference is released exactly once.
        Status s =
            txn->GetForUpdate(read_options, user_kv_, ToSlice(key), &old_id,
                              /*exclusive=*/true, /*do_validate=*/true);
        bool had_old = true;
        if (s.IsNotFound()) {
          had_old = false;
        } else if (internal::IsRetryable(s)) {
          return AttemptResult::Retry(names::kEventRetryUserKeyLock);
        } else if (!s.ok()) {
          return AttemptResult::Finish(s);
        }

        std::string target_id;
        bool renewed = false;
        // The lock is taken even when the digest has no entry yet. Two Puts of the same new
        // content thus run one after the other, and the second finds the first's object instead of
        // creating a duplicate.
        s = txn->GetForUpdate(read_options, dedup_index_, digest, &target_id,
                              /*exclusive=*/true, /*do_validate=*/true);
        if (s.IsNotFound()) {
          scope.dedup_hit = false;
          scope.Count(names::kPutDedupMissTotal);
          scope.Count(names::kPutObjectCreatedTotal);
          target_id = internal::RandomObjectId128();
          s = txn->Put(object_store_, target_id, ToSlice(value), false);
          if (!s.ok()) return AttemptResult::Finish(s);
          ++scope.batch_writes;
          // One reading serves both the metadata and the LRU key. DeleteObject rebuilds that key
          // from `last_access_us`, so a second clock reading here could leave an entry it would
          // not find.
          const uint64_t now = GetWallClockMicros();
          internal::ObjectMeta meta;
          meta.digest = digest;
          meta.created_at_us = now;
          meta.last_access_us = now;
          // The same size is added to `pending` below and subtracted by DeleteObject later, so
          // creating and removing an object cancel out in the byte counter.
          meta.size_bytes = value.size();
          s = txn->Put(object_meta_, target_id, meta.Serialize(), false);
          if (!s.ok()) return AttemptResult::Finish(s);
          ++scope.batch_writes;
          s = txn->Put(lru_index_, internal::MakeLRUKey(now, target_id),
                       rocksdb::Slice(), false);
          if (!s.ok()) return AttemptResult::Finish(s);
          ++scope.batch_writes;
          s = txn->Put(dedup_index_, digest, target_id, false);
          if (!s.ok()) return AttemptResult::Finish(s);
          ++scope.batch_writes;
          // Starts at 0 because the shared path below raises it to 1 in this same transaction, for
          // new and reused objects alike.
          s = txn->Put(refcount_, target_id, internal::EncodeRefcount(0),
                       false);
          if (!s.ok()) return AttemptResult::Finish(s);
          ++scope.batch_writes;
          pending->added += value.size();
        } else if (s.ok()) {
          scope.Count(names::kPutDedupHitTotal);
          scope.dedup_hit = true;
          // A reused object may be past its lifetime already; renewing it keeps the key written
          // now from pointing at an expired object.
          s = RenewIfExpired(txn, target_id, &renewed);
          if (!s.ok()) return AttemptResult::Finish(s);
          if (renewed) ++scope.batch_writes;
        } else if (internal::IsRetryable(s)) {
          return AttemptResult::Retry(names::kEventRetryDedupLock);
        } else {
          return AttemptResult::Finish(s);
        }
        scope.had_old = had_old;

        // The key already holds its one reference to this object, so neither the key nor the count
        // may change. A commit is needed only when the renewal staged new metadata.
        if (had_old && old_id == target_id) {
          scope.noop_overwrite = true;
          scope.Count(names::kPutNoopOverwriteTotal);
          if (renewed) return AttemptResult::Commit();
          // Nothing was staged; the rollback only releases the locks early.
          txn->Rollback().PermitUncheckedError();
          return AttemptResult::Finish(Status::OK());
        }

        s = txn->Put(user_kv_, ToSlice(key), target_id, false);
        if (!s.ok()) return AttemptResult::Finish(s);
        ++scope.batch_writes;

        uint64_t count = 0;
        // Counts the reference just written to the key; without it, deleting another key that
        // shares the object could remove it under this one.
        s = internal::AdjustRefcount(txn, refcount_, target_id, +1, &count);
        if (!s.ok()) return AttemptResult::Finish(s);
        ++scope.batch_writes;

        if (had_old) {
          // May delete the old object if this was its last reference. Replacing a sole 4-byte
          // value with a new 10-byte one leaves 10 added and 4 removed in `pending`.
          s = ReleaseReference(txn, old_id, &scope, pending,
                               /*count_failed_gc=*/false);
          if (!s.ok()) return AttemptResult::Finish(s);
        }
        return AttemptResult::Commit();
      });
}

// Restarts an object's lifetime when its age exceeds the default TTL. With a TTL of 60 seconds, an
// age of 60,000,000 microseconds is still fresh and 60,000,001 is renewed. `*renewed` turns true
// only once the new metadata is staged, which tells Put that it has something to commit.
Status Store::RenewIfExpired(rocksdb::Transaction* txn,
                             const std::string& object_id, bool* renewed) {
  *renewed = false;
  if (options_.default_ttl_seconds == 0) return Status::OK();
  std::string meta_bytes;
  Status s = txn->GetForUpdate(ReadOptions(), object_meta_, object_id,
                               &meta_bytes, /*exclusive=*/true,
                               /*do_validate=*/true);
  // An object without metadata or times never expires: nothing to renew.
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  internal::ObjectMeta meta;
  internal::ObjectMeta::Deserialize(meta_bytes, &meta);
  const uint64_t now = GetWallClockMicros();
  if (!meta.has_times() ||
      internal::ElapsedMicros(now, meta.created_at_us) <=
          internal::SecondsToMicros(options_.default_ttl_seconds)) {
    return Status::OK();
  }
  // `last_access_us` stays as it is, since the LRU entry's key is built from it and is not
  // rewritten here.
  meta.created_at_us = now;
  s = txn->Put(object_meta_, object_id, meta.Serialize(), false);
  if (!s.ok()) return s;
  *renewed = true;
  return Status::OK();
}

// Drops one reference and, at zero with garbage collection on, removes the object in the same
// transaction. An OK status may also mean the object was already gone and nothing was staged.
Status Store::ReleaseReference(rocksdb::Transaction* txn,
                               const std::string& object_id,
                               internal::OperationScope* scope,
                               internal::PendingBytes* pending,
                               bool count_failed_gc) {
  uint64_t count = 0;
  Status s = internal::AdjustRefcount(txn, refcount_, object_id, -1, &count);
  if (s.IsCorruption()) {
    // Sweep, Prune and eviction remove objects that keys still point at. A
    // key whose object is wholly gone is released without touching it; an
    // object that is only partly present is real damage and stays an error.
    bool gone = false;
    Status g = internal::ObjectWhollyGone(txn, object_store_, refcount_,
                                          object_meta_, object_id, &gone);
    if (!g.ok()) return g;
    // A zero or malformed count still exists as a record, so `gone` stays false and the corruption
    // is returned.
    return gone ? Status::OK() : s;
  }
  if (!s.ok()) return s;
  ++scope->batch_writes;
  // With garbage collection off, the object stays with a count of 0, and a later Put of the same
  // content can find it and raise it to 1 again.
  if (count != 0 || !options_.enable_gc) return Status::OK();

  s = internal::DeleteObject(txn, object_store_, dedup_index_, refcount_,
                             object_meta_, lru_index_, pending, object_id);
  if (!s.ok()) {
    if (count_failed_gc) scope->batch_writes += 5;
    return s;
  }
  // Five stands for the value, metadata, count, dedup and LRU records, and is added even when
  // DeleteObject left the dedup entry to another object.
  scope->batch_writes += 5;
  scope->Count(names::kGcDeletedObjectsTotal);
  scope->Event(names::kEventGcDeleteObject);
  return Status::OK();
}

}  // namespace lumarith
