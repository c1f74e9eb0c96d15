// Store lifecycle: open, flush, close, and the key spaces.

#include "lumarith/store.h"

#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/statistics.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/table_properties_collectors.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <chrono>
#include <filesystem>

#include "engine/db_setup.h"
#include "engine/info_log.h"
#include "engine/internal/object_ops.h"
#include "engine/store_internal.h"
#include "engine/wal_scan.h"
#include "observability/monotonic.h"
#include "observability/names.h"

namespace lumarith {

using rocksdb::Status;

namespace internal {

void ConfigureDatabase(const Options& options, const std::string& path,
                       const std::shared_ptr<rocksdb::Cache>& block_cache,
                       rocksdb::DBOptions* db_options,
                       std::vector<rocksdb::ColumnFamilyDescriptor>* families) {
  db_options->create_if_missing = true;
  db_options->create_missing_column_families = true;
  if (options.env != nullptr) db_options->env = options.env;
  // The database would create the directory itself; the info log needs it
  // first. A path that cannot be a directory is the open's to report.
  std::error_code ignored;
  std::filesystem::create_directory(path, ignored);
  db_options->info_log = std::make_shared<InfoLog>(path);
  // A record cut short at the end of the newest log is what a crash
  // leaves; a bad record anywhere else is damage, and replaying only up to
  // it would drop committed writes without a word.
  db_options->wal_recovery_mode =
      rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
  // Flushes write every family at once, so all families always need the
  // same logs: a damaged log then cuts every family at the same write, and
  // accepting the loss (Repair) leaves a consistent store.
  db_options->atomic_flush = true;
  db_options->db_write_buffer_size =
      static_cast<size_t>(options.memtable_budget_bytes);
  db_options->max_total_wal_size =
      options.memtable_budget_bytes != 0 &&
              options.memtable_budget_bytes < kLogBudgetBytes
          ? options.memtable_budget_bytes
          : kLogBudgetBytes;

  families->clear();
  families->reserve(1 + kFamilyNames.size());
  auto family_options = [&] {
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = block_cache;
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(
        static_cast<double>(options.bloom_bits_per_key)));
    table.whole_key_filtering = true;
    rocksdb::ColumnFamilyOptions cf;
    cf.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    // The engine's transactions take no snapshot, so their conflict checks
    // never look at flushed memtables. Left at 0, the transactional
    // database would keep two full write buffers of such history per family
    // in memory, outside every budget.
    cf.max_write_buffer_size_to_maintain = 1;
    // Object ids are never reused, so every removed object leaves
    // tombstones that only a compaction into the last level drops. Tables
    // made mostly of them are compacted soon, instead of waiting for enough
    // tables to pile up.
    cf.table_properties_collector_factories.push_back(
        rocksdb::NewCompactOnDeletionCollectorFactory(128, 64, 0.5));
    return cf;
  };
  families->emplace_back(rocksdb::kDefaultColumnFamilyName, family_options());
  for (std::string_view name : kFamilyNames) {
    families->emplace_back(std::string(name), family_options());
  }
}

Status DescribeLogDamage(const std::string& path, const Status& s) {
  const LogDamage damage = FindLogDamage(path);
  if (damage.log.empty()) return s;
  return Status::Corruption(
      "write-ahead log " + damage.log + " is damaged at byte " +
          std::to_string(damage.offset) + " (" + s.ToString() + ")",
      "the store was not opened, so the " + std::to_string(damage.lost_bytes) +
          " log bytes from the damage on are not dropped silently; it can be "
          "opened by accepting their loss with repair (lumarith.repair)");
}

}  // namespace internal

Store::Store(const Options& options) : options_(options) {}

Store::~Store() { Close(); }

