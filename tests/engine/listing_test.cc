// Key listing, exact and approximate counts, object ids.

#include <gtest/gtest.h>

#include "engine/test_support.h"
#include "lumarith/store.h"

namespace lumarith {
namespace {

using rocksdb::Status;
using testing::StoreTest;

// Checks what a store reports about its contents: ordered key listings, exact and estimated
// counts, object ids and the details of single objects. SetUp opens the store with the fixture's
// options, so a case that needs others closes it, changes options_ and opens it again. Keys with
// equal values share one object, which is why key counts, unique value counts and reference counts
// differ.
class ListingTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }
  std::vector<std::string> List(uint64_t limit, const std::string& prefix) {
    // The old element must not appear in any result: ListKeys replaces the vector's contents and
    // does not append.
    std::vector<std::string> keys{"stale"};
    Status s = store_->ListKeys(&keys, limit, prefix);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return keys;
  }
};

TEST_F(ListingTest, PrefixAndLimit) {
  for (const char* k : {"b", "a", "ab", "abc", "c1", "c2", "c3", "c4", "c5"}) {
    MustPut(k, "v");
  }
  using V = std::vector<std::string>;
  // A limit of 0 means no limit. The prefix "aa" sorts between "a" and "ab", so a seek lands on
  // "ab", which must be rejected for lacking the prefix.
  struct Case {
    uint64_t limit;
    const char* prefix;
    V expected;
  } cases[] = {
      {0, "", V{"a", "ab", "abc", "b", "c1", "c2", "c3", "c4", "c5"}},
      {0, "a", V{"a", "ab", "abc"}},
      {0, "ab", V{"ab", "abc"}},
      {0, "abc", V{"abc"}},
      {2, "c", V{"c1", "c2"}},
      {0, "zz", V{}},
      {0, "aa", V{}},
      {100, "c", V{"c1", "c2", "c3", "c4", "c5"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(List(c.limit, c.prefix), c.expected)
        << "limit " << c.limit << " prefix " << c.prefix;
  }
}

TEST_F(ListingTest, ByteOrderWithBinaryKeys) {
  // The explicit length keeps the leading zero byte; built from the bare literal, the string would
  // be empty.
  const std::string nul("\0x", 2);
  MustPut("\xff", "v");
  MustPut(nul, "v");
  MustPut("", "v");
  // Bytes compare as unsigned, so 0xff comes last; as a signed char it would be -1 and sort before
  // the zero byte. The empty key is valid and comes first.
  EXPECT_EQ(List(0, ""), (std::vector<std::string>{"", nul, "\xff"}));
  EXPECT_EQ(List(0, std::string(1, '\0')), std::vector<std::string>{nul});
}

TEST_F(ListingTest, CountsAndObjectIds) {
  uint64_t n = 99;
  ASSERT_TRUE(store_->CountKeys(&n).ok());
  EXPECT_EQ(n, 0u);
  MustPut("x", "same");
  MustPut("y", "same");
  MustPut("z", "other");
  ASSERT_TRUE(store_->CountKeys(&n).ok());
  EXPECT_EQ(n, 3u);
  ASSERT_TRUE(store_->CountUniqueValues(&n).ok());
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(ObjectId("x"), ObjectId("y"));
  EXPECT_NE(ObjectId("x"), ObjectId("z"));
  EXPECT_EQ(ObjectId("x").size(), 16u);

  std::string id = "untouched";
  EXPECT_TRUE(store_->GetObjectId("missing", &id).IsNotFound());
  EXPECT_EQ(id, "untouched");

  ASSERT_TRUE(store_->Flush().ok());
  Reopen();  // the estimates come from flushed or replayed data
  // These are estimates, so only a lower bound is checked, not the exact 3 and 2.
  ASSERT_TRUE(store_->CountKeysApprox(&n).ok());
  EXPECT_GE(n, 1u);
  ASSERT_TRUE(store_->CountUniqueValuesApprox(&n).ok());
  EXPECT_GE(n, 1u);
}

TEST_F(ListingTest, ObjectInfoWithoutReadingTheValue) {
  Close();
  // With an interval of 0 the read 5 microseconds later is recorded; the default of an hour would
  // skip it.
  options_.lru_update_interval_seconds = 0;
  Open();
  const uint64_t created = clock_.WallClockMicros();
  MustPut("x", "same");
  MustPut("y", "same");
  MustPut("z", "other");
  clock_.Advance(5);
  MustGet("x");  // a recorded access moves last_access_us
  ObjectInfo info;
  ASSERT_TRUE(store_->GetObjectInfo("y", &info).ok());
  EXPECT_EQ(info.id, ObjectId("x"));
  EXPECT_EQ(info.size_bytes, 4u);
  EXPECT_EQ(info.references, 2u);
  EXPECT_EQ(info.created_at_us, created);
  // The read went through "x" but shows under "y", because the access time belongs to the shared
  // object.
  EXPECT_EQ(info.last_access_us, created + 5);
  clock_.Advance(5);
  ASSERT_TRUE(store_->GetObjectInfo("x", &info).ok());
  EXPECT_EQ(info.last_access_us, created + 5);  // looking is no access

  // A key whose object maintenance removed, and a missing key.
  uint64_t evicted = 0;
  // The objects hold 4 and 5 bytes, 9 in all. Removing "other" leaves exactly the target of 4, so
  // "same" stays.
  ASSERT_TRUE(store_->EvictLRU(4, &evicted).ok());
  ASSERT_EQ(evicted, 1u);  // "other", accessed least recently
  info.id = "untouched";
  // The key "z" outlives its object, and the message tells this case from a key that was never
  // stored.
  EXPECT_EQ(store_->GetObjectInfo("z", &info).ToString(),
            "NotFound: object removed");
  EXPECT_TRUE(store_->GetObjectInfo("missing", &info).IsNotFound());
  EXPECT_EQ(info.id, "untouched");
}

TEST_F(ListingTest, OrphansAreNotUniqueValues) {
  Close();
  options_.enable_gc = false;
  Open();
  MustPut("k", "v");
  // Without garbage collection the object stays behind with no references, and the count must skip
  // it.
  ASSERT_TRUE(store_->Delete("k").ok());
  uint64_t n = 9;
  ASSERT_TRUE(store_->CountUniqueValues(&n).ok());
  EXPECT_EQ(n, 0u);
}

TEST_F(ListingTest, MalformedCountFailsCountUniqueValues) {
  MustPut("k", "v");
  Close();
  // The key has the length of an object id, but the value is 7 bytes where a count takes 8. One
  // such record fails the whole count and leaves n alone.
  ASSERT_TRUE(testing::RawPut(path(), "lumarith_refcount",
                              std::string(16, '\0'), std::string(7, '\0'))
                  .ok());
  Open();
  uint64_t n = 42;
  EXPECT_EQ(store_->CountUniqueValues(&n).ToString(),
            "Corruption: refcount value is not uint64_le");
  EXPECT_EQ(n, 42u);
}

TEST_F(ListingTest, NullOutputs) {
  // No key "k" exists, yet the last two calls report the null output: arguments are checked before
  // the lookup.
  const std::pair<Status, const char*> cases[] = {
      {store_->ListKeys(nullptr, 0, ""), "out_keys is null"},
      {store_->CountKeys(nullptr), "out_key_count is null"},
      {store_->CountKeysApprox(nullptr), "out_key_count is null"},
      {store_->CountUniqueValues(nullptr), "out_unique_value_count is null"},
      {store_->CountUniqueValuesApprox(nullptr),
       "out_unique_value_count is null"},
      {store_->GetObjectId("k", nullptr), "out_object_id is null"},
      {store_->GetObjectInfo("k", nullptr), "out_info is null"},
  };
  for (const auto& [status, message] : cases) {
    EXPECT_EQ(status.ToString(), std::string("Invalid argument: ") + message);
  }
}

}  // namespace
}  // namespace lumarith
