#include "lumarith/repair.h"

#include <rocksdb/utilities/transaction_db.h>
#include <rocksdb/write_batch.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "local/db_setup.h"
#include "local/families.h"
#include "local/internal/records.h"
#include "local/internal/slices.h"
#include "local/value_files.h"
#include "local/wal_scan.h"

namespace lumarith {

namespace fs = std::filesystem;
using rocksdb::Status;

namespace {

// Makes the LRU index hold exactly one entry per object with times, at its
// last recorded access. The metadata is the record of truth: every touch
// and every removal writes it first, so an index that disagrees lost or
// kept an entry the metadata does not.
Status RebuildLRUIndex(rocksdb::DB* db, const internal::Families& families,
                       RepairReport* report) {
  rocksdb::ReadOptions scan;
  scan.fill_cache = false;
  scan.readahead_size = 2 << 20;
  std::unordered_set<std::string> expected;
  {
    std::unique_ptr<rocksdb::Iterator> it(
        db->NewIterator(scan, families.object_meta));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const internal::MetaTimes times =
          internal::ReadMetaTimes(internal::ToStringView(it->value()));
      if (!times.has_times()) continue;
      expected.insert(internal::MakeLRUKey(times.last_access_us,
                                           internal::ToStringView(it->key())));
    }
    if (!it->status().ok()) return it->status();
  }
  rocksdb::WriteBatch batch;
  {
    std::unique_ptr<rocksdb::Iterator> it(
        db->NewIterator(scan, families.lru_index));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (expected.erase(it->key().ToString()) != 0) continue;
      Status s = batch.Delete(families.lru_index, it->key());
      if (!s.ok()) return s;
      ++report->lru_entries_removed;
    }
    if (!it->status().ok()) return it->status();
  }
  for (const std::string& key : expected) {
    Status s = batch.Put(families.lru_index, key, rocksdb::Slice());
    if (!s.ok()) return s;
    ++report->lru_entries_added;
  }
  if (batch.Count() == 0) return Status::OK();
  return db->Write(rocksdb::WriteOptions(), &batch);
}

// Rebuilds the near-duplicate index of a SEMANTIC store from the objects
// and keys it covers: every entry goes, every object is queued again (the
// next writable open signs them anew, and embeds them when opened with an
// embedder) and every key whose object is there gets its entry.
Status RebuildSemanticIndex(rocksdb::DB* db,
                            const internal::Families& families) {
  if (!families.has_semantic()) return Status::OK();
  rocksdb::ReadOptions scan;
  scan.fill_cache = false;
  rocksdb::WriteBatch batch;
  for (rocksdb::ColumnFamilyHandle* cf :
       {families.semantic_queue, families.semantic_signatures,
        families.semantic_bands, families.semantic_keys,
        families.semantic_vectors}) {
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(scan, cf));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      Status s = batch.Delete(cf, it->key());
      if (!s.ok()) return s;
    }
    if (!it->status().ok()) return it->status();
  }
  std::unordered_set<std::string> ids;
  {
    std::unique_ptr<rocksdb::Iterator> it(
        db->NewIterator(scan, families.object_meta));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ids.insert(it->key().ToString());
      Status s =
          batch.Put(families.semantic_queue, it->key(), rocksdb::Slice());
      if (!s.ok()) return s;
    }
    if (!it->status().ok()) return it->status();
  }
  std::unique_ptr<rocksdb::Iterator> it(
      db->NewIterator(scan, families.user_kv));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string id = it->value().ToString();
    if (ids.count(id) == 0) continue;
    Status s = batch.Put(families.semantic_keys, id + it->key().ToString(),
                         rocksdb::Slice());
    if (!s.ok()) return s;
  }
  if (!it->status().ok()) return it->status();
  if (batch.Count() == 0) return Status::OK();
  return db->Write(rocksdb::WriteOptions(), &batch);
}

