// Reference counts and object removal on a real transactional database with
// records crafted directly.

#include <gtest/gtest.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <memory>

#include "engine/store_access.h"
#include "engine/test_support.h"
#include "local/internal/records.h"
#include "local/objects.h"

namespace lumarith::internal {
namespace {

using rocksdb::Status;
using testing::StoreTest;

// SetUp opens a store and then takes the raw database pointer and the Objects value from it. Tests
// use db_ to craft and inspect records directly, and objects_ to run the code under test inside a
// transaction they commit or drop themselves.
class ObjectOpsTest : public StoreTest {
 protected:
  void SetUp() override {
    Open();
    db_ = StoreAccess::db(*store_);
    objects_ = StoreAccess::objects(*store_);
  }

  rocksdb::ColumnFamilyHandle* refcount() {
    return StoreAccess::refcount(*store_);
  }
  rocksdb::ColumnFamilyHandle* object_store() {
    return StoreAccess::object_store(*store_);
  }
  rocksdb::ColumnFamilyHandle* dedup() {
    return StoreAccess::dedup_index(*store_);
  }
  rocksdb::ColumnFamilyHandle* meta_cf() {
    return StoreAccess::object_meta(*store_);
  }
  rocksdb::ColumnFamilyHandle* lru() { return StoreAccess::lru_index(*store_); }

  // The caller owns the transaction. Destroying it without Commit() discards what it staged and
  // frees its locks.
  std::unique_ptr<rocksdb::Transaction> Begin() {
    return std::unique_ptr<rocksdb::Transaction>(
        db_->BeginTransaction(rocksdb::WriteOptions()));
  }
  void Write(rocksdb::ColumnFamilyHandle* cf, const std::string& k,
             const std::string& v) {
    // ASSERT_TRUE returns from this helper only, so a failed Put marks the test as failed but the
    // caller runs on. A Put on a TransactionDB takes the key's lock itself, so records are crafted
    // before the test's own transaction touches them.
    ASSERT_TRUE(db_->Put(rocksdb::WriteOptions(), cf, k, v).ok());
  }
  bool Has(rocksdb::ColumnFamilyHandle* cf, const std::string& k) {
    std::string v;
    // A read error also gives false here, not just a missing key.
    return db_->Get(rocksdb::ReadOptions(), cf, k, &v).ok();
  }
  std::string Read(rocksdb::ColumnFamilyHandle* cf, const std::string& k) {
    std::string v;
    // Unlike in Has, a missing key is a test failure here.
    EXPECT_TRUE(db_->Get(rocksdb::ReadOptions(), cf, k, &v).ok());
    return v;
  }

  // Writes the five records of an object of `size` bytes with the given
  // times; returns its metadata.
  ObjectMeta CraftObject(const std::string& id, uint64_t size,
                         uint64_t time = 5, uint64_t count = 1) {
    ObjectMeta meta;
    // The digest is the first byte of the id repeated, not a hash of the value, so two ids that
    // start with the same byte would share one dedup key.
    meta.digest = std::string(32, id[0]);
    meta.created_at_us = time;
    meta.last_access_us = time;
    meta.size_bytes = size;
    Write(object_store(), id, std::string(size, 'v'));
    Write(meta_cf(), id, meta.Serialize());
    // The key must use the same time as meta.last_access_us, because removal can find this entry
    // only by rebuilding its key from the metadata.
    Write(lru(), MakeLRUKey(time, id), "");
    Write(dedup(), meta.digest, id);
    Write(refcount(), id, EncodeRefcount(count));
    return meta;
  }

