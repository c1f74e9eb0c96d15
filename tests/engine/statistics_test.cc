// Health figures, byte counters and cache metrics.

#include <gtest/gtest.h>

#include "engine/test_support.h"
#include "local/internal/records.h"

namespace lumarith {
namespace {

using testing::StoreTest;

// Opens the store with the fixture's default options. A test that needs others closes it, edits
// options_ and opens it again.
class StatisticsTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }
  // Uses EXPECT rather than ASSERT because ASSERT returns without a value, which does not compile
  // in a function that returns one.
  HealthStats Health() {
    HealthStats h;
    h.total_keys = 12345;  // must be overwritten
    EXPECT_TRUE(store_->GetHealth(&h).ok());
    return h;
  }
};

TEST_F(StatisticsTest, EmptyStore) {
  HealthStats h = Health();
  EXPECT_EQ(h.total_keys, 0u);
  EXPECT_EQ(h.total_objects, 0u);
  EXPECT_EQ(h.total_bytes, 0u);
  EXPECT_EQ(h.oldest_object_age_s, 0u);
  EXPECT_EQ(h.newest_access_age_s, 0u);
  // With no objects there is nothing to divide by, and the ratio is reported as 0.
  EXPECT_EQ(h.dedup_ratio, 0.0);
  EXPECT_EQ(store_->GetHealth(nullptr).ToString(),
            "Invalid argument: stats is null");
}

TEST_F(StatisticsTest, SharedValueAndAges) {
  for (const char* k : {"a", "b", "c"}) MustPut(k, "12345");
  // 2.5 seconds in microseconds; ages are whole seconds rounded down, so both read 2 below.
  clock_.Advance(2'500'000);
  HealthStats h = Health();
  EXPECT_EQ(h.total_keys, 3u);
  EXPECT_EQ(h.total_objects, 1u);
  EXPECT_EQ(h.total_bytes, 5u);
  // Three keys over one shared object.
  EXPECT_EQ(h.dedup_ratio, 3.0);
  EXPECT_EQ(h.oldest_object_age_s, 2u);
  EXPECT_EQ(h.newest_access_age_s, 2u);
  EXPECT_EQ(h.expired_objects, 0u);  // no time to live
}

TEST_F(StatisticsTest, OrphansExpiryAndRecordsWithoutTimes) {
  Close();
  // With collection off, deleting the only key leaves its object behind, so it can be counted as
  // orphaned and, two seconds into a one-second time to live, as expired too.
  options_.enable_gc = false;
  options_.default_ttl_seconds = 1;
  Open();
  MustPut("k", "vv");
  ASSERT_TRUE(store_->Delete("k").ok());
  clock_.Advance(2'000'000);
  HealthStats h = Health();
  EXPECT_EQ(h.orphaned_objects, 1u);
  EXPECT_EQ(h.total_objects, 1u);
  EXPECT_EQ(h.total_keys, 0u);
  EXPECT_EQ(h.expired_objects, 1u);
  EXPECT_EQ(h.dedup_ratio, 0.0);

  MustPut("bare", "xyz");
  const std::string id = ObjectId("bare");
  Close();
  // Only the digest is set, and this record replaces the one stored for "xyz". The total therefore
  // stays at the 2 bytes of "vv", and the oldest age is still that object's 2 seconds.
  internal::ObjectMeta bare;
  bare.digest = std::string(32, 'b');
  ASSERT_TRUE(
      testing::RawPut(path(), "lumarith_object_meta", id, bare.Serialize())
          .ok());
  Open();
  h = Health();
  EXPECT_EQ(h.total_objects, 2u);
  EXPECT_EQ(h.total_bytes, 2u);          // the bare record adds 0
  EXPECT_EQ(h.oldest_object_age_s, 2u);  // ages ignore the bare record
}

TEST_F(StatisticsTest, ClockSetBackReportsZeroAges) {
  MustPut("k", "v");
  // The object now appears to be created 10 seconds in the future. The ages are unsigned, so a
  // plain subtraction would wrap to a huge number.
  clock_.Set(clock_.WallClockMicros() - 10'000'000);
  HealthStats h = Health();
  EXPECT_EQ(h.oldest_object_age_s, 0u);
  EXPECT_EQ(h.newest_access_age_s, 0u);
}

TEST_F(StatisticsTest, TotalBytesCounter) {
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
  MustPut("a", "0123456789");
  EXPECT_EQ(store_->GetTotalStoreBytes(), 10u);
  MustPut("b", "0123456789");
  // The second key shares the first one's object, so the counter stays at 10 instead of reaching
  // 20.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 10u);
  uint64_t approx = 0;
  EXPECT_TRUE(store_->GetTotalStoreBytesApprox(&approx).ok());
  EXPECT_EQ(store_->GetTotalStoreBytesApprox(nullptr).ToString(),
            "Invalid argument: out_bytes is null");
  store_->Close();
  EXPECT_EQ(store_->GetTotalStoreBytes(), 10u);  // no guard, no change
}

TEST_F(StatisticsTest, CacheMetricsReportDeltas) {
  for (int i = 0; i < 50; ++i) MustPut("k" + std::to_string(i), "v");
  // Moves the entries from the memtable to table files, so that the reads after reopening go
  // through the block cache.
  ASSERT_TRUE(store_->Flush().ok());
  Reopen();
  for (int i = 0; i < 50; ++i) MustGet("k" + std::to_string(i));
  log_->Clear();
  store_->EmitCacheMetrics();
  EXPECT_EQ(log_->Names("counter"),
            (std::vector<std::string>{"lumarith.cache.hit_total",
                                      "lumarith.cache.miss_total"}));
  EXPECT_EQ(log_->Names("gauge"),
            (std::vector<std::string>{"lumarith.bloom.useful_total",
                                      "lumarith.bloom.checked_total"}));
  log_->Clear();
  store_->EmitCacheMetrics();
  // Nothing was read since the previous emit, so both deltas are 0, while the gauges are still
  // sent.
  EXPECT_EQ(log_->CounterTotal("lumarith.cache.hit_total"), 0);
  EXPECT_EQ(log_->CounterTotal("lumarith.cache.miss_total"), 0);
  EXPECT_EQ(log_->Names("gauge").size(), 2u);

  // A sink that keeps the default Gauge receives only the counters.
  Close();
  options_.metrics = std::make_shared<testing::RecordingSink>(log_, false);
  Open();
  log_->Clear();
  store_->EmitCacheMetrics();
  EXPECT_EQ(log_->Names("counter").size(), 2u);
  EXPECT_TRUE(log_->Names("gauge").empty());
  store_->Close();
  // Drops the earlier emit's records, so the two counters below can only come from the call after
  // Close.
  log_->Clear();
  store_->EmitCacheMetrics();  // keeps working after Close
  EXPECT_EQ(log_->Names("counter").size(), 2u);
}

}  // namespace
}  // namespace lumarith
