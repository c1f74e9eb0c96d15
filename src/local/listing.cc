// Key listing and counting.

#include <rocksdb/utilities/transaction_db.h>

#include "local/call_guard.h"
#include "local/internal/records.h"
#include "local/internal/slices.h"
#include "local/snapshot_scan.h"
#include "local/store_impl.h"
#include "local/transactions.h"

namespace lumarith {

using internal::SnapshotScan;
using internal::ToSlice;
using internal::ToStringView;
using rocksdb::Status;

Status StoreImpl::ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                           std::string_view prefix) const {
  return ListKeys(out_keys, limit, prefix, std::nullopt);
}

// Lists in pages when the last key of one page is passed as `start_after` of the next. With keys
// a1, a2, a3, b1, prefix "a" and limit 2, the first call gives a1 and a2; resuming after a2 gives
// a3 and stops at b1. A resume key that sorts before the prefix has no effect.
Status StoreImpl::ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                           std::string_view prefix,
                           std::optional<std::string_view> start_after) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (out_keys == nullptr) return Status::InvalidArgument("out_keys is null");
  out_keys->clear();
  SnapshotScan scan(db_, families_.user_kv);
  rocksdb::Iterator* it = scan.iter();
  // Keys with the prefix are contiguous and sorted: start at the prefix or
  // just past the resume key, whichever comes later.
  if (start_after && *start_after >= prefix) {
    it->Seek(ToSlice(*start_after));
    // Seek lands on the resume key or, if it has been deleted since, on the next larger one. Only
    // an exact match is stepped over, so no key is skipped.
    if (it->Valid() && it->key() == ToSlice(*start_after)) it->Next();
  } else if (prefix.empty()) {
    it->SeekToFirst();
  } else {
    it->Seek(ToSlice(prefix));
  }
  for (; it->Valid(); it->Next()) {
    const rocksdb::Slice key = it->key();
    // The first key without the prefix ends the listing.
    if (!prefix.empty() && !key.starts_with(ToSlice(prefix))) break;
    out_keys->emplace_back(key.data(), key.size());
    // A limit of 0 means no limit. The test follows the append, so a limit of 1 yields one key.
    if (limit != 0 && out_keys->size() >= limit) break;
  }
  // Keys found before a failure stay in `out_keys`; the list is complete up to its limit only when
  // this status is OK.
  return scan.Release();
}

Status StoreImpl::CountKeys(uint64_t* out_key_count) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (out_key_count == nullptr) {
    return Status::InvalidArgument("out_key_count is null");
  }
  SnapshotScan scan(db_, families_.user_kv);
  uint64_t count = 0;
  // Reads every key in the family, so the cost grows with the store; CountKeysApprox avoids the
  // walk.
  for (scan.iter()->SeekToFirst(); scan.iter()->Valid(); scan.iter()->Next()) {
    ++count;
  }
  // An iterator also turns invalid on a read error, so the end of the loop alone does not prove a
  // full count. The output is written only after an OK status.
  Status s = scan.Release();
  if (!s.ok()) return s;
  *out_key_count = count;
  return Status::OK();
}

Status StoreImpl::CountUniqueValues(uint64_t* out_unique_value_count) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (out_unique_value_count == nullptr) {
    return Status::InvalidArgument("out_unique_value_count is null");
  }
  SnapshotScan scan(db_, families_.refcount);
  rocksdb::Iterator* it = scan.iter();
  uint64_t count = 0;
  bool malformed = false;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::optional<uint64_t> refs =
        internal::DecodeRefcount(ToStringView(it->value()));
    // One unreadable count makes the total unknowable, so the walk ends here and the output stays
    // untouched.
    if (!refs) {
      malformed = true;
      break;
    }
    if (*refs != 0) ++count;
  }
  // The scan is released on the malformed path too, and corruption then takes precedence over the
  // scan's own status.
  Status s = scan.Release();
  if (malformed) return Status::Corruption("refcount value is not uint64_le");
  if (!s.ok()) return s;
  *out_unique_value_count = count;
  return Status::OK();
}

namespace {

Status EstimateNumKeys(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* cf,
                       uint64_t* out) {
  uint64_t estimate = 0;
  // RocksDB answers from its own statistics without a scan; overwritten or deleted keys can make
  // the number differ from an exact count.
  if (!db->GetIntProperty(cf, "rocksdb.estimate-num-keys", &estimate)) {
    return Status::NotSupported("estimate-num-keys not available");
  }
  *out = estimate;
  return Status::OK();
}

}  // namespace

Status StoreImpl::CountKeysApprox(uint64_t* out_key_count) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (out_key_count == nullptr) {
    return Status::InvalidArgument("out_key_count is null");
  }
  return EstimateNumKeys(db_, families_.user_kv, out_key_count);
}

Status StoreImpl::CountUniqueValuesApprox(
    uint64_t* out_unique_value_count) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (out_unique_value_count == nullptr) {
    return Status::InvalidArgument("out_unique_value_count is null");
  }
  // This estimates refcount records whatever their value, while CountUniqueValues leaves out those
  // that hold 0.
  return EstimateNumKeys(db_, families_.refcount, out_unique_value_count);
}

Status StoreImpl::GetObjectId(std::string_view key,
                              std::string* out_object_id) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (out_object_id == nullptr) {
    return Status::InvalidArgument("out_object_id is null");
  }
  // Read into a local first, so a missing key or a failed read leaves the caller's string as it
  // was.
  std::string id;
  Status s =
      db_->Get(rocksdb::ReadOptions(), families_.user_kv, ToSlice(key), &id);
  if (s.ok()) *out_object_id = std::move(id);
  return s;
}

Status StoreImpl::GetObjectInfo(std::string_view key,
                                ObjectInfo* out_info) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (out_info == nullptr) return Status::InvalidArgument("out_info is null");
  // One snapshot, so that the key, the metadata and the count agree.
  rocksdb::ManagedSnapshot snapshot(db_);
  rocksdb::ReadOptions at;
  at.snapshot = snapshot.snapshot();
  ObjectInfo info;
  Status s = db_->Get(at, families_.user_kv, ToSlice(key), &info.id);
  if (!s.ok()) return s;
  std::string meta_bytes;
  std::string count_bytes;
  s = db_->Get(at, families_.object_meta, info.id, &meta_bytes);
  if (s.ok()) s = db_->Get(at, families_.refcount, info.id, &count_bytes);
  // The key was found but its object's metadata or count was not. The message tells this apart
  // from the NotFound of a missing key, which is returned unchanged above.
  if (s.IsNotFound()) return Status::NotFound("object removed");
  if (!s.ok()) return s;
  const std::optional<uint64_t> refs = internal::DecodeRefcount(count_bytes);
  if (!refs) return Status::Corruption("refcount value is not uint64_le");
  // Metadata that is a bare digest gives 0 for the size and both times, and the call still
  // succeeds.
  const internal::MetaTimes times = internal::ReadMetaTimes(meta_bytes);
  info.size_bytes = times.size_bytes;
  info.references = *refs;
  info.created_at_us = times.created_at_us;
  info.last_access_us = times.last_access_us;
  internal::ChunkList list;
  // NotFound is the normal answer for an object that is not chunked and leaves the chunk fields at
  // their defaults. Other errors end the call before `out_info` is written.
  s = objects_.ReadChunkList(db_, at, info.id, &list);
  if (s.ok()) {
    info.chunked = true;
    info.chunks = list.chunks.size();
  } else if (!s.IsNotFound()) {
    return s;
  }
  *out_info = std::move(info);
  return Status::OK();
}

}  // namespace lumarith
