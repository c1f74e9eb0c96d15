// Put, Get and Delete of the engine beside a reference that drives RocksDB
// directly with the same transaction shape and the same point reads, so the
// engine's own overhead shows as a ratio measured in one run.
//
//   build/bench/store_bench --benchmark_min_time=1

#include <benchmark/benchmark.h>
#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/chunker.h"
#include "core/sha256.h"
#include "local/internal/records.h"
#include "lumarith/store.h"

namespace {

using lumarith::Options;
using lumarith::Store;

// Times the engine's puts, gets, deletes and batches, its digest and chunker alone, and a
// hand-written RocksDB counterpart of a new put and a get. Each database benchmark declares its
// temporary directory before the store or Reference, so reverse destruction closes the database
// before the directory is deleted. Engine and reference runs draw on the same Key, Value and Stamp
// helpers, so BM_PutNew compares with BM_RefPutNew, and the two single-key get benchmarks with
// BM_RefGet, on identical pairs.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable buffer and not
    // a literal.
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "lumarith-bench-XXXXXX")
            .string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes `*value` differ from the value of every other index, in place so
// that the timed loop does not allocate for it.
void Stamp(std::string* value, uint64_t index) {
  // Lowest byte first: index 258 writes 2, 1 and six zeros and leaves the rest alone. A value
  // shorter than eight bytes keeps only the low bytes, so it repeats sooner; one byte gives 256
  // distinct values.
  for (size_t b = 0; b < 8 && b < value->size(); ++b) {
    (*value)[b] = static_cast<char>(index >> (8 * b));
  }
}

std::string Value(size_t size, uint64_t index) {
  std::string v(size, 'x');
  Stamp(&v, index);
  return v;
}

std::string Key(uint64_t index) { return "key/" + std::to_string(index); }

std::unique_ptr<Store> OpenStore(const std::string& path,
                                 bool track_access = true,
                                 uint32_t ttl_seconds = 0) {
  Options options;
  options.track_access_time = track_access;
  options.default_ttl_seconds = ttl_seconds;
  std::unique_ptr<Store> store;
  if (!Store::Open(path, &store, options).ok()) abort();
  return store;
}

void BM_PutNew(benchmark::State& state) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  const size_t size = state.range(0);
  std::string value(size, 'x');
  uint64_t i = 0;
  for (auto _ : state) {
    Stamp(&value, i);
    if (!store->Put(Key(i++), value).ok()) state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(state.iterations() * size);
}

// Only the first iteration stores the content; each later one binds a new key to it.
void PutDedupHitBench(benchmark::State& state, uint32_t ttl_seconds) {
  TempDir dir;
  auto store = OpenStore(dir.path(), /*track_access=*/true, ttl_seconds);
  const std::string value = Value(state.range(0), 0);
  uint64_t i = 0;
  for (auto _ : state) {
    if (!store->Put(Key(i++), value).ok()) state.SkipWithError("put failed");
  }
}

void BM_PutDedupHit(benchmark::State& state) { PutDedupHitBench(state, 0); }

// With a time to live, a put of stored content renews its object.
void BM_PutDedupHitTTL(benchmark::State& state) {
  PutDedupHitBench(state, 3600);
}

void BM_PutNoop(benchmark::State& state) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  const std::string value = Value(state.range(0), 0);
  for (auto _ : state) {
    if (!store->Put("same", value).ok()) state.SkipWithError("put failed");
  }
}

// Shared by the single, batch and reference reads so that they work over equally many keys. At 1
// MiB a value, loading them writes about 2 GB before timing starts.
constexpr uint64_t kReadKeys = 2000;

void GetBench(benchmark::State& state, bool track) {
  TempDir dir;
  auto store = OpenStore(dir.path(), track);
  for (uint64_t i = 0; i < kReadKeys; ++i) {
    // A put that fails here is not reported at once; the timed read of that key fails instead.
    store->Put(Key(i), Value(state.range(0), i)).PermitUncheckedError();
  }
  std::string out;
  uint64_t i = 0;
  for (auto _ : state) {
    if (!store->Get(Key(i++ % kReadKeys), &out).ok()) {
      state.SkipWithError("get failed");
    }
  }
}
void BM_GetTracked(benchmark::State& state) { GetBench(state, true); }
void BM_GetUntracked(benchmark::State& state) { GetBench(state, false); }

