// Sweep, Prune and LRU eviction: removal of whole objects on request.
//
// Victims are chosen without locks (on a snapshot, or by a plain read), so
// each removal re-reads what chose the object under its transaction's locks
// and skips the object when the choice no longer holds: a Put may have
// referenced an orphan again, a Get may have touched an idle object.

#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/call_guard.h"
#include "local/internal/records.h"
#include "local/internal/slices.h"
#include "local/snapshot_scan.h"
#include "local/store_impl.h"
#include "local/transactions.h"
#include "observability/names.h"

namespace lumarith {

using internal::MetaTimes;
using internal::SnapshotScan;
using internal::ToSlice;
using internal::ToStringView;
using rocksdb::ReadOptions;
using rocksdb::Status;
using rocksdb::Transaction;

namespace {

// Older than `limit_us` at `now`; a clock set back makes nothing old.
bool OlderThan(uint64_t now, uint64_t then, uint64_t limit_us) {
  return internal::ElapsedMicros(now, then) > limit_us;
}

}  // namespace

template <typename Recheck>
Status StoreImpl::RemoveObject(const std::string& id, Recheck&& still_chosen,
                               uint64_t* removed) {
  const rocksdb::TransactionOptions txn_options =
      internal::TxnOptions(options_.lock_timeout_ms);
  // A lock conflict or a damaged object only skips the object: it stays
  // until a later run.
  std::unique_ptr<Transaction> txn(
      txn_db_->BeginTransaction(rocksdb::WriteOptions(), txn_options));
  if (txn == nullptr || !still_chosen(txn.get(), id)) return Status::OK();
  internal::Staged staged;
  if (!objects_.Remove(txn.get(), id, &staged).ok()) return Status::OK();
  Status s = Commit(txn.get());
  if (s.ok()) {
    ApplyPendingBytes(staged.bytes);
    ReleaseFiles(staged.released_files);
    ++*removed;
    return s;
  }
  // The database refuses writes (a failed disk, a full device): going on
  // would fail the same way, and reporting success would hide it.
  return internal::IsRetryable(s) ? Status::OK() : s;
}

template <typename Recheck>
Status StoreImpl::RemoveObjects(const std::vector<std::string>& ids,
                                Recheck&& still_chosen, uint64_t* removed) {
  for (const std::string& id : ids) {
    Status s = RemoveObject(id, still_chosen, removed);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status StoreImpl::Sweep(uint64_t* deleted_count) {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (options_.read_only) return ReadOnlyStatus();
  if (deleted_count == nullptr) {
    return Status::InvalidArgument("deleted_count is null");
  }
  *deleted_count = 0;
  const uint64_t now = GetWallClockMicros();
  const bool has_ttl = options_.default_ttl_seconds != 0;
  auto expired = [&](const MetaTimes& meta) {
    return Expired(meta.created_at_us, now);
  };

  std::vector<std::string> victims;
  {
    SnapshotScan scan(db_, families_.refcount);
    rocksdb::Iterator* it = scan.iter();
    std::string meta_bytes;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const std::optional<uint64_t> refs =
          internal::DecodeRefcount(ToStringView(it->value()));
      if (!refs) continue;
      if (*refs == 0) {
        victims.emplace_back(it->key().data(), it->key().size());
        continue;
      }
      if (!has_ttl) continue;
      const std::optional<MetaTimes> meta =
          objects_.ReadTimes(db_, scan.read_options(), it->key(), &meta_bytes);
      if (meta && expired(*meta)) {
        victims.emplace_back(it->key().data(), it->key().size());
      }
    }
    // An iteration that stops on a read error just ends the scan.
    scan.Release().PermitUncheckedError();
  }

  Status s = RemoveObjects(
      victims,
      [&](Transaction* txn, const std::string& id) {
        const std::optional<uint64_t> refs = objects_.LockedCount(txn, id);
        if (refs && *refs == 0) return true;
        if (!has_ttl) return false;
        const std::optional<MetaTimes> meta = objects_.LockedTimes(txn, id);
        return meta && expired(*meta);
      },
      deleted_count);
  // Files no object names are left by a crash between a file's write and
  // its object's commit, or between a removal's commit and its unlink.
  uint64_t orphan_files = 0;
  if (s.ok()) s = SweepValueFiles(/*at_open=*/false, &orphan_files);
  if (MetricsSink* metrics = sink()) {
    metrics->Counter(names::kSweepDeletedTotal, *deleted_count);
  }
  return s;
}

Status StoreImpl::SweepValueFiles(bool at_open, uint64_t* removed) {
  // A checkpoint is copying the files; the next sweep has them.
  if (releases_.held()) return Status::OK();
  internal::ValueFiles::Listing listing;
  Status s = value_files_.List(&listing);
  if (!s.ok()) return s;
  std::string meta_bytes;
  for (const std::string& id : listing.ids) {
    if (pending_files_.Contains(id)) continue;
    s = db_->Get(ReadOptions(), families_.object_meta, id, &meta_bytes);
    if (s.ok() && internal::ReadMetaFile(meta_bytes)) continue;
    if (!s.ok() && !s.IsNotFound()) return s;
    // A put's file is pending from before its write until after its
    // commit, so a file neither pending nor named is no object's.
    if (value_files_.Remove(id, /*size=*/0).ok()) ++*removed;
  }
  // A file being written without a name cannot be told from one a crash
  // left, except before any put began.
  if (at_open) {
    for (const std::string& name : listing.leftovers) {
      value_files_.RemoveLeftover(name);
    }
  }
  return Status::OK();
}

Status StoreImpl::Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
                        uint64_t* deleted_count) {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (options_.read_only) return ReadOnlyStatus();
  if (deleted_count == nullptr) {
    return Status::InvalidArgument("deleted_count is null");
  }
  *deleted_count = 0;
  const uint64_t now = GetWallClockMicros();
  if (max_age_seconds == 0 && max_idle_seconds == 0) return Status::OK();
  const uint64_t age_us = internal::SecondsToMicros(max_age_seconds);
  const uint64_t idle_us = internal::SecondsToMicros(max_idle_seconds);
  auto chosen = [&](const MetaTimes& meta) {
    return (max_age_seconds != 0 &&
            OlderThan(now, meta.created_at_us, age_us)) ||
           (max_idle_seconds != 0 &&
            OlderThan(now, meta.last_access_us, idle_us));
  };

  std::vector<std::string> victims;
  {
    SnapshotScan scan(db_, families_.refcount);
    rocksdb::Iterator* it = scan.iter();
    std::string meta_bytes;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const std::optional<MetaTimes> meta =
          objects_.ReadTimes(db_, scan.read_options(), it->key(), &meta_bytes);
      if (meta && chosen(*meta)) {
        victims.emplace_back(it->key().data(), it->key().size());
      }
    }
    scan.Release().PermitUncheckedError();  // a read error ends the scan
  }