  rocksdb::TransactionDB* db_ = nullptr;
  Objects objects_;
  const std::string id_ = std::string(16, 'A');
};

// One row of the table. An empty new_count means the call must fail and leave both the output and
// the stored record as they were.
struct AdjustCase {
  const char* name;
  std::optional<std::string> stored;  // nullopt: no record
  int64_t delta;
  std::string status;  // ToString of the expected status
  std::optional<uint64_t> new_count;
};

// The sign and size of the delta do not act as in a sum: -1 lowers by one and the other deltas
// tried raise by one, so a stored 3 with delta 7 gives 4, not 10. Lowering 1 leaves a record that
// holds zero, which a later raise takes back to 1.
TEST_F(ObjectOpsTest, AdjustRefcountCases) {
  const AdjustCase cases[] = {
      {"raise missing", std::nullopt, +1, "OK", 1},
      {"lower missing", std::nullopt, -1, "Corruption: refcount underflow",
       std::nullopt},
      {"lower stored 0", EncodeRefcount(0), -1,
       "Corruption: refcount underflow", std::nullopt},
      {"lower 1 keeps a zero record", EncodeRefcount(1), -1, "OK", 0},
      {"raise orphan", EncodeRefcount(0), +1, "OK", 1},
      {"any other delta raises", EncodeRefcount(3), 7, "OK", 4},
      {"7 bytes, lower", std::string(7, '\0'), -1,
       "Corruption: refcount value is not uint64_le", std::nullopt},
      {"9 bytes, raise", std::string(9, '\0'), +1,
       "Corruption: refcount value is not uint64_le", std::nullopt},
  };
  for (const AdjustCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one key, so the record of the row before has to go first. Deleting an absent
    // key is also OK.
    ASSERT_TRUE(db_->Delete(rocksdb::WriteOptions(), refcount(), id_).ok());
    if (c.stored) Write(refcount(), id_, *c.stored);
    auto txn = Begin();
    // No row expects 999, so an output that was left alone can be told from a written 0 or 1.
    uint64_t count = 999;
    Staged staged;
    Status s = objects_.AdjustCount(txn.get(), id_, c.delta, &count, &staged);
    EXPECT_EQ(s.ToString(), c.status);
    // Failed calls are committed too, since a write they had staged would otherwise stay hidden
    // from the checks below.
    ASSERT_TRUE(txn->Commit().ok());
    if (c.new_count) {
      EXPECT_EQ(count, *c.new_count);
      EXPECT_EQ(Read(refcount(), id_), EncodeRefcount(*c.new_count));
    } else {
      EXPECT_EQ(count, 999u) << "output written on failure";
      // Nothing was written: the record is as crafted.
      EXPECT_EQ(Has(refcount(), id_), c.stored.has_value());
      if (c.stored) {
        EXPECT_EQ(Read(refcount(), id_), *c.stored);
      }
    }
  }
}

TEST_F(ObjectOpsTest, NullTransactionRefused) {
  uint64_t count = 0;
  Staged staged;
  EXPECT_EQ(objects_.AdjustCount(nullptr, id_, 1, &count, &staged).ToString(),
            "Invalid argument: txn is null");
  EXPECT_EQ(objects_.Remove(nullptr, id_, &staged).ToString(),
            "Invalid argument: txn is null");
}

TEST_F(ObjectOpsTest, CommittedDeletionLeavesNoRecord) {
  // The time differs from the default 5, so the last check passes only if the LRU key was rebuilt
  // from the stored time.
  ObjectMeta meta = CraftObject(id_, 40, /*time=*/77);
  auto txn = Begin();
  Staged staged;
  ASSERT_TRUE(objects_.Remove(txn.get(), id_, &staged).ok());
  // The size is noted in staged as soon as Remove returns, before the commit.
  EXPECT_EQ(staged.bytes.removed, 40u);
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_FALSE(Has(object_store(), id_));
  EXPECT_FALSE(Has(meta_cf(), id_));
  EXPECT_FALSE(Has(refcount(), id_));
  EXPECT_FALSE(Has(dedup(), meta.digest));
  EXPECT_FALSE(Has(lru(), MakeLRUKey(77, id_)));
}

TEST_F(ObjectOpsTest, DedupEntryOfAnotherObjectIsKept) {
  ObjectMeta meta = CraftObject(id_, 10);
  const std::string other(16, 'B');
  // This replaces the entry CraftObject made: the digest now leads to B while A's metadata still
  // names it. Remove has to compare the id in the entry before deleting, or B would lose its
  // entry.
  Write(dedup(), meta.digest, other);
  auto txn = Begin();
  Staged staged;
  ASSERT_TRUE(objects_.Remove(txn.get(), id_, &staged).ok());
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_EQ(Read(dedup(), meta.digest), other);
  EXPECT_FALSE(Has(meta_cf(), id_));
}

TEST_F(ObjectOpsTest, MissingDedupEntryIsFine) {
  ObjectMeta meta = CraftObject(id_, 10);
  ASSERT_TRUE(db_->Delete(rocksdb::WriteOptions(), dedup(), meta.digest).ok());
  auto txn = Begin();
  Staged staged;
  EXPECT_TRUE(objects_.Remove(txn.get(), id_, &staged).ok());
}

TEST_F(ObjectOpsTest, MetadataWithoutTimesHasNoLRUEntryAndNoSize) {
  CraftObject(id_, 10, /*time=*/0);
  ObjectMeta bare;
  bare.digest = std::string(32, 'z');
  // Only the metadata is replaced; the 10-byte value and the LRU entry at time 0 stay. Remove
  // takes the size from the metadata, so it counts 0 bytes, and it takes a zero time to mean that
  // there is no LRU entry.
  Write(meta_cf(), id_, bare.Serialize());  // all numbers zero
  auto txn = Begin();
  Staged staged;
  ASSERT_TRUE(objects_.Remove(txn.get(), id_, &staged).ok());
  ASSERT_TRUE(txn->Commit().ok());
  EXPECT_EQ(staged.bytes.removed, 0u);
  EXPECT_TRUE(Has(lru(), MakeLRUKey(0, id_)));  // nothing tells its key
}

TEST_F(ObjectOpsTest, MissingMetadataStagesCleanupThatIsDiscarded) {
  CraftObject(id_, 10);
  ASSERT_TRUE(db_->Delete(rocksdb::WriteOptions(), meta_cf(), id_).ok());
  {
    auto txn = Begin();
    Staged staged;
    // The cleanup named in the message is only staged. Reads through db_ see committed data, so
    // the records below are still there once the transaction is dropped.
    EXPECT_EQ(objects_.Remove(txn.get(), id_, &staged).ToString(),
              "Corruption: object_meta missing; best-effort cleanup done");
    // The caller abandons the transaction.
  }
  EXPECT_TRUE(Has(object_store(), id_));
  EXPECT_TRUE(Has(refcount(), id_));
}

TEST_F(ObjectOpsTest, PendingBytesSaturateAndApplyOnlyWhenAsked) {
  std::atomic<uint64_t> counter{100};
  PendingBytes pending;
  pending.removed = 250;
  // Staging alone (a rolled-back transaction) leaves the counter alone.
  EXPECT_EQ(counter.load(), 100u);
  // Taking 250 from 100 must stop at 0 and not wrap around to a huge value.
  pending.ApplyTo(&counter);
  EXPECT_EQ(counter.load(), 0u);
  PendingBytes grow;
  grow.added = 30;
  grow.removed = 10;
  // From 0, adding 30 and removing 10 gives 20. Removing first would stop at 0 and then end at 30,
  // so the addition has to count before the clamp.
  grow.ApplyTo(&counter);
  EXPECT_EQ(counter.load(), 20u);
}

}  // namespace
}  // namespace lumarith::internal
