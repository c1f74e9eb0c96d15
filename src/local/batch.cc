// PutMany, WriteMany, GetMany and DeleteMany: many keys for the cost of one
// call, one transaction and, for reads, one batched lookup per family.

#include <rocksdb/db.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/batch_plan.h"
#include "core/content.h"
#include "local/call_guard.h"
#include "local/internal/records.h"
#include "local/internal/slices.h"
#include "local/retry.h"

namespace lumarith {

using internal::AttemptResult;
using internal::ToSlice;
using rocksdb::ReadOptions;
using rocksdb::Status;

namespace {

// Reads `keys` of one family in one batched lookup.
void MultiGet(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* cf,
              const std::vector<rocksdb::Slice>& keys,
              std::vector<rocksdb::PinnableSlice>* values,
              std::vector<Status>* statuses) {
  values->clear();
  values->resize(keys.size());
  statuses->assign(keys.size(), Status::OK());
  if (keys.empty()) return;
  // The one-family form: RocksDB 7's transactional database passes only
  // that one on to the batched lookup, which pins values; the form with a
  // family per key fell back to a lookup per key copied twice.
  db->MultiGet(ReadOptions(), cf, keys.size(), keys.data(), values->data(),
               statuses->data());
}

// Moves the bytes out of `value`, copying them only when they are pinned
// in a cache block rather than held by the slice itself.
void TakeValue(rocksdb::PinnableSlice* value, std::string* out) {
  if (!value->IsPinned() && value->data() == value->GetSelf()->data() &&
      value->size() == value->GetSelf()->size()) {
    out->swap(*value->GetSelf());
  } else {
    out->assign(value->data(), value->size());
  }
  value->Reset();
}

}  // namespace

Status StoreImpl::PutMany(const std::vector<KeyValue>& items) {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (options_.read_only) return ReadOnlyStatus();
  internal::OperationScope scope(internal::OperationKind::kPutMany, sink(),
                                 options_.tracer.get(), 0,
                                 static_cast<int64_t>(items.size()));
  if (items.empty()) return scope.Finish(Status::OK());
  internal::WritePlan plan;
  Status s = internal::PlanWrites(options_, items, &plan);
  if (!s.ok()) return scope.Finish(s);
  return ApplyWrites(&scope, plan, nullptr);
}

Status StoreImpl::WriteMany(const std::vector<WriteOp>& ops,
                            std::vector<bool>* existed) {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (options_.read_only) return ReadOnlyStatus();
  internal::OperationScope scope(internal::OperationKind::kWriteMany, sink(),
                                 options_.tracer.get(), 0,
                                 static_cast<int64_t>(ops.size()));
  if (ops.empty()) {
    if (existed != nullptr) existed->clear();
    return scope.Finish(Status::OK());
  }
  internal::WritePlan plan;
  Status s = internal::PlanWrites(options_, ops, &plan);
  if (!s.ok()) return scope.Finish(s);
  std::vector<bool> held;
  s = ApplyWrites(&scope, plan, &held);
  if (!s.ok() || existed == nullptr) return s;
  // Replays the operations in their order over what the keys held.
  std::vector<bool> out(ops.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    const size_t key = plan.op_key[i];
    out[i] = held[key];
    held[key] = ops[i].kind == WriteOp::Kind::kPut;
  }
  *existed = std::move(out);
  return s;
}

Status StoreImpl::ApplyWrites(internal::OperationScope* scope_ptr,
                              const internal::WritePlan& plan,
                              std::vector<bool>* held) {
  internal::OperationScope& scope = *scope_ptr;
  const std::vector<internal::WritePlan::Key>& pairs = plan.keys;
  const std::vector<size_t>& contents = plan.contents;
  const ReadOptions read_options;
  std::vector<bool> had_value;
  Status result = RunWithRetry(
      &scope,
      [&](rocksdb::Transaction* txn,
          internal::Staged* staged) -> AttemptResult {
        // Every key, then every digest, locked in order before anything is
        // staged: two batches over overlapping keys or contents then queue
        // instead of locking each other's records crosswise.
        std::vector<std::optional<std::string>> old_ids(pairs.size());
        std::string read;
        for (size_t i = 0; i < pairs.size(); ++i) {
          Status s = txn->GetForUpdate(
              read_options, families_.user_kv, ToSlice(pairs[i].key), &read,
              /*exclusive=*/true, /*do_validate=*/true);
          if (s.ok()) {
            old_ids[i] = std::move(read);
          } else if (internal::IsRetryable(s)) {
            return AttemptResult::Retry(names::kEventRetryUserKeyLock);
          } else if (!s.IsNotFound()) {
            return AttemptResult::Finish(s);
          }
        }
        had_value.assign(pairs.size(), false);
        for (size_t i = 0; i < pairs.size(); ++i) {
          had_value[i] = old_ids[i].has_value();
        }
        // Each content's object: the stored one, or a new one.
        struct Content {
          std::string id;
          bool stored = false;
        };
        std::vector<Content> objects(contents.size());
        for (size_t c = 0; c < contents.size(); ++c) {
          Status s = txn->GetForUpdate(
              read_options, families_.dedup_index,
              ToSlice(pairs[contents[c]].digest), &objects[c].id,
              /*exclusive=*/true, /*do_validate=*/true);
          if (s.ok()) {
            objects[c].stored = true;
          } else if (internal::IsRetryable(s)) {
            return AttemptResult::Retry(names::kEventRetryDedupLock);
          } else if (!s.IsNotFound()) {
            return AttemptResult::Finish(s);
          }
        }
        std::vector<std::optional<std::string_view>> held_ids(pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
          if (old_ids[i]) held_ids[i] = *old_ids[i];
        }
        std::vector<internal::ContentState> states(contents.size());
        for (size_t c = 0; c < contents.size(); ++c) {
          if (!objects[c].stored) {
            objects[c].id = internal::RandomObjectId128();
          }
          states[c].id = objects[c].id;
          states[c].create = !objects[c].stored;
          states[c].fresh = !objects[c].stored;
        }
        const internal::ReferenceChanges changes =
            internal::PlanReferences(plan, held_ids, states, &scope);

        const uint64_t now = GetWallClockMicros();
        if (options_.default_ttl_seconds != 0) {
          // Stored content put again reads for a full time to live, as for
          // Put.
          for (size_t c = 0; c < contents.size(); ++c) {
            if (!objects[c].stored) continue;
            bool renewed = false;
            Status s =
                objects_.Renew(txn, objects[c].id, now, &renewed, staged);
            if (!s.ok()) return AttemptResult::Finish(s);
          }
        }
        for (const auto& [id, delta] : changes.deltas) {
          const int32_t removed_before = staged->objects_removed;
          Status s = objects_.ApplyReferences(txn, id, delta,
                                              options_.enable_gc, staged);
          if (!s.ok()) return AttemptResult::Finish(s);
          if (staged->objects_removed != removed_before) {
            scope.Count(names::kGcDeletedObjectsTotal);
            scope.Event(names::kEventGcDeleteObject);
          }
        }
        if (changes.changed.empty() && staged->writes == 0) {
          txn->Rollback().PermitUncheckedError();  // nothing staged
          return AttemptResult::Finish(Status::OK());
        }

        // The chunks of new chunked objects are locked and counted while
        // the transaction still reads its own writes: a release above may
        // have counted some of them down.
        std::vector<internal::ChunkList> lists(contents.size());
        std::vector<internal::Objects::ChunkedObject> chunked;
        for (size_t c = 0; c < contents.size(); ++c) {
          const Content& object = objects[c];
          const internal::WritePlan::Key& first = pairs[contents[c]];
          if (object.stored || changes.new_references[c] == 0 ||
              !objects_.ChunksValue(first.value.size())) {
            continue;
          }
          Status s = internal::Objects::ChunkValue(first.value, &lists[c]);
          if (!s.ok()) return AttemptResult::Finish(s);
          chunked.push_back({object.id, &lists[c], first.value});
        }
        if (!chunked.empty()) {
          Status s = objects_.AcquireChunks(txn, chunked, staged);
          if (!s.ok()) return AttemptResult::Finish(s);
        }

        // New objects and the keys' new ids come last, past the read index:
        // the reads are done, and every key and digest is locked above.
        txn->DisableIndexing();
        std::vector<internal::Objects::NewObject> created;
        for (size_t c = 0; c < contents.size(); ++c) {
          const Content& object = objects[c];
          if (object.stored || changes.new_references[c] == 0) continue;
          const internal::WritePlan::Key& first = pairs[contents[c]];
          created.push_back({object.id, first.digest, first.value,
                             changes.new_references[c],
                             lists[c].chunks.empty() ? nullptr : &lists[c]});
        }
        Status s = objects_.CreateUnread(txn, &created, now, staged);
        if (!s.ok()) return AttemptResult::Finish(s);
        for (size_t i : changes.changed) {
          if (pairs[i].put) {
            s = txn->PutUntracked(families_.user_kv, ToSlice(pairs[i].key),
                                  objects[pairs[i].content].id);
          } else {
            s = txn->DeleteUntracked(families_.user_kv, ToSlice(pairs[i].key));
          }
          if (!s.ok()) return AttemptResult::Finish(s);
          ++staged->writes;
        }
        txn->EnableIndexing();
        return AttemptResult::Commit();
      });
  if (result.ok() && held != nullptr) *held = std::move(had_value);
  return result;
}

Status StoreImpl::DeleteMany(const std::vector<std::string_view>& keys,
                             uint64_t* deleted_count) {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (options_.read_only) return ReadOnlyStatus();
  Status checked = internal::CheckDeletedCount(deleted_count);
  if (!checked.ok()) return checked;
  internal::OperationScope scope(internal::OperationKind::kDeleteMany, sink(),
                                 options_.tracer.get(), 0,
                                 static_cast<int64_t>(keys.size()));

  const std::vector<std::string_view> sorted = internal::KeysInLockOrder(keys);

  uint64_t deleted = 0;
  Status s = RunWithRetry(
      &scope, [&](rocksdb::Transaction* txn, internal::Staged* staged) {
        deleted = 0;
        for (std::string_view key : sorted) {
          AttemptResult result = StageDelete(txn, key, &scope, staged);
          if (result.kind == AttemptResult::Kind::kCommit) {
            ++deleted;
          } else if (result.kind != AttemptResult::Kind::kFinish ||
                     !result.status.IsNotFound()) {
            return result;
          }
        }
        if (deleted != 0) return AttemptResult::Commit();
        txn->Rollback().PermitUncheckedError();  // nothing staged
        return AttemptResult::Finish(Status::OK());
      });
  if (s.ok()) *deleted_count = deleted;
  return s;
}

Status StoreImpl::GetMany(const std::vector<std::string_view>& keys,
                          std::vector<std::string>* values,
                          std::vector<Status>* statuses) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (values == nullptr) return Status::InvalidArgument("values is null");
  if (statuses == nullptr) return Status::InvalidArgument("statuses is null");
  std::vector<rocksdb::PinnableSlice> pinned;
  Status s = ReadMany(keys, &pinned, statuses);
  if (!s.ok()) return s;
  std::vector<std::string> out(pinned.size());
  for (size_t i = 0; i < pinned.size(); ++i) {
    if ((*statuses)[i].ok()) TakeValue(&pinned[i], &out[i]);
  }
  *values = std::move(out);
  return s;
}

