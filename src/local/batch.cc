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
  // Clearing before the resize gives the slots fresh slices, so no pin from an earlier use lives
  // on. Both outputs end up with one entry per key, and with none for an empty `keys`.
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
  // The swap is right only if the slice shows exactly its own buffer. A slice trimmed to part of
  // that buffer fails the data or size test and is copied, since a swap would hand over the
  // trimmed bytes too.
  if (!value->IsPinned() && value->data() == value->GetSelf()->data() &&
      value->size() == value->GetSelf()->size()) {
    out->swap(*value->GetSelf());
  } else {
    out->assign(value->data(), value->size());
  }
  // Drops the pin now, so a cache block need not stay held until the caller's whole vector goes
  // away.
  value->Reset();
}

}  // namespace

// Planning comes before ApplyWrites, so a batch that PlanWrites refuses fails as a whole without
// starting a transaction. The null last argument says that nobody asks what the keys held before.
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

// `existed` gets one entry per operation, not per key: whether that operation's key held a value
// just before it, counting the earlier operations of the same batch. It is left alone when the
// batch fails, and may be null.
Status StoreImpl::WriteMany(const std::vector<WriteOp>& ops,
                            std::vector<bool>* existed) {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (options_.read_only) return ReadOnlyStatus();
  internal::OperationScope scope(internal::OperationKind::kWriteMany, sink(),
                                 options_.tracer.get(), 0,
                                 static_cast<int64_t>(ops.size()));
  if (ops.empty()) {
    // An empty batch succeeds, so its answer must be empty too; otherwise results of an earlier
    // call would stay in the vector.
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
    // Operations on the same key share one slot of `held`, which moves on with each of them. For a
    // key that was absent, put, delete, put gives false, true, false; had it held a value, the
    // same three would give true, true, false.
    const size_t key = plan.op_key[i];
    out[i] = held[key];
    held[key] = ops[i].kind == WriteOp::Kind::kPut;
  }
  *existed = std::move(out);
  return s;
}

// One attempt of ApplyWrites: what its steps share.
struct StoreImpl::BatchAttempt {
  // The plan is kept by reference and the rest as borrowed pointers, so all of them must outlive
  // the attempt. `files` and `reserve_again` are not constructor arguments; ApplyWrites sets both
  // before it calls AttemptBatch, which relies on them.
  BatchAttempt(const internal::WritePlan& plan, rocksdb::Transaction* txn,
               internal::Staged* staged, internal::OperationScope* scope)
      : plan(plan), txn(txn), staged(staged), scope(scope) {}

  const internal::WritePlan& plan;
  rocksdb::Transaction* const txn;
  internal::Staged* const staged;
  internal::OperationScope* const scope;
  // Per key, the id it held.
  std::vector<std::optional<std::string>> old_ids;
  // Per content, its object: the stored one, or a new one.
  std::vector<std::string> ids;
  // True where the digest's record was found under its lock. The later steps renew these contents
  // and create objects only among the others.
  std::vector<bool> stored;
  internal::ReferenceChanges changes;
  // Per content, the chunk list of a new chunked object.
  std::vector<internal::ChunkList> lists;
  // Per content, its value file (core/value_pool.h), or null.
  std::vector<internal::PoolValue*> files;
  // Set when a content that was stored at the reservation is gone.
  bool* reserve_again = nullptr;
};

