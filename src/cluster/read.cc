// Get, GetMany, listings, counts, object info and health figures of the
// cluster store. Reads take no locks: each is one statement, so it sees one
// snapshot of the tables; a RADOS read follows it.

#include <algorithm>
#include <limits>

#include "cluster/cluster_store.h"
#include "cluster/sql.h"
#include "core/common_status.h"
#include "core/health.h"
#include "core/ids.h"
#include "core/time.h"
#include "observability/names.h"

namespace lumarith::cluster {

using rocksdb::Status;

// A key resolved to its object as one statement saw them.
struct ClusterStore::Resolved {
  // The fields from created_us on are filled only when has_object is true; otherwise they keep
  // these defaults and mean nothing.
  std::string object_id;    // what the key points at
  bool has_object = false;  // false: maintenance removed the object
  uint64_t created_us = 0;
  uint64_t last_access_us = 0;
  uint64_t size = 0;
  bool stored = false;
  bool has_inline = false;
  std::string inline_value;
  std::string rados_name;  // empty when inline
};

namespace {

// The smallest byte string above every string starting with `prefix`;
// empty when there is none (the prefix is all 0xff bytes).
std::string PrefixEnd(std::string_view prefix) {
  // Trailing 0xff bytes cannot be raised, so they are dropped, and the last byte left is raised by
  // one: "ab" gives "ac", and "a" followed by 0xff gives "b". An empty prefix gives an empty end
  // too.
  std::string end(prefix);
  while (!end.empty()) {
    // The comparison is made unsigned because a signed char would hold 0xff as -1 and never equal
    // it.
    unsigned char last = static_cast<unsigned char>(end.back());
    if (last != 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return end;
}

}  // namespace

// Slot i of both outputs answers keys[i]. A key for which the statement returns no row keeps false
// and nullopt, so callers must test `found` before they dereference `rows`. A missing key is not
// an error here; only a failed statement is.
Status ClusterStore::Resolve(const std::vector<std::string_view>& keys,
                             std::vector<std::optional<Resolved>>* rows,
                             std::vector<bool>* found) const {
  rows->assign(keys.size(), std::nullopt);
  found->assign(keys.size(), false);
  if (keys.empty()) return Status::OK();
  PgResult result;
  Status s =
      keys.size() == 1
          ? Query(sql::kResolveOne, PgParams().Bytes(keys[0]), &result)
          : Query(sql::kResolveMany, PgParams().BytesArray(keys), &result);
  if (!s.ok()) return s;
  for (int r = 0; r < result.rows(); ++r) {
    // The statement numbers the keys from 1, so position 1 belongs to slot 0.
    const int64_t i = result.Int64(r, 0) - 1;
    // A position outside the request would index past the end of both vectors.
    if (i < 0 || static_cast<size_t>(i) >= keys.size()) continue;
    Resolved row;
    row.object_id = result.String(r, 1);
    row.has_object = result.Bool(r, 2);
    if (row.has_object) {
      row.created_us = static_cast<uint64_t>(result.Int64(r, 3));
      row.last_access_us = static_cast<uint64_t>(result.Int64(r, 4));
      row.size = static_cast<uint64_t>(result.Int64(r, 5));
      row.stored = result.Bool(r, 6);
      // NULL, not emptiness, tells that there are no inline bytes: a stored empty value still has
      // has_inline set and is returned without asking RADOS.
      row.has_inline = !result.IsNull(r, 7);
      if (row.has_inline) row.inline_value = result.String(r, 7);
      if (!result.IsNull(r, 8)) row.rados_name = result.String(r, 8);
    }
    (*found)[i] = true;
    (*rows)[i] = std::move(row);
  }
  return Status::OK();
}

// Turns a row from Resolve into bytes, inline ones first and otherwise from RADOS. NotFound can
// come only from the RADOS read, and Get and GetMany rely on that: they take it as the sign to
// resolve the key again, while an inconsistent row gives Corruption and is not retried. `*value`
// is assigned only on success.
Status ClusterStore::ReadValue(const Resolved& row, std::string* value) const {
  // A key only ever points at an object whose bytes were stored first.
  if (!row.stored) {
    return Status::Corruption("key points at an object without its bytes");
  }
  if (row.has_inline) {
    *value = row.inline_value;
    return Status::OK();
  }
  if (row.rados_name.empty()) {
    return Status::Corruption("object has neither inline bytes nor a name");
  }
  // Read fills a raw buffer of exactly `size` bytes, so the string must have its full length
  // beforehand. The row carries no checksum to pass along.
  std::string bytes(row.size, '\0');
  Status s =
      rados_->Read(row.rados_name, row.size, /*crc32c=*/nullptr, bytes.data());
  if (s.ok()) *value = std::move(bytes);
  return s;
}

// Resolves the key, tests its age, then reads the bytes, and starts over only when the bytes turn
// out to be gone. Once the scope exists, every return goes through scope.Finish; a new exit has to
// do the same or the operation's outcome is not reported.
Status ClusterStore::Get(std::string_view key,
                         std::string* value_bytes_out) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (value_bytes_out == nullptr) {
    return Status::InvalidArgument("value_bytes_out is null");
  }
  internal::OperationScope scope(internal::OperationKind::kGet, sink(),
                                 options_.tracer.get(),
                                 static_cast<int64_t>(key.size()), 0);

  // A RADOS object can be deleted between the statement and the read only
  // when the key stopped pointing at it more than the grace period ago; a
  // second look then finds the key's present state.
  Status s;
  // Only a NotFound from ReadValue reaches the next turn; every other outcome returns from inside
  // the loop. After three such turns `s` still holds the last NotFound, which the final message
  // quotes.
  for (int look = 0; look < 3; ++look) {
    std::vector<std::optional<Resolved>> rows;
    std::vector<bool> found;
    int64_t t = scope.Now();
    s = Resolve({key}, &rows, &found);
    scope.Sample(names::kGetUserLookupUs, scope.Now() - t);
    if (!s.ok()) return scope.Finish(s);
    if (!found[0]) return scope.Finish(Status::NotFound());
    const Resolved& row = *rows[0];
    // The key exists but its object was removed by maintenance. The caller gets the same status as
    // for an absent key.
    if (!row.has_object) return scope.Finish(Status::NotFound());
    // One clock reading serves both the expiry test and the access time, so the two agree on when
    // this read took place.
    const uint64_t now = GetWallClockMicros();
    // Tested before ReadValue, so an expired value costs no RADOS read. The age counts from the
    // object's creation, not from its last access.
    if (Expired(row.created_us, now)) {
      scope.Count(names::kGetExpiredTotal);
      return scope.Finish(Status::NotFound("Object expired"));
    }
    t = scope.Now();
    s = ReadValue(row, value_bytes_out);
    scope.Sample(names::kGetObjectLookupUs, scope.Now() - t);
    if (s.IsNotFound()) continue;
    if (!s.ok()) return scope.Finish(s);
    scope.Sample(names::kGetValueBytes,
                 static_cast<int64_t>(value_bytes_out->size()));
    // Reached only after the bytes were read, so a failed or expired read does not count as an
    // access. TouchDue keeps frequent reads of one object from noting a touch each time.
    if (options_.track_access_time) {
      if (TouchDue(row.last_access_us, now)) {
        NoteTouch(row.object_id, now);
        scope.Count(names::kLruUpdateTotal);
      } else {
        scope.Count(names::kLruSkipTotal);
      }
    }
    return scope.Finish(Status::OK());
  }
  // The key still names bytes that are gone.
  return scope.Finish(Status::Corruption("value missing: " + s.ToString()));
}

// Each key's outcome goes into its own status, and the call returns OK even if every key failed.
// Only a refused call, a null argument or a failed Resolve gives an error, and then neither output
// vector has been changed.
Status ClusterStore::GetMany(const std::vector<std::string_view>& keys,
                             std::vector<std::string>* values,
                             std::vector<Status>* statuses) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (values == nullptr) return Status::InvalidArgument("values is null");
  if (statuses == nullptr) return Status::InvalidArgument("statuses is null");
  internal::OperationScope scope(internal::OperationKind::kGetMany, sink(),
                                 options_.tracer.get(), 0,
                                 static_cast<int64_t>(keys.size()));

