// Options, open, flush, close and the closed guard.

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/test_support.h"
#include "lumarith/store.h"

namespace lumarith {
namespace {

using rocksdb::Status;
using testing::StoreTest;
using testing::TempDir;

TEST(OptionsTest, Defaults) {
  Options o;
  EXPECT_EQ(o.block_cache_bytes, 268435456u);
  EXPECT_EQ(o.bloom_bits_per_key, 10);
  EXPECT_EQ(o.lock_timeout_ms, 2000);
  EXPECT_EQ(o.max_retries, 16);
  EXPECT_EQ(o.retry_base_delay_us, 1000u);
  EXPECT_EQ(o.retry_max_delay_us, 100000u);
  EXPECT_EQ(o.retry_jitter_factor, 0.5);
  EXPECT_TRUE(o.enable_gc);
  EXPECT_EQ(o.default_ttl_seconds, 0u);
  EXPECT_EQ(o.max_store_bytes, 0u);
  EXPECT_EQ(o.eviction_target_ratio, 0.8);
  EXPECT_TRUE(o.track_access_time);
  EXPECT_EQ(o.lru_update_interval_seconds, 3600u);
  EXPECT_EQ(o.metrics, nullptr);
  EXPECT_EQ(o.tracer, nullptr);
  EXPECT_EQ(o.dedup_mode, DedupMode::EXACT);
  EXPECT_EQ(o.normalization_mode, NormalizationMode::NONE);
  EXPECT_EQ(o.normalization_max_bytes, 1048576u);
  EXPECT_EQ(o.clock, nullptr);
  EXPECT_EQ(o.env, nullptr);
  EXPECT_EQ(o.memtable_budget_bytes, 67108864u);
  EXPECT_FALSE(o.count_bytes_on_open);
}

TEST(OpenTest, RefusalsBeforeTouchingDisk) {
  TempDir dir;
  const std::string path = dir.path() + "/store";
  EXPECT_EQ(Store::Open(path, nullptr, Options()).ToString(),
            "Invalid argument: out is null");
  Options semantic;
  semantic.dedup_mode = DedupMode::SEMANTIC;
  std::unique_ptr<Store> store;
  EXPECT_EQ(Store::Open(path, &store, semantic).ToString(),
            "Invalid argument: Semantic dedup not enabled. Rebuild with "
            "LUMARITH_ENABLE_SEMANTIC=ON");
  EXPECT_EQ(store, nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(StoreTest, FamiliesCreatedAndFoundOnReopen) {
  Open();
  MustPut("k", "v");
  Reopen();
  EXPECT_EQ(MustGet("k"), "v");
  Close();
  std::vector<std::string> families;
  ASSERT_TRUE(
      rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path(), &families)
          .ok());
  std::sort(families.begin(), families.end());
  EXPECT_EQ(families,
            (std::vector<std::string>{
                "default", "lumarith_dedup_index", "lumarith_lru_index",
                "lumarith_object_meta", "lumarith_object_store",
                "lumarith_refcount", "lumarith_user_kv"}));
}

TEST_F(StoreTest, OptionsAreCopiedAtOpen) {
  options_.default_ttl_seconds = 0;
  Open();
  MustPut("k", "v");
  options_.default_ttl_seconds = 1;  // the open store must not see this
  clock_.Advance(10'000'000);
  EXPECT_EQ(MustGet("k"), "v");
}

TEST_F(StoreTest, FixedClockIsTheWallClock) {
  Open();
  clock_.Set(123456789);
  EXPECT_EQ(store_->GetWallClockMicros(), 123456789u);
  Options system;
  std::unique_ptr<Store> other;
  TempDir dir;
  ASSERT_TRUE(Store::Open(dir.path(), &other, system).ok());
  const uint64_t now = other->GetWallClockMicros();
  EXPECT_GT(now, 1'600'000'000'000'000u);  // after 2020
}

TEST_F(StoreTest, TotalBytesStartAtZeroOnEveryOpen) {
  Open();
  MustPut("k", std::string(10, 'x'));
  EXPECT_EQ(store_->GetTotalStoreBytes(), 10u);
  Reopen();
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
}

TEST_F(StoreTest, FlushAndCloseMetricSequence) {
  Open();
  log_->Clear();
  ASSERT_TRUE(store_->Flush().ok());
  EXPECT_EQ(log_->Names("counter"),
            (std::vector<std::string>{"lumarith.flush.calls",
                                      "lumarith.flush.ok_total"}));
  EXPECT_EQ(log_->Samples("lumarith.flush.latency_us").size(), 1u);
  log_->Clear();
  store_->Close();
  std::vector<std::string> names;
  for (const auto& c : log_->calls()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "lumarith.flush.calls", "lumarith.flush.latency_us",
                       "lumarith.flush.ok_total", "lumarith.close.ok_total"}));
  log_->Clear();
  store_->Close();  // second close: nothing happens, nothing is emitted
  EXPECT_TRUE(log_->calls().empty());
}

TEST_F(StoreTest, ClosedGuardOnEveryOperation) {
  Open();
  store_->Close();
  log_->Clear();
  std::string s;
  uint64_t n = 7;
  std::vector<std::string> keys{"keep"};
  HealthStats h;
  const Status results[] = {
      store_->Put("k", "v"),
      store_->Get("k", &s),
      store_->Get("k", nullptr),
      store_->Delete("k"),
      store_->Flush(),
      store_->ListKeys(&keys, 0, ""),
      store_->CountKeys(&n),
      store_->CountUniqueValues(&n),
      store_->CountKeysApprox(&n),
      store_->CountUniqueValuesApprox(&n),
      store_->GetObjectId("k", &s),
      store_->GetTotalStoreBytesApprox(&n),
      store_->GetHealth(&h),
      store_->Sweep(&n),
      store_->Prune(1, 1, &n),
      store_->EvictLRU(0, &n),
  };
  for (const Status& r : results) {
    EXPECT_EQ(r.ToString(), "Invalid argument: db is closed");
  }
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(keys, std::vector<std::string>{"keep"});
  EXPECT_TRUE(log_->calls().empty());
}

TEST_F(StoreTest, FailedOpenKeepsPreviousStore) {
  Open();
  MustPut("k", "v");
  const std::string file = dir_.path() + "-regular-file";
  std::ofstream(file) << "not a directory";
  Status s = Store::Open(file + "/store", &store_, options_);
  std::filesystem::remove(file);
  EXPECT_FALSE(s.ok());
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(MustGet("k"), "v");
}

TEST_F(StoreTest, SecondOpenOfSameDirectoryFails) {
  Open();
  std::unique_ptr<Store> second;
  Status s = Store::Open(path(), &second, options_);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_EQ(second, nullptr);
}

TEST_F(StoreTest, ReplacingStoreThroughSecondOpenClosesTheOld) {
  Open();
  TempDir other;
  ASSERT_TRUE(Store::Open(other.path(), &store_, options_).ok());
  // The first directory is free again.
  std::unique_ptr<Store> again;
  EXPECT_TRUE(Store::Open(path(), &again, options_).ok());
}

}  // namespace
}  // namespace lumarith
