// Lock conflicts, the attempt loop and the backoff delays.

#include <gtest/gtest.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "core/sha256.h"
#include "engine/store_access.h"
#include "engine/test_support.h"
#include "local/transactions.h"

namespace lumarith {
namespace {

using internal::StoreAccess;
using rocksdb::Status;
using testing::StoreTest;

class RetryTest : public StoreTest {
 protected:
  void SetUp() override {
    options_.lock_timeout_ms = 5;
    options_.max_retries = 3;
    Open();
  }

  // Holds an exclusive lock on `key` of `cf` until the returned transaction
  // is destroyed.
  std::unique_ptr<rocksdb::Transaction> Lock(rocksdb::ColumnFamilyHandle* cf,
                                             const std::string& key) {
    std::unique_ptr<rocksdb::Transaction> txn(
        StoreAccess::db(*store_)->BeginTransaction(rocksdb::WriteOptions()));
    std::string ignored;
    Status s = txn->GetForUpdate(rocksdb::ReadOptions(), cf, key, &ignored);
    EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
    return txn;
  }

  // Reopens with these backoff settings and no lock wait, makes one Put on a
  // locked key, and returns the delays its retries slept.
  std::vector<int64_t> BackoffDelaysOfLockedPut(uint64_t base, uint64_t cap,
                                                double jitter, int retries) {
    Close();
    options_.retry_base_delay_us = base;
    options_.retry_max_delay_us = cap;
    options_.retry_jitter_factor = jitter;
    options_.max_retries = retries;
    options_.lock_timeout_ms = 0;
    Open();
    auto holder = Lock(StoreAccess::user_kv(*store_), "k");
    log_->Clear();
    EXPECT_TRUE(store_->Put("k", "v").IsTimedOut());
    return log_->Samples("lumarith.txn.backoff_us");
  }
};

TEST_F(RetryTest, LockedUserKeyMakesPutAndDeleteRetry) {
  MustPut("k", "v");
  auto holder = Lock(StoreAccess::user_kv(*store_), "k");
  struct Case {
    const char* op;
    std::function<Status()> call;
    const char* message;
  } cases[] = {
      {"put", [&] { return store_->Put("k", "w"); },
       "Operation timed out: Put exceeded max_retries"},
      {"delete", [&] { return store_->Delete("k"); },
       "Operation timed out: Delete exceeded max_retries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    log_->Clear();
    EXPECT_EQ(c.call().ToString(), c.message);
    const std::string prefix = std::string("lumarith.") + c.op;
    EXPECT_EQ(log_->CounterTotal(prefix + ".retry_total"), 3);
    EXPECT_EQ(log_->Events(),
              std::vector<std::string>(3, "retry.user_key_lock"));
    EXPECT_EQ(log_->Samples("lumarith.txn.backoff_us").size(), 3u);
    EXPECT_EQ(log_->Samples(prefix + ".attempts"), std::vector<int64_t>{3});
    EXPECT_EQ(log_->CounterTotal(prefix + ".timed_out_total"), 1);
    EXPECT_EQ(log_->Samples("lumarith.txn.wait_us").size(), 1u);
    EXPECT_TRUE(log_->Attribute("backoff_us").has_value());
  }
  holder.reset();
  EXPECT_EQ(MustGet("k"), "v");  // nothing changed
}

TEST_F(RetryTest, LockedDedupEntryRetriesWithItsEvent) {
  std::string digest;
  ASSERT_TRUE(internal::Sha256("content", &digest));
  auto holder = Lock(StoreAccess::dedup_index(*store_), digest);
  log_->Clear();
  EXPECT_TRUE(store_->Put("k", "content").IsTimedOut());
  EXPECT_EQ(log_->Events(), std::vector<std::string>(3, "retry.dedup_lock"));
  holder.reset();
  log_->Clear();
  MustPut("k", "content");
  EXPECT_EQ(log_->Samples("lumarith.put.attempts"), std::vector<int64_t>{1});
  EXPECT_TRUE(log_->Samples("lumarith.txn.wait_us").empty());
}

// A lock held on any record an attempt needs, not only at the two key
// reads, rolls the attempt back and retries it whole.
TEST_F(RetryTest, LockAfterRetryPointRetriesTheWholeAttempt) {
  MustPut("k", "v");
  const std::string id = ObjectId("k");
  auto holder = Lock(StoreAccess::refcount(*store_), id);
  log_->Clear();
  Status s = store_->Delete("k");
  EXPECT_EQ(s.ToString(), "Operation timed out: Delete exceeded max_retries");
  EXPECT_EQ(log_->CounterTotal("lumarith.delete.retry_total"), 3);
  EXPECT_EQ(log_->Events(), std::vector<std::string>(3, "retry.object_lock"));
  EXPECT_EQ(log_->Samples("lumarith.delete.attempts"), std::vector<int64_t>{3});
  holder.reset();
  EXPECT_TRUE(store_->Delete("k").ok());
  EXPECT_EQ(testing::RawCount(path(), "lumarith_object_store"), 0u);
}

struct BackoffCase {
  const char* name;
  uint64_t base, cap;
  double jitter;
  int retries;
  std::vector<int64_t> exact;  // empty: check the range instead
};

TEST_F(RetryTest, BackoffDelays) {
  const BackoffCase cases[] = {
      {"doubling then capped", 10, 100, 0.0, 6, {10, 20, 40, 80, 100, 100}},
      {"zero base never sleeps", 0, 100, 0.5, 4, {0, 0, 0, 0}},
      {"large attempt numbers saturate", 7, 50, 0.0, 70,
       [] {
         std::vector<int64_t> v = {7, 14, 28};
         v.resize(70, 50);
         return v;
       }()},
      {"jittered within range", 200, 400, 0.5, 4, {}},
  };
  for (const BackoffCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> delays =
        BackoffDelaysOfLockedPut(c.base, c.cap, c.jitter, c.retries);
    if (!c.exact.empty()) {
      EXPECT_EQ(delays, c.exact);
    } else {
      ASSERT_EQ(delays.size(), 4u);
      const int64_t before_jitter[] = {200, 400, 400, 400};
      for (size_t i = 0; i < delays.size(); ++i) {
        EXPECT_GE(delays[i], before_jitter[i] * 3 / 4);
        EXPECT_LT(delays[i], before_jitter[i] * 5 / 4);
      }
    }
  }
}

TEST_F(RetryTest, WideJitterGivesSomeZeroDelays) {
  // The factor is drawn from [-0.5, 2.5).
  int zeros = 0;
  for (int64_t d : BackoffDelaysOfLockedPut(10, 10, 3.0, 200)) {
    EXPECT_LT(d, 25);
    zeros += d == 0;
  }
  EXPECT_GT(zeros, 0);
}

// No factor, however wild, makes a sleep outlast the cap.
TEST_F(RetryTest, HostileJitterFactorsStayWithinTheCap) {
  const double factors[] = {1e308, -1e308,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
  for (double f : factors) {
    SCOPED_TRACE(f);
    const std::vector<int64_t> delays =
        BackoffDelaysOfLockedPut(100, 400, f, 20);
    EXPECT_EQ(delays.size(), 20u);
    for (int64_t d : delays) {
      EXPECT_GE(d, 0);
      EXPECT_LE(d, 400);
    }
  }
}

// Passes every metric on to the log, and stops the first thread that
// reports `name` until Release().
class PausingSink : public testing::RecordingSink {
 public:
  PausingSink(std::shared_ptr<testing::RecordingLog> log, std::string name)
      : RecordingSink(std::move(log)), name_(std::move(name)) {}
  void Counter(std::string_view name, uint64_t delta) override {
    RecordingSink::Counter(name, delta);
    if (name != name_) return;
    std::unique_lock<std::mutex> lock(mu_);
    if (paused_once_) return;
    paused_once_ = true;
    paused_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !paused_; });
  }
  void WaitUntilPaused() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return paused_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = false;
    cv_.notify_all();
  }

