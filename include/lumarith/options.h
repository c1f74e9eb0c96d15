// Configuration of a lumarith store.

#ifndef LUMARITH_OPTIONS_H_
#define LUMARITH_OPTIONS_H_

#include <cstdint>
#include <memory>

#include "lumarith/embedder.h"
#include "lumarith/hooks.h"

namespace rocksdb {
class Env;
}  // namespace rocksdb

namespace lumarith {

// Identity rule for values.
enum class DedupMode : int32_t {
  // Two values are the same content when the SHA-256 digests of their
  // (normalized) bytes are equal.
  EXACT = 0,
  // Similarity-based identity. Not available: Store::Open rejects it.
  SEMANTIC = 1,
};

// Normalization applied to a value before its content digest is computed.
// The stored bytes are always exactly the bytes the caller passed.
enum class NormalizationMode : int32_t {
  NONE = 0,        // exact bytes
  WHITESPACE = 1,  // whitespace runs collapsed, ends trimmed
  ASCII = 2,       // WHITESPACE plus ASCII letters folded to lower case
  UNICODE = 3,     // ASCII plus Latin-1 folding and compatibility mappings
};

// Time source of the engine. Implementations must be safe to call from
// several threads at once.
class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic microseconds. The engine never calls this; it measures
  // durations with the steady clock itself. The default reads the steady
  // clock so that a test clock need only provide WallClockMicros.
  virtual uint64_t MonotonicMicros();

  // Microseconds since the Unix epoch. Every stored time and every age
  // computed against "now" comes from here.
  virtual uint64_t WallClockMicros() = 0;
};

