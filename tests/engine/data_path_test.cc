// Put, Get and Delete through the engine's public interface.

#include <gtest/gtest.h>
#include <rocksdb/slice.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sha256.h"
#include "engine/test_support.h"
#include "local/internal/records.h"

namespace lumarith {
namespace {

using rocksdb::Status;
using testing::StoreTest;

// Exercises single-key and batch reads, writes and deletes against a real store, and checks both
// the results and the bookkeeping behind them: batch sizes, byte totals, reference counts, expiry
// and access times. The fixture opens a store with its default options before each test; a test
// that needs others closes it, edits options_ and opens it again. Calls reach the store through
// store_, while log_ collects the metrics and spans it reports and clock_ moves time by hand.
// Because log_ accumulates, tests clear it just before the call they measure. Some tests damage or
// inspect records directly through the Raw helpers, and those that alter records do so while the
// store is closed.
class DataPathTest : public StoreTest {
 protected:
  void SetUp() override { Open(); }

  // Batch writes reported by the last Put or Delete; 0 when not sampled.
  int64_t LastBatchWrites(const char* op) {
    // Samples pile up until log_ is cleared, so the last one belongs to the latest call that
    // reported. A result of 0 can mean an empty batch or no sample at all; callers clear the log
    // first when a stale sample would mislead.
    auto samples =
        log_->Samples(std::string("lumarith.") + op + ".batch_writes");
    return samples.empty() ? 0 : samples.back();
  }
};

// One Put and what it must report. A no-op overwrite also counts as a dedup hit, since its content
// is already stored.
struct PutStep {
  const char* key;
  const char* value;
  int64_t batch_writes;
  bool dedup_hit;
  bool noop;
  // Objects whose last reference this put dropped, so that they were removed in the same call.
  int64_t gc_deleted;
};

// Two keys are driven through new content, sharing, rewriting and release, and the accounting is
// checked after every step because each step builds on the state left by the one before.
TEST_F(DataPathTest, PutSequenceAccounting) {
  // The write counts add up from parts: new content costs 6, a dedup hit 2 (key and count),
  // releasing the old object 1 more, and collecting it 5 more. So the fifth step is 2 + 1 + 5 = 8
  // and the last is 6 + 1 + 5 = 12. Reordering the steps changes the expected numbers.
  const PutStep steps[] = {
      {"k", "vvvv", 6, false, false, 0},    // new object
      {"k2", "vvvv", 2, true, false, 0},    // dedup hit
      {"k", "vvvv", 0, true, true, 0},      // no-op overwrite
      {"k", "wwwwww", 7, false, false, 0},  // new object, v released
      {"k2", "wwwwww", 8, true, false, 1},  // v's last reference: collected
      {"k2", "xx", 7, false, false, 0},     // w keeps k
      {"k", "yyy", 12, false, false, 1},    // new object and w collected
  };
  // Total value bytes held after each step, with shared content counted once. Step four holds
  // "vvvv" and "wwwwww", 4 + 6 = 10; step five collects the first and leaves 6; the last holds
  // "xx" and "yyy", 2 + 3 = 5.
  const uint64_t expected_bytes[] = {4, 4, 4, 10, 6, 8, 5};
  for (size_t i = 0; i < std::size(steps); ++i) {
    const PutStep& step = steps[i];
    SCOPED_TRACE(std::to_string(i) + ": " + step.key + "=" + step.value);
    // Counters are compared as totals, so what earlier steps reported has to go first.
    log_->Clear();
    MustPut(step.key, step.value);
    EXPECT_EQ(LastBatchWrites("put"), step.batch_writes);
    EXPECT_EQ(log_->CounterTotal("lumarith.put.dedup_hit_total"),
              step.dedup_hit ? 1 : 0);
    EXPECT_EQ(log_->CounterTotal("lumarith.put.dedup_miss_total"),
              step.dedup_hit ? 0 : 1);
    EXPECT_EQ(log_->CounterTotal("lumarith.put.object_created_total"),
              step.dedup_hit ? 0 : 1);
    EXPECT_EQ(log_->CounterTotal("lumarith.put.noop_overwrite_total"),
              step.noop ? 1 : 0);
    EXPECT_EQ(log_->CounterTotal("lumarith.gc.deleted_objects_total"),
              step.gc_deleted);
    // A single sample of 1 means that the put committed on its first try, with no retry.
    EXPECT_EQ(log_->Samples("lumarith.put.attempts"), std::vector<int64_t>{1});
    EXPECT_EQ(log_->CounterTotal("lumarith.put.ok_total"), 1);
    EXPECT_EQ(store_->GetTotalStoreBytes(), expected_bytes[i]);
    EXPECT_EQ(MustGet(step.key), step.value);
    ExpectConsistent();
  }
  uint64_t objects = 0;
  ASSERT_TRUE(store_->CountUniqueValues(&objects).ok());
  EXPECT_EQ(objects, 2u);  // "xx" and "yyy"
}

TEST_F(DataPathTest, NewContentPutTraceInOrder) {
  // Drops whatever opening the store in SetUp reported, so the trace holds this put alone.
  log_->Clear();
  MustPut("key", "value");
  std::vector<std::string> trace;
  // Kind and name are joined by a space, which is why the closing entry, whose name is empty,
  // reads "end " with a trailing space.
  for (const auto& c : log_->calls()) trace.push_back(c.kind + " " + c.name);
  // The order is part of the check. Hashing is reported before the dedup outcome, and the commit
  // before the total latency and the attempt count. Adding or moving a metric in the put path
  // means updating this list.
  const std::vector<std::string> expected = {
      "counter lumarith.put.calls",
      "histogram lumarith.put.value_bytes",
      "start_span lumarith.Put",
      "attr key_bytes",
      "attr value_bytes",
      "histogram lumarith.put.sha256_us",
      "counter lumarith.put.dedup_miss_total",
      "counter lumarith.put.object_created_total",
      "histogram lumarith.put.commit_us",
      "histogram lumarith.put.latency_us",
      "histogram lumarith.put.attempts",
      "histogram lumarith.put.batch_writes",
      "counter lumarith.put.ok_total",
      "attr latency_us",
      "attr attempts",
      "attr dedup_hit",
      "attr had_old",
      "attr noop_overwrite",
      "attr_text status",
      "end ",
  };
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(log_->Attribute("key_bytes"), 3);
  EXPECT_EQ(log_->Attribute("value_bytes"), 5);
}

// GetCached answers exactly as Get would when memory alone can, and says
// Incomplete whenever Get would have to do more: read a table, write a
// touch, or report to a hook.
TEST_F(DataPathTest, GetCachedAnswersFromMemoryOrSaysIncomplete) {
  MustPut("k", "v");
  std::string v;
  EXPECT_TRUE(store_->GetCached("k", &v).IsIncomplete());  // hooks are set
  // With hooks set, a memory-only read would have to report to them and so declines. The rest of
  // the test needs them off, along with short expiry and touch intervals, hence the reopen.
  Close();
  options_.metrics = nullptr;
  options_.tracer = nullptr;
  options_.default_ttl_seconds = 10;
  options_.lru_update_interval_seconds = 5;
  Open();
  MustPut("m", "mem");  // every record in a memtable
  // The advances accumulate. The third read happens 6 s after the put, past the 5 s touch interval
  // but within the 10 s lifetime. The fourth happens at 11 s, when a touch is due as well, yet
  // expiry decides the answer.
  const struct {
    const char* when;
    uint64_t advance_us;
    const char* key;
    std::string expected;
  } steps[] = {
      {"fresh", 0, "m", "OK"},
      {"missing key", 0, "missing", "NotFound: "},
      {"touch due", 6'000'000, "m",
       "Result incomplete: an access-time touch is due"},
      {"expired", 5'000'000, "m", "NotFound: Object expired"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.when);
    clock_.Advance(step.advance_us);
    v.clear();
    EXPECT_EQ(store_->GetCached(step.key, &v).ToString(), step.expected);
    // On the other outcomes only the status is checked.
    if (step.expected == "OK") {
      EXPECT_EQ(v, "mem");
    }
  }
  // After a reopen the records are in tables and the block cache is empty:
  // a read needs I/O. Get loads the blocks; then memory answers.
  MustPut("k2", "w");
  Reopen();
  EXPECT_TRUE(store_->GetCached("k2", &v).IsIncomplete());
  EXPECT_EQ(MustGet("k2"), "w");
  EXPECT_TRUE(store_->GetCached("k2", &v).ok());
  EXPECT_EQ(v, "w");
  EXPECT_EQ(store_->GetCached("k2", nullptr).ToString(),
            "Invalid argument: value_bytes_out is null");
  // Closes the store but keeps the object, so the next call can show how a closed store answers.
  store_->Close();
  EXPECT_EQ(store_->GetCached("k2", &v).ToString(),
            "Invalid argument: db is closed");
}

// Values of at least min_blob_size live in blob files. The pinned reads
// hand out the database's own memory wherever it has the value whole (a
// table block in the cache, a value read from a blob file), so a caller
// copies it once; only a value in a write buffer is copied into the slice.
// The memory-only read leaves a large value alone rather than read it
// where a caller holds a lock of its own, or read it twice.
TEST_F(DataPathTest, PinnedReadsAcrossWriteBuffersTablesAndBlobFiles) {
  // The memory-only reads answer Incomplete while hooks are set, so they are switched off here
  // too. The two sizes below fall on either side of the 1024-byte blob threshold: 100 bytes stays
  // in the table, 5000 goes to a blob file.
  Close();
  options_.metrics = nullptr;
  options_.tracer = nullptr;
  options_.min_blob_size = 1024;
  Open();
  const std::string small(100, 's');
  const std::string large(5000, 'L');
  MustPut("small", small);
  MustPut("large", large);
  MustPut("empty", "");

  rocksdb::PinnableSlice value;
  ASSERT_TRUE(store_->GetCachedPinned("small", &value).ok());
  EXPECT_EQ(value.ToString(), small);
  // The value is still in a write buffer, so no file read would be needed; it is declined for its
  // size. The full read that follows returns it.
  EXPECT_TRUE(store_->GetCachedPinned("large", &value).IsIncomplete());
  ASSERT_TRUE(store_->GetPinned("large", &value).ok());
  EXPECT_EQ(value.ToString(), large);
  EXPECT_FALSE(value.IsPinned());  // a write buffer's copy

  Reopen();  // everything in table and blob files now
  // Confirms that the reopen really produced a blob file; otherwise the pinned read of the large
  // value below would not be testing that path.
  bool blob_file = false;
  for (const auto& entry : std::filesystem::directory_iterator(path())) {
    blob_file |= entry.path().extension() == ".blob";
  }
  EXPECT_TRUE(blob_file);
  EXPECT_TRUE(store_->GetCachedPinned("large", &value).IsIncomplete());
  ASSERT_TRUE(store_->GetPinned("large", &value).ok());
  EXPECT_EQ(value.ToString(), large);
  EXPECT_TRUE(value.IsPinned());
  // After the reopen the small value's block is not yet cached. This read brings it in, which lets
  // the memory-only read on the next line succeed.
  ASSERT_TRUE(store_->GetPinned("small", &value).ok());  // loads its block
  ASSERT_TRUE(store_->GetCachedPinned("small", &value).ok());
  EXPECT_EQ(value.ToString(), small);
  EXPECT_TRUE(value.IsPinned());
  ASSERT_TRUE(store_->GetPinned("empty", &value).ok());
  EXPECT_EQ(value.size(), 0u);
  EXPECT_TRUE(store_->GetPinned("missing", &value).IsNotFound());

  // An absent key sits in the middle and one key appears twice. Results are matched to keys by
  // position, so the gap must not shift later answers and both copies of the repeated key must be
  // filled.
  const std::vector<std::string_view> keys = {"small", "missing", "large",
                                              "empty", "large"};
  std::vector<rocksdb::PinnableSlice> values;
  std::vector<Status> statuses;
  // The call as a whole succeeds even though one key is absent; that shows up in the key's own
  // status, beside an empty value.
  ASSERT_TRUE(store_->GetManyPinned(keys, &values, &statuses).ok());
  std::vector<std::string> copies;
  ASSERT_TRUE(store_->GetMany(keys, &copies, &statuses).ok());
  const std::vector<std::string> expected = {small, "", large, "", large};
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(statuses[i].IsNotFound(), keys[i] == "missing");
    EXPECT_EQ(values[i].ToString(), expected[i]);
    EXPECT_EQ(copies[i], expected[i]);
  }
  EXPECT_TRUE(values[2].IsPinned());
  // Lets go of the pinned slices, which refer to the database's own memory, well before the store
  // is closed.
  values.clear();
  std::string copy;
  ASSERT_TRUE(store_->Get("large", &copy).ok());
  EXPECT_EQ(copy, large);

