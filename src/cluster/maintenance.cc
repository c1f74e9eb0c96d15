// Sweep, Prune, EvictLRU, RecountReferences and the storage figures of the
// cluster store.
//
// As in the local store, victims are chosen without locks and each removal
// re-reads its object under the row lock, skipping it when the choice no
// longer holds. A removed object's RADOS bytes are queued for deletion
// after the grace period; Sweep deletes them.

#include <limits>
#include <map>

#include "cluster/cluster_store.h"
#include "cluster/queries.h"
#include "cluster/sql.h"
#include "core/common_status.h"
#include "core/ids.h"
#include "core/time.h"
#include "observability/monotonic.h"
#include "observability/names.h"

namespace lumarith::cluster {

using rocksdb::Status;

// An object row as a removal's re-check reads it.
struct ClusterStore::ObjectRow {
  int64_t refs = 0;
  bool stored = false;
  uint64_t created_us = 0;
  uint64_t last_access_us = 0;
};

namespace {

constexpr uint64_t kInt64Max = static_cast<uint64_t>(INT64_MAX);

// `now` less `limit_us`, as a bigint bound: rows with a time below it are
// older than the limit. A limit larger than the clock makes nothing old.
int64_t OlderThanBound(uint64_t now, uint64_t limit_us) {
  if (limit_us >= now) return 0;
  const uint64_t bound = now - limit_us;
  return static_cast<int64_t>(bound > kInt64Max ? kInt64Max : bound);
}

}  // namespace

Status ClusterStore::SelectIds(const char* sql, const PgParams& params,
                               std::vector<std::string>* ids) const {
  PgResult rows;
  Status s = Query(sql, params, &rows);
  if (!s.ok()) return s;
  ids->clear();
  for (int r = 0; r < rows.rows(); ++r) ids->push_back(rows.String(r, 0));
  return Status::OK();
}

Status ClusterStore::RemoveObject(
    const std::string& id,
    const std::function<bool(const ObjectRow&)>& still_chosen,
    uint64_t* removed) {
  PgPool::Lease conn;
  Status s = Begin(&conn);
  if (!s.ok()) return s;
  uint64_t size = 0;
  bool chosen = false;
  s = [&]() -> Status {
    PgResult row;
    Status st = conn->Exec(sql::kLockObject, PgParams().Bytes(id), &row);
    if (!st.ok() || row.rows() == 0) return st;
    ObjectRow object;
    object.refs = row.Int64(0, 0);
    object.stored = row.Bool(0, 1);
    object.created_us = static_cast<uint64_t>(row.Int64(0, 2));
    object.last_access_us = static_cast<uint64_t>(row.Int64(0, 3));
    if (!still_chosen(object)) return Status::OK();
    chosen = true;
    size = static_cast<uint64_t>(row.Int64(0, 4));
    const uint64_t due =
        DueAfter(GetWallClockMicros(), cluster_.gc_grace_seconds);
    st = conn->Exec(sql::kRemoveObject, PgParams().Bytes(id));
    if (st.ok() && !row.IsNull(0, 5)) {
      st = QueueGc(conn.get(), row.String(0, 5), size, due);
    }
    PgResult pins;
    if (st.ok())
      st = conn->Exec(sql::kDropObjectPins, PgParams().Bytes(id), &pins);
    for (int r = 0; st.ok() && r < pins.rows(); ++r) {
      st = QueueGc(conn.get(), pins.String(r, 0),
                   static_cast<uint64_t>(pins.Int64(r, 1)), due);
    }
    return st;
  }();
  if (!s.ok() || !chosen) {
    conn->Rollback();
    // A lock conflict only skips the object: it stays until a later run.
    return IsConflict(s) ? Status::OK() : s;
  }
  s = conn->Commit();
  if (IsConflict(s)) return Status::OK();
  if (!s.ok()) return s;
  internal::PendingBytes bytes;
  bytes.removed = size;
  bytes.ApplyTo(&total_store_bytes_);
  ++*removed;
  return Status::OK();
}

Status ClusterStore::CollectRadosGarbage() {
  const int64_t now =
      static_cast<int64_t>(std::min<uint64_t>(GetWallClockMicros(), kInt64Max));
  std::vector<std::string> names;
  Status s = SelectIds(sql::kGcDue, PgParams().Int64(now), &names);
  if (!s.ok()) return s;
  PgPool::Lease conn;
  for (const std::string& name : names) {
    s = Begin(&conn);
    if (!s.ok()) return s;
    // The deletion happens while this transaction holds the queue row: a
    // put pinning the name deletes that row first, so it either waits here
    // until the bytes are gone (and writes them again) or makes this skip.
    s = [&]() -> Status {
      PgResult due;
      Status st =
          conn->Exec(sql::kLockGcDue, PgParams().Text(name).Int64(now), &due);
      if (!st.ok() || due.rows() == 0) return st;
      PgResult named;
      st = conn->Exec(sql::kRadosNameInUse, PgParams().Text(name), &named);
      if (!st.ok()) return st;
      // A name an object or a put in flight still uses is not garbage;
      // whoever stops using it queues it again. Before the bytes go, the
      // commits that stopped using it are made durable: with async
      // durability a crash of PostgreSQL could otherwise bring back a row
      // naming bytes that are gone.
      if (!named.Bool(0, 0)) {
        st = HardenCommits();
        if (!st.ok()) return st;
        st = rados_->Remove(name, static_cast<uint64_t>(due.Int64(0, 0)));
        if (!st.ok()) return st;
        MaybeCrash(crash_point_, CrashPoint::kAfterCollect);
      }
      return conn->Exec(sql::kGcDone, PgParams().Text(name));
    }();
    if (!s.ok()) {
      conn->Rollback();
      if (IsConflict(s)) continue;
      return s;
    }
    s = conn->Commit();
    // A deletion whose row stays is made again by a later Sweep.
    if (!s.ok() && !IsConflict(s)) return s;
  }
  return Status::OK();
}

Status ClusterStore::Sweep(uint64_t* deleted_count) {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (deleted_count == nullptr) {
    return Status::InvalidArgument("deleted_count is null");
  }
  *deleted_count = 0;
  const uint64_t now = GetWallClockMicros();
  const bool has_ttl = options_.default_ttl_seconds != 0;
  const int64_t expired_below =
      has_ttl
          ? OlderThanBound(
                now, internal::SecondsToMicros(options_.default_ttl_seconds))
          : std::numeric_limits<int64_t>::min();
  std::vector<std::string> victims;
  {
    Status s = SelectIds(sql::kSweepVictims, PgParams().Int64(expired_below),
                         &victims);
    if (!s.ok()) return s;
  }
  Status s;
  for (const std::string& id : victims) {
    s = RemoveObject(
        id,
        [&](const ObjectRow& row) {
          // An object still being uploaded is its put's, not an orphan.
          if (row.refs == 0) return true;
          return row.stored && Expired(row.created_us, now);
        },
        deleted_count);
    if (!s.ok()) break;
  }
  if (s.ok()) s = CollectRadosGarbage();
  if (MetricsSink* metrics = sink()) {
    metrics->Counter(names::kSweepDeletedTotal, *deleted_count);
  }
  return s;
}

Status ClusterStore::Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
                           uint64_t* deleted_count) {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (deleted_count == nullptr) {
    return Status::InvalidArgument("deleted_count is null");
  }
  *deleted_count = 0;
  const uint64_t now = GetWallClockMicros();
  if (max_age_seconds == 0 && max_idle_seconds == 0) return Status::OK();
  // Idle times count the accesses this process still holds.
  FlushTouches();
  const uint64_t age_us = internal::SecondsToMicros(max_age_seconds);
  const uint64_t idle_us = internal::SecondsToMicros(max_idle_seconds);
  const int64_t none = std::numeric_limits<int64_t>::min();
  const int64_t created_below =
      max_age_seconds != 0 ? OlderThanBound(now, age_us) : none;
  const int64_t accessed_below =
      max_idle_seconds != 0 ? OlderThanBound(now, idle_us) : none;
  std::vector<std::string> victims;
  {
    Status s = SelectIds(sql::kPruneVictims,
                         PgParams().Int64(created_below).Int64(accessed_below),
                         &victims);
    if (!s.ok()) return s;
  }
  Status s;
  for (const std::string& id : victims) {
    s = RemoveObject(
        id,
        [&](const ObjectRow& row) {
          return row.stored &&
                 (static_cast<int64_t>(row.created_us) < created_below ||
                  static_cast<int64_t>(row.last_access_us) < accessed_below);
        },
        deleted_count);
    if (!s.ok()) break;
  }
  if (MetricsSink* metrics = sink()) {
    metrics->Counter(names::kPruneDeletedTotal, *deleted_count);
  }
  return s;
}