 private:
  const std::string name_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool paused_once_ = false;
};

// Lock cycles between engine transactions. The lock timeout is long, so a
// cycle that deadlock detection missed would show as a stall and a
// TimedOut, not pass by luck.
class LockCycleTest : public RetryTest {
 protected:
  void SetUp() override {
    options_.lock_timeout_ms = 20000;
    options_.max_retries = 16;
    Open();
  }

  void UsePausingSink(const std::string& name) {
    Close();
    sink_ = std::make_shared<PausingSink>(log_, name);
    options_.metrics = sink_;
    Open();
  }

  // Waits until some transaction holds the lock on `key` of `cf`.
  void WaitForLock(rocksdb::ColumnFamilyHandle* cf, const std::string& key) {
    rocksdb::TransactionDB* db = StoreAccess::db(*store_);
    for (;;) {
      for (const auto& [cf_id, info] : db->GetLockStatusData()) {
        if (cf_id == cf->GetID() && info.key == key && !info.ids.empty()) {
          return;
        }
      }
      std::this_thread::yield();
    }
  }

  std::shared_ptr<PausingSink> sink_;
};

// Put takes the dedup entry before the count; Delete's collection takes the
// count before the dedup entry. Put of shared content against the Delete of
// its last key closes that cycle; one side is chosen, rolled back and made
// again, and both calls succeed.
TEST_F(LockCycleTest, PutAgainstDeleteOfSharedContent) {
  UsePausingSink("lumarith.put.dedup_hit_total");
  MustPut("a", "shared");
  const std::string id = ObjectId("a");
  log_->Clear();
  // The Put holds b's key and the dedup entry, then pauses.
  auto put = std::async(std::launch::async,
                        [&] { return store_->Put("b", "shared"); });
  sink_->WaitUntilPaused();
  // The Delete takes the count, then waits for the dedup entry.
  auto del =
      std::async(std::launch::async, [&] { return store_->Delete("a"); });
  WaitForLock(StoreAccess::refcount(*store_), id);
  sink_->Release();
  const Status put_status = put.get();
  EXPECT_TRUE(put_status.ok()) << put_status.ToString();

  const Status del_status = del.get();
  EXPECT_TRUE(del_status.ok()) << del_status.ToString();
  const std::vector<std::string> events = log_->Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "retry.object_lock"),
            events.end());
  EXPECT_EQ(MustGet("b"), "shared");
  std::string v;
  EXPECT_TRUE(store_->Get("a", &v).IsNotFound());
  ExpectConsistent();
}