Status StoreImpl::GetManyPinned(const std::vector<std::string_view>& keys,
                                std::vector<rocksdb::PinnableSlice>* values,
                                std::vector<Status>* statuses) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (values == nullptr) return Status::InvalidArgument("values is null");
  if (statuses == nullptr) return Status::InvalidArgument("statuses is null");
  return ReadMany(keys, values, statuses);
}

Status StoreImpl::ReadMany(const std::vector<std::string_view>& keys,
                           std::vector<rocksdb::PinnableSlice>* values,
                           std::vector<Status>* statuses) const {
  internal::OperationScope scope(internal::OperationKind::kGetMany, sink(),
                                 options_.tracer.get(), 0,
                                 static_cast<int64_t>(keys.size()));

  const size_t n = keys.size();
  std::vector<rocksdb::PinnableSlice> out(n);
  std::vector<Status> out_status(n);

  // Keys to object ids.
  std::vector<rocksdb::Slice> slices;
  slices.reserve(n);
  for (std::string_view key : keys) slices.push_back(ToSlice(key));
  std::vector<rocksdb::PinnableSlice> ids;
  std::vector<Status> found;
  MultiGet(db_, families_.user_kv, slices, &ids, &found);
  std::vector<size_t> live;  // indices still resolving
  live.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out_status[i] = found[i];
    if (found[i].ok()) live.push_back(i);
  }

  // Metadata, for expiry and the access time, where either is on.
  const bool need_times =
      options_.default_ttl_seconds != 0 || options_.track_access_time;
  std::vector<std::optional<internal::MetaTimes>> times(n);
  if (need_times && !live.empty()) {
    slices.clear();
    for (size_t i : live) slices.push_back(ids[i]);
    std::vector<rocksdb::PinnableSlice> metas;
    std::vector<Status> meta_status;
    MultiGet(db_, families_.object_meta, slices, &metas, &meta_status);
    const uint64_t now = GetWallClockMicros();
    std::vector<size_t> unexpired;
    for (size_t j = 0; j < live.size(); ++j) {
      const size_t i = live[j];
      if (meta_status[j].ok()) {
        const internal::MetaTimes t =
            internal::ReadMetaTimes(internal::ToStringView(metas[j]));
        if (t.has_times()) times[i] = t;
      }
      if (times[i] && Expired(times[i]->created_at_us, now)) {
        scope.Count(names::kGetExpiredTotal);
        out_status[i] = Status::NotFound("Object expired");
        continue;
      }
      unexpired.push_back(i);
    }
    live.swap(unexpired);
  }

  // Values.
  slices.clear();
  for (size_t i : live) slices.push_back(ids[i]);
  std::vector<rocksdb::PinnableSlice> value_slices;
  std::vector<Status> value_status;
  MultiGet(db_, families_.object_store, slices, &value_slices, &value_status);
  std::vector<size_t> read;
  for (size_t j = 0; j < live.size(); ++j) {
    const size_t i = live[j];
    out_status[i] = value_status[j];
    if (value_status[j].ok()) {
      out[i] = std::move(value_slices[j]);
    } else if (value_status[j].IsNotFound() && families_.has_chunks()) {
      // No value record: a chunked object, or none at all.
      Status chunked =
          objects_.ReadChunked(db_, ReadOptions(), ids[i], out[i].GetSelf());
      if (chunked.ok()) out[i].PinSelf();
      if (!chunked.IsNotFound()) out_status[i] = chunked;
    }
    out_status[i] = ViewStatus(out_status[i]);
    if (!out_status[i].ok()) continue;
    read.push_back(i);
  }
  scope.Sample(names::kGetManyFound, static_cast<int64_t>(read.size()));

  // The touches that are due, in one short transaction that waits for no
  // lock; an object read under several keys is touched once.
  if (options_.track_access_time) {
    const uint64_t now = GetWallClockMicros();
    const uint64_t interval_us =
        internal::SecondsToMicros(options_.lru_update_interval_seconds);
    std::unordered_set<std::string_view> due;
    for (size_t i : read) {
      if (!times[i]) continue;
      if (!TouchDue(times[i]->last_access_us, now)) {
        scope.Count(names::kLruSkipTotal);
        continue;
      }
      due.insert(internal::ToStringView(ids[i]));
    }
    if (!due.empty()) {
      std::unique_ptr<rocksdb::Transaction> txn(txn_db_->BeginTransaction(
          rocksdb::WriteOptions(),
          internal::TxnOptions(/*lock_timeout_ms=*/0)));
      if (txn != nullptr) {
        internal::Staged staged;
        int64_t written = 0;
        for (std::string_view id : due) {
          const internal::Objects::TouchResult touched =
              objects_.Touch(txn.get(), id, now, interval_us, &staged);
          if (touched == internal::Objects::TouchResult::kBroken) {
            written = 0;  // the transaction is dropped uncommitted
            break;
          }
          if (touched == internal::Objects::TouchResult::kWritten) ++written;
        }
        // Best effort, as for Get: no touch failure reaches the reads.
        if (written != 0) Commit(txn.get()).PermitUncheckedError();
        for (int64_t k = 0; k < written; ++k) {
          scope.Count(names::kLruUpdateTotal);
        }
      }
    }
  }

  *values = std::move(out);
  *statuses = std::move(out_status);
  return scope.Finish(Status::OK());
}

}  // namespace lumarith
