// Get: resolve a key to its object's value, with expiry and access tracking.

#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <memory>
#include <optional>
#include <string>

#include "local/call_guard.h"
#include "local/internal/records.h"
#include "local/internal/slices.h"
#include "local/store_impl.h"
#include "local/transactions.h"
#include "observability/names.h"
#include "observability/operation_scope.h"

namespace lumarith {

using internal::MetaTimes;
using internal::ToSlice;
using rocksdb::ReadOptions;
using rocksdb::Status;

namespace {

Status NullOutput() {
  return Status::InvalidArgument("value_bytes_out is null");
}

}  // namespace

Status StoreImpl::Get(std::string_view key,
                      std::string* value_bytes_out) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (value_bytes_out == nullptr) return NullOutput();
  // A value the database copies lands in the caller's string at once; only
  // a pinned one is copied here.
  rocksdb::PinnableSlice value(value_bytes_out);
  internal::ValueOut out(&value);
  Status s = ReadLatest(key, &out);
  if (s.ok() && value.IsPinned()) {
    value_bytes_out->assign(value.data(), value.size());
  }
  return s;
}

Status StoreImpl::GetPinned(std::string_view key,
                            rocksdb::PinnableSlice* value) const {
  return GetPinnedOrAssembled(key, value, /*pieces=*/nullptr);
}

Status StoreImpl::GetPinnedOrAssembled(std::string_view key,
                                       rocksdb::PinnableSlice* value,
                                       ValueBuffer* pieces) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (value == nullptr) return NullOutput();
  value->Reset();
  internal::ValueOut out(value, pieces);
  return ReadLatest(key, &out);
}

Status StoreImpl::ReadLatest(std::string_view key,
                             internal::ValueOut* value_out) const {
  internal::OperationScope scope(internal::OperationKind::kGet, sink(),
                                 options_.tracer.get(),
                                 static_cast<int64_t>(key.size()), 0);

  const ReadOptions read_options;
  std::string id;
  int64_t t = scope.Now();
  Status s = db_->Get(read_options, families_.user_kv, ToSlice(key), &id);
  scope.Sample(names::kGetUserLookupUs, scope.Now() - t);
  if (!s.ok()) return scope.Finish(s);

  // A missing or unparsable metadata record is not an error: the object is
  // then taken as one without times, which never expires and is never
  // touched. The record goes to a per-thread buffer, so that reading it
  // allocates nothing.
  thread_local std::string meta_bytes;
  std::optional<MetaTimes> times;
  bool have_times_read = false;
  if (options_.default_ttl_seconds != 0) {
    times = objects_.ReadTimes(db_, read_options, id, &meta_bytes);
    have_times_read = true;
    if (times && Expired(times->created_at_us, GetWallClockMicros())) {
      scope.Count(names::kGetExpiredTotal);
      return scope.Finish(Status::NotFound("Object expired"));
    }
  }

  t = scope.Now();
  s = objects_.ReadValue(db_, read_options, id, value_out);
  scope.Sample(names::kGetObjectLookupUs, scope.Now() - t);
  if (!s.ok())
    return scope.Finish(internal::ValueFileError(key, ViewStatus(s)));
  scope.Sample(names::kGetValueBytes, static_cast<int64_t>(value_out->size()));

  if (!options_.track_access_time) return scope.Finish(Status::OK());
  // With a time to live the record was read above; the touch re-reads it
  // under lock before it writes, so deciding on that copy is safe.
  if (!have_times_read) {
    times = objects_.ReadTimes(db_, read_options, id, &meta_bytes);
  }
  if (times) {
    // A touch that was due at the first look but found the record locked,
    // gone or touched meanwhile counts as neither: the next due read
    // records the access.
    if (!TouchDue(times->last_access_us, GetWallClockMicros())) {
      scope.Count(names::kLruSkipTotal);
    } else if (TouchAccessTime(id)) {
      scope.Count(names::kLruUpdateTotal);
    }
  }
  return scope.Finish(Status::OK());
}

Status StoreImpl::GetCached(std::string_view key,
                            std::string* value_bytes_out) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (value_bytes_out == nullptr) return NullOutput();
  rocksdb::PinnableSlice value(value_bytes_out);
  Status s = ReadFromMemory(key, &value);
  if (s.ok() && value.IsPinned()) {
    value_bytes_out->assign(value.data(), value.size());
  }
  return s;
}

Status StoreImpl::GetCachedPinned(std::string_view key,
                                  rocksdb::PinnableSlice* value) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (value == nullptr) return NullOutput();
  value->Reset();
  return ReadFromMemory(key, value);
}

Status StoreImpl::ReadFromMemory(std::string_view key,
                                 rocksdb::PinnableSlice* value_out) const {
  if (sink() != nullptr || options_.tracer != nullptr) {
    return Status::Incomplete("a hook is set");
  }
  ReadOptions memory_only;
  memory_only.read_tier = rocksdb::kBlockCacheTier;
  std::string id;
  Status s = db_->Get(memory_only, families_.user_kv, ToSlice(key), &id);
  if (!s.ok()) return s;  // NotFound is an answer; Incomplete is not

  // The same decisions as Get, on the same records.
  thread_local std::string meta_bytes;
  MetaTimes times;
  if (options_.default_ttl_seconds != 0 || options_.track_access_time) {
    s = db_->Get(memory_only, families_.object_meta, id, &meta_bytes);
    if (s.IsIncomplete()) return s;
    if (s.ok()) times = internal::ReadMetaTimes(meta_bytes);
  }
  if (times.has_times()) {
    const uint64_t now = GetWallClockMicros();
    if (Expired(times.created_at_us, now)) {
      return Status::NotFound("Object expired");
    }
    if (options_.track_access_time && TouchDue(times.last_access_us, now)) {
      return Status::Incomplete("an access-time touch is due");
    }
    // Such a value is in a blob file, or in a write buffer that would be
    // copied whole: either is work for a caller that gave up its lock.
    if (times.size_bytes >= options_.min_blob_size) {
      return Status::Incomplete("a large value");
    }
  }
  // A chunked value is assembled by the full read, into the caller's memory
  // where it offers some, and without the caller's lock.
  return objects_.ReadWholeValue(db_, memory_only, id, value_out);
}

bool StoreImpl::TouchAccessTime(const std::string& id) const {
  // The metadata is lock-read in a short transaction so that concurrent
  // touches leave exactly one LRU entry, and a touch never writes back the
  // records of an object that a concurrent removal deleted. The touch is
  // best effort: it takes no lock that is held (a writer holding one is
  // about to change the object anyway), and no failure reaches the read.
  std::unique_ptr<rocksdb::Transaction> txn(txn_db_->BeginTransaction(
      rocksdb::WriteOptions(), internal::TxnOptions(/*lock_timeout_ms=*/0)));
  if (txn == nullptr) return false;
  internal::Staged staged;
  // A concurrent read may have touched the object since our first look.
  if (objects_.Touch(
          txn.get(), id, GetWallClockMicros(),
          internal::SecondsToMicros(options_.lru_update_interval_seconds),
          &staged) != internal::Objects::TouchResult::kWritten) {
    return false;
  }
  Commit(txn.get()).PermitUncheckedError();  // best effort, see above
  return true;
}

}  // namespace lumarith
