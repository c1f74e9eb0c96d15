// lumarith::Store: a content-deduplicated key-value store.
//
// Every distinct value content is stored once, as one object with a reference
// count; any number of keys point at it. A store from Open keeps all state in
// one RocksDB transactional database in a directory of the caller's
// choosing; one from OpenCluster keeps it in PostgreSQL and Ceph RADOS
// (lumarith/cluster.h). The contracts below are the local store's; where a
// cluster store differs, OpenCluster says so.
//
// Every operation returns a rocksdb::Status and never throws for expected
// failures. Outputs are written only on success. Every data and maintenance
// operation first refuses a closed store with InvalidArgument "db is closed",
// then a null output pointer with InvalidArgument "<name> is null".
//
// Thread safety: any number of threads may call operations on one open store
// at once, and Close may overlap them: it waits for the calls in progress,
// and every call that begins after it refuses with "db is closed". The
// destructor closes the same way, but no call may begin once destruction
// has begun, and no hook may call Close.

#ifndef LUMARITH_STORE_H_
#define LUMARITH_STORE_H_

#include <rocksdb/slice.h>
#include <rocksdb/status.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumarith/health_stats.h"
#include "lumarith/hooks.h"
#include "lumarith/options.h"

namespace lumarith {

struct ClusterOptions;  // lumarith/cluster.h

// The object a key points at, as Store::GetObjectInfo reads it.
struct ObjectInfo {
  std::string id;               // the 16-byte object id
  uint64_t size_bytes = 0;      // length of the stored value
  uint64_t references = 0;      // keys pointing at the object
  uint64_t created_at_us = 0;   // creation time, wall clock
  uint64_t last_access_us = 0;  // last recorded access, wall clock
  bool chunked = false;  // kept as chunks (Options::chunk_min_value_bytes)
  uint64_t chunks = 0;   // chunks in its list, repeats included
};

// Memory that a read fills with a value it assembles from pieces (the chunks
// of a chunked object), so that such a value is copied once, straight into
// memory the caller owns. See Store::GetPinnedOrAssembled.
class ValueBuffer {
 public:
  virtual ~ValueBuffer() = default;
  // Memory for exactly `size` bytes, which the read then fills, or null when
  // there is none. Called at most once per read, on the reading thread.
  virtual char* Allocate(size_t size) = 0;
};

// One pair of a PutMany batch. The views must stay valid for the call.
struct KeyValue {
  std::string_view key;
  std::string_view value;
};

// One operation of a WriteMany batch: a put of `value` under `key`, or the
// removal of `key`. The views must stay valid for the call.
struct WriteOp {
  enum class Kind { kPut, kDelete };
  Kind kind = Kind::kPut;
  std::string_view key;
  std::string_view value;  // of a put

  static WriteOp Put(std::string_view key, std::string_view value) {
    return {Kind::kPut, key, value};
  }
  static WriteOp Delete(std::string_view key) {
    return {Kind::kDelete, key, {}};
  }
};

// One object similar to a query (Store::Similar): the keys that name it,
// in key order (at most kMaxSimilarKeys), and the estimated Jaccard
// similarity of the two values' word 5-shingles, 0 to 1.
struct SimilarMatch {
  std::vector<std::string> keys;
  double score = 0;
};

// One group of near-duplicates (Store::NearDuplicates): a centre object,
// by its keys, and the objects close to it, best first.
struct NearDuplicateGroup {
  std::vector<std::string> keys;
  std::vector<SimilarMatch> members;
};

// What the near-duplicate index of a SEMANTIC store holds.
struct SemanticStatus {
  std::string signal;        // "minhash", or "embedding" with an embedder
  uint64_t indexed = 0;      // objects with a signature
  uint64_t pending = 0;      // objects waiting to be indexed
  uint64_t not_text = 0;     // objects not indexed: invalid UTF-8, or a NUL
                             // in the first KiB
  uint64_t too_small = 0;    // objects not indexed: under 64 bytes, or no word
  uint64_t index_bytes = 0;  // the index's bytes on disk and in memory
  uint64_t vectors = 0;      // objects with an embedder's vector
};

class Store {
 public:
  using Status = rocksdb::Status;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the store if it is open, then releases everything.
  virtual ~Store();

