// Store lifecycle: open, flush, close, and the key spaces.

#include <rocksdb/cache.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/statistics.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/table_properties_collectors.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <chrono>
#include <filesystem>

#include "core/time.h"
#include "local/call_guard.h"
#include "local/db_setup.h"
#include "local/internal/records.h"
#include "local/internal/slices.h"
#include "local/settings.h"
#include "local/store_impl.h"
#include "local/transactions.h"
#include "local/wal_scan.h"
#include "observability/monotonic.h"
#include "observability/names.h"

namespace lumarith {

using rocksdb::Status;

Status Store::Open(const std::string& path, std::unique_ptr<Store>* out,
                   const Options& options) {
  if (out == nullptr) return Status::InvalidArgument("out is null");
  std::unique_ptr<StoreImpl> store;
  Status s = StoreImpl::OpenImpl(path, options, &store);
  if (!s.ok()) return s;
  *out = std::move(store);
  return Status::OK();
}

StoreImpl::StoreImpl(const Options& options) : options_(options) {}

StoreImpl::~StoreImpl() { Close(); }

Status StoreImpl::OpenImpl(const std::string& path, const Options& options,
                           std::unique_ptr<StoreImpl>* out) {
  // The file system would see only the part before the NUL: refuse before
  // anything is created there.
  if (path.find('\0') != std::string::npos) {
    return Status::InvalidArgument("path contains a NUL character");
  }
#ifndef LUMARITH_SEMANTIC_ENABLED
  if (options.dedup_mode == DedupMode::SEMANTIC) {
    return SemanticDedupStatus();
  }
#endif
  if (options.embedder != nullptr) {
    if (options.dedup_mode != DedupMode::SEMANTIC) {
      return Status::InvalidArgument("an embedder needs dedup mode SEMANTIC");
    }
    const size_t dimension = options.embedder->Dimension();
    if (dimension == 0 || dimension > kMaxEmbeddingDimension) {
      return Status::InvalidArgument(
          "embedder dimension must be between 1 and " +
          std::to_string(kMaxEmbeddingDimension));
    }
  }
  {
    // The mode a store was made with is the mode it opens with: a store's
    // near-duplicate index covers every object or none. Checked before the
    // open, which would create the index's families.
    std::vector<std::string> names;
    rocksdb::DBOptions list_options;
    if (options.env != nullptr) list_options.env = options.env;
    if (rocksdb::DB::ListColumnFamilies(list_options, path, &names).ok()) {
      const bool has = internal::FamilyGroups::Of(names).semantic;
      const bool wants = options.dedup_mode == DedupMode::SEMANTIC;
      if (has != wants) {
        return Status::InvalidArgument(
            std::string("store was created with dedup mode ") +
            (has ? "SEMANTIC" : "EXACT") + "; open it with that mode");
      }
    }
  }
  // A read-only store records no reads: the touch is a write.
  Options effective = options;
  if (effective.read_only) effective.track_access_time = false;
  auto store = std::make_unique<StoreImpl>(effective);

  // Only EmitCacheMetrics reads statistics, and only its tickers, and only
  // with a metrics sink; without one, nothing is counted. Histograms and
  // timers would cost every read and write clock readings no metric uses.
  if (options.metrics != nullptr) {
    store->statistics_ = rocksdb::CreateDBStatistics();
    store->statistics_->set_stats_level(
        rocksdb::StatsLevel::kExceptHistogramOrTimers);
  }
  store->block_cache_ = rocksdb::NewLRUCache(options.block_cache_bytes);
  rocksdb::DBOptions db_options;
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  internal::ConfigureDatabase(options, path, store->block_cache_, &db_options,
                              &descriptors);
  db_options.statistics = store->statistics_;

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  rocksdb::TransactionDB* txn_db = nullptr;
  Status s;
  if (options.read_only) {
    s = internal::OpenReadOnly(db_options, path, descriptors, &handles, &db,
                               &store->image_, &store->view_fingerprint_);
  } else {
    s = rocksdb::TransactionDB::Open(db_options,
                                     rocksdb::TransactionDBOptions(), path,
                                     descriptors, &handles, &txn_db);
    db = txn_db;
    if (s.ok()) internal::SweepAbandonedImages(path);
  }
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
  if (txn_db != nullptr && txn_db->GetCurrentWalFile(&current_log).ok()) {
    // A log that stays is only read again at the next open.
    internal::RemoveLogsBefore(path, current_log->LogNumber())
        .PermitUncheckedError();
  }
  store->path_ = path;
  store->db_ = db;
  store->txn_db_ = txn_db;
  store->handles_ = std::move(handles);
  store->families_ = internal::Families::FromHandles(store->handles_);
  // A view on an image reads the image's links to the value files, which
  // the writer's removals cannot take away.
  store->value_files_ = internal::ValueFiles(
      store->image_ != nullptr ? store->image_->directory() : path,
      options.sync);
  store->objects_ = internal::Objects(
      store->families_, options.chunk_min_value_bytes, &store->value_files_);
  store->semantic_ = internal::SemanticIndex(store->families_);
  // On failure the store closes as it goes out of scope.
  s = internal::CheckOrRecordSettings(db, store->families_, options,
                                      /*writable=*/txn_db != nullptr);
  if (!s.ok()) return s;
  std::optional<internal::SettingsRecord> recorded;
  s = internal::ReadSettings(db, store->families_, &recorded);
  if (!s.ok()) return s;
  store->files_marked_.store(recorded && recorded->value_files);
  if (txn_db != nullptr && store->files_marked_.load()) {
    // Nothing is pending before the first put: every unnamed file and
    // every file without an object is a crash's.
    uint64_t orphans = 0;
    s = store->SweepValueFiles(/*at_open=*/true, &orphans);
    if (!s.ok()) return s;
  }
  if (options.count_bytes_on_open) {
    s = store->CountStoredBytes();
    if (!s.ok()) return s;
  }
  if (store->semantic_.enabled() && options.embedder != nullptr) {
    s = store->LoadVectors();
    if (!s.ok()) return s;
  }
  if (txn_db != nullptr && store->semantic_.enabled()) store->StartIndexer();
  *out = std::move(store);
  return Status::OK();
}

Status StoreImpl::ViewStatus(const Status& s) const {
  if (s.ok() || !options_.read_only) return s;
  rocksdb::Env* env =
      options_.env != nullptr ? options_.env : rocksdb::Env::Default();
  if (internal::IsVanishedFile(s) &&
      internal::ManifestFingerprint(env, path_) != view_fingerprint_) {
    return ChangedTooFastStatus();
  }
  // The writer may have removed the object, and then its file, since the
  // moment this view holds.
  if (internal::IsMissingValueFile(s) && internal::WriterHolds(path_)) {
    return ChangedTooFastStatus();
  }
  return image_ != nullptr ? image_->InStore(s) : s;
}

Status StoreImpl::Flush() {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  // A read-only store has written nothing that could need syncing.
  if (options_.read_only) return Status::OK();
  return SyncLog();
}

Status StoreImpl::SyncLog() {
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

void StoreImpl::Close() {
  std::lock_guard<std::mutex> closing(close_mu_);
  if (db_ == nullptr) return;
  admission_.BeginClose();
  cancel_compaction_.store(true, std::memory_order_release);
  admission_.WaitDrained();
  StopIndexer();
  MetricsSink* metrics = sink();
  bool flushed = options_.read_only || SyncLog().ok();
  // Writing the memtables out makes every log obsolete, so the next open
  // replays nothing and the logs are deleted now rather than piling up over
  // open and close cycles. After a refused write there is nothing the
  // database would accept, and Flush failed already.
  if (flushed && !options_.read_only) {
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
  image_.reset();
  txn_db_ = nullptr;
  families_ = internal::Families();
  objects_ = internal::Objects();
  semantic_ = internal::SemanticIndex();
  vectors_.reset();
  listing_.reset();
  if (metrics != nullptr) metrics->Counter(names::kCloseOkTotal, 1);
}

uint64_t StoreImpl::GetWallClockMicros() const {
  return internal::WallClockMicros(options_);
}

uint64_t StoreImpl::GetTotalStoreBytes() const {
  return total_store_bytes_.load(std::memory_order_acquire);
}

Status StoreImpl::WriteRefused() {
  return Status::IOError("a write failed earlier; reopen the store");
}

Status StoreImpl::Commit(rocksdb::Transaction* txn) const {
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

Status StoreImpl::CountStoredBytes() {
  const int64_t start = internal::MonotonicMicros();
  rocksdb::ReadOptions read_options;
  // One pass over records nobody reads again soon: keep the block cache for
  // the data that will be.
  read_options.fill_cache = false;
  read_options.readahead_size = 2 << 20;
  std::unique_ptr<rocksdb::Iterator> it(
      db_->NewIterator(read_options, families_.object_meta));
  uint64_t sum = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    // A record without times carries no size either, and adds 0, as it does
    // in the health figures.
    sum +=
        internal::ReadMetaTimes(internal::ToStringView(it->value())).size_bytes;
  }
  Status s = it->status();
  if (!s.ok()) return s;
  total_store_bytes_.store(sum, std::memory_order_release);
  if (MetricsSink* metrics = sink()) {
    metrics->Histogram(names::kOpenCountBytesUs,
                       internal::MonotonicMicros() - start);
  }
  return Status::OK();
}

void StoreImpl::ReleaseFiles(const std::vector<std::string>& ids) {
  releases_.Release(&value_files_, ids);
}

void StoreImpl::ApplyPendingBytes(const internal::PendingBytes& pending) {
  pending.ApplyTo(&total_store_bytes_);
}

}  // namespace lumarith