  const size_t n = keys.size();
  // Results are gathered in locals and moved out at the end, so a Resolve that fails on a later
  // look cannot leave the caller with half an answer.
  std::vector<std::string> out(n);
  std::vector<Status> out_status(n, Status::NotFound());
  // Holds indexes into `keys` that still need an answer. If only keys[1] of three loses its bytes,
  // pending goes from {0, 1, 2} to {1}; on the next look j is 0 while i is 1, so rows and found
  // are indexed by j, and out and out_status by i.
  std::vector<size_t> pending(n);
  for (size_t i = 0; i < n; ++i) pending[i] = i;
  size_t read_count = 0;
  // As for Get: keys whose bytes vanished under them are resolved again.
  for (int look = 0; look < 3 && !pending.empty(); ++look) {
    std::vector<std::string_view> ask;
    for (size_t i : pending) ask.push_back(keys[i]);
    std::vector<std::optional<Resolved>> rows;
    std::vector<bool> found;
    Status s = Resolve(ask, &rows, &found);
    if (!s.ok()) return scope.Finish(s);
    // Read anew on each look, because the RADOS reads of the previous one may have taken long
    // enough for an object to expire.
    const uint64_t now = GetWallClockMicros();
    std::vector<size_t> again;
    for (size_t j = 0; j < pending.size(); ++j) {
      const size_t i = pending[j];
      if (!found[j] || !rows[j]->has_object) {
        out_status[i] = Status::NotFound();
        continue;
      }
      const Resolved& row = *rows[j];
      if (Expired(row.created_us, now)) {
        scope.Count(names::kGetExpiredTotal);
        out_status[i] = Status::NotFound("Object expired");
        continue;
      }
      out_status[i] = ReadValue(row, &out[i]);
      if (out_status[i].IsNotFound()) {
        // On looks 0 and 1 the key is queued again; on look 2 the test is 3 < 3, so the missing
        // bytes are reported as Corruption, as Get does after its last look.
        if (look + 1 < 3) {
          again.push_back(i);
        } else {
          out_status[i] =
              Status::Corruption("value missing: " + out_status[i].ToString());
        }
        continue;
      }
      // Other errors stay in this key's slot and are not retried; the remaining keys are still
      // read.
      if (!out_status[i].ok()) continue;
      ++read_count;
      if (!options_.track_access_time) continue;
      if (TouchDue(row.last_access_us, now)) {
        NoteTouch(row.object_id, now);
        scope.Count(names::kLruUpdateTotal);
      } else {
        scope.Count(names::kLruSkipTotal);
      }
    }
    // Leaves just the keys to resolve again; an empty list ends the loop.
    pending.swap(again);
  }
  scope.Sample(names::kGetManyFound, static_cast<int64_t>(read_count));
  *values = std::move(out);
  *statuses = std::move(out_status);
  return scope.Finish(Status::OK());
}

Status ClusterStore::ListKeys(std::vector<std::string>* out_keys,
                              uint64_t limit, std::string_view prefix) const {
  return ListKeys(out_keys, limit, prefix, std::nullopt);
}

// The keys are bounded by the prefix below and PrefixEnd above, as a range rather than a pattern,
// so no byte of the prefix needs escaping. The parameters are positional: prefix, end,
// start_after, limit. The output is cleared before the query, so a failed statement leaves it
// empty.
Status ClusterStore::ListKeys(
    std::vector<std::string>* out_keys, uint64_t limit, std::string_view prefix,
    std::optional<std::string_view> start_after) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (out_keys == nullptr) return Status::InvalidArgument("out_keys is null");
  out_keys->clear();
  const std::string end = PrefixEnd(prefix);
  PgParams params;
  params.Bytes(prefix);
  // No upper bound is sent as NULL, since an empty byte string would be a bound below every other
  // key.
  if (end.empty()) {
    params.Null();
  } else {
    params.Bytes(end);
  }
  // An empty start_after is passed as a value and stays distinct from an absent one, which is
  // NULL.
  if (start_after) {
    params.Bytes(*start_after);
  } else {
    params.Null();
  }
  // Zero means no limit. Anything above INT64_MAX is capped as well, because the cast would turn
  // it negative.
  params.Int64(limit == 0 || limit > static_cast<uint64_t>(INT64_MAX)
                   ? INT64_MAX
                   : static_cast<int64_t>(limit));
  PgResult rows;
  Status s = Query(sql::kListKeys, params, &rows);
  if (!s.ok()) return s;
  out_keys->reserve(rows.rows());
  for (int r = 0; r < rows.rows(); ++r) out_keys->push_back(rows.String(r, 0));
  return Status::OK();
}

