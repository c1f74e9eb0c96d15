// PutMany, WriteMany, GetMany, DeleteMany and the resumable listing, each
// against the single-key operations applied in order to a second store: the
// two stores must end up holding the same keys, values and objects.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/test_support.h"

namespace lumarith {
namespace {

using rocksdb::Status;
using testing::StoreTest;
using testing::TempDir;

// Applies batch calls to store_ and the matching single-key calls to reference_, then compares
// what the two stores hold. The table-driven tests bring both stores to the same starting contents
// before each case, because any leftover would show up as a false difference. The batch read, race
// and listing tests work on store_ alone. They close it, change options_ and reopen it where they
// need other settings, which leaves reference_ as SetUp opened it.
class BatchTest : public StoreTest {
 protected:
  void SetUp() override {
    Open();
    Status s = Store::Open(reference_dir_.path(), &reference_, options_);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  // Key -> value and the number of objects, read back from `store`.
  static std::pair<std::map<std::string, std::string>, uint64_t> Contents(
      Store& store) {
    std::vector<std::string> keys;
    EXPECT_TRUE(store.ListKeys(&keys, 0, "").ok());
    std::map<std::string, std::string> out;
    for (const std::string& key : keys) {
      // out[key] inserts an empty value before Get fills it, so a key that fails to read still
      // appears in the map.
      EXPECT_TRUE(store.Get(key, &out[key]).ok()) << key;
    }
    uint64_t objects = 0;
    EXPECT_TRUE(store.CountUniqueValues(&objects).ok());
    return {out, objects};
  }

  // Empties the store and the reference, then puts `before` into both.
  void ResetBothTo(
      const std::vector<std::pair<std::string, std::string>>& before) {
    for (Store* s : {store_.get(), reference_.get()}) {
      std::vector<std::string> keys;
      ASSERT_TRUE(s->ListKeys(&keys, 0, "").ok());
      for (const std::string& k : keys) ASSERT_TRUE(s->Delete(k).ok());
      for (const auto& [k, v] : before) ASSERT_TRUE(s->Put(k, v).ok());
    }
  }

  // Equal keys and values do not prove equal bookkeeping, so object counts and byte totals must
  // match as well.
  void ExpectSameAsReference() {
    EXPECT_EQ(Contents(*store_), Contents(*reference_));
    EXPECT_EQ(store_->GetTotalStoreBytes(), reference_->GetTotalStoreBytes());
    ExpectConsistent();
  }

  TempDir reference_dir_;
  // Declared after its directory, so it is destroyed first and the store closes before the TempDir
  // goes away.
  std::unique_ptr<Store> reference_;
};

// Pairs sit in vectors, not maps, because order and repeated keys matter: `batch` goes to store_
// in one call and to reference_ as one Put per pair.
struct PutManyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> before;
  std::vector<std::pair<std::string, std::string>> batch;
};

TEST_F(BatchTest, PutManyMatchesPutsInOrder) {
  // In "one object released twice and referenced once", x starts with two keys. Moving a to y and
  // b to z takes it to 0, and d brings it back to 1. The batch must therefore keep x, ending with
  // three objects: x, y and z.
  const PutManyCase cases[] = {
      {"empty batch", {{"a", "x"}}, {}},
      {"fresh keys, fresh contents", {}, {{"a", "1"}, {"b", "2"}}},
      {"repeated key: last value wins",
       {},
       {{"k", "1"}, {"k", "2"}, {"k", "3"}}},
      {"shared content within the batch",
       {},
       {{"a", "s"}, {"b", "s"}, {"c", "s"}}},
      {"content already stored", {{"old", "s"}}, {{"a", "s"}, {"b", "t"}}},
      {"overwrite collects the old object", {{"a", "gone"}}, {{"a", "new"}}},
      {"moving keys between objects",
       {{"a", "x"}, {"b", "y"}},
       {{"a", "y"}, {"b", "x"}}},
      {"same content again is a no-op", {{"a", "x"}}, {{"a", "x"}}},
      {"key repeated with a collected value",
       {{"a", "x"}},
       {{"a", "y"}, {"b", "x"}, {"a", "x"}}},
      {"empty key and empty value", {}, {{"", ""}, {"e", ""}}},
      {"one object released twice and referenced once",
       {{"a", "x"}, {"b", "x"}, {"c", "y"}},
       {{"a", "y"}, {"b", "z"}, {"d", "x"}}},
      {"every key moved off an object",
       {{"a", "x"}, {"b", "x"}},
       {{"a", "y"}, {"b", "y"}, {"c", "y"}}},
  };
  for (const PutManyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBothTo(c.before);
    // An ASSERT inside ResetBothTo returns only from that helper; without this check the case
    // would run on stores that may already differ.
    ASSERT_FALSE(HasFatalFailure());
    std::vector<KeyValue> batch;
    for (const auto& [k, v] : c.batch) batch.push_back({k, v});
    ASSERT_TRUE(store_->PutMany(batch).ok());
    for (const auto& [k, v] : c.batch) ASSERT_TRUE(reference_->Put(k, v).ok());
    ExpectSameAsReference();
  }
}

struct WriteManyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> before;
  // A put, or a delete where the value is null.
  std::vector<std::pair<std::string, const char*>> ops;
  // One flag per operation: whether the key was present just before it, counting the earlier
  // operations of the same batch. Deleting k twice gives true, then false.
  std::vector<bool> existed;
};

TEST_F(BatchTest, WriteManyMatchesPutsAndDeletesInOrder) {
  // In the last case a, b and c exist when first touched and d does not; the final put finds a
  // again, hence true, true, true, false, true. That leaves a=z and d=x, with no key on y.
  const WriteManyCase cases[] = {
      {"empty batch", {{"a", "x"}}, {}, {}},
      {"puts only", {{"a", "x"}}, {{"a", "y"}, {"b", "y"}}, {true, false}},
      {"deletes only, one absent",
       {{"a", "x"}, {"b", "x"}},
       {{"a", nullptr}, {"missing", nullptr}, {"b", nullptr}},
       {true, false, true}},
      {"put then delete: the delete wins",
       {},
       {{"k", "v"}, {"k", nullptr}},
       {false, true}},
      {"delete then put: the put wins",
       {{"k", "old"}},
       {{"k", nullptr}, {"k", "new"}},
       {true, false}},
      {"a key deleted twice removes once",
       {{"k", "v"}},
       {{"k", nullptr}, {"k", nullptr}},
       {true, false}},
      {"delete the last key of an object, put its content elsewhere",
       {{"a", "shared"}},
       {{"a", nullptr}, {"b", "shared"}},
       {true, false}},
      {"objects moved, released and collected in one go",
       {{"a", "x"}, {"b", "x"}, {"c", "y"}},
       {{"a", "y"}, {"b", nullptr}, {"c", nullptr}, {"d", "x"}, {"a", "z"}},
       {true, true, true, false, true}},
  };
  for (const WriteManyCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetBothTo(c.before);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<WriteOp> ops;
    for (const auto& [k, v] : c.ops) {
      // Only a null pointer means delete; an empty string would be a put of an empty value.
      ops.push_back(v == nullptr ? WriteOp::Delete(k) : WriteOp::Put(k, v));
    }
    // Starts with stale flags so that a call that appends to the vector, or leaves it alone for an
    // empty batch, fails the comparison.
    std::vector<bool> existed = {true, true, true};  // replaced
    ASSERT_TRUE(store_->WriteMany(ops, &existed).ok());
    EXPECT_EQ(existed, c.existed);
    for (const auto& [k, v] : c.ops) {
      const Status s =
          v == nullptr ? reference_->Delete(k) : reference_->Put(k, v);
      // A single Delete reports an absent key as NotFound, where WriteMany succeeds and sets the
      // flag to false.
      ASSERT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
    }
    ExpectSameAsReference();
  }
}

TEST_F(BatchTest, GetManyResolvesEachKeyAsGetDoes) {
  Close();
  options_.default_ttl_seconds = 10;
  options_.lru_update_interval_seconds = 5;
  Open();
  MustPut("old", "aged");
  // The clock counts microseconds. These 6 s and the 5 s below make "aged" 11 s old, past the 10 s
  // limit, while "young" is 5 s old: still alive, and exactly at the update interval.
  clock_.Advance(6'000'000);
  MustPut("fresh", "young");
  MustPut("twin", "young");
  clock_.Advance(5'000'000);  // "old" expired, "young" due for a touch
  log_->Clear();
  const std::vector<std::string_view> keys = {"fresh", "missing", "old", "twin",
                                              "fresh"};
  std::vector<std::string> values;
  std::vector<Status> statuses;
  ASSERT_TRUE(store_->GetMany(keys, &values, &statuses).ok());
  ASSERT_EQ(statuses.size(), keys.size());
  // Missing and expired keys are both NotFound, so the full text is compared to tell them apart.
  const std::vector<std::string> expected_status = {
      "OK", "NotFound: ", "NotFound: Object expired", "OK", "OK"};
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(std::string(keys[i]));
    EXPECT_EQ(statuses[i].ToString(), expected_status[i]);
    if (statuses[i].ok()) {
      EXPECT_EQ(values[i], "young");
    }
  }
  // One object behind three keys: touched once.
  EXPECT_EQ(log_->CounterTotal("lumarith.lru.update_total"), 1);
  // Only "old" counts as expired; "missing" was never stored.
  EXPECT_EQ(log_->CounterTotal("lumarith.get.expired_total"), 1);
  // The touch moved the access time: a single Get now finds it recent.
  log_->Clear();
  EXPECT_EQ(MustGet("fresh"), "young");
  EXPECT_EQ(log_->CounterTotal("lumarith.lru.skip_total"), 1);
  ExpectConsistent();
}