// Removes every object whose value file cannot be read whole, with the
// keys that point at it, and then the file. Its LRU entry is left to the
// rebuild.
Status DropLostValueFiles(rocksdb::DB* db, const internal::Families& families,
                          internal::ValueFiles* files, RepairReport* report) {
  rocksdb::ReadOptions scan;
  scan.fill_cache = false;
  std::unordered_map<std::string, std::string> lost;  // id -> digest
  std::string buffer;
  {
    std::unique_ptr<rocksdb::Iterator> it(
        db->NewIterator(scan, families.object_meta));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      internal::ObjectMeta meta;
      internal::ObjectMeta::Deserialize(internal::ToStringView(it->value()),
                                        &meta);
      if (!meta.file) continue;
      const std::string id = it->key().ToString();
      Status read = Status::Corruption("value file size out of range");
      if (meta.size_bytes <= (uint64_t{1} << 40)) {
        buffer.resize(static_cast<size_t>(meta.size_bytes));
        read =
            files->Read(id, meta.size_bytes, &meta.file->crc32c, buffer.data());
      }
      if (read.IsCorruption()) {
        lost.emplace(id, meta.digest);
      } else if (!read.ok()) {
        return read;
      }
    }
    if (!it->status().ok()) return it->status();
  }
  if (lost.empty()) return Status::OK();
  rocksdb::WriteBatch batch;
  {
    std::unique_ptr<rocksdb::Iterator> it(
        db->NewIterator(scan, families.user_kv));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (lost.count(it->value().ToString()) == 0) continue;
      Status s = batch.Delete(families.user_kv, it->key());
      if (!s.ok()) return s;
      report->dropped_keys.push_back(it->key().ToString());
    }
    if (!it->status().ok()) return it->status();
  }
  for (const auto& [id, digest] : lost) {
    std::string owner;
    Status s =
        db->Get(rocksdb::ReadOptions(), families.dedup_index, digest, &owner);
    if (s.ok() && owner == id) s = batch.Delete(families.dedup_index, digest);
    if (!s.ok() && !s.IsNotFound()) return s;
    for (rocksdb::ColumnFamilyHandle* cf :
         {families.object_meta, families.refcount, families.object_store}) {
      s = batch.Delete(cf, id);
      if (!s.ok()) return s;
    }
  }
  rocksdb::WriteOptions write_options;
  write_options.sync = true;
  Status s = db->Write(write_options, &batch);
  if (!s.ok()) return s;
  for (const auto& [id, digest] : lost) {
    // A file left behind is an orphan for the next sweep.
    files->Remove(id, /*size=*/0).PermitUncheckedError();
  }
  report->lost_value_files = lost.size();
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

  // A store that opens as it is loses nothing; a log that only a normal
  // open tolerates (a torn tail, an obsolete log) is no damage to accept.
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::TransactionDB* raw_db = nullptr;
  Status s =
      rocksdb::TransactionDB::Open(db_options, rocksdb::TransactionDBOptions(),
                                   path, families, &handles, &raw_db);
  if (s.ok()) {
    result = RepairReport();
  } else if (s.IsCorruption()) {
    for (rocksdb::ColumnFamilyHandle* h : handles) delete h;
    handles.clear();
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
  const internal::Families opened = internal::Families::FromHandles(handles);
  internal::ValueFiles files(path);
  s = DropLostValueFiles(db.get(), opened, &files, &result);
  if (s.ok()) s = RebuildLRUIndex(db.get(), opened, &result);
  if (s.ok()) s = RebuildSemanticIndex(db.get(), opened);
  rocksdb::FlushOptions flush_options;
  flush_options.allow_write_stall = true;
  if (s.ok()) s = db->Flush(flush_options, handles);
  std::unique_ptr<rocksdb::LogFile> current_log;
  if (s.ok()) s = db->GetCurrentWalFile(&current_log);
  for (rocksdb::ColumnFamilyHandle* h : handles) {
    // Destroying a handle cannot fail in a way the caller could act on.
    db->DestroyColumnFamilyHandle(h).PermitUncheckedError();
  }
  if (s.ok()) s = db->Close();
  db.reset();
  if (!s.ok()) return s;
  s = internal::RemoveLogsBefore(path, current_log->LogNumber());
  if (!s.ok()) return s;
  *report = std::move(result);
  return Status::OK();
}

}  // namespace lumarith