  // Opens or creates the store in directory `path`. On success `*out` owns
  // the new store and any store it held before is destroyed (and so closed);
  // on failure `*out` is left as it was.
  // InvalidArgument "out is null"; InvalidArgument "Semantic dedup not
  // enabled. Rebuild with LUMARITH_ENABLE_SEMANTIC=ON" (nothing is created on
  // disk); InvalidArgument "path contains a NUL character" (nothing is
  // created); InvalidArgument "the store was created with normalization
  // mode X, not Y" for a store that holds data under another mode, and
  // Corruption for a settings record this build cannot read (see
  // lumarith/settings.h); otherwise the database's own open status,
  // unchanged (bad path, directory locked by another open store,
  // incompatible data). With Options::read_only a missing store is never
  // created and the store is not written.
  static Status Open(const std::string& path, std::unique_ptr<Store>* out,
                     const Options& options);

  // Opens or creates the store that `cluster` names: metadata in
  // PostgreSQL, values larger than its inline limit in a RADOS pool (see
  // lumarith/cluster.h). Any number of processes may open the same cluster
  // store at once. On success `*out` owns the new store as for Open.
  //
  // Of `options`, these only mean something to RocksDB and are ignored:
  // block_cache_bytes, bloom_bits_per_key, memtable_budget_bytes, env and
  // read_only (a cluster store is always opened for writing).
  // lock_timeout_ms becomes PostgreSQL's lock_timeout (0: 1 ms, negative:
  // 1000 ms); count_bytes_on_open sums the objects' sizes in one query.
  // Everything else means what it means for Open.
  //
  // What differs from a store Open returned:
  //   Keys are at most 2048 bytes: a longer one is refused by every writing
  //   call with InvalidArgument "key is N bytes; a cluster store takes keys
  //   of at most 2048 bytes".
  //   GetCached always answers Incomplete (every read needs the network).
  //   Access times are recorded in batches: a due touch is held in memory
  //   and written with the others every second, by Flush, Close, Prune and
  //   EvictLRU; a process that dies loses at most a second of them.
  //   EvictLRU measures the sizes of all objects in the database (every
  //   writer's), not this process's counter.
  //   Sweep also deletes the RADOS objects whose deletion is due.
  //   CountKeysApprox and CountUniqueValuesApprox read PostgreSQL's
  //   statistics (pg_class.reltuples), counting exactly when the table was
  //   never analyzed. GetTotalStoreBytesApprox is the tables' size plus the
  //   pool's stored bytes; GetDiskUsage the database's size plus the pool's.
  //   Compact runs VACUUM ANALYZE on the store's tables.
  //   Checkpoint returns NotSupported (back up with pg_dump and the pool's
  //   own tools), and so does WriteMany. Flush writes the held access times;
  //   commits are durable already. EmitCacheMetrics reports nothing. A lost
  //   connection fails the call in flight with IOError and the database's
  //   message (a commit in flight may have happened); the next call connects
  //   again.
  //
  // InvalidArgument "out is null"; the SEMANTIC refusal of Open;
  // InvalidArgument "inline_limit_bytes exceeds 268435456"; IOError
  // "PostgreSQL: <libpq message>" when the database cannot be reached or
  // refuses the login; IOError "RADOS: ..." when the Ceph cluster cannot be
  // reached; InvalidArgument "RADOS pool <name> does not exist";
  // NotSupported "cluster schema version N is not supported by this build
  // (expects 1)"; the normalization refusal of Open. Nothing is written to
  // the database or the pool before all of these are passed. NotSupported
  // "cluster backend not built" when this build has no libpq or librados.
  static Status OpenCluster(const ClusterOptions& cluster,
                            std::unique_ptr<Store>* out,
                            const Options& options);

 protected:
  // Stores come only from Open.
  Store() = default;

 public:
  // Syncs the write-ahead log. Memtables are not flushed.
  // InvalidArgument "db is closed"; the sync's own failure status; IOError
  // "a write failed earlier; reopen the store" once any write was refused
  // since Open (the log is not synced then: it may hold a torn record).
  virtual Status Flush() = 0;