Status ClusterStore::EvictLRU(uint64_t target_bytes, uint64_t* evicted_count) {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (evicted_count == nullptr) {
    return Status::InvalidArgument("evicted_count is null");
  }
  *evicted_count = 0;
  // The order counts the accesses this process still holds.
  FlushTouches();
  uint64_t total = 0;
  // Each query holds a connection only for itself: a removal takes one of
  // its own, and a caller holding two could wait for ever on a full pool.
  PgResult sum;
  Status s = Query(sql::kTotalBytes, PgParams(), &sum);
  if (!s.ok()) return s;
  total = static_cast<uint64_t>(sum.Int64(0, 0));
  int64_t after_time = std::numeric_limits<int64_t>::min();
  std::string after_id;
  while (s.ok() && total > target_bytes) {
    PgResult page;
    s = Query(sql::kLruPage, PgParams().Int64(after_time).Bytes(after_id),
              &page);
    if (!s.ok() || page.rows() == 0) break;
    for (int r = 0; r < page.rows() && total > target_bytes; ++r) {
      const std::string id = page.String(r, 0);
      const uint64_t before = *evicted_count;
      s = RemoveObject(
          id, [](const ObjectRow& row) { return row.refs > 0 && row.stored; },
          evicted_count);
      if (!s.ok()) break;
      if (*evicted_count != before) {
        const uint64_t size = static_cast<uint64_t>(page.Int64(r, 1));
        total = size > total ? 0 : total - size;
      }
    }
    after_time = page.Int64(page.rows() - 1, 2);
    after_id = page.String(page.rows() - 1, 0);
  }
  if (MetricsSink* metrics = sink()) {
    metrics->Counter(names::kEvictCount, *evicted_count);
  }
  return s;
}

