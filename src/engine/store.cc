// Store lifecycle: open, flush, close, and the key spaces.

#include "lumarith/store.h"

#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/statistics.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <chrono>

#include "engine/call_guard.h"
#include "engine/internal/object_ops.h"
#include "engine/store_internal.h"
#include "observability/monotonic.h"
#include "observability/names.h"

namespace lumarith {

using rocksdb::Status;

Store::Store(const Options& options) : options_(options) {}

Store::~Store() { Close(); }

Status Store::Open(const std::string& path, std::unique_ptr<Store>* out,
                   const Options& options) {
  if (out == nullptr) return Status::InvalidArgument("out is null");
  // The file system would see only the part before the NUL: refuse before
  // anything is created there.
  if (path.find('\0') != std::string::npos) {
    return Status::InvalidArgument("path contains a NUL character");
  }
  if (options.dedup_mode == DedupMode::SEMANTIC) {
    return Status::InvalidArgument(
        "Semantic dedup not enabled. Rebuild with LUMARITH_ENABLE_SEMANTIC=ON");
  }
  std::unique_ptr<Store> store(new Store(options));

  rocksdb::DBOptions db_options;
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;
  if (options.env != nullptr) db_options.env = options.env;
  store->statistics_ = rocksdb::CreateDBStatistics();
  db_options.statistics = store->statistics_;
  store->block_cache_ = rocksdb::NewLRUCache(options.block_cache_bytes);

  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  descriptors.reserve(1 + internal::kFamilyNames.size());
  auto family_options = [&] {
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = store->block_cache_;
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(
        static_cast<double>(options.bloom_bits_per_key)));
    table.whole_key_filtering = true;
    rocksdb::ColumnFamilyOptions cf;
    cf.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    return cf;
  };
  descriptors.emplace_back(rocksdb::kDefaultColumnFamilyName, family_options());
  for (std::string_view name : internal::kFamilyNames) {
    descriptors.emplace_back(std::string(name), family_options());
  }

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
  store->user_kv_ = store->handles_[1];
  store->object_store_ = store->handles_[2];
  store->dedup_index_ = store->handles_[3];
  store->refcount_ = store->handles_[4];
  store->object_meta_ = store->handles_[5];
  store->lru_index_ = store->handles_[6];
  *out = std::move(store);
  return Status::OK();
}

bool Store::Enter() const {
  // Sequentially consistent on both sides, so that either this call sees
  // `closing_` or Close sees this call counted in.
  calls_in_flight_.fetch_add(1, std::memory_order_seq_cst);
  if (!closing_.load(std::memory_order_seq_cst)) return true;
  Leave();
  return false;
}

void Store::Leave() const {
  if (calls_in_flight_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
      closing_.load(std::memory_order_seq_cst)) {
    // Taken so that the wake-up cannot fall between Close's test of the
    // count and its wait.
    std::lock_guard<std::mutex> lock(drain_mu_);
    drained_.notify_all();
  }
}

Status Store::Flush() {
  CallGuard guard(this);
  if (!guard.admitted()) return internal::ClosedStatus();
  return SyncLog();
}

Status Store::SyncLog() {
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

void Store::Close() {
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

Status Store::Commit(rocksdb::Transaction* txn) const {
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