// The single configuration record of the engine. Store::Open copies it; the
// open store never looks at the caller's record again.
struct Options {
  // Capacity of the one LRU block cache shared by all column families.
  uint64_t block_cache_bytes = 268435456;
  // Bits per key of the full-format bloom filter of every column family.
  int32_t bloom_bits_per_key = 10;
  // Lock wait timeout of every engine transaction, in milliseconds. 0 means
  // no wait; a negative value selects the database-wide default.
  int32_t lock_timeout_ms = 2000;
  // Transaction attempts Put and Delete make before giving up; 0 or less
  // means no attempt at all.
  int32_t max_retries = 16;
  // Backoff before jitter after the first failed attempt, microseconds.
  uint64_t retry_base_delay_us = 1000;
  // Cap on the backoff before jitter, microseconds, and on the jittered
  // delay as well.
  uint64_t retry_max_delay_us = 100000;
  // Width f of the jitter factor, drawn from [1 - f/2, 1 + f/2). Not
  // clamped: a factor that comes out negative gives a zero delay, and the
  // jittered delay never exceeds retry_max_delay_us.
  double retry_jitter_factor = 0.5;
  // When true, an object is deleted in the same transaction that removes its
  // last reference; when false it stays as an orphan until Sweep.
  bool enable_gc = true;
  // Time to live of every object from its creation, seconds; 0 = forever.
  uint64_t default_ttl_seconds = 0;
  // Stored and exposed, read by no operation: Put never evicts.
  uint64_t max_store_bytes = 0;
  // Stored and exposed, read by no operation.
  double eviction_target_ratio = 0.8;
  // When true, Get records the access time of the object it reads.
  bool track_access_time = true;
  // Minimum seconds between two recorded accesses of one object.
  uint64_t lru_update_interval_seconds = 3600;
  // Metrics hook, shared with the caller; null reports nothing.
  std::shared_ptr<MetricsSink> metrics;
  // Tracing hook, shared with the caller; null opens no spans.
  std::shared_ptr<Tracer> tracer;
  // EXACT, or SEMANTIC: identity stays exact, and near-duplicates are
  // indexed for Store's similarity queries (builds with
  // LUMARITH_ENABLE_SEMANTIC only). A store keeps the mode it was made with.
  DedupMode dedup_mode = DedupMode::EXACT;
  NormalizationMode normalization_mode = NormalizationMode::NONE;
  // Values longer than this are hashed without normalization; 0 = no limit.
  uint64_t normalization_max_bytes = 1048576;
  // Time source, not owned: it must outlive every store opened with it.
  // Null means the system real-time clock.
  Clock* clock = nullptr;
  // RocksDB environment (files, threads) of the database, not owned: it must
  // outlive every store opened with it. Null means RocksDB's default. Lets
  // an embedder supply its own file system, for example to inject faults.
  // A store opened with one writes no value files (file_min_value_bytes):
  // those are written with the operating system's own calls.
  rocksdb::Env* env = nullptr;
  // Memory all column families' write buffers (memtables) may take together
  // before the largest is flushed to a table file; 0 leaves only each
  // family's own limit, so the sum grows with the number of families.
  // Buffers being flushed are held besides, up to two per family: writes
  // stop only when a third waits.
  uint64_t memtable_budget_bytes = 67108864;
  // When true, Open reads the size of every object's metadata record and
  // starts the total-store-bytes counter at their sum, so that
  // Store::GetTotalStoreBytes and Store::EvictLRU see the objects the store
  // already held. Costs one scan of the metadata at Open. When false the
  // counter starts at 0 and counts only what this store writes.
  bool count_bytes_on_open = false;
  // When true, Open opens an existing store without writing to it
  // (read-only media, no write permission, or beside the process that holds
  // it): it never creates a store, reads record no access times, and every
  // writing call returns InvalidArgument "store is open read-only". Reads
  // see the store as it was when opened. Beside a writer, the store opens
  // on an image of its files (hard links under `.views/` in its directory,
  // removed at close) where the directory allows one.
  bool read_only = false;
  // Values of at least this many bytes are stored as content-defined chunks
  // (2/8/64 KiB min/average/max), each distinct chunk once, so that
  // near-identical values share most of their bytes; 0 = never. 16384 is
  // the recommended value. An object is still identified by its whole
  // value's digest, and reads back the same either way. The first writable
  // open with it on adds the chunk column families to the store, which
  // builds without chunking then refuse to open; a store that has them
  // reads its chunked objects whatever this is set to. The cluster store
  // ignores it.
  uint64_t chunk_min_value_bytes = 0;
  // Values of at least this many bytes are kept out of the table files, in
  // blob files of their own: a flush writes them once and compactions move
  // only a reference, where a value kept in the tables is written again at
  // every level it moves down. Smaller values stay in the tables, whose
  // block cache serves them better. Applies
  // to the values a store writes from its next flush on, and to the values
  // a compaction rewrites; values already stored are read wherever they
  // are. 0 puts every value, even an empty one, in a blob file; UINT64_MAX
  // keeps every value in the tables, as stores did before blob files.
  uint64_t min_blob_size = 8192;
  // When true, blob files are compressed (LZ4) as they are written. A blob
  // file is compressed whole: text and other compressible values then take
  // a fraction of the disk, and every incompressible value costs the
  // compression and its undoing as well, for nothing. Off, blob files hold
  // the values as they are. Values in the tables are compressed either way,
  // kept as they are where it does not pay. Files written either way stay
  // readable.
  bool compress_blobs = false;
  // Values of at least this many bytes that are not stored chunked are
  // kept in value files, one plain file per object under the store's
  // `values/` directory, named by the object's id: written once (blob
  // files write a value to the log, then again at flush) and read straight
  // into the caller's memory, verified by a CRC32C kept in the object's
  // metadata. 0 = never. The first such file marks the store, so that
  // builds from before value files refuse it rather than finding its large
  // values missing; a store with value files reads them whatever this is
  // set to. The cluster store ignores it.
  uint64_t file_min_value_bytes = 65536;
  // When true, a write is on disk before it is acknowledged: value files
  // and their directories are synced, and each commit syncs the log, so a
  // power loss loses nothing acknowledged. Off, a crash of the process
  // loses nothing acknowledged, but a power loss can lose the last writes,
  // and leave a value file empty or short (the checker reports it, repair
  // drops its keys).
  bool sync = false;
  // With dedup_mode SEMANTIC, the model that gives each text object a vector
  // (embedder.h); similarity is then the cosine of vectors, searched in an
  // HNSW graph that open builds from the stored vectors. Objects indexed
  // without one, or by one of another dimension, get their vectors in the
  // background after the queue; after a change of model of the same
  // dimension, rebuild the index (Repair). Null: MinHash alone. Open
  // refuses one with any other mode.
  std::shared_ptr<Embedder> embedder;
};

}  // namespace lumarith

#endif  // LUMARITH_OPTIONS_H_