  // Waits for the calls in progress, then flushes (a failure is counted, not
  // reported) and closes the database. Idempotent and safe to call from
  // several threads: every call returns once the store is closed.
  virtual void Close() = 0;

  // The engine's wall clock in microseconds since the Unix epoch: the
  // Options::clock if one was given, else the system real-time clock.
  virtual uint64_t GetWallClockMicros() const = 0;

  // Stores `value` under `key` (both any bytes, empty allowed). A value whose
  // (normalized) content already has an object shares it; with a time to
  // live, that object's creation time is renewed to now (whether it had
  // expired or not), so that the value just put, and every other key of the
  // object, reads back for a full time to live.
  // InvalidArgument "db is closed"; TimedOut "Put exceeded max_retries";
  // IOError "BeginTransaction returned null"; IOError "SHA-256 digest
  // failed"; Corruption "refcount underflow", "refcount value is not
  // uint64_le", "object_meta missing; best-effort cleanup done" or "Failed to
  // parse object metadata" for a damaged store; any read, write or commit
  // status of the database. A failed Put changes nothing.
  virtual Status Put(std::string_view key, std::string_view value) = 0;

  // Reads the value stored under `key` into `*value_bytes_out`, recording the
  // access when access tracking is on.
  // InvalidArgument "db is closed"; InvalidArgument "value_bytes_out is
  // null"; NotFound for a missing key or value record; NotFound "Object
  // expired" past the time to live; any read status of the database. On
  // failure the contents of `*value_bytes_out` are unspecified.
  virtual Status Get(std::string_view key,
                     std::string* value_bytes_out) const = 0;

  // Get answered from memory alone, for callers that would rather not give
  // up a lock of their own (an interpreter's) around a read that needs no
  // I/O. Reads only memtables and the block cache, takes no lock, writes
  // nothing and reports to no hook. Returns what Get would, or Incomplete
  // when it cannot answer that way: a record is not in memory, an
  // access-time touch is due, the store has a metrics sink or tracer (Get
  // reports; this does not), the value has Options::min_blob_size bytes or
  // more (known from its metadata before it is read: such a value is in a
  // blob file, or in a write buffer that would be copied whole), or it is
  // kept as chunks (assembling it is work for a caller that gave up its
  // lock). After Incomplete, call Get.
  // InvalidArgument "db is closed" or "value_bytes_out is null".
  virtual Status GetCached(std::string_view key,
                           std::string* value_bytes_out) const = 0;

  // Get and GetCached into a slice that may point into the database's own
  // memory (a cached table block, a value read from a blob file) instead of
  // holding a copy, for callers that copy the value once into memory of
  // their own. The pinned memory stays valid until `*value` is reset or
  // destroyed, which must happen before the store is closed: Close waits
  // for calls in progress, not for slices. The statuses are Get's and
  // GetCached's, a null `value` refused as a null output is; on failure the
  // contents of `*value` are unspecified. These defaults read through Get
  // and GetCached and move the bytes into `*value`; the local store pins.
  virtual Status GetPinned(std::string_view key,
                           rocksdb::PinnableSlice* value) const;
  virtual Status GetCachedPinned(std::string_view key,
                                 rocksdb::PinnableSlice* value) const;

  // GetPinned, except that a value the store keeps in pieces (chunks) or in
  // a value file is read into memory from `*pieces` instead of into
  // `*value`'s own buffer. On success
  // the value is in the memory that `pieces->Allocate` returned if it was
  // called, and in `*value` otherwise. A null `pieces` makes this GetPinned.
  // Aborted "no memory for the value" when Allocate returns null; otherwise
  // GetPinned's statuses. The default is GetPinned and never calls
  // `pieces`; the local store assembles chunked objects.
  virtual Status GetPinnedOrAssembled(std::string_view key,
                                      rocksdb::PinnableSlice* value,
                                      ValueBuffer* pieces) const;

  // Removes `key`, collecting its object if that was its last reference and
  // garbage collection is on.
  // InvalidArgument "db is closed"; NotFound for a missing key; TimedOut
  // "Delete exceeded max_retries"; IOError "BeginTransaction returned null";
  // the Corruption statuses listed under Put; any database status.
  virtual Status Delete(std::string_view key) = 0;

