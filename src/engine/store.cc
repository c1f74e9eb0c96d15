// Store lifecycle: open, flush, close, and the key spaces.

#include "lumarith/store.h"

#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/statistics.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <chrono>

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

Status Store::Flush() {
  if (closed()) return Status::InvalidArgument("db is closed");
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
  if (closed()) return;
  MetricsSink* metrics = sink();
  if (!Flush().ok() && metrics != nullptr) {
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
