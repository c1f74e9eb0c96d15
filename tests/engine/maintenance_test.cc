// Sweep, Prune and LRU eviction.

#include <gtest/gtest.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "engine/store_access.h"
#include "engine/test_support.h"
#include "local/internal/records.h"

namespace lumarith {
namespace {

using rocksdb::Status;
using testing::FindingCount;
using testing::StoreTest;

// Test time runs in microseconds, so 10 * kSecond moves the clock by 10'000'000 while a bare
// Advance(1) moves it by a single microsecond, just enough to order two writes.
constexpr uint64_t kSecond = 1'000'000;

// The wrappers expect an OK status and return the count. A test that needs other options closes
// the store, edits options_ and opens it again, because the options are handed over when the store
// opens.
class MaintenanceTest : public StoreTest {
 public:
  void SetUp() override {
    // With access tracking off, the reads a test makes to check results do not disturb the
    // eviction order. Tests about reading switch it back on.
    options_.track_access_time = false;
    Open();
  }
  uint64_t Sweep() {
    // Starts at 999 so that a call which returns OK without writing the count fails the comparison
    // instead of passing as zero.
    uint64_t n = 999;
    EXPECT_TRUE(store_->Sweep(&n).ok());
    return n;
  }
  uint64_t Prune(uint64_t age, uint64_t idle) {
    uint64_t n = 999;
    EXPECT_TRUE(store_->Prune(age, idle, &n).ok());
    return n;
  }
  uint64_t Evict(uint64_t target) {
    uint64_t n = 999;
    EXPECT_TRUE(store_->EvictLRU(target, &n).ok());
    return n;
  }
  // Counts any status other than OK as unreadable, not just a missing key. With tracking on this
  // is a read like any other, so the tests call it after the maintenance run they check.
  bool Readable(const std::string& key) {
    std::string v;
    return store_->Get(key, &v).ok();
  }
};

TEST_F(MaintenanceTest, ArgumentChecks) {
  EXPECT_EQ(store_->Sweep(nullptr).ToString(),
            "Invalid argument: deleted_count is null");
  EXPECT_EQ(store_->Prune(1, 1, nullptr).ToString(),
            "Invalid argument: deleted_count is null");
  EXPECT_EQ(store_->EvictLRU(0, nullptr).ToString(),
            "Invalid argument: evicted_count is null");
}

TEST_F(MaintenanceTest, SweepWithNothingToDoReportsZero) {
  MustPut("k", "v");
  log_->Clear();
  EXPECT_EQ(Sweep(), 0u);
  // Sweep reports its counter even when it removed nothing, unlike Prune with both limits off and
  // EvictLRU with its target met. Comparing the whole list also proves that it is reported once
  // and that no other counter is.
  EXPECT_EQ(log_->Names("counter"),
            std::vector<std::string>{"lumarith.sweep.deleted_total"});
  EXPECT_EQ(log_->CounterTotal("lumarith.sweep.deleted_total"), 0);
}

TEST_F(MaintenanceTest, SweepRemovesOrphansAndFreesTheDigest) {
  Close();
  // With collection off, deleting the last key leaves the object behind with no references, which
  // gives Sweep something to remove.
  options_.enable_gc = false;
  Open();
  MustPut("k", "v");
  // Read before the Delete, since afterwards the key no longer leads to the object.
  const std::string old_id = ObjectId("k");
  ASSERT_TRUE(store_->Delete("k").ok());
  EXPECT_EQ(Sweep(), 1u);
  EXPECT_EQ(log_->CounterTotal("lumarith.sweep.deleted_total"), 1);
  log_->Clear();
  MustPut("k", "v");
  // The same bytes must count as new content. Had the digest entry outlived the object, this write
  // would be a dedup hit on an object that is gone.
  EXPECT_EQ(log_->CounterTotal("lumarith.put.dedup_miss_total"), 1);
  EXPECT_NE(ObjectId("k"), old_id);
  ExpectConsistent();
}

TEST_F(MaintenanceTest, SweepTimeToLiveBoundary) {
  Close();
  options_.default_ttl_seconds = 10;
  Open();
  // The limit is strict: an object goes when its age exceeds the time to live, not when it equals
  // it. At the sweep "old" is 10'000'001 µs old and goes, while "edge" is exactly 10'000'000 and
  // stays.
  MustPut("old", "o");
  clock_.Advance(1);
  MustPut("edge", "e");
  clock_.Advance(10 * kSecond);  // "old" is 10 s + 1 µs old, "edge" 10 s
  EXPECT_EQ(Sweep(), 1u);
  EXPECT_FALSE(Readable("old"));
  EXPECT_TRUE(Readable("edge"));
  // Expiry removes the object but leaves the key "old" pointing at it. The consistency check
  // tolerates that and lists it as one dangling key.
  CheckReport report = ExpectConsistent();
  EXPECT_EQ(FindingCount(report, "dangling_key"), 1u);
}

TEST_F(MaintenanceTest, PruneByAgeIdleOrEither) {
  Close();
  options_.track_access_time = true;
  // An interval of 0 lets the read at 19 s be recorded however recent the last update was; the
  // idle times below depend on it.
  options_.lru_update_interval_seconds = 0;
  Open();
  // A limit of 0 switches that test off, and with both set an object goes if it exceeds either.
  // Age 25 takes a (30 s) but not b (20 s); idle 15 takes b (20 s) but not a (11 s); together they
  // take both.
  struct Case {
    const char* name;
    uint64_t age, idle;
    std::vector<std::string> removed;
  } cases[] = {
      {"age only", 25, 0, {"a"}},
      {"idle only", 0, 15, {"b"}},
      {"either", 25, 15, {"a", "b"}},
      {"both off", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    // Each case needs its own empty directory, as the case before has already removed objects.
    testing::TempDir fresh;
    ASSERT_TRUE(Store::Open(fresh.path(), &store_, options_).ok());
    const uint64_t t0 = clock_.WallClockMicros();
    MustPut("a", "created early, read late");  // old, not idle
    clock_.Set(t0 + 10 * kSecond);
    MustPut("b", "created late, never read");
    clock_.Set(t0 + 19 * kSecond);
    MustGet("a");
    clock_.Set(t0 + 30 * kSecond);  // a: age 30, idle 11; b: age 20, idle 20
    MustPut("c", "fresh");
    log_->Clear();
    EXPECT_EQ(Prune(c.age, c.idle), c.removed.size());
    if (c.age == 0 && c.idle == 0) {
      EXPECT_TRUE(log_->calls().empty());  // no scan, no metric
    } else {
      EXPECT_EQ(log_->CounterTotal("lumarith.prune.deleted_total"),
                static_cast<int64_t>(c.removed.size()));
    }
    for (const char* k : {"a", "b", "c"}) {
      const bool removed =
          std::find(c.removed.begin(), c.removed.end(), k) != c.removed.end();
      EXPECT_EQ(Readable(k), !removed) << k;
    }
    // The store has to be closed before the directory under it is destroyed at the end of the
    // iteration.
    store_.reset();
  }
}

TEST_F(MaintenanceTest, EvictLeastRecentlyUsedDownToTarget) {
  // The three values differ in content, so deduplication cannot merge them and the total is a full
  // 300 bytes.
  MustPut("X", std::string(100, 'x'));
  clock_.Advance(1);
  MustPut("Y", std::string(100, 'y'));
  clock_.Advance(1);
  MustPut("Z", std::string(100, 'z'));
  ASSERT_EQ(store_->GetTotalStoreBytes(), 300u);
  log_->Clear();
  EXPECT_EQ(Evict(300), 0u);  // target already met: no metric
  EXPECT_TRUE(log_->calls().empty());
  // Whole objects go, oldest first, until the total is at or below the target: 300, then 200,
  // still above 150, then 100. The result may therefore end well under the target.
  EXPECT_EQ(Evict(150), 2u);
  EXPECT_EQ(log_->CounterTotal("lumarith.evict.count"), 2);
  EXPECT_EQ(store_->GetTotalStoreBytes(), 100u);
  EXPECT_FALSE(Readable("X"));
  EXPECT_FALSE(Readable("Y"));
  EXPECT_TRUE(Readable("Z"));
  // Keys of evicted objects stay deletable and overwritable.
  EXPECT_TRUE(store_->Delete("X").ok());
  MustPut("Y", "again");
  EXPECT_EQ(MustGet("Y"), "again");
  ExpectConsistent();
}

TEST_F(MaintenanceTest, ReadingMovesAnObjectBackInLine) {
  Close();
  options_.track_access_time = true;
  options_.lru_update_interval_seconds = 0;
  Open();
  MustPut("X", std::string(100, 'x'));
  clock_.Advance(1);
  MustPut("Y", std::string(100, 'y'));
  clock_.Advance(1);
  MustPut("Z", std::string(100, 'z'));
  clock_.Advance(1);
  // The read makes the order Y, Z, X. One eviction brings 300 down to 200, so Y goes although X
  // was written first.
  MustGet("X");
  EXPECT_EQ(Evict(200), 1u);
  EXPECT_TRUE(Readable("X"));
  EXPECT_FALSE(Readable("Y"));
}

TEST_F(MaintenanceTest, EvictionPassesOverOrphansAndDoesNothingAfterReopen) {
  Close();
  options_.enable_gc = false;
  Open();
  MustPut("orphan", std::string(100, 'o'));
  ASSERT_TRUE(store_->Delete("orphan").ok());
  clock_.Advance(1);
  MustPut("live", std::string(100, 'l'));
  // The orphan's bytes still count, giving a total of 200 against a target of 100. It is the older
  // object, yet the eviction skips it and takes "live".
  EXPECT_EQ(Evict(100), 1u);
  EXPECT_FALSE(Readable("live"));
  // The one object left is the orphan, which is for Sweep to remove.
  EXPECT_EQ(testing::RawCount(path(), "lumarith_object_store"), 1u);
  Reopen();
  // Even a target of 0 is already met, though the orphan is still on disk.
  EXPECT_EQ(Evict(0), 0u);  // the counter is 0 after every open
}

TEST_F(MaintenanceTest, ClockSetBackMakesNothingOld) {
  Close();
  options_.default_ttl_seconds = 1;
  Open();
  MustPut("k", "v");
  // The object now appears to be created 100 s in the future. A plain unsigned subtraction would
  // wrap to an enormous age and delete it, so a negative age has to count as not old.
  clock_.Set(clock_.WallClockMicros() - 100 * kSecond);
  EXPECT_EQ(Sweep(), 0u);
  EXPECT_EQ(Prune(1, 1), 0u);
  EXPECT_TRUE(Readable("k"));
}

// The victim is chosen without locks; the removal looks again under its
// transaction's locks. A writer holding the deciding record stands in for
// the racing operation: it changes the record and commits while the removal
// waits for the lock, so the removal must see the new state and skip.
TEST_F(MaintenanceTest, RemovalRechecksUnderLock) {
  using internal::StoreAccess;
  struct Case {
    const char* name;
    bool enable_gc;
    const char* family;  // record the racing writer changes
    std::function<std::string(const std::string& id)> new_record;
    std::function<uint64_t(MaintenanceTest*)> run;
  } cases[] = {
      {"sweep: orphan referenced again", false, "lumarith_refcount",
       [](const std::string&) { return internal::EncodeRefcount(1); },
       [](MaintenanceTest* t) { return t->Sweep(); }},
      {"prune: idle object read", true, "lumarith_object_meta",
       [this](const std::string&) {
         // Runs when the racer writes, after the clock has moved, and not when the table is built.
         // The last access is then the current time, idle 0 against a limit of 5.
         internal::ObjectMeta m;
         m.digest = std::string(32, 'd');
         m.created_at_us = clock_.WallClockMicros();
         m.last_access_us = clock_.WallClockMicros();
         m.size_bytes = 1;
         return m.Serialize();
       },
       [](MaintenanceTest* t) { return t->Prune(0, 5); }},
      {"evict: last key deleted", true, "lumarith_refcount",
       [](const std::string&) { return internal::EncodeRefcount(0); },
       [](MaintenanceTest* t) { return t->Evict(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    testing::TempDir fresh;
    options_.enable_gc = c.enable_gc;
    // Far longer than the 200 ms the racer holds its lock, so the removal waits for the lock
    // instead of giving up with a timeout.
    options_.lock_timeout_ms = 5000;
    ASSERT_TRUE(Store::Open(fresh.path(), &store_, options_).ok());
    MustPut("k", "v");
    const std::string id = ObjectId("k");
    if (!c.enable_gc) {
      ASSERT_TRUE(store_->Delete("k").ok());
    }
    // Makes the object 10 s idle, past the 5 s limit of the prune case, so the unlocked scan does
    // choose it.
    clock_.Advance(10 * kSecond);

    rocksdb::TransactionDB* db = StoreAccess::db(*store_);
    rocksdb::ColumnFamilyHandle* cf =
        std::string(c.family) == "lumarith_refcount"
            ? StoreAccess::refcount(*store_)
            : StoreAccess::object_meta(*store_);
    std::unique_ptr<rocksdb::Transaction> racer(
        db->BeginTransaction(rocksdb::WriteOptions()));
    std::string ignored;
    // Takes the lock on the record. The write after it stays invisible to other readers until the
    // commit, so the maintenance scan still sees the old state and picks its victim.
    ASSERT_TRUE(
        racer->GetForUpdate(rocksdb::ReadOptions(), cf, id, &ignored).ok());
    ASSERT_TRUE(racer->Put(cf, id, c.new_record(id)).ok());

    uint64_t removed = 999;
    std::thread maintenance([&] { removed = c.run(this); });
    // Gives the thread time to choose the victim and block on the lock before the new state is
    // committed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(racer->Commit().ok());
    maintenance.join();
    // The count is written by the other thread and read after the join, so the two accesses cannot
    // overlap.
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(testing::RawCount(fresh.path(), "lumarith_object_store"), 1u);
    racer.reset();  // a transaction must not outlive its database
    store_.reset();
  }
}

}  // namespace
}  // namespace lumarith