  EXPECT_EQ(store_->GetPinned("large", nullptr).ToString(),
            "Invalid argument: value_bytes_out is null");
  EXPECT_EQ(store_->GetManyPinned(keys, nullptr, &statuses).ToString(),
            "Invalid argument: values is null");
  // A pinned slice must not outlive the database it points into, so it is released before Close.
  value.Reset();
  store_->Close();
  EXPECT_EQ(store_->GetPinned("large", &value).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(store_->GetCachedPinned("large", &value).ToString(),
            "Invalid argument: db is closed");
}

// A Store that implements only the string reads, as the cluster backend
// does, forwarding everything to a local store: the pinned reads then come
// from Store's defaults.
class StringReadsOnly : public Store {
 public:
  // Takes sole ownership of the wrapped store. The three pinned reads are deliberately not
  // overridden here; overriding one would bypass the default this class exists to reach.
  explicit StringReadsOnly(std::unique_ptr<Store> inner)
      : inner_(std::move(inner)) {}
  Status Flush() override { return inner_->Flush(); }
  // Closes the inner store without destroying it, so later calls are still forwarded and come back
  // with its own "db is closed" status.
  void Close() override { inner_->Close(); }
  uint64_t GetWallClockMicros() const override {
    return inner_->GetWallClockMicros();
  }
  Status Put(std::string_view k, std::string_view v) override {
    return inner_->Put(k, v);
  }
  Status Get(std::string_view k, std::string* v) const override {
    return inner_->Get(k, v);
  }
  Status GetCached(std::string_view k, std::string* v) const override {
    return inner_->GetCached(k, v);
  }
  Status Delete(std::string_view k) override { return inner_->Delete(k); }
  Status PutMany(const std::vector<KeyValue>& items) override {
    return inner_->PutMany(items);
  }
  Status GetMany(const std::vector<std::string_view>& keys,
                 std::vector<std::string>* values,
                 std::vector<Status>* statuses) const override {
    return inner_->GetMany(keys, values, statuses);
  }
  Status DeleteMany(const std::vector<std::string_view>& keys,
                    uint64_t* n) override {
    return inner_->DeleteMany(keys, n);
  }
  Status ListKeys(std::vector<std::string>* out, uint64_t limit,
                  std::string_view prefix) const override {
    return inner_->ListKeys(out, limit, prefix);
  }
  // Both overloads are forwarded. In C++, declaring just one would hide the other from callers
  // using this type.
  Status ListKeys(std::vector<std::string>* out, uint64_t limit,
                  std::string_view prefix,
                  std::optional<std::string_view> after) const override {
    return inner_->ListKeys(out, limit, prefix, after);
  }
  Status CountKeys(uint64_t* n) const override { return inner_->CountKeys(n); }
  Status CountUniqueValues(uint64_t* n) const override {
    return inner_->CountUniqueValues(n);
  }
  Status CountKeysApprox(uint64_t* n) const override {
    return inner_->CountKeysApprox(n);
  }
  Status CountUniqueValuesApprox(uint64_t* n) const override {
    return inner_->CountUniqueValuesApprox(n);
  }
  Status GetObjectId(std::string_view k, std::string* id) const override {
    return inner_->GetObjectId(k, id);
  }
  Status GetObjectInfo(std::string_view k, ObjectInfo* info) const override {
    return inner_->GetObjectInfo(k, info);
  }
  Status Sweep(uint64_t* n) override { return inner_->Sweep(n); }
  Status Prune(uint64_t age, uint64_t idle, uint64_t* n) override {
    return inner_->Prune(age, idle, n);
  }
  Status EvictLRU(uint64_t target, uint64_t* n) override {
    return inner_->EvictLRU(target, n);
  }
  Status GetHealth(HealthStats* stats) const override {
    return inner_->GetHealth(stats);
  }
  uint64_t GetTotalStoreBytes() const override {
    return inner_->GetTotalStoreBytes();
  }
  Status GetTotalStoreBytesApprox(uint64_t* n) const override {
    return inner_->GetTotalStoreBytesApprox(n);
  }
  Status Compact() override { return inner_->Compact(); }
  Status GetDiskUsage(uint64_t* n) const override {
    return inner_->GetDiskUsage(n);
  }
  Status Checkpoint(const std::string& dir) override {
    return inner_->Checkpoint(dir);
  }
  void EmitCacheMetrics() override { inner_->EmitCacheMetrics(); }

