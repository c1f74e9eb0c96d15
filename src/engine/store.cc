// Store lifecycle: open, flush, close, and the key spaces.

#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/statistics.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <chrono>

#include "engine/call_guard.h"
#include "engine/store_impl.h"
#include "engine/transactions.h"
#include "observability/monotonic.h"
#include "observability/names.h"

namespace lumarith {

using rocksdb::Status;

Store::~Store() = default;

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
  if (options.dedup_mode == DedupMode::SEMANTIC) {
    return Status::InvalidArgument(
        "Semantic dedup not enabled. Rebuild with LUMARITH_ENABLE_SEMANTIC=ON");
  }
  auto store = std::make_unique<StoreImpl>(options);

  rocksdb::DBOptions db_options;
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  if (options.env != nullptr) db_options.env = options.env;
  store->statistics_ = rocksdb::CreateDBStatistics();
  db_options.statistics = store->statistics_;
  store->block_cache_ = rocksdb::NewLRUCache(options.block_cache_bytes);

  rocksdb::BlockBasedTableOptions table;
  table.block_cache = store->block_cache_;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(
      static_cast<double>(options.bloom_bits_per_key)));
  table.whole_key_filtering = true;
  rocksdb::ColumnFamilyOptions family_options;
  family_options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  const std::vector<rocksdb::ColumnFamilyDescriptor> descriptors =
      internal::Families::Descriptors(family_options);

  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::TransactionDB* db = nullptr;
  Status s =
      rocksdb::TransactionDB::Open(db_options, rocksdb::TransactionDBOptions(),
                                   path, descriptors, &handles, &db);
  if (!s.ok()) {
    for (rocksdb::ColumnFamilyHandle* h : handles) delete h;
    return s;
  }
  store->db_ = db;
  store->handles_ = std::move(handles);
  store->families_ = internal::Families::FromHandles(store->handles_);
  store->objects_ = internal::Objects(store->families_);
  *out = std::move(store);
  return Status::OK();
}

bool StoreImpl::Enter() const {
  // Sequentially consistent on both sides, so that either this call sees
  // `closing_` or Close sees this call counted in.
  calls_in_flight_.fetch_add(1, std::memory_order_seq_cst);
  if (!closing_.load(std::memory_order_seq_cst)) return true;
  Leave();
  return false;
}

void StoreImpl::Leave() const {
  if (calls_in_flight_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      closing_.load(std::memory_order_seq_cst)) {
    // Taken so that the wake-up cannot fall between Close's test of the
    // count and its wait.
    std::lock_guard<std::mutex> lock(drain_mu_);
    drained_.notify_all();
  }
}

Status StoreImpl::Flush() {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  return SyncLog();
}

Status StoreImpl::SyncLog() {
  MetricsSink* metrics = sink();
  if (metrics != nullptr) metrics->Counter(names::kFlushCalls, 1);
  const int64_t start = internal::MonotonicMicros();
  // Syncing a log whose last write failed is refused by RocksDB, and some
  // builds abort on it; report the earlier failure instead.
  Status s = write_failed_.load(std::memory_order_acquire)
                 ? Status::IOError("a write failed earlier; reopen the store")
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
  closing_.store(true, std::memory_order_seq_cst);
  {
    std::unique_lock<std::mutex> lock(drain_mu_);
    drained_.wait(lock, [this] {
      return calls_in_flight_.load(std::memory_order_seq_cst) == 0;
    });
  }
  MetricsSink* metrics = sink();
  if (!SyncLog().ok() && metrics != nullptr) {
    metrics->Counter(names::kCloseFlushErrorTotal, 1);
  }
  for (rocksdb::ColumnFamilyHandle* h : handles_) {
    // Destroying a handle cannot fail in a way the caller could act on.
    db_->DestroyColumnFamilyHandle(h).PermitUncheckedError();
  }
  handles_.clear();
  delete db_;
  db_ = nullptr;
  families_ = internal::Families();
  objects_ = internal::Objects();
  if (metrics != nullptr) metrics->Counter(names::kCloseOkTotal, 1);
}

uint64_t StoreImpl::GetWallClockMicros() const {
  if (options_.clock != nullptr) return options_.clock->WallClockMicros();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() /
      1000);
}

uint64_t StoreImpl::GetTotalStoreBytes() const {
  return total_store_bytes_.load(std::memory_order_acquire);
}

Status StoreImpl::Commit(rocksdb::Transaction* txn) const {
  Status s = txn->Commit();
  if (!s.ok() && !internal::IsRetryable(s)) {
    write_failed_.store(true, std::memory_order_release);
  }
  return s;
}

void StoreImpl::ApplyPendingBytes(const internal::PendingBytes& pending) {
  pending.ApplyTo(&total_store_bytes_);
}

}  // namespace lumarith
