// Several threads on overlapping keys and contents; afterwards the store's
// invariants must hold over all six families.

#include <gtest/gtest.h>
#include <rocksdb/slice.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/test_support.h"

namespace lumarith {
namespace {

using testing::FindingCount;
using testing::StoreTest;

// LUMARITH_STRESS_OPS raises the operation count for long runs on demand.
int OpsPerThread(int fallback) {
  const char* env = std::getenv("LUMARITH_STRESS_OPS");
  return env != nullptr ? std::atoi(env) : fallback;
}

class ConcurrencyTest : public StoreTest {
 protected:
  void SetUp() override {
    options_.metrics = nullptr;  // keep the threads off the log's mutex
    options_.tracer = nullptr;
    options_.lock_timeout_ms = 200;
    options_.lru_update_interval_seconds = 0;
    Open();
  }

  // Runs `threads` workers, each doing `ops` random operations drawn by
  // `op(rng, thread)`.
  template <typename Op>
  void Run(int threads, int ops, Op&& op) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        std::mt19937 rng(1234 + t);
        for (int i = 0; i < ops; ++i) op(rng, t);
      });
    }
    for (auto& w : workers) w.join();
  }
};

TEST_F(ConcurrencyTest, PutOverwriteDeleteGetKeepInvariants) {
  std::atomic<int> unexpected{0};
  Run(4, OpsPerThread(400), [&](std::mt19937& rng, int) {
    const std::string key = "k" + std::to_string(rng() % 12);
    const std::string value = "value-" + std::to_string(rng() % 5);
    std::string out;
    rocksdb::Status s;
    switch (rng() % 4) {
      case 0:
      case 1:
        s = store_->Put(key, value);
        break;
      case 2:
        s = store_->Delete(key);
        if (s.IsNotFound()) s = rocksdb::Status::OK();
        break;
      default:
        s = store_->Get(key, &out);
        if (s.IsNotFound()) s = rocksdb::Status::OK();
        if (s.ok() && !out.empty() && out.rfind("value-", 0) != 0) ++unexpected;
        break;
    }
    // Lock waits past the timeout outside a retry point are legitimate
    // outcomes under contention; anything else is a fault.
    if (!s.ok() && !s.IsTimedOut()) {
      ADD_FAILURE() << s.ToString();
    }
  });
  EXPECT_EQ(unexpected.load(), 0);
  CheckReport report = ExpectConsistent();
  EXPECT_EQ(FindingCount(report, "dangling_key"), 0u);
}