// Runs the plan as one transaction, tried again on conflicts, inside a FileWrite that deals with
// the large contents. On success `held`, if given, receives one flag per key of the plan, telling
// whether it had a value before the batch.
Status StoreImpl::ApplyWrites(internal::OperationScope* scope,
                              const internal::WritePlan& plan,
                              std::vector<bool>* held) {
  // Large contents new to the store are written to their files first, as
  // for Put.
  std::vector<internal::PoolValue> values;
  std::vector<std::string_view> digests;
  // Maps a position in `values` and `digests` back to the content's position in the plan, so the
  // three must be filled together. If only content 2 of 0, 1 and 2 is large, this is {2}, and
  // `file_of` below becomes null, null, first file.
  std::vector<size_t> content_of;
  for (size_t c = 0; c < plan.contents.size(); ++c) {
    const internal::WritePlan::Key& first = plan.keys[plan.contents[c]];
    if (!first.put || !UsesValueFile(first.value.size())) continue;
    values.emplace_back(first.value);
    digests.push_back(first.digest);
    content_of.push_back(c);
  }
  // Lives outside the attempts so that the result can be read after the commit. Each attempt that
  // gets its key locks overwrites it, so the flags left at the end belong to the last such
  // attempt.
  std::vector<bool> had_value;
  FileWrite write(
      this, std::move(digests),
      [&](std::vector<internal::PoolValue>* files, bool* reserve_again) {
        std::vector<internal::PoolValue*> file_of(plan.contents.size());
        for (size_t v = 0; v < files->size(); ++v) {
          file_of[content_of[v]] = &(*files)[v];
        }
        return RunAttempts(scope,
                           [&](rocksdb::Transaction* txn,
                               internal::Staged* staged) -> AttemptResult {
                             // A retry starts with an empty state: ids and flags read under the
                             // locks of a failed attempt may be out of date by now.
                             BatchAttempt a(plan, txn, staged, scope);
                             a.files = file_of;
                             a.reserve_again = reserve_again;
                             // An earlier attempt may have marked files as used before it had to
                             // retry. The marks must describe only the attempt that finally
                             // commits.
                             for (internal::PoolValue& file : *files)
                               file.used = false;
                             return AttemptBatch(&a, &had_value);
                           });
      });
  Status result = WriteThroughFiles(&write, &values, scope);
  NoteWrite();
  if (result.ok() && held != nullptr) *held = std::move(had_value);
  return result;
}

// Locks and reads first, then plans the reference changes from what was read, then stages the
// writes. The steps depend on each other: the plan needs both the old ids and the content ids, and
// creating objects needs the planned counts. A Retry or Finish result from any locking step ends
// the attempt before anything is staged.
AttemptResult StoreImpl::AttemptBatch(BatchAttempt* a,
                                      std::vector<bool>* had_value) {
  // Every key, then every digest, locked in order before anything is
  // staged: two batches over overlapping keys or contents then queue
  // instead of locking each other's records crosswise.
  std::optional<AttemptResult> failed = LockBatchKeys(a);
  if (failed) return *failed;
  // Taken from the locked reads, so the flags describe the very state that this transaction
  // replaces.
  had_value->assign(a->plan.keys.size(), false);
  for (size_t i = 0; i < a->plan.keys.size(); ++i) {
    (*had_value)[i] = a->old_ids[i].has_value();
  }
  failed = LockBatchContents(a);
  if (failed) return *failed;
  PlanBatchReferences(a);

  // One time for the whole attempt, so renewed and newly created objects of a batch carry the same
  // time.
  const uint64_t now = GetWallClockMicros();
  Status s = RenewBatchContents(a, now);
  if (s.ok()) s = ApplyBatchReferences(a);
  if (!s.ok()) return AttemptResult::Finish(s);
  // Both tests are needed. A batch may leave all keys with the ids they had, yet
  // RenewBatchContents may have staged new times that still have to be committed.
  if (a->changes.changed.empty() && a->staged->writes == 0) {
    a->txn->Rollback().PermitUncheckedError();  // nothing staged
    return AttemptResult::Finish(Status::OK());
  }
  s = AcquireBatchChunks(a);
  if (s.ok()) s = WriteBatchObjectsAndKeys(a, now);
  if (!s.ok()) return AttemptResult::Finish(s);
  return AttemptResult::Commit();
}

