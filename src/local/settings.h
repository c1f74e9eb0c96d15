// The store's settings record at open: checked against the Options, and
// written into a new store.

#ifndef LUMARITH_LOCAL_SETTINGS_H_
#define LUMARITH_LOCAL_SETTINGS_H_

#include <rocksdb/db.h>
#include <rocksdb/status.h>

#include <optional>

#include "core/settings.h"
#include "local/families.h"
#include "local/internal/records.h"
#include "lumarith/options.h"

namespace lumarith::internal {

// The record of the open database `db`; empty for a store without one.
// Corruption for a record this build cannot read.
rocksdb::Status ReadSettings(rocksdb::DB* db, const Families& families,
                             std::optional<SettingsRecord>* out);

// Refuses `options` whose normalization mode differs from the one recorded
// in a store that holds data (InvalidArgument naming both). A store that
// holds no key and no object records the settings of `options` when
// `writable`, replacing any record it had.
rocksdb::Status CheckOrRecordSettings(rocksdb::DB* db, const Families& families,
                                      const Options& options, bool writable);

// Marks the record of `db` as a store with value files (a store without a
// record records the settings of `options`), synced before it returns, so
// that builds from before value files refuse the store from the first file
// on. Whether it was already marked is not read first: the caller asks
// once.
rocksdb::Status MarkValueFiles(rocksdb::DB* db, const Families& families,
                               const Options& options);

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_SETTINGS_H_