TEST_F(BatchTest, DeleteManyMatchesDeletesInOrder) {
  for (Store* s : {store_.get(), reference_.get()}) {
    for (const char* k : {"a", "b", "c", "d"}) {
      // Keys a and b share one object, so deleting both in one batch must release it twice.
      ASSERT_TRUE(s->Put(k, k[0] == 'a' || k[0] == 'b' ? "ab" : k).ok());
    }
  }
  uint64_t deleted = 99;
  const std::vector<std::string_view> keys = {"a", "missing", "b", "c", "a"};
  ASSERT_TRUE(store_->DeleteMany(keys, &deleted).ok());
  // Of five keys, "missing" is absent and the second "a" is already gone, which leaves a, b and c.
  EXPECT_EQ(deleted, 3u);
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(reference_->Delete(k).ok());
  ExpectSameAsReference();
  // `deleted` still holds 3 here, so getting 0 shows that the call overwrites the count instead of
  // adding to it.
  ASSERT_TRUE(store_->DeleteMany({"missing"}, &deleted).ok());
  EXPECT_EQ(deleted, 0u);
}

// Batches racing single-key operations and maintenance: afterwards the
// checker is clean and every key holds a value some writer put.
TEST_F(BatchTest, BatchesRaceSingleOperationsAndMaintenance) {
  Close();
  options_.metrics = nullptr;
  options_.tracer = nullptr;
  Open();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread maintenance([&] {
    uint64_t n = 0;
    while (!stop) {
      if (!store_->Sweep(&n).ok()) ++failures;
    }
  });
  // Fixed seeds repeat each thread's choice of operations from run to run, though not how the
  // threads interleave.
  auto worker = [&](int seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < 300; ++i) {
      std::vector<std::string> keys, values;
      for (int j = 0; j < 8; ++j) {
        // With 24 keys and 6 values, batches of eight often repeat keys, share objects and collide
        // with the other threads.
        keys.push_back("k" + std::to_string(rng() % 24));
        values.push_back("v" + std::to_string(rng() % 6));
      }
      Status s;
      switch (rng() % 5) {
        case 0: {
          std::vector<KeyValue> batch;
          for (int j = 0; j < 8; ++j) batch.push_back({keys[j], values[j]});
          s = store_->PutMany(batch);
          break;
        }
        case 4: {
          std::vector<WriteOp> ops;
          for (int j = 0; j < 8; ++j) {
            ops.push_back(rng() % 3 == 0 ? WriteOp::Delete(keys[j])
                                         : WriteOp::Put(keys[j], values[j]));
          }
          std::vector<bool> existed;
          s = store_->WriteMany(ops, &existed);
          break;
        }
        case 1: {
          uint64_t n = 0;
          s = store_->DeleteMany({keys.begin(), keys.end()}, &n);
          break;
        }
        case 2:
          s = store_->Put(keys[0], values[0]);
          break;
        default: {
          std::vector<std::string> got;
          std::vector<Status> statuses;
          s = store_->GetMany({keys.begin(), keys.end()}, &got, &statuses);
          // Another thread may have deleted a key, so a status that is not OK is fine here. An OK
          // status with an empty value counts as a failure, since its first character is then the
          // terminating null.
          for (size_t j = 0; s.ok() && j < got.size(); ++j) {
            if (statuses[j].ok() && got[j][0] != 'v') ++failures;
          }
          break;
        }
      }
      if (!s.ok()) {
        ADD_FAILURE() << s.ToString();
        ++failures;
      }
    }
  };
  std::thread a(worker, 1), b(worker, 2), c(worker, 3);
  a.join();
  b.join();
  c.join();
  // Set only after the workers are joined, so sweeping overlaps all of their work; the sweeper is
  // then joined before the store is checked.
  stop = true;
  maintenance.join();
  EXPECT_EQ(failures.load(), 0);
  CheckReport report = ExpectConsistent();
  // Dangling keys do not make a report fail, so they need their own check.
  EXPECT_EQ(testing::FindingCount(report, "dangling_key"), 0u);
}

