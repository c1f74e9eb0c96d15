// lumarith::Store: a content-deduplicated key-value store on RocksDB.
//
// Every distinct value content is stored once, as one object with a reference
// count; any number of keys point at it. All state lives in one RocksDB
// transactional database in a directory of the caller's choosing.
//
// Every operation returns a rocksdb::Status and never throws for expected
// failures. Outputs are written only on success. Every data and maintenance
// operation first refuses a closed store with InvalidArgument "db is closed",
// then a null output pointer with InvalidArgument "<name> is null".
//
// Thread safety: any number of threads may call operations on one open store
// at once. Open, Close and destruction must not overlap any other call.

#ifndef LUMARITH_STORE_H_
#define LUMARITH_STORE_H_

#include <rocksdb/status.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumarith/health_stats.h"
#include "lumarith/hooks.h"
#include "lumarith/options.h"

namespace rocksdb {
class Cache;
class ColumnFamilyHandle;
class Statistics;
class Transaction;
class TransactionDB;
}  // namespace rocksdb

namespace lumarith {

namespace internal {
struct PendingBytes;
class OperationScope;
class StoreAccess;
}  // namespace internal

class Store {
 public:
  using Status = rocksdb::Status;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the store if it is open, then releases everything.
  ~Store();

  // Opens or creates the store in directory `path`. On success `*out` owns
  // the new store and any store it held before is destroyed (and so closed);
  // on failure `*out` is left as it was.
  // InvalidArgument "out is null"; InvalidArgument "Semantic dedup not
  // enabled. Rebuild with LUMARITH_ENABLE_SEMANTIC=ON" (nothing is created on
  // disk); otherwise the database's own open status, unchanged (bad path,
  // directory locked by another open store, incompatible data).
  static Status Open(const std::string& path, std::unique_ptr<Store>* out,
                     const Options& options);

  // Syncs the write-ahead log. Memtables are not flushed.
  // InvalidArgument "db is closed"; the sync's own failure status; IOError
  // "a write failed earlier; reopen the store" once any write was refused
  // since Open (the log is not synced then: it may hold a torn record).
  Status Flush();

  // Flushes (a failure is counted, not reported) and closes the database.
  // Idempotent: a second call does nothing.
  void Close();

  // The engine's wall clock in microseconds since the Unix epoch: the
  // Options::clock if one was given, else the system real-time clock.
  uint64_t GetWallClockMicros() const;

  // Stores `value` under `key` (both any bytes, empty allowed). A value whose
  // (normalized) content already has an object shares it.
  // InvalidArgument "db is closed"; TimedOut "Put exceeded max_retries";
  // IOError "BeginTransaction returned null"; IOError "SHA-256 digest
  // failed"; Corruption "refcount underflow", "refcount value is not
  // uint64_le", "object_meta missing; best-effort cleanup done" or "Failed to
  // parse object metadata" for a damaged store; any read, write or commit
  // status of the database. A failed Put changes nothing.
  Status Put(std::string_view key, std::string_view value);

  // Reads the value stored under `key` into `*value_bytes_out`, recording the
  // access when access tracking is on.
  // InvalidArgument "db is closed"; InvalidArgument "value_bytes_out is
  // null"; NotFound for a missing key or value record; NotFound "Object
  // expired" past the time to live; any read status of the database. On
  // failure the contents of `*value_bytes_out` are unspecified.
  Status Get(std::string_view key, std::string* value_bytes_out) const;

  // Removes `key`, collecting its object if that was its last reference and
  // garbage collection is on.
  // InvalidArgument "db is closed"; NotFound for a missing key; TimedOut
  // "Delete exceeded max_retries"; IOError "BeginTransaction returned null";
  // the Corruption statuses listed under Put; any database status.
  Status Delete(std::string_view key);

  // Replaces `*out_keys` with the keys starting with `prefix` (all keys when
  // empty) in ascending byte order, at most `limit` of them (0 = no limit).
  // InvalidArgument "db is closed" or "out_keys is null" (output untouched);
  // an iterator error (the keys read before it stay in `*out_keys`).
  Status ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                  std::string_view prefix) const;

  // Exact number of keys, by a snapshot scan.
  // InvalidArgument "db is closed" or "out_key_count is null"; an iterator
  // error.
  Status CountKeys(uint64_t* out_key_count) const;

  // Exact number of objects with at least one reference, by a snapshot scan.
  // InvalidArgument "db is closed" or "out_unique_value_count is null";
  // Corruption "refcount value is not uint64_le"; an iterator error.
  Status CountUniqueValues(uint64_t* out_unique_value_count) const;

  // RocksDB's estimate of the number of keys.
  // InvalidArgument "db is closed" or "out_key_count is null"; NotSupported
  // "estimate-num-keys not available".
  Status CountKeysApprox(uint64_t* out_key_count) const;

  // RocksDB's estimate of the number of objects, orphans included.
  // InvalidArgument "db is closed" or "out_unique_value_count is null";
  // NotSupported "estimate-num-keys not available".
  Status CountUniqueValuesApprox(uint64_t* out_unique_value_count) const;

  // The 16-byte id of the object `key` points at. No expiry test is made.
  // InvalidArgument "db is closed" or "out_object_id is null"; NotFound for a
  // missing key (output untouched); a read error.
  Status GetObjectId(std::string_view key, std::string* out_object_id) const;