 private:
  std::unique_ptr<Store> inner_;
};

TEST_F(DataPathTest, DefaultPinnedReadsGoThroughTheStringReads) {
  // GetCached is forwarded to the inner store, which would answer Incomplete for every key if
  // hooks were set.
  Close();
  options_.metrics = nullptr;
  options_.tracer = nullptr;
  Open();
  MustPut("a", "value of a");
  MustPut("b", std::string(20000, 'b'));
  // Moves the fixture's store into the wrapper and leaves store_ null. The MustPut calls therefore
  // come first, and everything below goes through the wrapper.
  StringReadsOnly store(std::move(store_));

  rocksdb::PinnableSlice value;
  ASSERT_TRUE(store.GetPinned("a", &value).ok());
  EXPECT_EQ(value.ToString(), "value of a");
  ASSERT_TRUE(store.GetCachedPinned("a", &value).ok());
  EXPECT_EQ(value.ToString(), "value of a");
  // Both keys were written moments ago and "a" is answered from memory, so it is the 20,000-byte
  // length that makes this one Incomplete. The default passes that status on rather than falling
  // back to a full read.
  EXPECT_TRUE(store.GetCachedPinned("b", &value).IsIncomplete());
  EXPECT_TRUE(store.GetPinned("missing", &value).IsNotFound());

  std::vector<rocksdb::PinnableSlice> values;
  std::vector<Status> statuses;
  ASSERT_TRUE(
      store.GetManyPinned({"b", "missing", "a"}, &values, &statuses).ok());
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].ToString(), std::string(20000, 'b'));
  EXPECT_TRUE(statuses[1].IsNotFound());
  EXPECT_EQ(values[2].ToString(), "value of a");

