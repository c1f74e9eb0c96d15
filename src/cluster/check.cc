// CheckCluster: the cluster store's checker. The tables are read in one
// read-only snapshot, most checks as joins inside PostgreSQL; then the pool
// is listed and every large value's parts are looked at.

#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

#include "cluster/pg.h"
#include "cluster/queries.h"
#include "cluster/rados_pool.h"
#include "cluster/schema.h"
#include "cluster/sql.h"
#include "core/findings.h"
#include "core/ids.h"
#include "core/sha256.h"
#include "core/time.h"
#include "lumarith/cluster.h"

namespace lumarith {

using cluster::PgConnection;
using cluster::PgParams;
using cluster::PgResult;
using cluster::RadosPool;
using rocksdb::Status;

namespace {

// Finding kinds in report order; the bool says whether the kind is damage.
constexpr internal::FindingKind kKinds[] = {
    {"dangling_key", false},     {"orphan", false},
    {"stale_pin", false},        {"key_object_incomplete", true},
    {"refcount_mismatch", true}, {"meta_malformed", true},
    {"value_missing", true},     {"size_mismatch", true},
    {"digest_mismatch", true},   {"stray_value", true},
};

// The statements of the snapshot: each returns one sample column (a key or
// an object id, hex-encoded below) per finding.
struct RowCheck {
  std::string_view kind;
  const char* sql;
  bool hex;  // the column is binary: report it in hex
};

constexpr RowCheck kRowChecks[] = {
    {"dangling_key",
     "SELECT k.key FROM lumarith_keys k LEFT JOIN lumarith_objects o "
     "ON o.id = k.object_id WHERE o.id IS NULL",
     false},
    {"key_object_incomplete",
     "SELECT k.key FROM lumarith_keys k JOIN lumarith_objects o "
     "ON o.id = k.object_id WHERE NOT o.stored",
     false},
    {"orphan", "SELECT id FROM lumarith_objects WHERE refs = 0", true},
    {"refcount_mismatch", R"sql(
WITH k AS (SELECT object_id, count(*) AS n FROM lumarith_keys
           GROUP BY object_id),
     p AS (SELECT object_id, count(*) AS n FROM lumarith_pins
           GROUP BY object_id)
SELECT o.id FROM lumarith_objects o
LEFT JOIN k ON k.object_id = o.id LEFT JOIN p ON p.object_id = o.id
WHERE o.refs <> coalesce(k.n, 0) + coalesce(p.n, 0))sql",
     true},
    {"meta_malformed",
     "SELECT id FROM lumarith_objects WHERE length(id) <> 16 "
     "OR length(digest) <> 32 OR size_bytes < 0 OR refs < 0 "
     "OR (stored AND (inline_value IS NULL) = (rados_name IS NULL)) "
     "OR (NOT stored AND rados_name IS NULL)",
     true},
    {"size_mismatch",
     "SELECT id FROM lumarith_objects WHERE stored AND inline_value IS NOT "
     "NULL AND length(inline_value) <> size_bytes",
     true},
};

struct LargeObject {
  std::string id;
  std::string name;
  uint64_t size;
  std::string digest;
};

// The check of one cluster store: the database at one snapshot, then the
// RADOS objects it names, then the RADOS objects nothing names.
class ClusterCheck {
 public:
  explicit ClusterCheck(const Options& options)
      : findings_(kKinds),
        verify_digests_(options.normalization_mode == NormalizationMode::NONE) {
  }

  // The counts, the row checks and what the RADOS passes need, read inside
  // the snapshot transaction open on `conn`.
  Status ReadDatabase(PgConnection* conn);
  // Each large object's parts against the pool's `listed` objects.
  Status CheckLargeValues(RadosPool* rados,
                          const std::vector<RadosPool::Entry>& listed);
  // The pool's objects that nothing names, past the grace period.
  void FindStrayRadosObjects(const std::vector<RadosPool::Entry>& listed,
                             uint64_t gc_grace_seconds);

  CheckReport Take() {
    result_.findings = findings_.Take();
    return std::move(result_);
  }