  // Removes every orphan (count 0) and, with a time to live, every object
  // older than it. `*deleted_count` holds the number of removals committed.
  // An object whose removal meets a lock conflict or damaged records is
  // skipped. Keys of removed objects stay: Get then reports NotFound for
  // them, and Delete or Put release them normally.
  // InvalidArgument "db is closed" or "deleted_count is null"; the status of
  // a commit the database refused (for example an I/O error), after which
  // `*deleted_count` holds the removals committed before it.
  Status Sweep(uint64_t* deleted_count);

  // Removes every object created more than `max_age_seconds` ago or not
  // accessed for more than `max_idle_seconds` (0 switches a test off; both 0
  // does nothing). Counts, keys and statuses as for Sweep.
  // InvalidArgument "db is closed" or "deleted_count is null".
  Status Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
               uint64_t* deleted_count);

  // Removes referenced objects, least recently used first, until the
  // total-store-bytes counter is at most `target_bytes`. Orphans are passed
  // over. `*evicted_count` holds the number of removals committed.
  // InvalidArgument "db is closed" or "evicted_count is null"; a refused
  // commit as for Sweep.
  Status EvictLRU(uint64_t target_bytes, uint64_t* evicted_count);

  // Fills `*stats` from one snapshot scan of the whole store.
  // InvalidArgument "db is closed" or "stats is null".
  Status GetHealth(HealthStats* stats) const;

  // The in-memory total-store-bytes counter: bytes of the objects created
  // through this store since it was opened, less those removed since. It is
  // 0 after every Open. Never fails, works on a closed store.
  uint64_t GetTotalStoreBytes() const;

  // Sum of RocksDB's live-data-size estimates of the value, metadata and key
  // families.
  // InvalidArgument "db is closed" or "out_bytes is null".
  Status GetTotalStoreBytesApprox(uint64_t* out_bytes) const;

  // Reports block-cache hits and misses since the previous call as counters
  // and the bloom-filter tickers as gauges. Needs a metrics sink; works after
  // Close. Calls on one store must not overlap.
  void EmitCacheMetrics();

 private:
  friend class internal::StoreAccess;  // engine internals and their tests

  explicit Store(const Options& options);

  bool closed() const { return db_ == nullptr; }
  MetricsSink* sink() const { return options_.metrics.get(); }

  Status PutImpl(std::string_view key, std::string_view value);
  Status DeleteImpl(std::string_view key);

  // Runs one attempt of a writing operation inside a fresh transaction each
  // time, retrying lock and commit conflicts with backoff.
  template <typename Attempt>
  Status RunWithRetry(internal::OperationScope* scope, bool is_put,
                      Attempt&& attempt);
  void BackoffSleep(int attempt, Span* span);

  // Lowers the count of the object a key stopped pointing at and collects
  // the object when that was its last reference and collection is on. A key
  // whose object maintenance already removed is released as it is.
  // `count_failed_gc` counts the five deletes in the scope's batch writes
  // even when the collection fails.
  Status ReleaseReference(rocksdb::Transaction* txn,
                          const std::string& object_id,
                          internal::OperationScope* scope,
                          internal::PendingBytes* pending,
                          bool count_failed_gc);

  // Removes the objects in `ids`, one transaction each, after `still_chosen`
  // confirms under the transaction's locks that each is still a victim,
  // adding each committed removal to `*removed`. Stops at a commit that
  // fails for another reason than a lock conflict and returns its status.
  template <typename Recheck>
  Status RemoveObjects(const std::vector<std::string>& ids,
                       Recheck&& still_chosen, uint64_t* removed);
  template <typename Recheck>
  Status RemoveObject(const std::string& id, Recheck&& still_chosen,
                      uint64_t* removed);
  // Commits `txn`. A commit the database refuses for another reason than a
  // conflict means the write-ahead log may be broken: later flushes then
  // fail instead of syncing it.
  // Once a commit failed, every later commit is refused with WriteRefused()
  // without reaching the database.
  Status Commit(rocksdb::Transaction* txn) const;
  // IOError "a write failed earlier; reopen the store".
  static Status WriteRefused();
  // Applies the byte changes of a committed transaction to the counter.
  void ApplyPendingBytes(const internal::PendingBytes& pending);

  // Whether a read at `now` should record a new access time.
  bool TouchDue(uint64_t last_access_us, uint64_t now) const;
  // Records a read of object `id` in its metadata and LRU entry.
  void TouchAccessTime(const std::string& id) const;

  Options options_;
  rocksdb::TransactionDB* db_ = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
  std::shared_ptr<rocksdb::Cache> block_cache_;
  std::shared_ptr<rocksdb::Statistics> statistics_;
  uint64_t last_cache_hits_ = 0;
  uint64_t last_cache_misses_ = 0;
  rocksdb::ColumnFamilyHandle* user_kv_ = nullptr;
  rocksdb::ColumnFamilyHandle* object_store_ = nullptr;
  rocksdb::ColumnFamilyHandle* dedup_index_ = nullptr;
  rocksdb::ColumnFamilyHandle* refcount_ = nullptr;
  rocksdb::ColumnFamilyHandle* object_meta_ = nullptr;
  rocksdb::ColumnFamilyHandle* lru_index_ = nullptr;
  std::atomic<uint64_t> total_store_bytes_{0};
  // Set once a write failed; the store must be reopened to sync again.
  mutable std::atomic<bool> write_failed_{false};
};

}  // namespace lumarith

#endif  // LUMARITH_STORE_H_
