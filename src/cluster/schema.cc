/*
 * Creates, checks and migrates the tables of the cluster store, and reads back the settings
 * recorded beside them. The settings are text rows looked up by name, which ReadMeta and WriteMeta
 * carry and ToNumber parses; VersionOf builds on these to tell an empty database from a store. An
 * open goes through CreateOrCheckSchema, which does all its work in one transaction and takes the
 * schema lock before it looks at the version. Callers that only read go through ConnectToStore,
 * which takes no schema lock and migrates nothing.
 */
#include "cluster/schema.h"

#include <charconv>
#include <memory>
#include <string>

#include "cluster/sql.h"
#include "core/settings.h"
#include "lumarith/cluster.h"

namespace lumarith::cluster {

using rocksdb::Status;

namespace {

// Serializes the opens that create or re-record the schema: an advisory
// transaction lock on a fixed key ("lumarith" in ASCII).
constexpr int64_t kSchemaLockKey = 0x6c756d6172697468;

// A name without a row gives an empty optional and OK, so callers can tell an unset setting from a
// failed statement.
Status ReadMeta(PgConnection* conn, const char* name,
                std::optional<std::string>* value) {
  PgResult result;
  Status s = conn->Exec(sql::kReadMeta, PgParams().Text(name), &result);
  if (!s.ok()) return s;
  if (result.rows() == 0) {
    value->reset();
  } else {
    *value = result.String(0, 0);
  }
  return Status::OK();
}

// Also called for names that are already recorded, by a migration and by an empty store taking new
// settings, so the statement has to replace an existing row.
Status WriteMeta(PgConnection* conn, const char* name,
                 const std::string& value) {
  return conn->Exec(sql::kWriteMeta, PgParams().Text(name).Text(value));
}

// Takes decimal digits alone: "42" builds 4, then 4 * 10 + 2, while "-1", "+3" and "4 " give an
// empty result, as do absent and empty text.
std::optional<int64_t> ToNumber(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Has three answers with an OK status: empty for no store, -1 for a version that cannot be read,
// else the number. As -1 lies below kOldestReadableVersion, the range checks of the callers refuse
// it without a case of its own.
Status VersionOf(PgConnection* conn, std::optional<int64_t>* version) {
  PgResult exists;
  Status s = conn->Exec(sql::kTableExists, PgParams(), &exists);
  if (!s.ok()) return s;
  // Existence is asked first because selecting from a missing table is an error, and in PostgreSQL
  // an error makes the rest of the open transaction fail.
  if (exists.rows() == 0 || !exists.Bool(0, 0)) {
    version->reset();
    return Status::OK();
  }
  std::optional<std::string> text;
  s = ReadMeta(conn, "schema_version", &text);
  if (!s.ok()) return s;
  const std::optional<int64_t> number = ToNumber(text);
  // A meta table without a readable version is no store this build made.
  *version = number ? *number : -1;
  return Status::OK();
}

// The statuses of CreateOrCheckSchema's body; the caller ends the
// transaction.
Status CreateOrCheckInTransaction(PgConnection* conn, const Options& options,
                                  uint64_t part_bytes,
                                  uint64_t* recorded_part_bytes) {
  // Must come before the version is read. Of two opens on an empty database, the second waits here
  // until the first one's transaction ends, and so does not try to create the same tables.
  Status s = conn->Exec(sql::kSchemaLock, PgParams().Int64(kSchemaLockKey));
  if (!s.ok()) return s;
  std::optional<int64_t> version;
  s = VersionOf(conn, &version);
  if (!s.ok()) return s;
  const std::string mode =
      std::to_string(static_cast<int32_t>(options.normalization_mode));
  const std::string ttl = std::to_string(options.default_ttl_seconds);
  if (!version) {
    s = conn->Run(sql::kCreateTables);
    if (s.ok()) s = conn->Run(sql::kCreateFunctions);
    for (const auto& [name, value] :
         {std::pair<const char*, std::string>{"schema_version",
                                              std::to_string(kSchemaVersion)},
          {"normalization_mode", mode},
          {"default_ttl_seconds", ttl},
          {"rados_part_bytes", std::to_string(part_bytes)}}) {
      // After a failure the remaining names are skipped, so `s` keeps the first error.
      if (s.ok()) s = WriteMeta(conn, name, value);
    }
    if (s.ok()) *recorded_part_bytes = part_bytes;
    return s;
  }
  if (*version >= kOldestReadableVersion && *version < kSchemaVersion) {
    // Version 1 had the tables alone, version 2 lacked the batch
    // functions; every function is (re)created. Builds that know only an
    // older version refuse the store from now on, by the version.
    s = conn->Run(sql::kCreateFunctions);
    if (s.ok()) {
      // Recorded in the same transaction as the functions, so a store cannot claim the new version
      // without them. A migrated store then goes on to the settings checks below.
      s = WriteMeta(conn, "schema_version", std::to_string(kSchemaVersion));
    }
    if (!s.ok()) return s;
  } else if (*version != kSchemaVersion) {
    return UnsupportedVersion(*version);
  }

  std::optional<std::string> recorded_mode;
  std::optional<std::string> recorded_ttl;
  std::optional<std::string> recorded_part;
  s = ReadMeta(conn, "normalization_mode", &recorded_mode);
  if (s.ok()) s = ReadMeta(conn, "default_ttl_seconds", &recorded_ttl);
  if (s.ok()) s = ReadMeta(conn, "rados_part_bytes", &recorded_part);
  if (!s.ok()) return s;
  // The recorded part size wins over the caller's `part_bytes`, because existing values were split
  // by it and their part names follow from it.
  const std::optional<int64_t> part = ToNumber(recorded_part);
  if (!part || *part <= 0) {
    return Status::Corruption(
        "the cluster store's rados_part_bytes is not "
        "a positive number");
  }
  *recorded_part_bytes = static_cast<uint64_t>(*part);
  if (recorded_mode == mode && recorded_ttl == ttl) return Status::OK();
  // As the local store: only stored digests tie a store to a mode.
  PgResult holds;
  s = conn->Exec(sql::kHoldsData, PgParams(), &holds);
  if (!s.ok()) return s;
  // A store with data refuses another mode. If only the time to live differs, the open succeeds
  // and the recorded one stays as it was.
  if (holds.Bool(0, 0)) {
    const std::optional<int64_t> recorded = ToNumber(recorded_mode);
    if (recorded &&
        *recorded != static_cast<int32_t>(options.normalization_mode)) {
      return internal::NormalizationModeMismatch(
          static_cast<int32_t>(*recorded),
          static_cast<int32_t>(options.normalization_mode));
    }
    return Status::OK();
  }
  // Without data nothing depends on the old settings, so the ones of this open replace them.
  s = WriteMeta(conn, "normalization_mode", mode);
  if (s.ok()) s = WriteMeta(conn, "default_ttl_seconds", ttl);
  return s;
}

}  // namespace

Status UnsupportedVersion(int64_t version) {
  return Status::NotSupported("cluster schema version " +
                              std::to_string(version) +
                              " is not supported by this build (expects " +
                              std::to_string(kSchemaVersion) + ")");
}

Status ReadSchemaVersion(PgConnection* conn, std::optional<int64_t>* version) {
  return VersionOf(conn, version);
}

// `*conn` is set before the version is checked, so after NotFound or UnsupportedVersion the caller
// still owns an open connection.
Status ConnectToStore(const std::string& postgres, const char* application,
                      std::unique_ptr<PgConnection>* conn) {
  Status s = PgConnection::Connect(postgres, application, conn);
  if (!s.ok()) return s;
  std::optional<int64_t> version;
  s = VersionOf(conn->get(), &version);
  if (!s.ok()) return s;
  if (!version) {
    return Status::NotFound("the database holds no lumarith cluster store");
  }
  // Versions 1 to 3 pass; -1, 0 and 4 do not. Older stores are accepted as they are, so callers
  // cannot count on the functions that a migration adds.
  if (*version < kOldestReadableVersion || *version > kSchemaVersion) {
    return UnsupportedVersion(*version);
  }
  return Status::OK();
}

// `*recorded_part_bytes` may already be set when a later step or the commit fails; use it only
// after OK.
Status CreateOrCheckSchema(PgConnection* conn, const Options& options,
                           uint64_t part_bytes, uint64_t* recorded_part_bytes) {
  Status s = conn->Begin();
  if (!s.ok()) return s;
  s = CreateOrCheckInTransaction(conn, options, part_bytes,
                                 recorded_part_bytes);
  if (!s.ok()) {
    // The rollback's own result is dropped so that the caller sees the error that caused it.
    conn->Rollback();
    return s;
  }
  return conn->Commit();
}

// A recorded mode that is not a number is reported as none, with OK.
Status ReadNormalizationMode(PgConnection* conn, std::optional<int32_t>* mode) {
  std::optional<std::string> text;
  Status s = ReadMeta(conn, "normalization_mode", &text);
  if (!s.ok()) return s;
  const std::optional<int64_t> number = ToNumber(text);
  if (number) {
    *mode = static_cast<int32_t>(*number);
  } else {
    mode->reset();
  }
  return Status::OK();
}

}  // namespace lumarith::cluster

namespace lumarith {

using cluster::PgConnection;
using rocksdb::Status;

Status ReadClusterSettings(const ClusterOptions& cluster,
                           StoreSettings* settings) {
  if (settings == nullptr) return Status::InvalidArgument("settings is null");
  std::unique_ptr<PgConnection> conn;
  Status s = cluster::ConnectToStore(cluster.postgres,
                                     cluster::sql::kSettingsSession, &conn);
  if (!s.ok()) return s;
  std::optional<std::string> mode_text;
  std::optional<std::string> ttl_text;
  s = cluster::ReadMeta(conn.get(), "normalization_mode", &mode_text);
  if (!s.ok()) return s;
  s = cluster::ReadMeta(conn.get(), "default_ttl_seconds", &ttl_text);
  if (!s.ok()) return s;
  const std::optional<int64_t> mode = cluster::ToNumber(mode_text);
  // The time to live is written from a uint64_t and may use all its range.
  uint64_t ttl = 0;
  bool ttl_read = false;
  if (ttl_text && !ttl_text->empty()) {
    const char* end = ttl_text->data() + ttl_text->size();
    const std::from_chars_result parsed =
        std::from_chars(ttl_text->data(), end, ttl);
    // The whole text must be used up: "60s" parses as 60 but stops at the "s", so it is refused. A
    // number beyond uint64_t sets `ec`.
    ttl_read = parsed.ec == std::errc() && parsed.ptr == end;
  }
  // The upper bound keeps the cast below within the modes NormalizationMode has up to UNICODE.
  // Both settings are checked before either is stored, so `*settings` is never half filled.
  if (!mode || !ttl_read ||
      *mode > static_cast<int64_t>(NormalizationMode::UNICODE)) {
    return Status::Corruption(
        "the cluster store's recorded settings are not readable");
  }
  settings->normalization_mode = static_cast<NormalizationMode>(*mode);
  settings->default_ttl_seconds = ttl;
  return Status::OK();
}

}  // namespace lumarith