 private:
  CheckReport result_;
  internal::Findings findings_;
  bool verify_digests_;
  std::vector<LargeObject> large_;
  std::set<std::string> named_;
  uint64_t part_bytes_ = 0;
};

Status ClusterCheck::ReadDatabase(PgConnection* conn) {
  PgResult rows;
  Status st = conn->Exec(cluster::sql::kCheckCounts, PgParams(), &rows);
  if (!st.ok()) return st;
  result_.keys = static_cast<uint64_t>(rows.Int64(0, 0));
  result_.objects = static_cast<uint64_t>(rows.Int64(0, 1));
  std::optional<int32_t> mode;
  st = cluster::ReadNormalizationMode(conn, &mode);
  if (!st.ok()) return st;
  if (mode) verify_digests_ = *mode == 0;
  st = conn->Exec(cluster::sql::kRecordedPartBytes, PgParams(), &rows);
  if (!st.ok()) return st;
  if (rows.rows() == 1) {
    part_bytes_ = std::strtoull(rows.String(0, 0).c_str(), nullptr, 10);
  }
  if (part_bytes_ == 0) {
    return Status::Corruption("the store records no RADOS part size");
  }
  for (const RowCheck& check : kRowChecks) {
    st = conn->Exec(check.sql, PgParams(), &rows);
    if (!st.ok()) return st;
    for (int r = 0; r < rows.rows(); ++r) {
      findings_.Add(check.kind, check.hex ? internal::Hex(rows.Bytes(r, 0))
                                          : rows.String(r, 0));
    }
  }
  if (verify_digests_) {
    st = conn->Exec(cluster::sql::kInlineDigests, PgParams(), &rows);
    if (!st.ok()) return st;
    for (int r = 0; r < rows.rows(); ++r) {
      findings_.Add("digest_mismatch", internal::Hex(rows.Bytes(r, 0)));
    }
  }
  // A pin whose session lock is free belongs to a store that is gone.
  st = conn->Exec(cluster::sql::kSessions, PgParams(), &rows);
  if (!st.ok()) return st;
  for (int r = 0; r < rows.rows(); ++r) {
    PgResult gone;
    st = conn->Exec(cluster::sql::kSessionGone,
                    PgParams().Int64(rows.Int64(r, 0)), &gone);
    if (!st.ok()) return st;
    if (gone.Bool(0, 0)) {
      findings_.Add("stale_pin", "session " + std::to_string(rows.Int64(r, 0)));
    }
  }
  st = conn->Exec(cluster::sql::kRadosObjects, PgParams(), &rows);
  if (!st.ok()) return st;
  for (int r = 0; r < rows.rows(); ++r) {
    large_.push_back({rows.String(r, 0), rows.String(r, 1),
                      static_cast<uint64_t>(rows.Int64(r, 2)),
                      rows.String(r, 3)});
  }
  st = conn->Exec(cluster::sql::kNamedRadosObjects, PgParams(), &rows);
  if (!st.ok()) return st;
  for (int r = 0; r < rows.rows(); ++r) named_.insert(rows.String(r, 0));
  return Status::OK();
}

Status ClusterCheck::CheckLargeValues(
    RadosPool* rados, const std::vector<RadosPool::Entry>& listed) {
  rados->set_part_bytes(part_bytes_);
  std::unordered_map<std::string, const RadosPool::Entry*> by_oid;
  for (const RadosPool::Entry& entry : listed) by_oid[entry.oid] = &entry;

  Status s;
  for (const LargeObject& object : large_) {
    const std::string hex_id = internal::Hex(object.id);
    const std::vector<std::string> parts =
        RadosPool::PartNames(object.name, object.size, part_bytes_);
    bool missing = false;
    uint64_t total = 0;
    for (const std::string& part : parts) {
      const auto it = by_oid.find(part);
      if (it == by_oid.end()) {
        missing = true;
        break;
      }
      total += it->second->size;
    }
    bool complete = false;
    if (!missing) {
      s = rados->Complete(object.name, object.size, &complete);
      if (!s.ok()) return s;
    }
    if (missing || !complete) {
      findings_.Add("value_missing", hex_id);
      continue;
    }
    if (total != object.size) {
      findings_.Add("size_mismatch", hex_id);
      continue;
    }
    if (!verify_digests_) continue;
    std::string value(object.size, '\0');
    s = rados->Read(object.name, object.size, /*crc32c=*/nullptr, value.data());
    if (s.IsNotFound()) {
      findings_.Add("value_missing", hex_id);
      continue;
    }
    if (!s.ok()) return s;
    std::string digest;
    if (!internal::Sha256(value, &digest)) {
      return Status::IOError("SHA-256 digest failed");
    }
    if (digest != object.digest) findings_.Add("digest_mismatch", hex_id);
  }

  return Status::OK();
}

void ClusterCheck::FindStrayRadosObjects(
    const std::vector<RadosPool::Entry>& listed, uint64_t gc_grace_seconds) {
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  const uint64_t grace_us = internal::SecondsToMicros(gc_grace_seconds);
  for (const RadosPool::Entry& entry : listed) {
    if (named_.count(RadosPool::BaseName(entry.oid)) != 0) continue;
    if (internal::ElapsedMicros(now, entry.mtime_us) <= grace_us) continue;
    findings_.Add("stray_value", entry.oid);
  }
}

}  // namespace

Status CheckCluster(const ClusterOptions& cluster, const Options& options,
                    CheckReport* report) {
  if (report == nullptr) return Status::InvalidArgument("report is null");
  std::unique_ptr<PgConnection> conn;
  Status s = cluster::ConnectToStore(cluster.postgres,
                                     cluster::sql::kCheckSession, &conn);
  if (!s.ok()) return s;
  std::unique_ptr<RadosPool> rados;
  s = RadosPool::Connect(cluster, &rados);
  if (!s.ok()) return s;

  ClusterCheck check(options);
  s = conn->Begin("REPEATABLE READ READ ONLY");
  if (!s.ok()) return s;
  s = check.ReadDatabase(conn.get());
  // Read only: ending the snapshot either way changes nothing.
  conn->Rollback();
  if (!s.ok()) return s;

  // Listed after the snapshot: an object written since may show up as
  // unnamed, which is why only objects older than the grace period count.
  std::vector<RadosPool::Entry> listed;
  s = rados->List(&listed);
  if (!s.ok()) return s;
  s = check.CheckLargeValues(rados.get(), listed);
  if (!s.ok()) return s;
  check.FindStrayRadosObjects(listed, cluster.gc_grace_seconds);
  *report = check.Take();
  return Status::OK();
}

}  // namespace lumarith
