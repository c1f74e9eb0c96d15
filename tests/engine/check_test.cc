// The checker finds each kind of damage and calls the expected states by
// their own names.

#include "lumarith/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "engine/test_support.h"
#include "local/internal/records.h"
#include "lumarith/repair.h"

namespace lumarith {
namespace {

using testing::FindingCount;
using testing::StoreTest;

// Builds a small store with known contents, closes it, edits its raw records by path and checks
// which findings the checker reports. Findings fall into two groups: damage makes report.ok()
// false, while orphans and dangling keys are listed but leave it true. The store must be closed
// before each raw edit or check, so a test that reopens it closes it again first. Repair is tested
// the same way, by checking before and after it.
class CheckTest : public StoreTest {
 protected:
  void SetUp() override {
    // With collection off, deleting "o" leaves its object behind without a key, which provides the
    // expected orphan.
    options_.enable_gc = false;
    Open();
    MustPut("a", "shared");
    MustPut("b", "shared");
    MustPut("c", "alone");
    MustPut("o", "orphan");
    ASSERT_TRUE(store_->Delete("o").ok());
    // Ids are looked up through keys, so this has to happen while the store is still open.
    shared_ = ObjectId("a");
    alone_ = ObjectId("c");
    Close();
  }
  CheckReport Check() {
    CheckReport report;
    rocksdb::Status s = CheckStore(path(), options_, &report);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_TRUE(s.ok()) << s.ToString();
    return report;
  }
  std::string shared_, alone_;
};

TEST_F(CheckTest, CleanStoreHasOnlyExpectedFindings) {
  CheckReport report = Check();
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(report.keys, 3u);
  // The objects are "shared", "alone" and the orphan; a and b count as two keys but one object.
  EXPECT_EQ(report.objects, 3u);
  EXPECT_EQ(FindingCount(report, "orphan"), 1u);
}

TEST_F(CheckTest, FindsEachKindOfDamage) {
  struct Case {
    const char* kind;
    std::function<void(const std::string& p)> damage;
  } cases[] = {
      {"refcount_mismatch",
       [&](const std::string& p) {
         // Keys a and b make the true count 2, so a well-formed 5 is wrong only in its value.
         testing::RawPut(p, "lumarith_refcount", shared_,
                         internal::EncodeRefcount(5));
       }},
      {"refcount_malformed",
       [&](const std::string& p) {
         testing::RawPut(p, "lumarith_refcount", alone_, "123");
       }},
      {"key_object_incomplete",
       [&](const std::string& p) {
         // Key c still points at this object, which now lacks one of its records.
         testing::RawDelete(p, "lumarith_refcount", alone_);
       }},
      {"value_missing",
       [&](const std::string& p) {
         testing::RawDelete(p, "lumarith_object_store", alone_);
       }},
      {"size_mismatch",
       [&](const std::string& p) {
         // The stored value grows from 5 bytes to 12 while the other records still describe
         // "alone".
         testing::RawPut(p, "lumarith_object_store", alone_, "longer value");
       }},
      {"stray_lru",
       [&](const std::string& p) {
         // The object's real entry stays, so this is a second one at another time.
         testing::RawPut(p, "lumarith_lru_index",
                         internal::MakeLRUKey(1, alone_), "");
       }},
      {"stray_value",
       [&](const std::string& p) {
         testing::RawPut(p, "lumarith_object_store", std::string(16, 'z'), "x");
       }},
      {"stray_dedup",
       [&](const std::string& p) {
         // The entry names an existing object, so only its made-up key is wrong.
         testing::RawPut(p, "lumarith_dedup_index", std::string(32, 'q'),
                         alone_);
       }},
      {"stray_refcount",
       [&](const std::string& p) {
         testing::RawPut(p, "lumarith_refcount", std::string(16, 'r'),
                         internal::EncodeRefcount(0));
       }},
      {"meta_malformed",
       [&](const std::string& p) {
         testing::RawPut(p, "lumarith_object_meta", alone_, "garbage");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Each case damages its own copy of the clean store.
    testing::TempDir copy;
    const std::string damaged = copy.path() + "/store";
    std::filesystem::copy(path(), damaged,
                          std::filesystem::copy_options::recursive);
    c.damage(damaged);
    CheckReport report;
    ASSERT_TRUE(CheckStore(damaged, options_, &report).ok());
    // At least one, because a single edit may lead to several findings.
    EXPECT_GE(FindingCount(report, c.kind), 1u);
    EXPECT_FALSE(report.ok());
  }
}

TEST_F(CheckTest, KeysOfEvictedObjectsAreNotDamage) {
  // Eviction leaves keys pointing at nothing: expected, not damage.
  options_.enable_gc = true;
  Open();
  uint64_t n = 0;
  MustPut("big", std::string(50, 'b'));
  ASSERT_TRUE(store_->EvictLRU(0, &n).ok());
  Close();
  CheckReport report = Check();
  EXPECT_GE(FindingCount(report, "dangling_key"), 1u);
  EXPECT_TRUE(report.ok());
}

TEST_F(CheckTest, ValueThatNoLongerHashesToItsDigest) {
  // "ALONE" has the same five bytes in length as "alone", so only hashing the value again can
  // reveal the change.
  ASSERT_TRUE(
      testing::RawPut(path(), "lumarith_object_store", alone_, "ALONE").ok());
  CheckReport report = Check();
  EXPECT_EQ(FindingCount(report, "digest_mismatch"), 1u);
  EXPECT_EQ(FindingCount(report, "size_mismatch"), 0u);  // same length
}

// The metadata holds every object's last access: an LRU index that lost an
// entry or kept one at another time is rebuilt from it.
TEST_F(CheckTest, RepairRebuildsTheLRUIndexFromTheMetadata) {
  const std::vector<std::string> entries =
      testing::RawKeys(path(), "lumarith_lru_index");
  // One entry per object, including the orphan that no key refers to.
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_TRUE(
      testing::RawDelete(path(), "lumarith_lru_index", entries[0]).ok());
  ASSERT_TRUE(testing::RawPut(path(), "lumarith_lru_index",
                              internal::MakeLRUKey(1, alone_), "")
                  .ok());
  CheckReport damaged = Check();
  // The counts hold whichever object entries[0] belongs to: one correct entry is gone and one
  // wrong entry was added.
  EXPECT_EQ(FindingCount(damaged, "lru_missing"), 1u);
  EXPECT_EQ(FindingCount(damaged, "stray_lru"), 1u);

  RepairReport repaired;
  ASSERT_TRUE(RepairStore(path(), options_, &repaired).ok());
  EXPECT_EQ(repaired.lru_entries_removed, 1u);
  EXPECT_EQ(repaired.lru_entries_added, 1u);
  EXPECT_TRUE(Check().ok());
  // Matching the saved entries exactly shows that the access times were restored too, not just the
  // number of entries.
  EXPECT_EQ(testing::RawKeys(path(), "lumarith_lru_index"), entries);

  // A second repair finds nothing to do, and the counts of 1 left in `repaired` must be reset to
  // 0.
  ASSERT_TRUE(RepairStore(path(), options_, &repaired).ok());
  EXPECT_EQ(repaired.lru_entries_removed + repaired.lru_entries_added, 0u);
}

// The checker verifies digests under the mode the store records, whatever
// the caller passes.
TEST(CheckStoreTest, UsesTheRecordedNormalizationMode) {
  testing::TempDir dir;
  Options options;
  options.normalization_mode = NormalizationMode::WHITESPACE;
  {
    // The inner scope closes the store before the checker opens the same directory.
    std::unique_ptr<Store> store;
    ASSERT_TRUE(Store::Open(dir.path(), &store, options).ok());
    // The extra blanks make the digest depend on the mode, so checking under one that keeps
    // whitespace would report a mismatch.
    ASSERT_TRUE(store->Put("k", "a   b ").ok());
  }
  CheckReport report;
  ASSERT_TRUE(CheckStore(dir.path(), Options(), &report).ok());
  EXPECT_TRUE(report.ok());
  EXPECT_EQ(FindingCount(report, "digest_mismatch"), 0u);
}

TEST(CheckStoreTest, RefusesWhatIsNotAStore) {
  testing::TempDir empty;
  CheckReport report;
  EXPECT_FALSE(CheckStore(empty.path() + "/none", Options(), &report).ok());
  // This directory holds no store either, so the message shows that the null report is refused
  // first.
  EXPECT_EQ(CheckStore(empty.path(), Options(), nullptr).ToString(),
            "Invalid argument: report is null");
}

}  // namespace
}  // namespace lumarith