  // Stores every pair of `items` in one transaction: either all of them are
  // stored or none is. When a key repeats, its last value wins; pairs with
  // the same (normalized) content share one object, as do pairs whose
  // content is already stored. Contents are hashed before the transaction
  // begins; locks are taken in key order, then digest order. An empty batch
  // succeeds and writes nothing.
  // InvalidArgument "db is closed"; TimedOut "PutMany exceeded
  // max_retries"; the other statuses of Put. A failed PutMany changes
  // nothing.
  virtual Status PutMany(const std::vector<KeyValue>& items) = 0;

  // Reads each key as Get does (expiry, access tracking) into `(*values)[i]`
  // and its status into `(*statuses)[i]`: OK, NotFound (missing, or
  // "Object expired"), or a read error. One key's failure leaves the others
  // alone. Keys may repeat. The due access-time touches are written in one
  // best-effort transaction that never waits for a lock.
  // InvalidArgument "db is closed", "values is null" or "statuses is null";
  // OK otherwise, whatever the keys' own statuses.
  virtual Status GetMany(const std::vector<std::string_view>& keys,
                         std::vector<std::string>* values,
                         std::vector<Status>* statuses) const = 0;

  // GetMany into slices that may pin the database's memory, as GetPinned
  // does, under the same rule: every slice is reset or destroyed before the
  // store is closed. The statuses are GetMany's, a null `values` refused as
  // a null output is. The default reads through GetMany and moves the bytes
  // into the slices.
  virtual Status GetManyPinned(const std::vector<std::string_view>& keys,
                               std::vector<rocksdb::PinnableSlice>* values,
                               std::vector<Status>* statuses) const;

  // GetManyPinned, except that a value the store keeps in pieces or in a
  // file of its own is read into memory from `pieces[i]` (one per key, each
  // may be null) instead of into `(*values)[i]`, as GetPinnedOrAssembled
  // does for one key. `pieces` must have one entry per key; otherwise
  // InvalidArgument "pieces must have one entry per key". The default is
  // GetManyPinned and never calls `pieces`.
  virtual Status GetManyPinnedOrAssembled(
      const std::vector<std::string_view>& keys,
      std::vector<rocksdb::PinnableSlice>* values,
      std::vector<Status>* statuses,
      const std::vector<ValueBuffer*>& pieces) const;

  // Removes every key of `keys` that exists, in one transaction, releasing
  // and collecting objects as Delete does; `*deleted_count` is the number of
  // distinct keys removed. Absent keys are skipped and not counted.
  // InvalidArgument "db is closed" or "deleted_count is null"; TimedOut
  // "DeleteMany exceeded max_retries"; the other statuses of Delete. A
  // failed DeleteMany changes nothing.
  virtual Status DeleteMany(const std::vector<std::string_view>& keys,
                            uint64_t* deleted_count) = 0;

  // Applies the puts and removals of `ops` in one transaction, as if they
  // ran one after another in their order: either all of them take effect or
  // none does, and no other writer's change falls between them. What a key
  // holds afterwards is its last operation's doing: a put shares objects as
  // PutMany does, a removal releases and collects as Delete does, and a
  // removal of an absent key changes nothing. When `existed` is not null it
  // receives, per operation, whether the key held a value just before that
  // operation in the batch's order (for a removal: whether it removed one;
  // expiry is not considered, as for DeleteMany). Contents are hashed before
  // the transaction begins; locks are taken in key order, then digest
  // order. An empty batch succeeds and writes nothing.
  // InvalidArgument "db is closed"; TimedOut "WriteMany exceeded
  // max_retries"; the other statuses of Put and Delete; NotSupported for a
  // store without such transactions (this default, which a cluster store
  // keeps). A failed WriteMany changes nothing and leaves `*existed` alone.
  virtual Status WriteMany(const std::vector<WriteOp>& ops,
                           std::vector<bool>* existed);

  // Replaces `*out_keys` with the keys starting with `prefix` (all keys when
  // empty) in ascending byte order, at most `limit` of them (0 = no limit).
  // InvalidArgument "db is closed" or "out_keys is null" (output untouched);
  // an iterator error (the keys read before it stay in `*out_keys`).
  virtual Status ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                          std::string_view prefix) const = 0;

