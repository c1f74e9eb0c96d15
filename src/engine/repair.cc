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

namespace {

// Removes the logs numbered below `current`: after a flush of every family
// none of them holds a write the tables lack, and the damaged one would stop
// the next normal open again.
Status RemoveLogsBefore(const std::string& dir, uint64_t current) {
  std::error_code ec;
  std::vector<fs::path> old_logs;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string stem = p.stem().string();
    if (p.extension() != ".log" || stem.empty() ||
        stem.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    if (std::stoull(stem) < current) old_logs.push_back(p);
  }
  if (ec) return Status::IOError("listing " + dir, ec.message());
  for (const fs::path& p : old_logs) {
    if (!fs::remove(p, ec) && ec) {
      return Status::IOError("removing " + p.string(), ec.message());
    }
  }
  return Status::OK();
}

}  // namespace

Status RepairStore(const std::string& path, const Options& options,
                   RepairReport* report) {
  if (report == nullptr) return Status::InvalidArgument("report is null");
  if (!fs::is_directory(path)) {
    return Status::InvalidArgument(path, "no store in this directory");
  }
  RepairReport result;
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
  db_options.create_if_missing = false;
  db_options.create_missing_column_families = false;
  db_options.wal_recovery_mode = rocksdb::WALRecoveryMode::kPointInTimeRecovery;

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::TransactionDB* raw_db = nullptr;
  Status s =
      rocksdb::TransactionDB::Open(db_options, rocksdb::TransactionDBOptions(),
                                   path, families, &handles, &raw_db);
  if (!s.ok()) {
    for (rocksdb::ColumnFamilyHandle* h : handles) delete h;
    return s;
  }
  std::unique_ptr<rocksdb::TransactionDB> db(raw_db);
  rocksdb::FlushOptions flush_options;
  flush_options.allow_write_stall = true;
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
  s = RemoveLogsBefore(path, current_log->LogNumber());
  if (!s.ok()) return s;
  *report = std::move(result);
  return Status::OK();
}

}  // namespace lumarith