// Returns nullopt when all keys are locked and the attempt may go on, else the result that ends
// it. An absent key is no failure: its old id stays empty.
std::optional<AttemptResult> StoreImpl::LockBatchKeys(BatchAttempt* a) {
  const std::vector<internal::WritePlan::Key>& pairs = a->plan.keys;
  a->old_ids.assign(pairs.size(), std::nullopt);
  std::string read;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // The lock is taken even when the key does not exist, so no other transaction can create it
    // between this read and the commit.
    Status s = a->txn->GetForUpdate(ReadOptions(), families_.user_kv,
                                    ToSlice(pairs[i].key), &read,
                                    /*exclusive=*/true, /*do_validate=*/true);
    if (s.ok()) {
      // Leaves `read` in a moved-from state, which is fine because the next successful lookup
      // overwrites it.
      a->old_ids[i] = std::move(read);
    } else if (internal::IsRetryable(s)) {
      return AttemptResult::Retry(names::kEventRetryUserKeyLock);
    } else if (!s.IsNotFound()) {
      return AttemptResult::Finish(s);
    }
  }
  return std::nullopt;
}

// Settles an object id for every content of the plan: the one recorded under its digest, or a new
// one. The first pass takes all the locks and the second names what is missing, so a lock conflict
// ends the attempt before any new id is drawn.
std::optional<AttemptResult> StoreImpl::LockBatchContents(BatchAttempt* a) {
  const std::vector<size_t>& contents = a->plan.contents;
  a->ids.assign(contents.size(), std::string());
  a->stored.assign(contents.size(), false);
  for (size_t c = 0; c < contents.size(); ++c) {
    // The lock on an absent digest keeps another transaction from storing the same content at the
    // same time, which would give one content two objects.
    Status s = a->txn->GetForUpdate(ReadOptions(), families_.dedup_index,
                                    ToSlice(a->plan.keys[contents[c]].digest),
                                    &a->ids[c],
                                    /*exclusive=*/true, /*do_validate=*/true);
    if (s.ok()) {
      a->stored[c] = true;
    } else if (internal::IsRetryable(s)) {
      return AttemptResult::Retry(names::kEventRetryDedupLock);
    } else if (!s.IsNotFound()) {
      return AttemptResult::Finish(s);
    }
  }
  for (size_t c = 0; c < contents.size(); ++c) {
    if (a->stored[c]) continue;
    const internal::PoolValue* file = a->files[c];
    // A file that exists in the plan but was not written means its content was expected to be in
    // the store already. The object cannot be created without those bytes, so the attempt ends
    // here instead of committing a reference to nothing.
    if (file != nullptr && !file->written) {
      // The content went after the look before the transaction: the write
      // reserves again, now with a file.
      *a->reserve_again = true;
      return AttemptResult::Finish(internal::ContentWentStatus());
    }
    // A content with a value file takes the file's name as its object id; the others get a random
    // id.
    a->ids[c] = file != nullptr ? file->name : internal::RandomObjectId128();
  }
  return std::nullopt;
}

// Turns old and new ids into the changes that the later steps carry out: `deltas` goes to
// ApplyBatchReferences, `new_references` gives new objects their starting count, and `changed`
// lists the keys to rewrite. It must run after both locking steps, whose results it reads.
void StoreImpl::PlanBatchReferences(BatchAttempt* a) {
  // These are views into `old_ids`, which must therefore not change while they are in use.
  std::vector<std::optional<std::string_view>> held_ids(a->old_ids.size());
  for (size_t i = 0; i < a->old_ids.size(); ++i) {
    if (a->old_ids[i]) held_ids[i] = *a->old_ids[i];
  }
  std::vector<internal::ContentState> states(a->ids.size());
  for (size_t c = 0; c < a->ids.size(); ++c) {
    states[c].id = a->ids[c];
    states[c].create = !a->stored[c];
    states[c].fresh = !a->stored[c];
  }
  a->changes = internal::PlanReferences(a->plan, held_ids, states, a->scope);
}

