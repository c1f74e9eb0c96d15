// The cluster store's calls against the cluster LUMARITH_CLUSTER_CONF names
// (scripts/cluster.sh start DIR prints one). Each benchmark starts from an
// empty store: the benchmark drops the store's tables and empties the pool,
// so point it at a scratch cluster only.
//
//   LUMARITH_CLUSTER_CONF=DIR/cluster.conf build/bench/bench/cluster_bench

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "cluster/pg.h"
#include "cluster/rados_pool.h"
#include "lumarith/cluster.h"
#include "lumarith/store.h"

namespace {

using lumarith::ClusterOptions;
using lumarith::KeyValue;
using lumarith::Options;
using lumarith::Store;
using rocksdb::Status;

// Times puts and gets, single and in batches of 100, through a Store opened on a real cluster.
// Each benchmark first calls FreshStore and returns at once on null, because the reason is already
// recorded on the state. Pairs come from Key and Value, which derive both strings from an index,
// so a rerun uses the same data. The limit here overrides the configured one and so fixes the side
// each size falls on: 100 and 60000 bytes lie below 65536, 1 MiB and 16 MiB above.
constexpr uint64_t kInline = 65536;

// The index goes into the first eight bytes, lowest byte first: 258 gives bytes 2, 1 and six
// zeros, then 'x' to the end. A size under 8 keeps only the low bytes, so values of size 1 repeat
// after 256 indexes.
std::string Value(size_t size, uint64_t index) {
  std::string v(size, 'x');
  for (size_t b = 0; b < 8 && b < v.size(); ++b) {
    v[b] = static_cast<char>(index >> (8 * b));
  }
  return v;
}

std::string Key(uint64_t index) { return "key/" + std::to_string(index); }

// An empty store on the configured cluster; null (and the benchmark
// skipped) without one.
std::unique_ptr<Store> FreshStore(benchmark::State& state) {
  const char* conf = getenv("LUMARITH_CLUSTER_CONF");
  if (conf == nullptr) {
    state.SkipWithError("LUMARITH_CLUSTER_CONF is not set");
    return nullptr;
  }
  ClusterOptions cluster;
  Status s = lumarith::ReadClusterConfig(conf, &cluster);
  // Set after the file is read, so that a limit given there does not replace it.
  cluster.inline_limit_bytes = kInline;
  std::unique_ptr<lumarith::cluster::PgConnection> admin;
  // From here the first failure sticks in s: the later steps are guarded by it, and the check at
  // the end reports it once.
  if (s.ok()) {
    s = lumarith::cluster::PgConnection::Connect(cluster.postgres, "", &admin);
  }
  if (s.ok()) {
    s = admin->Run(
        "DROP TABLE IF EXISTS lumarith_meta, lumarith_keys, "
        "lumarith_objects, lumarith_pins, lumarith_gc");
  }
  std::unique_ptr<lumarith::cluster::RadosPool> pool;
  if (s.ok()) s = lumarith::cluster::RadosPool::Connect(cluster, &pool);
  std::vector<lumarith::cluster::RadosPool::Entry> entries;
  if (s.ok()) s = pool->List(&entries);
  // List takes no filter, so whatever it returns is removed. The vector stays empty if an earlier
  // step failed, and one failed removal stops the rest.
  for (const auto& entry : entries) {
    if (s.ok()) s = pool->Remove(entry.oid, 0, 1);
  }
  std::unique_ptr<Store> store;
  if (s.ok()) s = Store::OpenCluster(cluster, &store, Options());
  if (!s.ok()) {
    state.SkipWithError(s.ToString().c_str());
    return nullptr;
  }
  return store;
}

// Puts of distinct values of state.range(0) bytes under new keys.
void BM_PutNew(benchmark::State& state) {
  std::unique_ptr<Store> store = FreshStore(state);
  if (store == nullptr) return;
  std::string value = Value(state.range(0), 0);
  uint64_t i = 0;
  for (auto _ : state) {
    value = Value(state.range(0), ++i);
    if (!store->Put(Key(i), value).ok()) state.SkipWithError("Put failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Wall-clock time is used because work done in the cluster's server processes does not count as
// this process's CPU time.
BENCHMARK(BM_PutNew)
    ->Arg(100)
    ->Arg(60000)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Puts of content already stored under new keys: the dedup path (for a
// large value, no upload).
void BM_PutDedupHit(benchmark::State& state) {
  std::unique_ptr<Store> store = FreshStore(state);
  if (store == nullptr) return;
  const std::string value = Value(state.range(0), 0);
  uint64_t i = 0;
  for (auto _ : state) {
    // The first put stores the content; from the second on, a new key meets a value already there.
    if (!store->Put(Key(++i), value).ok()) state.SkipWithError("Put failed");
  }
}
BENCHMARK(BM_PutDedupHit)
    ->Arg(100)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Loads 64 distinct values before timing, then reads them in rotation. At 16 MiB a value, that
// setup writes 1 GiB.
void BM_Get(benchmark::State& state) {
  std::unique_ptr<Store> store = FreshStore(state);
  if (store == nullptr) return;
  constexpr uint64_t kKeys = 64;
  for (uint64_t i = 0; i < kKeys; ++i) {
    if (!store->Put(Key(i), Value(state.range(0), i)).ok()) {
      state.SkipWithError("Put failed");
      return;
    }
  }
  std::string out;
  uint64_t i = 0;
  for (auto _ : state) {
    if (!store->Get(Key(i++ % kKeys), &out).ok()) {
      state.SkipWithError("Get failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Get)
    ->Arg(100)
    ->Arg(60000)
    ->Arg(1 << 20)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Batches of 100 small pairs, and reads of them in one call.
void BM_PutMany100(benchmark::State& state) {
  std::unique_ptr<Store> store = FreshStore(state);
  if (store == nullptr) return;
  uint64_t i = 0;
  std::vector<std::string> keys(100), values(100);
  std::vector<KeyValue> items(100);
  for (auto _ : state) {
    for (size_t j = 0; j < 100; ++j) {
      keys[j] = Key(++i);
      values[j] = Value(100, i);
      items[j] = {keys[j], values[j]};
    }
    if (!store->PutMany(items).ok()) state.SkipWithError("PutMany failed");
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_PutMany100)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_GetMany100(benchmark::State& state) {
  std::unique_ptr<Store> store = FreshStore(state);
  if (store == nullptr) return;
  std::vector<std::string> keys;
  std::vector<std::string_view> views;
  for (uint64_t i = 0; i < 100; ++i) {
    keys.push_back(Key(i));
    if (!store->Put(keys.back(), Value(100, i)).ok()) {
      state.SkipWithError("Put failed");
      return;
    }
  }
  // Views are taken once keys is complete: push_back can reallocate the vector and move its
  // strings, which would leave earlier views dangling.
  for (const std::string& k : keys) views.push_back(k);
  std::vector<std::string> values;
  std::vector<Status> statuses;
  for (auto _ : state) {
    if (!store->GetMany(views, &values, &statuses).ok()) {
      state.SkipWithError("GetMany failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_GetMany100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