Status ClusterStore::CountKeys(uint64_t* out_key_count) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (out_key_count == nullptr) {
    return Status::InvalidArgument("out_key_count is null");
  }
  PgResult row;
  Status s = Query(sql::kCountKeys, PgParams(), &row);
  if (s.ok()) *out_key_count = static_cast<uint64_t>(row.Int64(0, 0));
  return s;
}

// Runs kCountObjects, whereas CountUniqueValuesApprox falls back on kCountAllObjects; compare the
// two statements before replacing one with the other.
Status ClusterStore::CountUniqueValues(uint64_t* out_unique_value_count) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (out_unique_value_count == nullptr) {
    return Status::InvalidArgument("out_unique_value_count is null");
  }
  PgResult row;
  Status s = Query(sql::kCountObjects, PgParams(), &row);
  if (s.ok()) *out_unique_value_count = static_cast<uint64_t>(row.Int64(0, 0));
  return s;
}

namespace {}  // namespace

// Takes the estimate when there is one and pays for the exact count otherwise. No row or a
// negative number means no estimate; zero is accepted as an answer. `*out` is written only on
// success.
Status ClusterStore::EstimateRows(const char* estimate_sql,
                                  const char* count_sql, uint64_t* out) const {
  PgResult result;
  Status s = Query(estimate_sql, PgParams(), &result);
  if (!s.ok()) return s;
  int64_t n = result.rows() == 0 ? -1 : result.Int64(0, 0);
  if (n < 0) {
    s = Query(count_sql, PgParams(), &result);
    if (!s.ok()) return s;
    n = result.Int64(0, 0);
  }
  *out = static_cast<uint64_t>(n);
  return Status::OK();
}