// Walking in small pages while another thread deletes and inserts: every
// key present throughout is seen exactly once, and no key twice.
TEST_F(BatchTest, ResumableListingUnderChange) {
  Close();
  options_.metrics = nullptr;
  options_.tracer = nullptr;
  Open();
  std::vector<KeyValue> batch;
  std::vector<std::string> keys;
  for (int i = 0; i < 10000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%05d", i);
    keys.push_back(key);
  }
  for (const std::string& k : keys) batch.push_back({k, "v"});
  ASSERT_TRUE(store_->PutMany(batch).ok());
  // Odd keys come and go; even keys stay.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::mt19937 rng(7);
    while (!stop) {
      // Yields odd indexes from 1 to 9999, so an even key is never deleted or rewritten.
      const std::string& k = keys[(rng() % 5000) * 2 + 1];
      if (rng() % 2) {
        EXPECT_TRUE(store_->Put(k, "w").ok());
      } else {
        Status s = store_->Delete(k);
        EXPECT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
      }
      // A key such as "key00003-new" sorts between key00003 and key00004, so new keys appear in
      // the middle of the walk and under its prefix.
      EXPECT_TRUE(store_->Put(k + "-new", "n").ok());
    }
  });
  // A multiset keeps repeats, which a set would hide.
  std::multiset<std::string> seen;
  std::optional<std::string> after;
  for (;;) {
    std::vector<std::string> page;
    ASSERT_TRUE(store_->ListKeys(&page, 7, "key", after).ok());
    seen.insert(page.begin(), page.end());
    // A short page means the end. If the last keys fill a page exactly, one more call returns an
    // empty page and stops the loop, so back() below always has an element.
    if (page.size() < 7) break;
    after = page.back();
  }
  stop = true;
  churn.join();
  for (size_t i = 0; i < keys.size(); i += 2) {
    EXPECT_EQ(seen.count(keys[i]), 1u) << keys[i];
  }
  for (const std::string& k : seen) EXPECT_EQ(seen.count(k), 1u) << k;
}