// Does nothing when no time to live is set. New contents are passed over because they are created
// later with the same `now`.
Status StoreImpl::RenewBatchContents(BatchAttempt* a, uint64_t now) {
  if (options_.default_ttl_seconds == 0) return Status::OK();
  // Stored content put again reads for a full time to live, as for Put.
  for (size_t c = 0; c < a->ids.size(); ++c) {
    if (!a->stored[c]) continue;
    bool renewed = false;
    Status s = objects_.Renew(a->txn, a->ids[c], now, &renewed, a->staged);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

// Applies the planned change to each object's count. With garbage collection on, a release may
// also remove the object within this transaction.
Status StoreImpl::ApplyBatchReferences(BatchAttempt* a) {
  for (const auto& [id, delta] : a->changes.deltas) {
    const int32_t removed_before = a->staged->objects_removed;
    Status s = objects_.ApplyReferences(a->txn, id, delta, options_.enable_gc,
                                        a->staged);
    if (!s.ok()) return s;
    // ApplyReferences does not return whether it removed the object, so the running total is
    // compared around the call: a step from 2 to 3 means that this id was removed and is reported.
    if (a->staged->objects_removed != removed_before) {
      a->scope->Count(names::kGcDeletedObjectsTotal);
      a->scope->Event(names::kEventGcDeleteObject);
    }
  }
  return Status::OK();
}

Status StoreImpl::AcquireBatchChunks(BatchAttempt* a) {
  // The chunks of new chunked objects are locked and counted while the
  // transaction still reads its own writes: a release above may have
  // counted some of them down.
  const std::vector<size_t>& contents = a->plan.contents;
  // Sized once before the loop, because `chunked` keeps pointers to these entries and a later
  // growth would leave them dangling.
  a->lists.assign(contents.size(), internal::ChunkList());
  std::vector<internal::Objects::ChunkedObject> chunked;
  for (size_t c = 0; c < contents.size(); ++c) {
    const internal::WritePlan::Key& first = a->plan.keys[contents[c]];
    // WriteBatchObjectsAndKeys skips stored and unreferenced contents by the same two tests. The
    // tests must stay in step, or chunks would be counted for an object that is never created.
    if (a->stored[c] || a->changes.new_references[c] == 0 ||
        !objects_.ChunksValue(first.value.size())) {
      continue;
    }
    Status s = internal::Objects::ChunkValue(first.value, &a->lists[c]);
    if (!s.ok()) return s;
    chunked.push_back({a->ids[c], &a->lists[c], first.value});
  }
  // The usual small values end here, with their lists left empty; the empty list later tells that
  // an object has no chunks.
  if (chunked.empty()) return Status::OK();
  return objects_.AcquireChunks(a->txn, chunked, a->staged);
}

// Creates the new objects first and then points the changed keys at them, all in the same
// transaction, so readers see the objects and the keys appear together.
Status StoreImpl::WriteBatchObjectsAndKeys(BatchAttempt* a, uint64_t now) {
  // New objects and the keys' new ids come last, past the read index: the
  // reads are done, and every key and digest is locked above.
  rocksdb::Transaction* txn = a->txn;
  const std::vector<internal::WritePlan::Key>& pairs = a->plan.keys;
  const std::vector<size_t>& contents = a->plan.contents;
  // From here on writes skip the transaction's index, which saves work, but reads through the
  // transaction no longer see them. A step that has to read its own writes belongs before this
  // line.
  txn->DisableIndexing();
  std::vector<internal::Objects::NewObject> created;
  // Where the new objects' file references live until they are written.
  std::vector<internal::ValueFileRef> refs(contents.size());
  for (size_t c = 0; c < contents.size(); ++c) {
    if (a->stored[c] || a->changes.new_references[c] == 0) continue;
    const internal::WritePlan::Key& first = pairs[contents[c]];
    internal::PoolValue* file = a->files[c];
    if (file != nullptr) {
      refs[c].crc32c = file->crc32c;
      // Marks the file as belonging to an object of this attempt. ApplyWrites clears the mark
      // before each new attempt.
      file->used = true;
    }
    // The entry borrows from `lists` and `refs`, both sized beforehand, so the pointers stay valid
    // until CreateUnread has run.
    created.push_back({a->ids[c], first.digest, first.value,
                       a->changes.new_references[c],
                       a->lists[c].chunks.empty() ? nullptr : &a->lists[c],
                       file != nullptr ? &refs[c] : nullptr});
  }
  Status s = objects_.CreateUnread(txn, &created, now, a->staged);
  if (!s.ok()) return s;
  for (size_t i : a->changes.changed) {
    // Null when the key had no value before, which is how MoveKey is told that there is no old
    // object to leave. A delete likewise passes null for the new id.
    const std::string* old_id = a->old_ids[i] ? &*a->old_ids[i] : nullptr;
    if (pairs[i].put) {
      const std::string& new_id = a->ids[pairs[i].content];
      // The untracked form leaves out the conflict check, which LockBatchKeys already made when it
      // locked this key.
      s = txn->PutUntracked(families_.user_kv, ToSlice(pairs[i].key), new_id);
      if (s.ok()) s = semantic_.MoveKey(txn, pairs[i].key, old_id, &new_id);
    } else {
      s = txn->DeleteUntracked(families_.user_kv, ToSlice(pairs[i].key));
      if (s.ok()) s = semantic_.MoveKey(txn, pairs[i].key, old_id, nullptr);
    }
    if (!s.ok()) return s;
    ++a->staged->writes;
  }
  txn->EnableIndexing();
  return Status::OK();
}

// Absent keys are no error; they are just left out of the count. The deletions commit together, so
// a failure part way deletes none of the keys.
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

  // Locks are taken in this order, so two overlapping calls queue at the first shared key instead
  // of each waiting for the other.
  const std::vector<std::string_view> sorted = internal::KeysInLockOrder(keys);

  uint64_t deleted = 0;
  Status s = RunWithRetry(
      &scope, [&](rocksdb::Transaction* txn, internal::Staged* staged) {
        // A retry goes through all keys again. If an attempt staged 2 deletions and then met a
        // conflict, a retry that deletes 5 would report 7 without this reset.
        deleted = 0;
        for (std::string_view key : sorted) {
          AttemptResult result = StageDelete(txn, key, &scope, staged);
          // Here kCommit means only that this key's deletion is staged; the one real commit is
          // asked for after the loop. Finish with NotFound skips the key, and any other result, a
          // retry or an error, ends the attempt.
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

// An OK result means the batch was read, not that all keys were found: that is told key by key in
// `statuses`. A key that was not read gets an empty string. Both vectors match `keys` by position.
Status StoreImpl::GetMany(const std::vector<std::string_view>& keys,
                          std::vector<std::string>* values,
                          std::vector<Status>* statuses) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (values == nullptr) return Status::InvalidArgument("values is null");
  if (statuses == nullptr) return Status::InvalidArgument("statuses is null");
  std::vector<rocksdb::PinnableSlice> pinned;
  Status s = ReadMany(keys, &pinned, statuses, /*pieces=*/nullptr);
  if (!s.ok()) return s;
  std::vector<std::string> out(pinned.size());
  for (size_t i = 0; i < pinned.size(); ++i) {
    if ((*statuses)[i].ok()) TakeValue(&pinned[i], &out[i]);
  }
  *values = std::move(out);
  return s;
}

// As GetMany, but without the copy: a returned slice may keep a cache block in memory until it is
// reset or destroyed.
Status StoreImpl::GetManyPinned(const std::vector<std::string_view>& keys,
                                std::vector<rocksdb::PinnableSlice>* values,
                                std::vector<Status>* statuses) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (values == nullptr) return Status::InvalidArgument("values is null");
  if (statuses == nullptr) return Status::InvalidArgument("statuses is null");
  return ReadMany(keys, values, statuses, /*pieces=*/nullptr);
}

// `pieces` offers a buffer per key for values that are not held in one record. A null entry
// behaves as in GetManyPinned, because ReadMany then passes null for that key in either case.
Status StoreImpl::GetManyPinnedOrAssembled(
    const std::vector<std::string_view>& keys,
    std::vector<rocksdb::PinnableSlice>* values, std::vector<Status>* statuses,
    const std::vector<ValueBuffer*>& pieces) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (values == nullptr) return Status::InvalidArgument("values is null");
  if (statuses == nullptr) return Status::InvalidArgument("statuses is null");
  // ReadMany indexes `pieces` by key position, so a shorter vector would be read past its end.
  if (pieces.size() != keys.size()) {
    return Status::InvalidArgument("pieces must have one entry per key");
  }
  return ReadMany(keys, values, statuses, &pieces);
}

// Resolves keys to ids, ids to metadata where needed, and ids to values, dropping keys that fail
// on the way. The callers must hold a CallGuard, since none is taken here. The lookups share no
// snapshot, so an object found by id in the first may be gone by the last.
Status StoreImpl::ReadMany(const std::vector<std::string_view>& keys,
                           std::vector<rocksdb::PinnableSlice>* values,
                           std::vector<Status>* statuses,
                           const std::vector<ValueBuffer*>* pieces) const {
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
  // The later lookups cover only these keys, so their results are indexed by j and mapped back
  // through live[j]. With keys a, b, c and b absent, live is {0, 2}, and result 1 belongs to key
  // 2.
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
    // The slices now point into `ids` rather than `keys`, so `ids` must stay in place until the
    // function ends; the set of due touches refers to it as well.
    for (size_t i : live) slices.push_back(ids[i]);
    std::vector<rocksdb::PinnableSlice> metas;
    std::vector<Status> meta_status;
    MultiGet(db_, families_.object_meta, slices, &metas, &meta_status);
    const uint64_t now = GetWallClockMicros();
    std::vector<size_t> unexpired;
    for (size_t j = 0; j < live.size(); ++j) {
      const size_t i = live[j];
      // Metadata that cannot be read does not fail the key: its times stay empty, and it then
      // counts as neither expired nor due for a touch.
      if (meta_status[j].ok()) {
        const internal::MetaTimes t =
            internal::ReadMetaTimes(internal::ToStringView(metas[j]));
        if (t.has_times()) times[i] = t;
      }
      if (times[i] && Expired(times[i]->created_at_us, now)) {
        scope.Count(names::kGetExpiredTotal);
        out_status[i] = Status::NotFound("Object expired");
        // The key is left out of the remaining lookups, so the value of an expired object is never
        // fetched.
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
      // Moving the slice takes its pin along, so the value is not copied.
      out[i] = std::move(value_slices[j]);
    } else if (value_status[j].IsNotFound()) {
      // No value record: an object in a value file or chunks, or none.
      internal::ValueOut value(&out[i],
                               pieces != nullptr ? (*pieces)[i] : nullptr);
      Status elsewhere =
          objects_.ReadElsewhere(db_, ReadOptions(), ids[i], &value);
      // NotFound here leaves the NotFound set above; success or a real error replaces it.
      if (!elsewhere.IsNotFound()) out_status[i] = elsewhere;
    }
    out_status[i] =
        internal::ValueFileError(keys[i], ViewStatus(out_status[i]));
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
      // Judged by the access time read earlier, which spares fresh objects the transaction. Touch
      // gets the interval again and may still decide to write nothing.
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
            // Zero also skips the commit below, so touches staged before the broken one are given
            // up with it.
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
  // Errors of single keys are left to `statuses`, so the call as a whole succeeds even if no key
  // was found.
  return scope.Finish(Status::OK());
}

}  // namespace lumarith