Status ClusterStore::CountKeysApprox(uint64_t* out_key_count) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (out_key_count == nullptr) {
    return Status::InvalidArgument("out_key_count is null");
  }
  return EstimateRows(sql::kEstimateKeys, sql::kCountKeys, out_key_count);
}

Status ClusterStore::CountUniqueValuesApprox(
    uint64_t* out_unique_value_count) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (out_unique_value_count == nullptr) {
    return Status::InvalidArgument("out_unique_value_count is null");
  }
  return EstimateRows(sql::kEstimateObjects, sql::kCountAllObjects,
                      out_unique_value_count);
}

// Answers with the id the key points at. Unlike Get, this code makes no Expired test and notes no
// access.
Status ClusterStore::GetObjectId(std::string_view key,
                                 std::string* out_object_id) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (out_object_id == nullptr) {
    return Status::InvalidArgument("out_object_id is null");
  }
  PgResult row;
  Status s = Query(sql::kKeyObject, PgParams().Bytes(key), &row);
  if (!s.ok()) return s;
  if (row.rows() == 0) return Status::NotFound();
  *out_object_id = row.String(0, 0);
  return Status::OK();
}

Status ClusterStore::GetObjectInfo(std::string_view key,
                                   ObjectInfo* out_info) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (out_info == nullptr) return Status::InvalidArgument("out_info is null");
  PgResult row;
  Status s = Query(sql::kObjectInfo, PgParams().Bytes(key), &row);
  if (!s.ok()) return s;
  if (row.rows() == 0) return Status::NotFound();
  // The key's row is there but its object is not, so the columns after this one must not be read.
  if (!row.Bool(0, 1)) return Status::NotFound("object removed");
  ObjectInfo info;
  info.id = row.String(0, 0);
  info.size_bytes = static_cast<uint64_t>(row.Int64(0, 2));
  info.references = static_cast<uint64_t>(row.Int64(0, 3));
  info.created_at_us = static_cast<uint64_t>(row.Int64(0, 4));
  info.last_access_us = static_cast<uint64_t>(row.Int64(0, 5));
  *out_info = std::move(info);
  return Status::OK();
}

// Takes the counts from one statement, then lets DeriveHealthFigures work out the rest from the
// same `now` that set the cutoff. The figures are built in a local, so `*stats` is unchanged on
// failure.
Status ClusterStore::GetHealth(HealthStats* stats) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (stats == nullptr) return Status::InvalidArgument("stats is null");
  const uint64_t now = GetWallClockMicros();
  // Expired means older than the time to live; without one, nothing is.
  int64_t cutoff = std::numeric_limits<int64_t>::min();
  if (options_.default_ttl_seconds != 0) {
    const uint64_t ttl =
        internal::SecondsToMicros(options_.default_ttl_seconds);
    // With now at 100 s and a time to live of 30 s the cutoff is 70 s. A time to live longer than
    // the clock's value would wrap the unsigned subtraction, so the cutoff stops at 0.
    cutoff = now > ttl ? static_cast<int64_t>(now - ttl) : 0;
  }
  PgResult row;
  Status s = Query(sql::kHealth, PgParams().Int64(cutoff), &row);
  if (!s.ok()) return s;
  HealthStats h;
  h.total_keys = static_cast<uint64_t>(row.Int64(0, 0));
  h.total_objects = static_cast<uint64_t>(row.Int64(0, 1));
  h.orphaned_objects = static_cast<uint64_t>(row.Int64(0, 2));
  h.total_bytes = static_cast<uint64_t>(row.Int64(0, 3));
  h.expired_objects = static_cast<uint64_t>(row.Int64(0, 4));
  internal::HealthTimes times;
  // A NULL time, as an aggregate over no rows gives, leaves the default in HealthTimes instead of
  // being read as a number.
  if (!row.IsNull(0, 5)) {
    times.oldest_created_us = static_cast<uint64_t>(row.Int64(0, 5));
  }
  if (!row.IsNull(0, 6)) {
    times.newest_access_us = static_cast<uint64_t>(row.Int64(0, 6));
  }
  internal::DeriveHealthFigures(now, times, &h);
  *stats = h;
  return Status::OK();
}

}  // namespace lumarith::cluster