  // The same, resumable: only keys after `start_after` (exclusive) when it
  // is set. Passing the last key of one call to the next walks any number
  // of keys in bounded memory; keys added or removed between calls appear
  // or not, and a key present throughout appears exactly once.
  virtual Status ListKeys(
      std::vector<std::string>* out_keys, uint64_t limit,
      std::string_view prefix,
      std::optional<std::string_view> start_after) const = 0;

  // Exact number of keys, by a snapshot scan.
  // InvalidArgument "db is closed" or "out_key_count is null"; an iterator
  // error.
  virtual Status CountKeys(uint64_t* out_key_count) const = 0;

  // Exact number of objects with at least one reference, by a snapshot scan.
  // InvalidArgument "db is closed" or "out_unique_value_count is null";
  // Corruption "refcount value is not uint64_le"; an iterator error.
  virtual Status CountUniqueValues(uint64_t* out_unique_value_count) const = 0;

  // RocksDB's estimate of the number of keys.
  // InvalidArgument "db is closed" or "out_key_count is null"; NotSupported
  // "estimate-num-keys not available".
  virtual Status CountKeysApprox(uint64_t* out_key_count) const = 0;

  // RocksDB's estimate of the number of objects, orphans included.
  // InvalidArgument "db is closed" or "out_unique_value_count is null";
  // NotSupported "estimate-num-keys not available".
  virtual Status CountUniqueValuesApprox(
      uint64_t* out_unique_value_count) const = 0;

  // The 16-byte id of the object `key` points at. No expiry test is made.
  // InvalidArgument "db is closed" or "out_object_id is null"; NotFound for a
  // missing key (output untouched); a read error.
  virtual Status GetObjectId(std::string_view key,
                             std::string* out_object_id) const = 0;

  // The object `key` points at, from its records as of one snapshot,
  // without reading the value: for listings and reports that must not read
  // every value. No expiry test is made and no access is recorded.
  // InvalidArgument "db is closed" or "out_info is null"; NotFound for a
  // missing key; NotFound "object removed" when maintenance removed the
  // object while the key stayed; Corruption "refcount value is not
  // uint64_le"; a read error. `*out_info` is written only on success.
  virtual Status GetObjectInfo(std::string_view key,
                               ObjectInfo* out_info) const = 0;

  // Removes every orphan (count 0) and, with a time to live, every object
  // older than it. `*deleted_count` holds the number of removals committed.
  // An object whose removal meets a lock conflict or damaged records is
  // skipped. Keys of removed objects stay: Get then reports NotFound for
  // them, and Delete or Put release them normally.
  // InvalidArgument "db is closed" or "deleted_count is null"; the status of
  // a commit the database refused (for example an I/O error), after which
  // `*deleted_count` holds the removals committed before it.
  virtual Status Sweep(uint64_t* deleted_count) = 0;

