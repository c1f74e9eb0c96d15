// The database settings of an engine store, shared by Open and Repair.

#ifndef LUMARITH_ENGINE_DB_SETUP_H_
#define LUMARITH_ENGINE_DB_SETUP_H_

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/families.h"
#include "lumarith/options.h"

namespace lumarith::internal {

// Write-ahead log the store keeps before it flushes the families that pin
// the oldest log, so that disk use and replay time stay bounded.
inline constexpr uint64_t kLogBudgetBytes = 32 << 20;

// How much of a table or blob file is written before it is handed to the
// disk, while the file is still being written.
inline constexpr uint64_t kBytesPerSync = 1 << 20;

// Fills the database options and the family descriptors (default family
// first, the chunk families last where ChunkFamiliesWanted) of the store in
// `path`. Creates `path` if it is missing, for the info log, unless
// `options.read_only` is set: then nothing is created and the database logs
// nowhere.
void ConfigureDatabase(const Options& options, const std::string& path,
                       const std::shared_ptr<rocksdb::Cache>& block_cache,
                       rocksdb::DBOptions* db_options,
                       std::vector<rocksdb::ColumnFamilyDescriptor>* families);

// Whether the store in `path` is opened with the chunk families: when it
// has them, or when it is opened for writing with chunking on (which
// creates them).
bool ChunkFamiliesWanted(const Options& options, const std::string& path);

// Opens the store in `path` read-only, as DB::OpenForReadOnly. A writer
// that has the store open may delete a table file that a compaction
// replaced between the moment the open reads the file list and the moment
// it opens the file; such an open is made again from the newer list, a few
// times, before its failure is returned.
rocksdb::Status OpenReadOnly(
    const rocksdb::DBOptions& db_options, const std::string& path,
    const std::vector<rocksdb::ColumnFamilyDescriptor>& families,
    std::vector<rocksdb::ColumnFamilyHandle*>* handles, rocksdb::DB** db);

// A store's database opened read-only with the store's own settings (its
// table format and bloom filters), for the passes that read a whole store
// beside whoever may hold it: the checker and the settings reader. Its
// handles are released with it.
struct ReadOnlyDatabase {
  std::unique_ptr<rocksdb::DB> db;
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  Families families;

  ReadOnlyDatabase() = default;
  ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
  ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;
  ~ReadOnlyDatabase();

  // Opens the store in `path` (never creating it) with a block cache of
  // `cache_bytes`, replaying its logs by `recovery`. OpenReadOnly's status.
  rocksdb::Status Open(const std::string& path, uint64_t cache_bytes,
                       rocksdb::WALRecoveryMode recovery);
};

// The status of an open that met a damaged write-ahead log, naming the log
// and what accepting the loss means; `s` unchanged when no damage is found.
rocksdb::Status DescribeLogDamage(const std::string& path,
                                  const rocksdb::Status& s);

}  // namespace lumarith::internal

#endif  // LUMARITH_ENGINE_DB_SETUP_H_
