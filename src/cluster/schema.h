// The cluster store's tables (lumarith/cluster.h describes them) and the
// settings recorded beside them.

#ifndef LUMARITH_CLUSTER_SCHEMA_H_
#define LUMARITH_CLUSTER_SCHEMA_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cluster/pg.h"
#include "lumarith/options.h"

namespace lumarith::cluster {

// The schema this build reads and writes. Version 2 added the functions
// of sql.h's kCreateFunctions to version 1's tables, and version 3 the
// batch functions among them; an open migrates an older store, and the
// tools that only read accept it as it is.
inline constexpr int kSchemaVersion = 3;
inline constexpr int kOldestReadableVersion = 1;

// The version recorded in the database, empty when it holds no store.
// Reads only. IOError from the database.
rocksdb::Status ReadSchemaVersion(PgConnection* conn,
                                  std::optional<int64_t>* version);

// NotSupported "cluster schema version N is not supported by this build
// (expects 3)".
rocksdb::Status UnsupportedVersion(int64_t version);

// Connects to `postgres` under the session name `application` (a SET
// statement of sql.h) and checks that the database holds a store of the
// schema this build reads: NotFound "the database holds no lumarith
// cluster store" when it holds none, UnsupportedVersion for another. For
// the calls that read a store without opening it.
rocksdb::Status ConnectToStore(const std::string& postgres,
                               const char* application,
                               std::unique_ptr<PgConnection>* conn);

// In one transaction, serialized against other opens: creates the tables
// of an empty database with `options`' settings and `part_bytes` (the
// RADOS part size, fixed for the store's life); or, for an existing
// store, refuses an unknown version, migrates an older one, refuses
// another normalization mode while it holds data, and records `options`'
// settings while it holds none.
// Sets `*recorded_part_bytes` to the store's part size.
rocksdb::Status CreateOrCheckSchema(PgConnection* conn, const Options& options,
                                    uint64_t part_bytes,
                                    uint64_t* recorded_part_bytes);

// The normalization mode the store records; empty when none.
rocksdb::Status ReadNormalizationMode(PgConnection* conn,
                                      std::optional<int32_t>* mode);

}  // namespace lumarith::cluster

#endif  // LUMARITH_CLUSTER_SCHEMA_H_