Status Store::Open(const std::string& path, std::unique_ptr<Store>* out,
                   const Options& options) {
  if (out == nullptr) return Status::InvalidArgument("out is null");
  if (options.dedup_mode == DedupMode::SEMANTIC) {
    return Status::InvalidArgument(
        "Semantic dedup not enabled. Rebuild with LUMARITH_ENABLE_SEMANTIC=ON");
  }
  std::unique_ptr<Store> store(new Store(options));

  store->statistics_ = rocksdb::CreateDBStatistics();
  store->block_cache_ = rocksdb::NewLRUCache(options.block_cache_bytes);
  rocksdb::DBOptions db_options;
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  internal::ConfigureDatabase(options, path, store->block_cache_, &db_options,
                              &descriptors);
  db_options.statistics = store->statistics_;

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::TransactionDB* db = nullptr;
  Status s =
      rocksdb::TransactionDB::Open(db_options, rocksdb::TransactionDBOptions(),
                                   path, descriptors, &handles, &db);
  if (!s.ok()) {
    for (rocksdb::ColumnFamilyHandle* h : handles) delete h;
    return s.IsCorruption() ? internal::DescribeLogDamage(path, s) : s;
  }
  // A transactional database always writes the replayed logs to tables
  // during the open, but keeps the logs until a later flush that has new
  // writes, so open and close cycles pile them up, every open reads them
  // all again, and damage in one of them would stop a later open although
  // the tables hold all it carried. None holds a write the tables lack
  // (the engine never prepares a transaction), so they go now.
  std::unique_ptr<rocksdb::LogFile> current_log;
  if (db->GetCurrentWalFile(&current_log).ok()) {
    // A log that stays is only read again at the next open.
    internal::RemoveLogsBefore(path, current_log->LogNumber())
        .PermitUncheckedError();
  }
  store->db_ = db;
  store->handles_ = std::move(handles);
  store->user_kv_ = store->handles_[1];
  store->object_store_ = store->handles_[2];
  store->dedup_index_ = store->handles_[3];
  store->refcount_ = store->handles_[4];
  store->object_meta_ = store->handles_[5];
  store->lru_index_ = store->handles_[6];
  *out = std::move(store);
  return Status::OK();
}

Status Store::Flush() {
  if (closed()) return Status::InvalidArgument("db is closed");
  MetricsSink* metrics = sink();
  if (metrics != nullptr) metrics->Counter(names::kFlushCalls, 1);
  const int64_t start = internal::MonotonicMicros();
  // Syncing a log whose last write failed is refused by RocksDB, and some
  // builds abort on it; report the earlier failure instead.
  Status s = write_failed_.load(std::memory_order_acquire) ? WriteRefused()
                                                           : db_->SyncWAL();
  if (!s.ok()) {
    if (metrics != nullptr) metrics->Counter(names::kFlushSyncErrorTotal, 1);
    return s;
  }
  if (metrics != nullptr) {
    metrics->Histogram(names::kFlushLatencyUs,
                       internal::MonotonicMicros() - start);
    metrics->Counter(names::kFlushOkTotal, 1);
  }
  return Status::OK();
}

void Store::Close() {
  if (closed()) return;
  MetricsSink* metrics = sink();
  bool flushed = Flush().ok();
  // Writing the memtables out makes every log obsolete, so the next open
  // replays nothing and the logs are deleted now rather than piling up over
  // open and close cycles. After a refused write there is nothing the
  // database would accept, and Flush failed already.
  if (flushed) {
    rocksdb::FlushOptions flush_options;
    flush_options.allow_write_stall = true;
    flushed = db_->Flush(flush_options, handles_).ok();
  }
  if (!flushed && metrics != nullptr) {
    metrics->Counter(names::kCloseFlushErrorTotal, 1);
  }
  for (rocksdb::ColumnFamilyHandle* h : handles_) {
    // Destroying a handle cannot fail in a way the caller could act on.
    db_->DestroyColumnFamilyHandle(h).PermitUncheckedError();
  }
  handles_.clear();
  delete db_;
  db_ = nullptr;
  user_kv_ = object_store_ = dedup_index_ = nullptr;
  refcount_ = object_meta_ = lru_index_ = nullptr;
  if (metrics != nullptr) metrics->Counter(names::kCloseOkTotal, 1);
}

uint64_t Store::GetWallClockMicros() const {
  if (options_.clock != nullptr) return options_.clock->WallClockMicros();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() /
      1000);
}

uint64_t Store::GetTotalStoreBytes() const {
  return total_store_bytes_.load(std::memory_order_acquire);
}

Status Store::WriteRefused() {
  return Status::IOError("a write failed earlier; reopen the store");
}

Status Store::Commit(rocksdb::Transaction* txn) const {
  // Every write of the engine commits here. Once the database refused one,
  // its log may end in a torn record and its info log may be unwritable;
  // further writes could only fail the same way, and some call sequences
  // after such a failure abort an assertion-enabled RocksDB.
  if (write_failed_.load(std::memory_order_acquire)) return WriteRefused();
  Status s = txn->Commit();
  if (!s.ok() && !internal::IsRetryable(s)) {
    write_failed_.store(true, std::memory_order_release);
  }
  return s;
}

void Store::ApplyPendingBytes(const internal::PendingBytes& pending) {
  pending.ApplyTo(&total_store_bytes_);
}

}  // namespace lumarith
