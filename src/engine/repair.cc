/*
 * Brings a store with a damaged write-ahead log back to a state that opens, giving up the log
 * records that cannot be replayed. It scans the logs for damage, tries to open the store as it is,
 * and accepts loss only if that open reports corruption. What was recovered is then flushed to
 * table files and the database closed, before the older logs are removed. The caller's report is
 * written only when all of this succeeded.
 */
#include "lumarith/repair.h"

#include <rocksdb/utilities/transaction_db.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/db_setup.h"
#include "engine/wal_scan.h"

namespace lumarith {

namespace fs = std::filesystem;
using rocksdb::Status;

Status RepairStore(const std::string& path, const Options& options,
                   RepairReport* report) {
  if (report == nullptr) return Status::InvalidArgument("report is null");
  if (!fs::is_directory(path)) {
    return Status::InvalidArgument(path, "no store in this directory");
  }
  RepairReport result;
  // Scanned before any open, because a writable open replays the logs and may replace them.
  const internal::LogDamage damage = internal::FindLogDamage(path);
  result.damaged_log = damage.log;
  result.damage_offset = damage.offset;
  result.dropped_log_bytes = damage.lost_bytes;
  result.dropped_later_logs = damage.later_logs;

  rocksdb::DBOptions db_options;
  std::vector<rocksdb::ColumnFamilyDescriptor> families;
  internal::ConfigureDatabase(options, path,
                              rocksdb::NewLRUCache(options.block_cache_bytes),
                              &db_options, &families);
  // Repair works on an existing store only; a missing database or family must fail the open, not
  // come up empty.
  db_options.create_if_missing = false;
  db_options.create_missing_column_families = false;

  // A store that opens as it is loses nothing; a log that only a normal
  // open tolerates (a torn tail, an obsolete log) is no damage to accept.
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::TransactionDB* raw_db = nullptr;
  Status s =
      rocksdb::TransactionDB::Open(db_options, rocksdb::TransactionDBOptions(),
                                   path, families, &handles, &raw_db);
  if (s.ok()) {
    // Nothing was dropped, so the scan's findings are cleared.
    result = RepairReport();
  } else if (s.IsCorruption()) {
    for (rocksdb::ColumnFamilyHandle* h : handles) delete h;
    handles.clear();
    // Replays up to the first damaged record and drops what follows, keeping a consistent earlier
    // state.
    db_options.wal_recovery_mode =
        rocksdb::WALRecoveryMode::kPointInTimeRecovery;
    s = rocksdb::TransactionDB::Open(db_options,
                                     rocksdb::TransactionDBOptions(), path,
                                     families, &handles, &raw_db);
  }
  if (!s.ok()) {
    for (rocksdb::ColumnFamilyHandle* h : handles) delete h;
    return s;
  }
  std::unique_ptr<rocksdb::TransactionDB> db(raw_db);
  rocksdb::FlushOptions flush_options;
  flush_options.allow_write_stall = true;
  // Moves the replayed records into table files; until then the logs removed below may hold their
  // only copy.
  s = db->Flush(flush_options, handles);
  std::unique_ptr<rocksdb::LogFile> current_log;
  if (s.ok()) s = db->GetCurrentWalFile(&current_log);
  for (rocksdb::ColumnFamilyHandle* h : handles) {
    // Destroying a handle cannot fail in a way the caller could act on.
    db->DestroyColumnFamilyHandle(h).PermitUncheckedError();
  }
  if (s.ok()) s = db->Close();
  db.reset();
  if (!s.ok()) return s;
  // Runs only after the flush and the close both succeeded, so a failure before this point leaves
  // the old logs for another attempt.
  s = internal::RemoveLogsBefore(path, current_log->LogNumber());
  if (!s.ok()) return s;
  *report = std::move(result);
  return Status::OK();
}

}  // namespace lumarith