void BM_Delete(benchmark::State& state) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  uint64_t populated = 0, i = 0;
  for (auto _ : state) {
    // True on the first iteration and again whenever the loaded keys are used up: at i = 0, 1000,
    // 2000. Refills happen with the clock paused, and populated keeps counting, so the second
    // refill writes key/1000 to key/1999 and no key is deleted twice.
    if (i == populated) {
      state.PauseTiming();
      for (uint64_t n = 0; n < 1000; ++n, ++populated) {
        store->Put(Key(populated), Value(state.range(0), populated))
            .PermitUncheckedError();
      }
      state.ResumeTiming();
    }
    if (!store->Delete(Key(i++)).ok()) state.SkipWithError("delete failed");
  }
}

// The reference: the same database settings and the same record shapes, no
// engine around them.
class Reference {
 public:
  explicit Reference(const std::string& path) {
    rocksdb::DBOptions db_options;
    db_options.create_if_missing = true;
    // A newly created database has only the default column family, so the others must be created
    // on open.
    db_options.create_missing_column_families = true;
    auto cache = rocksdb::NewLRUCache(256 << 20);
    std::vector<rocksdb::ColumnFamilyDescriptor> cfs;
    // Open returns the handles in this order, so the positions are the indexes used below: 1
    // user_kv, 2 object_store, 3 dedup_index, 4 refcount, 5 object_meta, 6 lru_index. Reordering
    // the names would send records to the wrong family.
    for (const char* name :
         {"default", "user_kv", "object_store", "dedup_index", "refcount",
          "object_meta", "lru_index"}) {
      rocksdb::BlockBasedTableOptions table;
      table.block_cache = cache;
      table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
      rocksdb::ColumnFamilyOptions cf;
      cf.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
      cfs.emplace_back(name, cf);
    }
    if (!rocksdb::TransactionDB::Open(
             db_options, rocksdb::TransactionDBOptions(), path, cfs, &h_, &db_)
             .ok()) {
      abort();
    }
  }
  ~Reference() {
    // Handles have to be released before the database they belong to is deleted.
    for (auto* h : h_) db_->DestroyColumnFamilyHandle(h).PermitUncheckedError();
    delete db_;
  }

  bool PutNew(const std::string& key, const std::string& value) {
    std::string digest;
    lumarith::internal::Sha256(value, &digest);
    rocksdb::TransactionOptions to;
    to.lock_timeout = 2000;
    std::unique_ptr<rocksdb::Transaction> txn(
        db_->BeginTransaction(rocksdb::WriteOptions(), to));
    std::string old, target;
    rocksdb::ReadOptions ro;
    // For a new pair both lookups find nothing, yet GetForUpdate still locks the key and the
    // digest until commit. What they return is not used: an object is written regardless, so
    // callers pass content that is new.
    txn->GetForUpdate(ro, h_[1], key, &old).PermitUncheckedError();
    txn->GetForUpdate(ro, h_[3], digest, &target).PermitUncheckedError();
    const std::string id = lumarith::internal::RandomObjectId128();
    lumarith::internal::ObjectMeta meta{digest, 1, 1, value.size()};
    txn->Put(h_[2], id, value).PermitUncheckedError();
    txn->Put(h_[5], id, meta.Serialize()).PermitUncheckedError();
    // Every entry gets time 1, so the index orders them by object id alone.
    txn->Put(h_[6], lumarith::internal::MakeLRUKey(1, id), "")
        .PermitUncheckedError();
    txn->Put(h_[3], digest, id).PermitUncheckedError();
    txn->Put(h_[4], id, lumarith::internal::EncodeRefcount(0))
        .PermitUncheckedError();
    txn->Put(h_[1], key, id).PermitUncheckedError();
    std::string count;
    // Sees the transaction's own pending 0 from the put above. The new count is therefore known to
    // be 1 and is written without decoding what was read.
    txn->GetForUpdate(ro, h_[4], id, &count).PermitUncheckedError();
    txn->Put(h_[4], id, lumarith::internal::EncodeRefcount(1))
        .PermitUncheckedError();
    return txn->Commit().ok();
  }

  // Key, metadata (the access-time check) and value.
  bool Get(const std::string& key, std::string* out) {
    rocksdb::ReadOptions ro;
    std::string id, meta;
    if (!db_->Get(ro, h_[1], key, &id).ok()) return false;
    // Read for its cost only; the result does not depend on it.
    db_->Get(ro, h_[5], id, &meta).PermitUncheckedError();
    return db_->Get(ro, h_[2], id, out).ok();
  }

 private:
  rocksdb::TransactionDB* db_ = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> h_;
};

