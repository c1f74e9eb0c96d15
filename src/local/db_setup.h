// The database settings of an engine store, shared by Open and Repair.

#ifndef LUMARITH_LOCAL_DB_SETUP_H_
#define LUMARITH_LOCAL_DB_SETUP_H_

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>

#include <memory>
#include <string>
#include <vector>

#include "local/families.h"
#include "local/pinned_view.h"
#include "lumarith/options.h"

namespace lumarith::internal {

// Write-ahead log the store keeps before it flushes the families that pin
// the oldest log, so that disk use and replay time stay bounded.
inline constexpr uint64_t kLogBudgetBytes = 32 << 20;

// How much of a table or blob file is written before it is handed to the
// disk, while the file is still being written.
inline constexpr uint64_t kBytesPerSync = 1 << 20;

// Fills the database options and the family descriptors (default family
// first, the optional groups last where GroupsWanted) of the store in
// `path`. Creates `path` if it is missing, for the info log, unless
// `options.read_only` is set: then nothing is created and the database logs
// nowhere.
void ConfigureDatabase(const Options& options, const std::string& path,
                       const std::shared_ptr<rocksdb::Cache>& block_cache,
                       rocksdb::DBOptions* db_options,
                       std::vector<rocksdb::ColumnFamilyDescriptor>* families);

// The optional groups the store in `path` is opened with: those it has,
// and, opened for writing, the chunk families with chunking on and the
// semantic families with dedup mode SEMANTIC (the open creates them).
FamilyGroups GroupsWanted(const Options& options, const std::string& path);

// Opens the store in `path` read-only, as DB::OpenForReadOnly, at one
// moment the store really was in. A writer that has the store open keeps
// flushing, compacting and deleting files while the open reads them: a
// write buffer flushed and its log deleted between the open's read of the
// manifest and its read of the logs would leave a hole of committed writes
// in the middle, and a file a compaction replaced can vanish before the
// open reaches it, or before a read does. So beside a writer
// (WriterHolds) the database is opened on a PinnedView of the store, made
// again while the manifest changes under it, and `*image` keeps it for the
// database's life. A store at rest, or one whose directory allows no
// image, is opened in place, and that open
// is kept only when the manifest is the same after it as before
// (ManifestFingerprint); a file that vanished later answers reads
// IsVanishedFile. Either is tried for up to five seconds, and then
// ChangedTooFastStatus(). Other failures are returned as the database gives
// them for the store in place. Sets `*fingerprint`, when given, to the
// manifest's fingerprint the open saw.
rocksdb::Status OpenReadOnly(
    const rocksdb::DBOptions& db_options, const std::string& path,
    const std::vector<rocksdb::ColumnFamilyDescriptor>& families,
    std::vector<rocksdb::ColumnFamilyHandle*>* handles, rocksdb::DB** db,
    std::unique_ptr<PinnedView>* image, std::string* fingerprint = nullptr);

// Whether `s` is a read or open that failed on a file that is not there:
// "not found", or a file the consistency check "can't access". Beside a
// writer, that is a file the writer deleted.
bool IsVanishedFile(const rocksdb::Status& s);

// The manifest the store in `path` names in CURRENT and the manifest's
// length, as one string; empty when either cannot be read. It changes with
// every flush, compaction and file deletion a writer makes (each begins
// with a manifest edit), and with nothing else.
std::string ManifestFingerprint(rocksdb::Env* env, const std::string& path);

// A store's database opened read-only with the store's own settings (its
// table format and bloom filters), for the passes that read a whole store
// beside whoever may hold it: the checker and the settings reader. Its
// handles are released with it.
struct ReadOnlyDatabase {
  // Outlives the database opened on it.
  std::unique_ptr<PinnedView> image;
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

#endif  // LUMARITH_LOCAL_DB_SETUP_H_