  // Removes every object created more than `max_age_seconds` ago or not
  // accessed for more than `max_idle_seconds` (0 switches a test off; both 0
  // does nothing). Counts, keys and statuses as for Sweep.
  // InvalidArgument "db is closed" or "deleted_count is null".
  virtual Status Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
                       uint64_t* deleted_count) = 0;

  // Removes referenced objects, least recently used first, until the
  // total-store-bytes counter is at most `target_bytes`. Orphans are passed
  // over. `*evicted_count` holds the number of removals committed.
  // InvalidArgument "db is closed" or "evicted_count is null"; a refused
  // commit as for Sweep.
  virtual Status EvictLRU(uint64_t target_bytes, uint64_t* evicted_count) = 0;

  // Fills `*stats` from one snapshot scan of the whole store.
  // InvalidArgument "db is closed" or "stats is null".
  virtual Status GetHealth(HealthStats* stats) const = 0;

  // The in-memory total-store-bytes counter: bytes of the objects created
  // through this store since it was opened, less those removed since. Open
  // starts it at 0, or with Options::count_bytes_on_open at the sum of the
  // sizes of the objects the store already held. Never fails, works on a
  // closed store.
  virtual uint64_t GetTotalStoreBytes() const = 0;

  // Sum of RocksDB's live-data-size estimates of the value, metadata and key
  // families.
  // InvalidArgument "db is closed" or "out_bytes is null".
  virtual Status GetTotalStoreBytesApprox(uint64_t* out_bytes) const = 0;

  // Compacts every family over its whole range, so that the disk space held
  // by removed keys and objects, and by overwritten records, comes back;
  // blob files that hold removed values are rewritten with only their live
  // ones. Runs in the calling thread and may take long on a large store; other
  // calls proceed meanwhile, and Close cancels it.
  // InvalidArgument "db is closed"; Incomplete when Close cancelled it (the
  // store is intact, only less compacted); the compaction's own status (for
  // example an I/O error or a full disk).
  virtual Status Compact() = 0;

  // The bytes the store occupies on disk now: its live table and blob files,
  // as the database reports them, plus its write-ahead logs. Files that only
  // an open iterator or a checkpoint in progress still holds are not counted.
  // InvalidArgument "db is closed" or "out_bytes is null"; the status of
  // listing the write-ahead logs.
  virtual Status GetDiskUsage(uint64_t* out_bytes) const = 0;

  // Writes a consistent copy of the store into directory `dir`, which must
  // not exist or be empty, while other calls go on: the copy holds every
  // write acknowledged before the call began and opens as a store of its
  // own. Table files are hard-linked where the file system allows, else
  // copied. The memtables are flushed first, so the copy replays little.
  // InvalidArgument "db is closed"; InvalidArgument "path contains a NUL
  // character"; InvalidArgument "checkpoint directory is not empty: <dir>"
  // (also for a file there); the file system's or the database's status
  // (nothing is left at `dir` then, save an empty directory that was there).
  virtual Status Checkpoint(const std::string& dir) = 0;

  // Reports block-cache hits and misses since the previous call as counters
  // and the bloom-filter tickers as gauges. Needs a metrics sink; works after
  // Close. Calls on one store must not overlap.
  virtual void EmitCacheMetrics() = 0;

  // Near-duplicates, in a store opened with DedupMode::SEMANTIC. Identity
  // stays exact there: similar values are found and reported, never
  // merged, and a read returns exactly the bytes put.

  // The keys most reported per object by Similar.
  static constexpr size_t kMaxSimilarKeys = 100;

  // The at most `k` stored objects most similar to the value under `key`
  // (the key's own object left out), or to `value`, best first, each with
  // a score of at least `min_score`. Only objects already indexed are
  // found: the index trails the puts by its queue (SemanticStatus).
  // InvalidArgument "min_score must be between 0 and 1", "k must be
  // positive", "value is not text" (a value that is not indexed: binary,
  // or under 64 bytes), "out is null"; NotFound for a missing key;
  // NotSupported "near-duplicates need dedup mode SEMANTIC" in other
  // stores (the default). Scores estimate the Jaccard similarity of word
  // 5-shingles; in a store opened with an embedder they are the cosine of
  // the embedder's vectors (below 0 taken as 0), and a failure of the
  // embedder for the value asked about is returned as it failed.
  virtual Status SimilarToKey(std::string_view key, size_t k, double min_score,
                              std::vector<SimilarMatch>* out) const;
  virtual Status SimilarToValue(std::string_view value, size_t k,
                                double min_score,
                                std::vector<SimilarMatch>* out) const;

  // Groups of near-duplicates at `min_score`, at most `max_groups`, in the
  // order of their centres' ids from the first after `*cursor` (empty: the
  // start); `*cursor` is then where to go on from, empty when no group is
  // left. Every indexed object with another within `min_score` of it is
  // the centre of a group or a member of the group of a centre of a lower
  // id; an object is a centre when no object of a lower id close to it is
  // one. Members are close to their centre, never merged through a chain
  // of near matches. Errors as for Similar, and InvalidArgument
  // "max_groups must be positive" or "out is null".
  virtual Status NearDuplicates(double min_score, size_t max_groups,
                                std::string* cursor,
                                std::vector<NearDuplicateGroup>* out) const;

  // What the near-duplicate index holds. NotSupported as for Similar.
  virtual Status GetSemanticStatus(SemanticStatus* out) const;

  // Waits until every object made before the call is indexed. NotSupported
  // as for Similar.
  virtual Status WaitForIndexing();
};

}  // namespace lumarith

#endif  // LUMARITH_STORE_H_