TEST_F(BatchTest, ResumableListingBoundaries) {
  for (const char* k : {"a", "b1", "b2", "b3", "c"}) MustPut(k, "v");
  // Listing resumes at the first key greater than `after` that also has the prefix. With prefix b,
  // resuming after a starts at b1, and resuming after b3 gives nothing although c follows. A limit
  // of 0 means no limit.
  struct Case {
    const char* prefix;
    std::optional<std::string_view> after;
    uint64_t limit;
    std::vector<std::string> expected;
  } cases[] = {
      {"", std::nullopt, 0, {"a", "b1", "b2", "b3", "c"}},
      {"", "a", 2, {"b1", "b2"}},
      {"", "b", 0, {"b1", "b2", "b3", "c"}},  // resume key need not exist
      {"b", "a", 0, {"b1", "b2", "b3"}},      // before the prefix
      {"b", "b2", 0, {"b3"}},
      {"b", "b3", 0, {}},
      {"b", "z", 0, {}},                          // past the prefix
      {"", "", 0, {"a", "b1", "b2", "b3", "c"}},  // after the empty key
  };
  for (const Case& c : cases) {
    std::vector<std::string> out;
    ASSERT_TRUE(store_->ListKeys(&out, c.limit, c.prefix, c.after).ok());
    EXPECT_EQ(out, c.expected)
        << c.prefix << " after " << (c.after ? *c.after : "(none)");
  }
}

}  // namespace
}  // namespace lumarith