Status ClusterStore::Recount(uint64_t* fixed_count) {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  internal::OperationScope quiet(internal::OperationKind::kPut, nullptr,
                                 nullptr, names::kSpanPut);
  uint64_t fixed = 0;
  internal::PendingBytes bytes;
  Status s = RunTxn(&quiet, [&](PgConnection* conn) -> Status {
    fixed = 0;
    bytes = {};
    const uint64_t due =
        DueAfter(GetWallClockMicros(), cluster_.gc_grace_seconds);
    Status st = conn->Run(sql::kLockTables);
    PgResult sessions;
    if (st.ok()) st = conn->Exec(sql::kSessions, PgParams(), &sessions);
    for (int r = 0; st.ok() && r < sessions.rows(); ++r) {
      const int64_t session = sessions.Int64(r, 0);
      PgResult gone;
      st = conn->Exec(sql::kSessionGone, PgParams().Int64(session), &gone);
      if (!st.ok() || !gone.Bool(0, 0)) continue;
      PgResult dropped;
      st = conn->Exec(sql::kDropSessionPins, PgParams().Int64(session),
                      &dropped);
      for (int d = 0; st.ok() && d < dropped.rows(); ++d) {
        st = QueueGc(conn, dropped.String(d, 0),
                     static_cast<uint64_t>(dropped.Int64(d, 1)), due);
      }
    }
    PgResult changed;
    if (st.ok()) st = conn->Exec(sql::kRecount, PgParams(), &changed);
    if (!st.ok()) return st;
    fixed = static_cast<uint64_t>(changed.rows());
    if (!options_.enable_gc) return Status::OK();
    for (int r = 0; r < changed.rows(); ++r) {
      if (changed.Int64(r, 1) != 0) continue;
      st =
          conn->Exec(sql::kRemoveObject, PgParams().Bytes(changed.Bytes(r, 0)));
      if (st.ok() && !changed.IsNull(r, 3)) {
        st = QueueGc(conn, changed.String(r, 3),
                     static_cast<uint64_t>(changed.Int64(r, 2)), due);
      }
      if (!st.ok()) return st;
      bytes.removed += static_cast<uint64_t>(changed.Int64(r, 2));
    }
    return Status::OK();
  });
  if (s.IsTimedOut()) {
    s = Status::TimedOut("RecountReferences exceeded max_retries");
  }
  if (!s.ok()) return s;
  bytes.ApplyTo(&total_store_bytes_);
  *fixed_count = fixed;
  return Status::OK();
}

Status ClusterStore::Compact() {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  const int64_t start = internal::MonotonicMicros();
  PgPool::Lease conn;
  Status s = Connection(&conn);
  // The space of removed rows comes back to the tables (VACUUM cannot run
  // inside a transaction, which Run does not open).
  if (s.ok()) {
    s = conn->Run(
        "VACUUM (ANALYZE) lumarith_keys, lumarith_objects, lumarith_pins, "
        "lumarith_gc");
  }
  if (MetricsSink* metrics = sink()) {
    if (s.ok()) {
      metrics->Histogram(names::kCompactLatencyUs,
                         internal::MonotonicMicros() - start);
    } else {
      metrics->Counter(names::kCompactErrorTotal, 1);
    }
  }
  return s;
}

Status ClusterStore::GetDiskUsage(uint64_t* out_bytes) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (out_bytes == nullptr) return Status::InvalidArgument("out_bytes is null");
  PgResult row;
  Status s = Query(sql::kDatabaseSize, PgParams(), &row);
  uint64_t pool_bytes = 0;
  if (s.ok()) s = rados_->StoredBytes(&pool_bytes);
  if (!s.ok()) return s;
  *out_bytes = static_cast<uint64_t>(row.Int64(0, 0)) + pool_bytes;
  return Status::OK();
}

Status ClusterStore::GetTotalStoreBytesApprox(uint64_t* out_bytes) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (out_bytes == nullptr) return Status::InvalidArgument("out_bytes is null");
  PgResult row;
  Status s = Query(sql::kTableSizes, PgParams(), &row);
  uint64_t pool_bytes = 0;
  if (s.ok()) s = rados_->StoredBytes(&pool_bytes);
  if (!s.ok()) return s;
  *out_bytes = static_cast<uint64_t>(row.Int64(0, 0)) + pool_bytes;
  return Status::OK();
}

}  // namespace lumarith::cluster