void BM_RefPutNew(benchmark::State& state) {
  TempDir dir;
  Reference ref(dir.path());
  const size_t size = state.range(0);
  std::string value(size, 'x');
  uint64_t i = 0;
  for (auto _ : state) {
    Stamp(&value, i);
    if (!ref.PutNew(Key(i++), value)) state.SkipWithError("put failed");
  }
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_RefGet(benchmark::State& state) {
  TempDir dir;
  Reference ref(dir.path());
  for (uint64_t i = 0; i < kReadKeys; ++i) {
    ref.PutNew(Key(i), Value(state.range(0), i));
  }
  std::string out;
  uint64_t i = 0;
  for (auto _ : state) {
    if (!ref.Get(Key(i++ % kReadKeys), &out)) state.SkipWithError("get failed");
  }
}

// Batches of 1,000 new values, counted per pair so that the rate compares
// with BM_PutNew.
void BM_PutManyNew(benchmark::State& state) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  constexpr size_t kBatch = 1000;
  const size_t size = state.range(0);
  std::vector<std::string> keys(kBatch), values(kBatch, std::string(size, 'x'));
  std::vector<lumarith::KeyValue> items(kBatch);
  uint64_t i = 0;
  for (auto _ : state) {
    // i runs on across batches, so the second one starts at key/1000 and no key repeats. The value
    // buffers are reused, since Stamp changes only their first eight bytes.
    for (size_t j = 0; j < kBatch; ++j, ++i) {
      keys[j] = Key(i);
      Stamp(&values[j], i);
      items[j] = {keys[j], values[j]};
    }
    if (!store->PutMany(items).ok()) state.SkipWithError("put_many failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_GetManyTracked(benchmark::State& state) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  constexpr size_t kBatch = 1000;
  for (uint64_t i = 0; i < kReadKeys; ++i) {
    store->Put(Key(i), Value(state.range(0), i)).PermitUncheckedError();
  }
  std::vector<std::string> keys;
  for (uint64_t i = 0; i < kReadKeys; ++i) keys.push_back(Key(i));
  std::vector<std::string> values;
  std::vector<rocksdb::Status> statuses;
  uint64_t i = 0;
  for (auto _ : state) {
    std::vector<std::string_view> batch;
    // With 2000 keys and batches of 1000, calls alternate between key/0 to key/999 and key/1000 to
    // key/1999. The views stay valid because keys is not modified after loading.
    for (size_t j = 0; j < kBatch; ++j) batch.push_back(keys[i++ % kReadKeys]);
    if (!store->GetMany(batch, &values, &statuses).ok()) {
      state.SkipWithError("get_many failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// The content digest alone, as every put computes it.
void BM_Sha256(benchmark::State& state) {
  const std::string value = Value(static_cast<size_t>(state.range(0)), 0);
  std::string digest;
  for (auto _ : state) {
    if (!lumarith::internal::Sha256(value, &digest)) {
      state.SkipWithError("digest failed");
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The cut rule alone over random bytes: what chunking adds to a put before
// it digests the chunks.
void BM_Chunker(benchmark::State& state) {
  // Random bytes: a run of one byte value would cut only at the maximum.
  std::string value(static_cast<size_t>(state.range(0)), '\0');
  // A fixed seed gives the same bytes on every run. It must not be zero, since the shifts and xors
  // would then produce only zeros.
  uint64_t x = 88172645463325252ULL;
  for (char& c : value) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 32);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(lumarith::internal::ChunkEnds(value));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Begins without an arrow because it is used after one: BENCHMARK(BM_Sha256)->SIZES registers
// sizes 100, 4096 and 1 MiB.
#define SIZES Arg(100)->Arg(4096)->Arg(1 << 20)
BENCHMARK(BM_Chunker)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_Sha256)->SIZES;
BENCHMARK(BM_PutNew)->SIZES;
BENCHMARK(BM_RefPutNew)->SIZES;
BENCHMARK(BM_PutDedupHit)->SIZES;
BENCHMARK(BM_PutDedupHitTTL)->SIZES;
BENCHMARK(BM_PutNoop)->SIZES;
BENCHMARK(BM_GetTracked)->SIZES;
BENCHMARK(BM_GetUntracked)->SIZES;
BENCHMARK(BM_RefGet)->SIZES;
BENCHMARK(BM_Delete)->SIZES;
BENCHMARK(BM_PutManyNew)->Arg(100);
BENCHMARK(BM_GetManyTracked)->Arg(100);

}  // namespace