// Threads putting, overwriting, deleting and reading values of 1000 to
// 5900 bytes over 16 keys (and sweeping, with `sweep`): every value read
// is whole, and the store is consistent after, and after a reopen.
void ExpectWholeValuesUnderChurn(std::unique_ptr<Store>& store,
                                 const std::function<void()>& reopen,
                                 const std::function<void()>& expect_consistent,
                                 bool sweep) {
  // A value names its length and fill byte, so any value read can be
  // checked whole.
  auto make = [](uint32_t n) {
    const size_t size = 1000 + (n % 8) * 700;  // 1000 .. 5900 bytes
    return std::to_string(size) + ":" + std::string(size, 'a' + n % 8);
  };
  auto whole = [](const std::string& v) {
    const size_t colon = v.find(':');
    if (colon == std::string::npos) return false;
    const size_t size = std::stoul(v.substr(0, colon));
    return v.size() == colon + 1 + size &&
           v.find_first_not_of(v[colon + 1], colon + 1) == std::string::npos;
  };
  std::atomic<int> torn{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int i = 0; i < OpsPerThread(300); ++i) {
        const std::string key = "k" + std::to_string(rng() % 16);
        rocksdb::Status s;
        switch (rng() % 6) {
          case 0:
          case 1:
            s = store->Put(key, make(rng()));
            break;
          case 2:
            s = store->Delete(key);
            if (s.IsNotFound()) s = rocksdb::Status::OK();
            break;
          case 3: {
            rocksdb::PinnableSlice value;
            s = store->GetPinned(key, &value);
            if (s.ok() && !whole(value.ToString())) ++torn;
            if (s.IsNotFound()) s = rocksdb::Status::OK();
            break;
          }
          case 4: {
            std::vector<std::string_view> keys = {key, "k0", "k1"};
            std::vector<std::string> values;
            std::vector<rocksdb::Status> statuses;
            s = store->GetMany(keys, &values, &statuses);
            for (size_t j = 0; j < keys.size(); ++j) {
              if (statuses[j].ok() && !whole(values[j])) ++torn;
            }
            break;
          }
          default: {
            if (sweep) {
              uint64_t swept = 0;
              s = store->Sweep(&swept);
            } else {
              s = store->PutMany({{key, make(rng())}, {"k0", make(rng())}});
            }
            break;
          }
        }
        if (!s.ok() && !s.IsTimedOut()) {
          ADD_FAILURE() << s.ToString();
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(torn.load(), 0);
  expect_consistent();
  reopen();
  for (int i = 0; i < 16; ++i) {
    std::string value;
    rocksdb::Status s = store->Get("k" + std::to_string(i), &value);
    EXPECT_TRUE(s.IsNotFound() || (s.ok() && whole(value))) << s.ToString();
  }
}

// With values on both sides of min_blob_size and write buffers small
// enough that flushes write blob files all along: the transactional
// database keeps every value whole wherever it lives.
TEST_F(ConcurrencyTest, ValuesInBlobFilesKeepInvariants) {
  Close();
  options_.min_blob_size = 2048;
  options_.memtable_budget_bytes = 256 << 10;
  options_.file_min_value_bytes = 0;
  Open();
  ExpectWholeValuesUnderChurn(
      store_, [&] { Reopen(); }, [&] { ExpectConsistent(); },
      /*sweep=*/false);
}

// With values on both sides of file_min_value_bytes, and sweeps among the
// writes: files of puts in flight are never taken for orphans, a removal
// never takes a file a new object of the same content uses, and every
// object keeps its file.
TEST_F(ConcurrencyTest, ValuesInValueFilesKeepInvariants) {
  Close();
  options_.file_min_value_bytes = 3000;
  Open();
  for (bool sweep : {true, false}) {
    ExpectWholeValuesUnderChurn(
        store_, [&] { Reopen(); },
        [&] {
          CheckReport report = ExpectConsistent();
          EXPECT_EQ(FindingCount(report, "orphan_file"), 0u);
        },
        sweep);
  }
}

// Checks made while writers run, with write buffers small enough that
// flushes and compactions replace files all along: a check of the
// directory (a read-only view, as another process makes it) and a check of
// the open store at a snapshot each see one moment the store was in, so
// neither may report damage; the view may only say the store changed too
// fast.
TEST_F(ConcurrencyTest, ChecksBesideWritersFindNoDamage) {
  Close();
  options_.min_blob_size = 2048;
  options_.memtable_budget_bytes = 256 << 10;
  Open();
  std::atomic<bool> done{false};
  std::atomic<int> views{0};
  std::atomic<int> snapshots{0};
  std::atomic<int> too_fast{0};
  std::thread checker([&] {
    int round = 0;
    while (!done.load()) {
      CheckReport report;
      rocksdb::Status s;
      if (round++ % 2 == 0) {
        s = CheckStore(path(), options_, &report);
        if (s.IsBusy()) {
          ++too_fast;
          continue;
        }
        ++views;
      } else {
        s = CheckOpenStore(*store_, &report);
        ++snapshots;
      }
      ASSERT_TRUE(s.ok()) << s.ToString();
      for (const CheckFinding& f : report.findings) {
        EXPECT_FALSE(f.corruption) << f.kind << " x" << f.count << " first "
                                   << (f.samples.empty() ? "" : f.samples[0]);
      }
    }
  });
  Run(3, OpsPerThread(600), [&](std::mt19937& rng, int) {
    const std::string key = "k" + std::to_string(rng() % 64);
    rocksdb::Status s;
    if (rng() % 4 == 0) {
      s = store_->Delete(key);
      if (s.IsNotFound()) s = rocksdb::Status::OK();
    } else {
      const size_t size = 100 + rng() % 6000;
      s = store_->Put(key, std::string(size, 'a' + rng() % 6));
    }
    if (!s.ok() && !s.IsTimedOut()) ADD_FAILURE() << s.ToString();
  });
  done = true;
  checker.join();
  EXPECT_GT(views.load() + snapshots.load(), 0);
  ExpectConsistent();
}

TEST_F(ConcurrencyTest, ConcurrentTouchesLeaveOneLRUEntry) {
  MustPut("hot", "v");
  Run(4, 200, [&](std::mt19937&, int) {
    clock_.Advance(1);
    std::string out;
    EXPECT_TRUE(store_->Get("hot", &out).ok());
  });
  EXPECT_EQ(testing::RawCount(path(), "lumarith_lru_index"), 1u);
  ExpectConsistent();
}

// Batched and single reads of shared keys touch the same objects at once.
// Each touch must land whole or not at all, whatever lock it fails to take:
// a batch commits the touches that worked beside the ones that did not.
TEST_F(ConcurrencyTest, BatchedAndSingleReadsKeepTheLRUIndexWhole) {
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) {
    keys.push_back("k" + std::to_string(i));
    MustPut(keys.back(), "value " + keys.back());
  }
  std::vector<std::string_view> views(keys.begin(), keys.end());
  Run(4, OpsPerThread(150), [&](std::mt19937& rng, int t) {
    clock_.Advance(1);
    if (t % 2 == 0) {
      std::vector<std::string> values;
      std::vector<rocksdb::Status> statuses;
      ASSERT_TRUE(store_->GetMany(views, &values, &statuses).ok());
      for (const rocksdb::Status& s : statuses) ASSERT_TRUE(s.ok());
    } else {
      std::string out;
      ASSERT_TRUE(store_->Get(keys[rng() % keys.size()], &out).ok());
    }
  });
  EXPECT_EQ(testing::RawCount(path(), "lumarith_lru_index"), keys.size());
  ExpectConsistent();
}

// Writers, readers and every maintenance operation at once. Short here;
// LUMARITH_STRESS_OPS=100000 makes a long run.
TEST_F(ConcurrencyTest, StressAllOperations) {
  Close();
  options_.enable_gc = false;
  options_.default_ttl_seconds = 50;
  Open();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> removed{0};
  std::thread maintenance([&] {
    uint64_t n = 0;
    for (int round = 0; !stop.load(); ++round) {
      rocksdb::Status s;
      switch (round % 3) {
        case 0:
          s = store_->Sweep(&n);
          break;
        case 1:
          s = store_->Prune(40, 20, &n);
          break;
        default:
          s = store_->EvictLRU(store_->GetTotalStoreBytes() / 2, &n);
          break;
      }
      EXPECT_TRUE(s.ok()) << s.ToString();
      removed += n;
    }
  });
  Run(3, OpsPerThread(300), [&](std::mt19937& rng, int) {
    clock_.Advance(rng() % 100'000);  // ages objects past the limits
    const std::string key = "k" + std::to_string(rng() % 10);
    const std::string value = "shared-" + std::to_string(rng() % 4);
    std::string out;
    rocksdb::Status s;
    switch (rng() % 4) {
      case 0:
      case 1:  // put or overwrite
        s = store_->Put(key, value);
        break;
      case 2:
        s = store_->Delete(key);
        break;
      default:
        s = store_->Get(key, &out);
        break;
    }
    if (!s.ok() && !s.IsNotFound() && !s.IsTimedOut()) {
      ADD_FAILURE() << s.ToString();
    }
  });
  stop = true;
  maintenance.join();
  // Under load the maintenance thread may lose every race; one last pass
  // with everything aged makes sure removals happened at all.
  clock_.Advance(100'000'000);
  uint64_t n = 0;
  ASSERT_TRUE(store_->Prune(40, 20, &n).ok());
  removed += n;
  ASSERT_TRUE(store_->Sweep(&n).ok());
  removed += n;
  EXPECT_GT(removed.load(), 0u);
  // Keys of objects that expiry, pruning or eviction removed are expected;
  // anything else is damage.
  ExpectConsistent();
}

// Close while other threads are inside calls: the calls in progress finish,
// Close waits for them, and every later call reports the closed store. Two
// closers at once are fine too.
TEST_F(ConcurrencyTest, CloseWhileCallsAreInFlight) {
  using Call = std::function<rocksdb::Status(Store&, int)>;
  const std::pair<const char*, Call> calls[] = {
      {"put",
       [](Store& s, int i) {
         return s.Put("k" + std::to_string(i % 20), std::to_string(i % 7));
       }},
      {"get",
       [](Store& s, int i) {
         std::string v;
         return s.Get("k" + std::to_string(i % 20), &v);
       }},
      {"delete",
       [](Store& s, int i) { return s.Delete("k" + std::to_string(i % 20)); }},
      {"count",
       [](Store& s, int) {
         uint64_t n = 0;
         return s.CountKeys(&n);
       }},
      {"list",
       [](Store& s, int) {
         std::vector<std::string> keys;
         return s.ListKeys(&keys, 0, "");
       }},
      {"sweep",
       [](Store& s, int) {
         uint64_t n = 0;
         return s.Sweep(&n);
       }},
      {"health",
       [](Store& s, int) {
         HealthStats h;
         return s.GetHealth(&h);
       }},
      {"flush", [](Store& s, int) { return s.Flush(); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    Reopen();
    for (int i = 0; i < 20; ++i) MustPut("k" + std::to_string(i), "v");
    std::atomic<int> started{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
      workers.emplace_back([&, t] {
        bool counted = false;
        for (int i = t;; i += 3) {
          const rocksdb::Status s = call(*store_, i);
          if (!counted) {
            counted = true;
            ++started;
          }
          if (s.ToString() == "Invalid argument: db is closed") return;
          if (!s.ok() && !s.IsNotFound()) {
            ADD_FAILURE() << s.ToString();
            return;
          }
        }
      });
    }
    while (started.load() < 3) std::this_thread::yield();
    std::thread second_closer([&] { store_->Close(); });
    store_->Close();
    second_closer.join();
    for (auto& w : workers) w.join();
    std::string v;
    EXPECT_EQ(store_->Get("k1", &v).ToString(),
              "Invalid argument: db is closed");
    Close();
    ExpectConsistent();
  }
}

}  // namespace
}  // namespace lumarith
