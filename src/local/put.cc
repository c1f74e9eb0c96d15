// Put: store a value under a key with content deduplication.

#include <string>

#include "core/content.h"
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
  internal::PreparedFile file;
  bool prepared = false;
  const bool large = UsesValueFile(value.size());
  if (large) {
    s = PrepareValueFile(digest, value, &file, &prepared);
    if (!s.ok()) return scope.Finish(s);
  }
  s = RunWithRetry(
      &scope,
      [&](rocksdb::Transaction* txn,
          internal::Staged* staged) -> AttemptResult {
        AttemptResult result = StagePut(txn, key, digest, value, &scope, staged,
                                        large ? &file : nullptr, &prepared);
        if (result.kind == AttemptResult::Kind::kFinish && result.status.ok()) {
          // Nothing was staged; the rollback only releases the locks early.
          txn->Rollback().PermitUncheckedError();
        }
        return result;
      });
  if (prepared) SettlePreparedFile(file, s);
  return s;
}

Status StoreImpl::PrepareValueFile(std::string_view digest,
                                   std::string_view value,
                                   internal::PreparedFile* file,
                                   bool* prepared) {
  *prepared = false;
  // Content already stored is joined, with nothing written. Should it go
  // before the transaction looks again, the transaction writes the file.
  std::string stored_id;
  Status s = db_->Get(ReadOptions(), families_.dedup_index, ToSlice(digest),
                      &stored_id);
  if (s.ok()) return Status::OK();
  if (!s.IsNotFound()) return s;
  s = WriteValueFile(value, file);
  *prepared = s.ok();
  return s;
}

Status StoreImpl::WriteValueFile(std::string_view value,
                                 internal::PreparedFile* file) {
  Status s;
  if (!files_marked_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mark_files_mu_);
    if (!files_marked_.load(std::memory_order_relaxed)) {
      s = internal::MarkValueFiles(db_, families_, options_);
      if (!s.ok()) return s;
      files_marked_.store(true, std::memory_order_release);
    }
  }
  file->id = internal::RandomObjectId128();
  // Pending before the file exists, so that no sweep takes it for an
  // orphan.
  pending_files_.Add(file->id);
  s = value_files_.Write(file->id, value, options_.sync, &file->ref.crc32c);
  if (!s.ok()) pending_files_.Erase(file->id);
  return s;
}

void StoreImpl::SettlePreparedFile(const internal::PreparedFile& file,
                                   const Status& s) {
  if (s.ok() && file.used) {
    pending_files_.Erase(file.id);
    return;
  }
  // A write the database refused may still be in its log: the object may
  // come back at the next open, whose sweep keeps the file then.
  if (write_failed_.load(std::memory_order_acquire)) return;
  // An unlink that fails leaves an orphan for the next sweep.
  value_files_.Remove(file.id).PermitUncheckedError();
  pending_files_.Erase(file.id);
}

AttemptResult StoreImpl::StagePut(rocksdb::Transaction* txn,
                                  std::string_view key, std::string_view digest,
                                  std::string_view value,
                                  internal::OperationScope* scope,
                                  internal::Staged* staged,
                                  internal::PreparedFile* file,
                                  bool* file_written) {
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
    if (file != nullptr && !*file_written) {
      // The content went after the look before the transaction: its file
      // is written now, under the lock on its digest.
      s = WriteValueFile(value, file);
      if (!s.ok()) return AttemptResult::Finish(s);
      *file_written = true;
    }
    target_id = file != nullptr ? file->id : internal::RandomObjectId128();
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
    s = objects_.Create(txn, target_id, digest, value, GetWallClockMicros(),
                        /*references=*/1, staged,
                        file != nullptr ? &file->ref : nullptr);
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
