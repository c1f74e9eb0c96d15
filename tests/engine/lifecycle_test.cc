// Options, open, flush, close and the closed guard.

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "engine/test_support.h"
#include "local/internal/records.h"
#include "lumarith/settings.h"
#include "lumarith/store.h"

namespace lumarith {
namespace {

using rocksdb::Status;
using testing::StoreTest;
using testing::TempDir;

// Checks the values a fresh Options holds, and how a Store behaves from Open through Flush and
// Close to a later reopen. Most cases use the StoreTest fixture: its options_ feed Open() and
// Reopen(), clock_ supplies the time, and log_ records the metrics a store emits. Cases that
// compare files, read the settings record or edit raw records close store_ first, so the directory
// is at rest and its lock is free. Several outputs start with a marker value, which shows whether
// a failed call wrote to them.
TEST(OptionsTest, Defaults) {
  Options o;
  // The byte sizes here are powers of two: 268435456 is 256 MiB, 1048576 is 1 MiB and 67108864 is
  // 64 MiB.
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
  EXPECT_FALSE(o.read_only);
}

TEST(OpenTest, RefusalsBeforeTouchingDisk) {
  TempDir dir;
  const std::string path = dir.path() + "/store";
  EXPECT_EQ(Store::Open(path, nullptr, Options()).ToString(),
            "Invalid argument: out is null");
#ifndef LUMARITH_SEMANTIC_ENABLED
  // Compiled only where LUMARITH_SEMANTIC_ENABLED is undefined; the refusal must also leave the
  // output pointer null.
  Options semantic;
  semantic.dedup_mode = DedupMode::SEMANTIC;
  std::unique_ptr<Store> store;
  EXPECT_EQ(Store::Open(path, &store, semantic).ToString(),
            "Invalid argument: Semantic dedup not enabled. Rebuild with "
            "LUMARITH_ENABLE_SEMANTIC=ON");
  EXPECT_EQ(store, nullptr);
#endif
  // The test itself never creates this subdirectory, so finding it would mean that Open touched
  // the disk before it checked its arguments.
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
  // The order of the listing is not under test, but the set is exact: a family added for these
  // options must be added here too. The chunk families appear only under other options.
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
  // Ten seconds is ten times the new time to live, so a store that read options_ afresh would find
  // the key expired.
  clock_.Advance(10'000'000);
  EXPECT_EQ(MustGet("k"), "v");
}

TEST_F(StoreTest, FixedClockIsTheWallClock) {
  Open();
  clock_.Set(123456789);
  EXPECT_EQ(store_->GetWallClockMicros(), 123456789u);
  // With no clock set, the store takes the system time. The bound also checks the unit: 1.6e15
  // microseconds is 1.6e9 seconds, while a clock counting milliseconds would give about 1.6e12 and
  // fail.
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
  // The ten bytes are still stored but not counted again, so a total of zero after an open does
  // not mean an empty store.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
}

TEST_F(StoreTest, FlushAndCloseMetricSequence) {
  Open();
  // Drops whatever the open emitted, so that the exact lists below hold the flush alone.
  log_->Clear();
  ASSERT_TRUE(store_->Flush().ok());
  EXPECT_EQ(log_->Names("counter"),
            (std::vector<std::string>{"lumarith.flush.calls",
                                      "lumarith.flush.ok_total"}));
  // The latency is a sample and not a counter, which is why the list of counters above lacks it.
  EXPECT_EQ(log_->Samples("lumarith.flush.latency_us").size(), 1u);
  log_->Clear();
  // Close flushes first, so the flush's three metrics come before its own. The names are compared
  // in the order of emission.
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
  // The 7 here and the "keep" below must survive the calls: a closed store writes to no output.
  uint64_t n = 7;
  std::vector<std::string> keys{"keep"};
  HealthStats h;
  // Get with a null output is in the list to show that the closed check comes before the argument
  // check: it gets the same message as the others.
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
  // A regular file stands where the parent directory would have to be, so the path below it cannot
  // be created and Open must fail.
  const std::string file = dir_.path() + "-regular-file";
  std::ofstream(file) << "not a directory";
  // Passes the pointer that still owns the open store; only a successful open may replace it.
  Status s = Store::Open(file + "/store", &store_, options_);
  // The file lies beside dir_ and not in it, so it is removed here, before the assertion that
  // could end the test early.
  std::filesystem::remove(file);
  EXPECT_FALSE(s.ok());
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(MustGet("k"), "v");
}

TEST_F(StoreTest, SecondOpenOfSameDirectoryFails) {
  Open();
  std::unique_ptr<Store> second;
  // The first store still holds the database's lock on the directory, and the lock conflict comes
  // back as an IO error.
  Status s = Store::Open(path(), &second, options_);
  EXPECT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_EQ(second, nullptr);
}

TEST_F(StoreTest, ReplacingStoreThroughSecondOpenClosesTheOld) {
  Open();
  TempDir other;
  // Success hands the new store to store_ and destroys the old one, which must release its lock on
  // the way.
  ASSERT_TRUE(Store::Open(other.path(), &store_, options_).ok());
  // The first directory is free again.
  std::unique_ptr<Store> again;
  EXPECT_TRUE(Store::Open(path(), &again, options_).ok());
}

// Names, sizes and times of every file in `dir`.
std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>>
Listing(const std::string& dir) {
  // A map sorts by name, so two listings compare equal whatever order the directory iterator
  // yields.
  std::map<std::string, std::pair<uintmax_t, std::filesystem::file_time_type>>
      out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out[entry.path().filename()] = {entry.file_size(), entry.last_write_time()};
  }
  return out;
}

TEST_F(StoreTest, ReadOnlyStoreReadsAndRefusesEveryWrite) {
  Open();
  MustPut("k", "v");
  Close();
  // Taken after Close, so the writer's last changes to its files are already in it.
  const auto before = Listing(path());
  options_.read_only = true;
  Open();
  EXPECT_EQ(MustGet("k"), "v");
  std::vector<std::string> values;
  std::vector<Status> statuses;
  ASSERT_TRUE(store_->GetMany({"k"}, &values, &statuses).ok());
  EXPECT_EQ(values[0], "v");
  uint64_t n = 0;
  // The calls are wrapped in lambdas so that each runs inside the loop, where a failure can be
  // reported with its name.
  const std::pair<const char*, std::function<Status()>> writes[] = {
      {"Put", [&] { return store_->Put("k2", "v"); }},
      {"Delete", [&] { return store_->Delete("k"); }},
      {"PutMany",
       [&] {
         return store_->PutMany({{"k2", "v"}});
       }},
      {"DeleteMany", [&] { return store_->DeleteMany({"k"}, &n); }},
      {"WriteMany",
       [&] { return store_->WriteMany({WriteOp::Delete("k")}, nullptr); }},
      {"Sweep", [&] { return store_->Sweep(&n); }},
      {"Prune", [&] { return store_->Prune(1, 1, &n); }},
      {"EvictLRU", [&] { return store_->EvictLRU(0, &n); }},
      {"Compact", [&] { return store_->Compact(); }},
      {"Checkpoint", [&] { return store_->Checkpoint(path() + "-copy"); }},
  };
  for (const auto& [name, write] : writes) {
    EXPECT_EQ(write().ToString(), "Invalid argument: store is open read-only")
        << name;
  }
  // Flush is not among the refused calls: it succeeds, and the listing below shows that it changed
  // no file.
  EXPECT_TRUE(store_->Flush().ok());
  Close();
  EXPECT_EQ(Listing(path()), before);  // not even a log or a lock file

  // It takes no lock either: it opens beside a writer.
  options_.read_only = false;
  Open();
  std::unique_ptr<Store> reader;
  Options read_only = options_;
  read_only.read_only = true;
  ASSERT_TRUE(Store::Open(path(), &reader, read_only).ok());
  std::string value;
  EXPECT_TRUE(reader->Get("k", &value).ok());
  // This affects only later opens, since the writer in store_ works from its own copy of the
  // options.
  options_.read_only = true;

  // Nothing is created where there is no store.
  std::unique_ptr<Store> none;
  EXPECT_FALSE(Store::Open(path() + "-absent", &none, options_).ok());
  EXPECT_FALSE(std::filesystem::exists(path() + "-absent"));
}

TEST_F(StoreTest, SettingsAreRecordedAndBindTheNormalizationMode) {
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  options_.default_ttl_seconds = 600;
  Open();
  MustPut("k", "a  b");
  Close();
  StoreSettings settings;
  bool found = false;
  // The settings are read from the directory without opening a Store; found tells a missing record
  // apart from a failed read.
  ASSERT_TRUE(ReadStoreSettings(path(), &settings, &found).ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(settings.normalization_mode, NormalizationMode::WHITESPACE);
  EXPECT_EQ(settings.default_ttl_seconds, 600u);

  // Another mode would file the same content under another digest.
  for (NormalizationMode other :
       {NormalizationMode::NONE, NormalizationMode::UNICODE}) {
    options_.normalization_mode = other;
    std::unique_ptr<Store> refused;
    Status s = Store::Open(path(), &refused, options_);
    EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
    EXPECT_NE(s.ToString().find("created with normalization mode WHITESPACE"),
              std::string::npos)
        << s.ToString();
    // A read-only open is held to the recorded mode as well, because its options would otherwise
    // disagree with the stored digests.
    options_.read_only = true;
    EXPECT_TRUE(Store::Open(path(), &refused, options_).IsInvalidArgument());
    options_.read_only = false;
  }
  // The time to live is the caller's to choose on every open.
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  // This differs from the recorded 600, and the open must still succeed.
  options_.default_ttl_seconds = 0;
  Open();
  MustPut("k2", "a b");
  // WHITESPACE reduces "a  b" to the same content as "a b", so both keys, written in different
  // sessions, share one object.
  EXPECT_EQ(ObjectId("k"), ObjectId("k2"));
  Close();

  // A store that holds nothing takes the settings it is opened with.
  Open();
  uint64_t n = 0;
  // Removes the last keys, which frees the next open to choose NONE where it was refused above.
  ASSERT_TRUE(store_->DeleteMany({"k", "k2"}, &n).ok());
  Close();
  options_.normalization_mode = NormalizationMode::NONE;
  Open();
  Close();
  ASSERT_TRUE(ReadStoreSettings(path(), &settings, &found).ok());
  EXPECT_EQ(settings.normalization_mode, NormalizationMode::NONE);
  EXPECT_EQ(settings.default_ttl_seconds, 0u);
}

TEST_F(StoreTest, StoresWithoutTheSettingsRecordOpenAsBefore) {
  Open();
  MustPut("k", "v");
  Close();
  ASSERT_TRUE(
      testing::RawDelete(path(), "default", std::string(internal::kSettingsKey))
          .ok());
  StoreSettings settings;
  // Starts true so that the call has to clear it: a missing record is an OK status with found set
  // to false.
  bool found = true;
  ASSERT_TRUE(ReadStoreSettings(path(), &settings, &found).ok());
  EXPECT_FALSE(found);
  // Any mode opens it, and a store holding data gains no record.
  options_.normalization_mode = NormalizationMode::ASCII;
  Open();
  EXPECT_EQ(MustGet("k"), "v");
  Close();
  // Recording ASCII now would claim that mode for a value stored under another one, so the record
  // must stay absent.
  ASSERT_TRUE(ReadStoreSettings(path(), &settings, &found).ok());
  EXPECT_FALSE(found);

  // A record this build cannot read stops the open.
  ASSERT_TRUE(testing::RawPut(path(), "default",
                              std::string(internal::kSettingsKey), "\x02")
                  .ok());
  std::unique_ptr<Store> refused;
  // An unreadable record is corruption and must not pass for a missing one, which would let any
  // mode open the store.
  EXPECT_TRUE(Store::Open(path(), &refused, options_).IsCorruption());
  EXPECT_TRUE(ReadStoreSettings(path(), &settings, &found).IsCorruption());
}

}  // namespace
}  // namespace lumarith
