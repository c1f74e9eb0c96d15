// Put: store a value under a key with content deduplication.

#include <string>
#include <utility>
#include <vector>

#include "core/content.h"
#include "core/ids.h"
#include "local/call_guard.h"
#include "local/internal/records.h"
#include "local/internal/slices.h"
#include "local/retry.h"
#include "local/settings.h"

namespace lumarith {

using internal::AttemptResult;
using internal::ToSlice;
using rocksdb::ReadOptions;
using rocksdb::Status;

Status StoreImpl::Put(std::string_view key, std::string_view value) {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (options_.read_only) return ReadOnlyStatus();
  internal::OperationScope scope(
      internal::OperationKind::kPut, sink(), options_.tracer.get(),
      static_cast<int64_t>(key.size()), static_cast<int64_t>(value.size()));

  // Normalization and hashing run once per call, so retries cost only
  // database work.
  std::string digest;
  Status s = internal::PutDigest(options_, value, &scope, &digest);
  if (!s.ok()) return scope.Finish(s);

  // A large value new to the store is written to its file before the
  // transaction, which then only names it.
  std::vector<internal::PoolValue> values;
  if (UsesValueFile(value.size())) values.emplace_back(value);
  FileWrite write(
      this, {digest},
      [&](std::vector<internal::PoolValue>* files, bool* reserve_again) {
        internal::PoolValue* file = files->empty() ? nullptr : &(*files)[0];
        return RunAttempts(&scope,
                           [&](rocksdb::Transaction* txn,
                               internal::Staged* staged) -> AttemptResult {
                             AttemptResult result =
                                 StagePut(txn, key, digest, value, &scope,
                                          staged, file, reserve_again);
                             if (result.kind == AttemptResult::Kind::kFinish &&
                                 result.status.ok()) {
                               // Nothing was staged; the rollback only releases
                               // the locks early.
                               txn->Rollback().PermitUncheckedError();
                             }
                             return result;
                           });
      });
  s = WriteThroughFiles(&write, &values, &scope);
  NoteWrite();
  return scope.Finish(s);
}

Status StoreImpl::WriteThroughFiles(FileWrite* write,
                                    std::vector<internal::PoolValue>* values,
                                    internal::OperationScope* scope) {
  return internal::WriteThroughPool(
      &value_files_, write, values, options_.max_retries,
      Status::TimedOut(scope->names().exceeded_max_retries));
}

StoreImpl::FileWrite::FileWrite(StoreImpl* store,
                                std::vector<std::string_view> digests,
                                Publisher publish)
    : store_(store),
      digests_(std::move(digests)),
      publish_(std::move(publish)) {}

Status StoreImpl::FileWrite::Reserve(std::vector<internal::PoolValue>* values) {
  for (size_t v = 0; v < values->size(); ++v) {
    // Content already stored is joined, with nothing written. Should it go
    // before the transaction looks again, the write reserves again.
    std::string stored_id;
    Status s = store_->db_->Get(ReadOptions(), store_->families_.dedup_index,
                                ToSlice(digests_[v]), &stored_id);
    if (s.ok()) continue;
    if (!s.IsNotFound()) return s;
    s = store_->MarkValueFiles();
    if (!s.ok()) return s;
    internal::PoolValue& file = (*values)[v];
    file.name = internal::RandomObjectId128();
    file.upload = true;
    // Pending before the file exists, so that no sweep takes it for an
    // orphan.
    store_->pending_files_.Add(file.name);
  }
  return Status::OK();
}

Status StoreImpl::FileWrite::Publish(std::vector<internal::PoolValue>* values,
                                     bool* reserve_again) {
  return publish_(values, reserve_again);
}

void StoreImpl::FileWrite::Settle(
    const std::vector<internal::PoolValue>& values, const Status& s) {
  for (const internal::PoolValue& file : values) {
    if (!file.upload) continue;
    if (s.ok() && file.used) {
      store_->pending_files_.Erase(file.name);
      continue;
    }
    // A write the database refused may still be in its log: the object may
    // come back at the next open, whose sweep keeps the file then.
    if (store_->write_failed_.load(std::memory_order_acquire)) continue;
    // An unlink that fails leaves an orphan for the next sweep.
    store_->value_files_.Remove(file.name, file.bytes.size())
        .PermitUncheckedError();
    store_->pending_files_.Erase(file.name);
  }
}

Status StoreImpl::MarkValueFiles() {
  if (files_marked_.load(std::memory_order_acquire)) return Status::OK();
  std::lock_guard<std::mutex> lock(mark_files_mu_);
  if (files_marked_.load(std::memory_order_relaxed)) return Status::OK();
  Status s = internal::MarkValueFiles(db_, families_, options_);
  if (s.ok()) files_marked_.store(true, std::memory_order_release);
  return s;
}

AttemptResult StoreImpl::StagePut(
    rocksdb::Transaction* txn, std::string_view key, std::string_view digest,
    std::string_view value, internal::OperationScope* scope,
    internal::Staged* staged, internal::PoolValue* file, bool* reserve_again) {
  if (file != nullptr) file->used = false;
  const ReadOptions read_options;
  std::string old_id;
  Status s = txn->GetForUpdate(read_options, families_.user_kv, ToSlice(key),
                               &old_id, /*exclusive=*/true,
                               /*do_validate=*/true);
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
  bool create = false;
  s = txn->GetForUpdate(read_options, families_.dedup_index, ToSlice(digest),
                        &target_id, /*exclusive=*/true, /*do_validate=*/true);
  if (s.IsNotFound()) {
    scope->dedup_hit = false;
    scope->Count(scope->names().dedup_miss_total);
    scope->Count(scope->names().object_created_total);
    // Staged last, below, with the key's reference already counted.
    create = true;
    if (file != nullptr && !file->written) {
      // The content went after the look before the transaction: the write
      // reserves again, now with a file.
      *reserve_again = true;
      return AttemptResult::Finish(internal::ContentWentStatus());
    }
    target_id = file != nullptr ? file->name : internal::RandomObjectId128();
  } else if (s.ok()) {
    scope->Count(scope->names().dedup_hit_total);
    scope->dedup_hit = true;
    // The value just put reads for a full time to live, however old the
    // object it joins (expired or about to), and so do the object's other
    // keys. Without a time to live nothing expires and nothing is written.
    if (options_.default_ttl_seconds != 0) {
      s = objects_.Renew(txn, target_id, GetWallClockMicros(), &renewed,
                         staged);
      if (!s.ok()) return AttemptResult::Finish(s);
    }
  } else if (internal::IsRetryable(s)) {
    return AttemptResult::Retry(names::kEventRetryDedupLock);
  } else {
    return AttemptResult::Finish(s);
  }
  scope->had_old = had_old;

  if (had_old && old_id == target_id) {
    scope->noop_overwrite = true;
    scope->Count(scope->names().noop_overwrite_total);
    return renewed ? AttemptResult::Commit()
                   : AttemptResult::Finish(Status::OK());
  }

  s = txn->Put(families_.user_kv, ToSlice(key), target_id, false);
  if (s.ok()) {
    s = semantic_.MoveKey(txn, key, had_old ? &old_id : nullptr, &target_id);
  }
  if (!s.ok()) return AttemptResult::Finish(s);
  ++staged->writes;

  if (!create) {
    s = objects_.AddReference(txn, target_id, staged);
    if (!s.ok()) return AttemptResult::Finish(s);
  }

  if (had_old) {
    s = ReleaseReference(txn, old_id, scope, staged);
    if (!s.ok()) return AttemptResult::Finish(s);
  }
  if (create) {
    const internal::ValueFileRef ref{file != nullptr ? file->crc32c : 0};
    s = objects_.Create(txn, target_id, digest, value, GetWallClockMicros(),
                        /*references=*/1, staged,
                        file != nullptr ? &ref : nullptr);
    if (!s.ok()) return AttemptResult::Finish(s);
    if (file != nullptr) file->used = true;
  }
  return AttemptResult::Commit();
}

Status StoreImpl::ReleaseReference(rocksdb::Transaction* txn,
                                   const std::string& object_id,
                                   internal::OperationScope* scope,
                                   internal::Staged* staged) {
  const int32_t removed_before = staged->objects_removed;
  Status s =
      objects_.ReleaseReference(txn, object_id, options_.enable_gc, staged);
  if (!s.ok()) return s;
  if (staged->objects_removed != removed_before) {
    scope->Count(names::kGcDeletedObjectsTotal);
    scope->Event(names::kEventGcDeleteObject);
  }
  return Status::OK();
}

}  // namespace lumarith
