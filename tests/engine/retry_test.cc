// Lock conflicts, the attempt loop and the backoff delays.

#include <gtest/gtest.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <functional>

#include "engine/internal/sha256.h"
#include "engine/store_access.h"
#include "engine/test_support.h"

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

TEST_F(RetryTest, LockAfterRetryPointEndsTheCall) {
  MustPut("k", "v");
  const std::string id = ObjectId("k");
  auto holder = Lock(StoreAccess::refcount(*store_), id);
  log_->Clear();
  Status s = store_->Delete("k");
  EXPECT_TRUE(s.IsTimedOut()) << s.ToString();
  EXPECT_NE(s.ToString(), "Operation timed out: Delete exceeded max_retries");
  EXPECT_EQ(log_->CounterTotal("lumarith.delete.retry_total"), 0);
  EXPECT_EQ(log_->Samples("lumarith.delete.attempts"), std::vector<int64_t>{1});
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
    Close();
    options_.retry_base_delay_us = c.base;
    options_.retry_max_delay_us = c.cap;
    options_.retry_jitter_factor = c.jitter;
    options_.max_retries = c.retries;
    options_.lock_timeout_ms = 0;
    Open();
    auto holder = Lock(StoreAccess::user_kv(*store_), "k");
    log_->Clear();
    EXPECT_TRUE(store_->Put("k", "v").IsTimedOut());
    const std::vector<int64_t> delays =
        log_->Samples("lumarith.txn.backoff_us");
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
  Close();
  options_.retry_base_delay_us = 10;
  options_.retry_max_delay_us = 10;
  options_.retry_jitter_factor = 3.0;  // factor in [-0.5, 2.5)
  options_.max_retries = 200;
  options_.lock_timeout_ms = 0;
  Open();
  auto holder = Lock(StoreAccess::user_kv(*store_), "k");
  log_->Clear();
  EXPECT_TRUE(store_->Put("k", "v").IsTimedOut());
  int zeros = 0;
  for (int64_t d : log_->Samples("lumarith.txn.backoff_us")) {
    EXPECT_LT(d, 25);
    zeros += d == 0;
  }
  EXPECT_GT(zeros, 0);
}

}  // namespace
}  // namespace lumarith