// Two Puts that move keys between the same two objects lock the two counts
// in opposite orders. Every call must succeed, quickly: with the long lock
// timeout an undetected cycle would stall a call for 20 s.
TEST_F(LockCycleTest, TwoPutsMovingKeysBetweenTwoObjects) {
  MustPut("keep-x", "x");
  MustPut("keep-y", "y");
  MustPut("a", "x");
  MustPut("b", "y");
  constexpr int kRounds = 300;
  auto mover = [&](const std::string& key, const char* first,
                   const char* second) {
    for (int i = 0; i < kRounds; ++i) {
      const Status s = store_->Put(key, i % 2 == 0 ? first : second);
      if (!s.ok()) return s;
    }
    return Status::OK();
  };
  auto t1 = std::async(std::launch::async, mover, "a", "y", "x");
  auto t2 = std::async(std::launch::async, mover, "b", "x", "y");
  EXPECT_TRUE(t1.get().ok());
  EXPECT_TRUE(t2.get().ok());
  EXPECT_EQ(MustGet("a"), "x");
  EXPECT_EQ(MustGet("b"), "y");
  uint64_t objects = 0;
  ASSERT_TRUE(store_->CountUniqueValues(&objects).ok());
  EXPECT_EQ(objects, 2u);
  ExpectConsistent();
}

}  // namespace
}  // namespace lumarith