  Status s = RemoveObjects(
      victims,
      [&](Transaction* txn, const std::string& id) {
        const std::optional<MetaTimes> meta = objects_.LockedTimes(txn, id);
        return meta && chosen(*meta);
      },
      deleted_count);
  if (MetricsSink* metrics = sink()) {
    metrics->Counter(names::kPruneDeletedTotal, *deleted_count);
  }
  return s;
}

Status StoreImpl::EvictLRU(uint64_t target_bytes, uint64_t* evicted_count) {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (options_.read_only) return ReadOnlyStatus();
  if (evicted_count == nullptr) {
    return Status::InvalidArgument("evicted_count is null");
  }
  *evicted_count = 0;
  if (target_bytes >= GetTotalStoreBytes()) return Status::OK();

  const ReadOptions read_options;
  std::unique_ptr<rocksdb::Iterator> it(
      db_->NewIterator(read_options, families_.lru_index));
  std::string count_bytes;
  std::string id;
  auto referenced = [&](Transaction* txn, const std::string& id) {
    const std::optional<uint64_t> refs = objects_.LockedCount(txn, id);
    return refs && *refs != 0;
  };
  Status s;
  for (it->SeekToFirst();
       s.ok() && it->Valid() && target_bytes < GetTotalStoreBytes();
       it->Next()) {
    const rocksdb::Slice key = it->key();
    if (key.size() < internal::kLRUTimeBytes) continue;
    id.assign(key.data() + internal::kLRUTimeBytes,
              key.size() - internal::kLRUTimeBytes);
    // Orphans are Sweep's business; entries without a count are stale.
    if (!db_->Get(read_options, families_.refcount, id, &count_bytes).ok())
      continue;
    const std::optional<uint64_t> refs = internal::DecodeRefcount(count_bytes);
    if (!refs || *refs == 0) continue;
    s = RemoveObject(id, referenced, evicted_count);
  }
  if (MetricsSink* metrics = sink()) {
    metrics->Counter(names::kEvictCount, *evicted_count);
  }
  return s;
}

}  // namespace lumarith