  // The defaults must give the same argument errors, word for word, as the local store's own
  // pinned reads, so callers cannot tell the two apart.
  EXPECT_EQ(store.GetPinned("a", nullptr).ToString(),
            "Invalid argument: value_bytes_out is null");
  EXPECT_EQ(store.GetCachedPinned("a", nullptr).ToString(),
            "Invalid argument: value_bytes_out is null");
  EXPECT_EQ(store.GetManyPinned({"a"}, nullptr, &statuses).ToString(),
            "Invalid argument: values is null");
  store.Close();
  EXPECT_EQ(store.GetPinned("a", &value).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(store.GetManyPinned({"a"}, &values, &statuses).ToString(),
            "Invalid argument: db is closed");
}

TEST_F(DataPathTest, GetTraceInOrder) {
  MustPut("key", "value");
  // Cleared after the put, so the trace begins with the read.
  log_->Clear();
  EXPECT_EQ(MustGet("key"), "value");
  std::vector<std::string> trace;
  for (const auto& c : log_->calls()) trace.push_back(c.kind + " " + c.name);
  // The key is looked up before the object, and the two are timed separately. The access time was
  // set by the put just before, so the touch is counted as skipped.
  const std::vector<std::string> expected = {
      "counter lumarith.get.calls",
      "start_span lumarith.Get",
      "attr key_bytes",
      "histogram lumarith.get.user_lookup_us",
      "histogram lumarith.get.object_lookup_us",
      "histogram lumarith.get.value_bytes",
      "counter lumarith.lru.skip_total",
      "histogram lumarith.get.latency_us",
      "counter lumarith.get.ok_total",
      "attr latency_us",
      "attr_text status",
      "end ",
  };
  EXPECT_EQ(trace, expected);
}

TEST_F(DataPathTest, GarbageCollectionOff) {
  Close();
  // With collection off, an object whose count falls to zero stays stored as an orphan. The second
  // put orphans "vvvv" and the delete orphans "wwww".
  options_.enable_gc = false;
  Open();
  MustPut("k", "vvvv");
  MustPut("k", "wwww");
  log_->Clear();
  ASSERT_TRUE(store_->Delete("k").ok());
  // The key and the count; the 5 further writes of a collection are absent.
  EXPECT_EQ(LastBatchWrites("delete"), 2);
  EXPECT_EQ(log_->CounterTotal("lumarith.gc.deleted_objects_total"), 0);
  // 4 + 4 bytes, since orphans still count toward the total.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 8u);  // both orphans stay
  HealthStats h;
  ASSERT_TRUE(store_->GetHealth(&h).ok());
  EXPECT_EQ(h.orphaned_objects, 2u);
  ExpectConsistent();
}

TEST_F(DataPathTest, DeleteCases) {
  MustPut("a", "shared");
  MustPut("b", "shared");
  log_->Clear();
  Status s = store_->Delete("missing");
  EXPECT_TRUE(s.IsNotFound());
  EXPECT_EQ(log_->CounterTotal("lumarith.delete.not_found_total"), 1);

  // "b" still refers to the shared object, so this delete removes the key and lowers the count, 2
  // writes, and the content stays readable.
  ASSERT_TRUE(store_->Delete("a").ok());
  EXPECT_EQ(MustGet("b"), "shared");
  EXPECT_EQ(LastBatchWrites("delete"), 2);

  log_->Clear();
  ASSERT_TRUE(store_->Delete("b").ok());
  // The last reference is gone: 2 writes as before plus 5 that remove the object's records.
  EXPECT_EQ(LastBatchWrites("delete"), 7);
  EXPECT_EQ(log_->CounterTotal("lumarith.gc.deleted_objects_total"), 1);
  EXPECT_EQ(log_->Events(), std::vector<std::string>{"gc.delete_object"});
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
  // A complete delete leaves no row behind in any of the six families, the indexes included.
  for (const char* family :
       {"lumarith_object_store", "lumarith_object_meta", "lumarith_refcount",
        "lumarith_dedup_index", "lumarith_lru_index", "lumarith_user_kv"}) {
    EXPECT_EQ(testing::RawCount(path(), family), 0u) << family;
  }
}

TEST_F(DataPathTest, MaxRetriesZeroMakesNoAttempt) {
  Close();
  // Zero is honoured as a limit, not read as unlimited or as a default: the call times out before
  // trying a commit.
  options_.max_retries = 0;
  Open();
  log_->Clear();
  EXPECT_EQ(store_->Put("k", "v").ToString(),
            "Operation timed out: Put exceeded max_retries");
  EXPECT_EQ(log_->Samples("lumarith.put.attempts"), std::vector<int64_t>{0});
  // The value is hashed once, ahead of the retry loop, so the timing is sampled even though no
  // attempt was made.
  EXPECT_EQ(log_->Samples("lumarith.put.sha256_us").size(), 1u);
  EXPECT_EQ(log_->CounterTotal("lumarith.put.timed_out_total"), 1);
  EXPECT_EQ(store_->Delete("k").ToString(),
            "Operation timed out: Delete exceeded max_retries");
  EXPECT_EQ(log_->Samples("lumarith.delete.attempts"), std::vector<int64_t>{0});
  EXPECT_EQ(testing::RawCount(path(), "lumarith_user_kv"), 0u);
}

// Empty keys and empty values are ordinary data: they can be stored, read back and deleted, and
// the read reports a size of 0 rather than skipping the sample.
TEST_F(DataPathTest, EmptyKeyAndValue) {
  MustPut("", "");
  EXPECT_EQ(MustGet(""), "");
  EXPECT_EQ(log_->Samples("lumarith.get.value_bytes").back(), 0);
  ASSERT_TRUE(store_->Delete("").ok());
}

TEST_F(DataPathTest, GetArgumentChecksAndMissingRecords) {
  EXPECT_EQ(store_->Get("k", nullptr).ToString(),
            "Invalid argument: value_bytes_out is null");
  std::string v;
  log_->Clear();
  EXPECT_TRUE(store_->Get("never", &v).IsNotFound());
  EXPECT_EQ(log_->CounterTotal("lumarith.get.not_found_total"), 1);

  MustPut("k", "value");
  const std::string id = ObjectId("k");
  // The raw helper changes the database files directly, so the store is closed around it.
  Close();
  // Removes the stored bytes but leaves the user key pointing at them.
  ASSERT_TRUE(testing::RawDelete(path(), "lumarith_object_store", id).ok());
  Open();
  log_->Clear();
  EXPECT_TRUE(store_->Get("k", &v).IsNotFound());
  // Tells this case from a key that never existed: the key was found and the read went on to look
  // for the object, yet the caller still gets NotFound.
  EXPECT_EQ(log_->Samples("lumarith.get.object_lookup_us").size(), 1u);
}

TEST_F(DataPathTest, TimeToLiveBoundary) {
  Close();
  options_.default_ttl_seconds = 10;
  Open();
  MustPut("k", "v");
  // The clock is in microseconds, so this is exactly the 10 s lifetime. Expiry needs an age
  // greater than the limit, which the single microsecond added below supplies.
  clock_.Advance(10'000'000);
  EXPECT_EQ(MustGet("k"), "v");  // exactly the limit is not expired
  clock_.Advance(1);
  std::string v;
  log_->Clear();
  EXPECT_EQ(store_->Get("k", &v).ToString(), "NotFound: Object expired");
  EXPECT_EQ(log_->CounterTotal("lumarith.get.expired_total"), 1);
  // Reading an expired object reports it as gone but does not delete it; the row is still there.
  EXPECT_EQ(testing::RawCount(path(), "lumarith_object_store"), 1u);
}

// Putting stored content again renews its object's creation time, whatever
// the object's age: the new key (and the old ones) read for a full time to
// live from the put, and Sweep leaves the object.
TEST_F(DataPathTest, PutOfStoredContentRenewsIt) {
  Close();
  options_.default_ttl_seconds = 10;
  Open();
  struct Case {
    const char* name;
    uint64_t age_us;  // of the object when its content is put again
  };
  const Case cases[] = {
      {"young", 1},
      {"near its end", 9'900'000},
      {"at its limit", 10'000'000},
      {"expired", 10'000'001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate value per case, so that no case finds the content of an earlier one already
    // stored.
    const std::string value = std::string("v-") + c.name;
    const std::string old_key = std::string("a-") + c.name;
    const std::string new_key = std::string("b-") + c.name;
    MustPut(old_key, value);
    const std::string id = ObjectId(old_key);
    clock_.Advance(c.age_us);
    log_->Clear();
    MustPut(new_key, value);
    // Even an expired object is reused under the same id rather than replaced by a new one.
    EXPECT_EQ(ObjectId(new_key), id);
    EXPECT_EQ(log_->CounterTotal("lumarith.put.dedup_hit_total"), 1);
    // Key, count and the renewed metadata.
    EXPECT_EQ(log_->Samples("lumarith.put.batch_writes"),
              std::vector<int64_t>{3});
    // In the "young" case the object would now be 10,000,001 µs old had the put not renewed it,
    // one past the limit. With renewal its age is exactly the limit, which still reads.
    clock_.Advance(10'000'000);  // a full time to live after the put
    // Sweep takes only the earlier cases' objects, which have expired.
    uint64_t swept = 0;
    ASSERT_TRUE(store_->Sweep(&swept).ok());
    EXPECT_EQ(MustGet(new_key), value);
    EXPECT_EQ(MustGet(old_key), value);
    // One microsecond more and it expires, so the renewal grants one full lifetime and no longer.
    clock_.Advance(1);
    std::string v;
    EXPECT_TRUE(store_->Get(new_key, &v).IsNotFound());
  }
  // The same key put again with its content renews it as well, expired or
  // not, and so does a batch.
  MustPut("k", "w");
  // Two waits of 9 s make 18 s since the first put, well past the 10 s lifetime, so the read
  // succeeds only because the second put restarted the clock. The batch put below gets the same
  // check.
  clock_.Advance(9'000'000);
  MustPut("k", "w");
  clock_.Advance(9'000'000);
  EXPECT_EQ(MustGet("k"), "w");
  ASSERT_TRUE(store_->PutMany({{"k2", "w"}}).ok());
  clock_.Advance(9'000'000);
  EXPECT_EQ(MustGet("k2"), "w");
  EXPECT_EQ(MustGet("k"), "w");
  ExpectConsistent();
}

// Without a time to live a put of stored content writes no metadata.
TEST_F(DataPathTest, PutOfStoredContentWithoutTimeToLiveLeavesItsTimes) {
  // The counterpart of the test above, where a lifetime was set and the same kind of put took 3
  // writes, the third being the metadata.
  MustPut("a", "v");
  clock_.Advance(5'000'000);
  log_->Clear();
  MustPut("b", "v");
  // The key and the count only.
  EXPECT_EQ(log_->Samples("lumarith.put.batch_writes"),
            std::vector<int64_t>{2});
  ExpectConsistent();
}

TEST_F(DataPathTest, AccessTouchWithIntervalZero) {
  Close();
  // With an interval of zero every read counts as due for a touch, even one microseconds after the
  // last.
  options_.lru_update_interval_seconds = 0;
  Open();
  const uint64_t t0 = clock_.WallClockMicros();
  MustPut("k", "v");
  const std::string id = ObjectId("k");
  clock_.Advance(5);
  MustGet("k");
  clock_.Advance(7);
  log_->Clear();
  MustGet("k");
  EXPECT_EQ(log_->CounterTotal("lumarith.lru.update_total"), 1);
  // The reads happen at t0 + 5 and t0 + 12. A single index entry, carrying the later time, shows
  // that a touch moves the entry: the older one is removed instead of being left beside it.
  EXPECT_EQ(testing::RawKeys(path(), "lumarith_lru_index"),
            std::vector<std::string>{internal::MakeLRUKey(t0 + 12, id)});
  ExpectConsistent();
}

TEST_F(DataPathTest, AccessTouchDefaultIntervalSkips) {
  MustPut("k", "v");
  // One second short of the default interval of 3600 s. The skipped read must not record an access
  // time, or the read one second later would not be due.
  clock_.Advance(3599'000'000);
  log_->Clear();
  MustGet("k");
  EXPECT_EQ(log_->CounterTotal("lumarith.lru.skip_total"), 1);
  clock_.Advance(1'000'000);
  log_->Clear();
  MustGet("k");
  EXPECT_EQ(log_->CounterTotal("lumarith.lru.update_total"), 1);
  ExpectConsistent();
}

TEST_F(DataPathTest, MetadataWithoutTimesNeitherExpiresNorIsTouched) {
  Close();
  // Both limits are set so tight that an object with known times would be expired and due for a
  // touch after the 100 s below.
  options_.default_ttl_seconds = 1;
  options_.lru_update_interval_seconds = 0;
  Open();
  MustPut("k", "v");
  const std::string id = ObjectId("k");
  Close();
  // Metadata with a digest and nothing else set. The digest is given 32 bytes, the length of a
  // SHA-256 result.
  internal::ObjectMeta bare;
  bare.digest = std::string(32, 'x');
  ASSERT_TRUE(
      testing::RawPut(path(), "lumarith_object_meta", id, bare.Serialize())
          .ok());
  Open();
  clock_.Advance(100'000'000);
  log_->Clear();
  EXPECT_EQ(MustGet("k"), "v");
  // Neither counter moves: without a recorded access time the read does not count a skip either.
  EXPECT_EQ(log_->CounterTotal("lumarith.lru.update_total"), 0);
  EXPECT_EQ(log_->CounterTotal("lumarith.lru.skip_total"), 0);
}

TEST_F(DataPathTest, ClockSetBackIsNotElapsedTime) {
  Close();
  options_.default_ttl_seconds = 1;
  Open();
  MustPut("k", "v");
  // Now lies 50 s before the creation time. An unsigned subtraction would wrap to an enormous age,
  // expiring the object and making a touch due; the store has to treat this as no time passed.
  clock_.Set(clock_.WallClockMicros() - 50'000'000);
  log_->Clear();
  EXPECT_EQ(MustGet("k"), "v");                                 // not expired
  EXPECT_EQ(log_->CounterTotal("lumarith.lru.skip_total"), 1);  // not due
}

TEST_F(DataPathTest, NormalizationSharesFirstStoredBytes) {
  Close();
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  Open();
  MustPut("k1", "a  b");
  log_->Clear();
  MustPut("k2", "a b");
  EXPECT_EQ(log_->CounterTotal("lumarith.put.dedup_hit_total"), 1);
  EXPECT_EQ(log_->Attribute("normalized_bytes"), 3);
  EXPECT_EQ(log_->Samples("lumarith.put.normalize_us").size(), 1u);
  // Normalization affects only the comparison. "a  b" and "a b" match once whitespace is folded,
  // so both keys share one object, and the second key reads back the bytes stored first, not the
  // ones it was given.
  EXPECT_EQ(MustGet("k2"), "a  b");
}

TEST_F(DataPathTest, NormalizationLimitHashesLongValuesRaw) {
  Close();
  options_.normalization_mode = NormalizationMode::ASCII;
  // The limit is inclusive: the 4-byte values below are normalized and share an object, while the
  // 5-byte ones are hashed as they are and stay apart.
  options_.normalization_max_bytes = 4;
  Open();
  log_->Clear();
  MustPut("long", "ABCDE");
  EXPECT_TRUE(log_->Samples("lumarith.put.normalize_us").empty());
  EXPECT_FALSE(log_->Attribute("normalized_bytes").has_value());
  MustPut("long2", "abcde");  // would match only if normalized
  EXPECT_NE(ObjectId("long"), ObjectId("long2"));
  MustPut("short", "ABCD");
  MustPut("short2", "abcd");
  EXPECT_EQ(ObjectId("short"), ObjectId("short2"));
}

TEST_F(DataPathTest, DigestIsSha256OfValue) {
  MustPut("k", "");
  std::string expected;
  ASSERT_TRUE(internal::Sha256("", &expected));
  // The index is keyed by the raw digest itself, with no prefix or encoding, and holds one entry
  // for the one object.
  EXPECT_EQ(testing::RawKeys(path(), "lumarith_dedup_index"),
            std::vector<std::string>{expected});
}

// Null hooks must change nothing but the reporting. The second put covers the no-op path and the
// second delete the path where the key is already gone.
TEST_F(DataPathTest, NoHooksSameResults) {
  Close();
  options_.metrics = nullptr;
  options_.tracer = nullptr;
  Open();
  MustPut("k", "v");
  MustPut("k", "v");
  EXPECT_EQ(MustGet("k"), "v");
  std::string v;
  EXPECT_TRUE(store_->Get("x", &v).IsNotFound());
  EXPECT_TRUE(store_->Delete("k").ok());
  EXPECT_TRUE(store_->Delete("k").IsNotFound());
}

// Keys whose object maintenance removed stay deletable and overwritable; a
// partly present object is still reported as damage.
TEST_F(DataPathTest, KeysOfRemovedObjectsCanBeReleased) {
  MustPut("gone-del", "v1");
  MustPut("gone-put", "v1");
  MustPut("partial", "v2");
  // Both "gone" keys hold the same content, so this one id stands for the object behind each of
  // them.
  const std::string gone = ObjectId("gone-del");
  const std::string partial = ObjectId("partial");
  Close();
  for (const char* family :
       {"lumarith_object_store", "lumarith_object_meta", "lumarith_refcount"}) {
    ASSERT_TRUE(testing::RawDelete(path(), family, gone).ok());
  }
  // Here just the count is removed while the bytes and metadata remain, which makes the object
  // partly present.
  ASSERT_TRUE(testing::RawDelete(path(), "lumarith_refcount", partial).ok());
  Open();

  std::string v;
  EXPECT_TRUE(store_->Get("gone-del", &v).IsNotFound());
  log_->Clear();
  EXPECT_TRUE(store_->Delete("gone-del").ok());
  // There is no object left to release, so the batch holds the key's removal alone.
  EXPECT_EQ(LastBatchWrites("delete"), 1);
  EXPECT_TRUE(store_->Get("gone-del", &v).IsNotFound());
  EXPECT_TRUE(store_->Delete("gone-del").IsNotFound());

  MustPut("gone-put", "v3");
  EXPECT_EQ(MustGet("gone-put"), "v3");

  // The object's other records still exist, so a missing count cannot be taken for an object
  // already removed. Both delete and overwrite have to release it, and both refuse.
  EXPECT_EQ(store_->Delete("partial").ToString(),
            "Corruption: refcount underflow");
  EXPECT_EQ(store_->Put("partial", "v4").ToString(),
            "Corruption: refcount underflow");
  // "gone-put" and "partial" remain: the two refused calls left the damaged key in place.
  EXPECT_EQ(testing::RawCount(path(), "lumarith_user_kv"), 2u);
}

TEST_F(DataPathTest, FailedPutLeavesByteCounterAlone) {
  MustPut("k", "old");
  const std::string id = ObjectId("k");
  Close();
  // A count is stored as 8 bytes, so this 7-byte one cannot be decoded when the put tries to
  // release the old object.
  ASSERT_TRUE(
      testing::RawPut(path(), "lumarith_refcount", id, std::string(7, '\1'))
          .ok());
  Open();
  // The new object is staged, then releasing the old one fails.
  EXPECT_EQ(store_->Put("k", "new content").ToString(),
            "Corruption: refcount value is not uint64_le");
  EXPECT_EQ(store_->GetTotalStoreBytes(), 0u);
  // The key still leads to its old value and a single object is stored, so nothing staged for the
  // new content was committed.
  EXPECT_EQ(MustGet("k"), "old");
  EXPECT_EQ(testing::RawCount(path(), "lumarith_object_store"), 1u);
}

}  // namespace
}  // namespace lumarith
