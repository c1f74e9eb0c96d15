// Compaction, disk usage, checkpoints and the byte counter seeded at Open.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_support.h"
#include "lumarith/check.h"
#include "lumarith/store.h"

namespace lumarith {
namespace {

using rocksdb::Status;
using testing::StoreTest;
using testing::TempDir;

class StorageTest : public StoreTest {
 protected:
  uint64_t DiskUsage() {
    uint64_t bytes = 0;
    Status s = store_->GetDiskUsage(&bytes);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return bytes;
  }
};

TEST_F(StorageTest, ClosedStoreAndNullOutput) {
  Open();
  EXPECT_EQ(store_->GetDiskUsage(nullptr).ToString(),
            "Invalid argument: out_bytes is null");
  store_->Close();
  uint64_t bytes = 7;
  EXPECT_EQ(store_->GetDiskUsage(&bytes).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(bytes, 7u);
  EXPECT_EQ(store_->Compact().ToString(), "Invalid argument: db is closed");
  EXPECT_EQ(store_->Checkpoint(path() + "-copy").ToString(),
            "Invalid argument: db is closed");
  EXPECT_FALSE(std::filesystem::exists(path() + "-copy"));
}

// The counter seeded at Open must make eviction pick exactly the objects it
// would have picked in the process that wrote them: LRU order, down to the
// target, orphans included in the size but passed over.
TEST_F(StorageTest, CountBytesOnOpenSeedsTheCounterForEviction) {
  struct Case {
    bool count_bytes_on_open;
    uint64_t counter_after_open;
    uint64_t evicted;
    std::vector<bool> readable;  // X, Y, Z, shared
  } cases[] = {
      {true, 310, 2, {false, false, true, true}},
      {false, 0, 0, {true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count_bytes_on_open);
    TempDir dir;
    options_.track_access_time = false;
    options_.enable_gc = false;
    options_.count_bytes_on_open = false;
    ASSERT_TRUE(Store::Open(dir.path(), &store_, options_).ok());
    MustPut("orphan", std::string(10, 'o'));
    ASSERT_TRUE(store_->Delete("orphan").ok());
    clock_.Advance(1);
    MustPut("X", std::string(100, 'x'));
    clock_.Advance(1);
    MustPut("Y", std::string(100, 'y'));
    clock_.Advance(1);
    MustPut("Z", std::string(50, 'z'));
    MustPut("Z2", std::string(50, 'z'));
    clock_.Advance(1);
    MustPut("shared", std::string(50, 's'));
    ASSERT_EQ(store_->GetTotalStoreBytes(), 310u);
    store_.reset();

    options_.count_bytes_on_open = c.count_bytes_on_open;
    ASSERT_TRUE(Store::Open(dir.path(), &store_, options_).ok());
    EXPECT_EQ(store_->GetTotalStoreBytes(), c.counter_after_open);
    uint64_t evicted = 99;
    ASSERT_TRUE(store_->EvictLRU(110, &evicted).ok());
    EXPECT_EQ(evicted, c.evicted);
    const char* keys[] = {"X", "Y", "Z", "shared"};
    for (size_t i = 0; i < 4; ++i) {
      std::string value;
      EXPECT_EQ(store_->Get(keys[i], &value).ok(), c.readable[i]) << keys[i];
    }
    if (c.count_bytes_on_open) {
      EXPECT_EQ(store_->GetTotalStoreBytes(), 110u);
      EXPECT_EQ(log_->Samples("lumarith.open.count_bytes_us").size(), 1u);
    }
    store_.reset();
  }
}

std::string RandomBytes(std::mt19937_64* rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t r = (*rng)();
    std::memcpy(&s[i], &r, std::min<size_t>(8, n - i));
  }
  return s;
}

// Unique, incompressible values, so that the space of removed objects is
// most of the store and cannot hide behind compression.
TEST_F(StorageTest, CompactAfterDeletingHalfGivesTheSpaceBack) {
  Open();
  constexpr int kKeys = 12800;  // 50 MiB of 4 KiB values
  std::mt19937_64 rng(15);
  std::vector<std::string> values;
  values.reserve(kKeys);
  for (int i = 0; i < kKeys; ++i) {
    values.push_back(RandomBytes(&rng, 4096));
    MustPut("key" + std::to_string(i), values.back());
  }
  Reopen();  // the writes are in tables now, as in a store used for a while
  const uint64_t full = DiskUsage();
  for (int i = 0; i < kKeys; i += 2) {
    ASSERT_TRUE(store_->Delete("key" + std::to_string(i)).ok());
  }
  const uint64_t after_deletes = DiskUsage();
  log_->Clear();
  Status s = store_->Compact();
  ASSERT_TRUE(s.ok()) << s.ToString();
  const uint64_t compacted = DiskUsage();
  std::cout << "disk usage: full " << full << ", half deleted " << after_deletes
            << ", compacted " << compacted << "\n";
  EXPECT_LT(compacted, after_deletes);
  // Half the values went; a generous bound leaves room for the keys, the
  // metadata and the table overhead that remain.
  EXPECT_LT(compacted, full * 7 / 10);
  EXPECT_EQ(log_->Samples("lumarith.compact.latency_us").size(), 1u);
  for (int i = 1; i < kKeys; i += 2) {
    ASSERT_EQ(MustGet("key" + std::to_string(i)), values[i]) << i;
  }
  std::string gone;
  EXPECT_TRUE(store_->Get("key0", &gone).IsNotFound());
  ExpectConsistent();
}

TEST_F(StorageTest, CheckpointRefusesAnOccupiedDirectory) {
  Open();
  MustPut("k", "v");
  TempDir scratch;
  const std::string occupied = scratch.path() + "/occupied";
  std::filesystem::create_directory(occupied);
  std::ofstream(occupied + "/file") << "x";
  const std::string file = scratch.path() + "/file";
  std::ofstream(file) << "x";
  struct Case {
    std::string dir;
    std::string status;
  } cases[] = {
      {occupied,
       "Invalid argument: checkpoint directory is not empty: " + occupied},
      {occupied + "/",
       "Invalid argument: checkpoint directory is not empty: " + occupied},
      {file, "Invalid argument: checkpoint directory is not empty: " + file},
      {std::string("a\0b", 3),
       "Invalid argument: path contains a NUL character"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_->Checkpoint(c.dir).ToString(), c.status) << c.dir;
  }
  EXPECT_TRUE(std::filesystem::exists(occupied + "/file"));
  EXPECT_EQ(log_->CounterTotal("lumarith.checkpoint.error_total"), 0);
}

TEST_F(StorageTest, CheckpointFillsAnEmptyOrNewDirectory) {
  Open();
  MustPut("k", "v");
  TempDir scratch;
  const std::string empty = scratch.path() + "/empty";
  std::filesystem::create_directory(empty);
  for (const std::string& dir : {empty, scratch.path() + "/new/"}) {
    Status s = store_->Checkpoint(dir);
    ASSERT_TRUE(s.ok()) << dir << ": " << s.ToString();
    std::unique_ptr<Store> copy;
    ASSERT_TRUE(Store::Open(dir, &copy, Options()).ok()) << dir;
    std::string value;
    ASSERT_TRUE(copy->Get("k", &value).ok());
    EXPECT_EQ(value, "v");
  }
  EXPECT_EQ(log_->Samples("lumarith.checkpoint.latency_us").size(), 2u);
}

// Writers keep going through the checkpoint; the copy must hold a
// consistent state that includes every put acknowledged before it began.
TEST_F(StorageTest, CheckpointWhileTwoThreadsWrite) {
  options_.metrics = nullptr;
  options_.tracer = nullptr;
  Open();
  constexpr int kWriters = 2;
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged[kWriters] = {0, 0};
  auto value_of = [](int w, int i) {
    // Some values repeat, so references are taken and released meanwhile.
    return i % 3 == 0 ? "shared" + std::to_string(i % 30)
                      : "w" + std::to_string(w) + "-" + std::to_string(i);
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string key =
            "w" + std::to_string(w) + "/" + std::to_string(i % 500);
        if (!store_->Put(key, value_of(w, i)).ok()) return;
        acknowledged[w].store(i + 1);
      }
    });
  }
  while (acknowledged[0].load() < 1000 || acknowledged[1].load() < 1000) {
    std::this_thread::yield();
  }
  int before[kWriters];
  for (int w = 0; w < kWriters; ++w) before[w] = acknowledged[w].load();
  TempDir scratch;
  const std::string copy_dir = scratch.path() + "/copy";
  Status s = store_->Checkpoint(copy_dir);
  stop = true;
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(s.ok()) << s.ToString();

  CheckReport report;
  ASSERT_TRUE(CheckStore(copy_dir, Options(), &report).ok());
  for (const CheckFinding& f : report.findings) {
    EXPECT_FALSE(f.corruption) << f.kind;
  }
  std::unique_ptr<Store> copy;
  ASSERT_TRUE(Store::Open(copy_dir, &copy, Options()).ok());
  for (int w = 0; w < kWriters; ++w) {
    // Each key was last written at or after the put acknowledged last
    // before the checkpoint, so its value is at least that recent.
    for (int slot = 0; slot < 500; ++slot) {
      const std::string key =
          "w" + std::to_string(w) + "/" + std::to_string(slot);
      std::string value;
      ASSERT_TRUE(copy->Get(key, &value).ok()) << key;
      const int last = before[w] - 1 - (before[w] - 1 - slot) % 500;
      bool found = false;
      for (int i = last; i < acknowledged[w].load() && !found; i += 500) {
        found = value == value_of(w, i);
      }
      EXPECT_TRUE(found) << key << " holds " << value;
    }
  }
}

}  // namespace
}  // namespace lumarith
