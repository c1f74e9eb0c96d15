// A file system that fails writes or syncs on demand: every operation that
// writes must report the failure, and the store must come back intact once
// the fault is gone.

#include <gtest/gtest.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

#include <atomic>
#include <functional>
#include <memory>

#include "engine/store_access.h"
#include "engine/test_support.h"

namespace lumarith {
namespace {

using rocksdb::IOStatus;
using testing::FindingCount;
using testing::StoreTest;

struct Faults {
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> fail_blob_writes{false};
  std::atomic<bool> blob_disk_full{false};  // blob writes find no space
  std::atomic<bool> fail_syncs{false};
  std::atomic<int> injected{0};

  void Clear() {
    fail_writes = fail_blob_writes = blob_disk_full = fail_syncs = false;
  }
  IOStatus Write(bool blob_file) {
    if (blob_file && blob_disk_full) {
      ++injected;
      return IOStatus::NoSpace("injected: no space for a blob file");
    }
    if (!fail_writes && !(blob_file && fail_blob_writes)) return IOStatus::OK();
    ++injected;
    return IOStatus::IOError("injected write fault");
  }
  IOStatus Sync() {
    if (!fail_syncs) return IOStatus::OK();
    ++injected;
    return IOStatus::IOError("injected sync fault");
  }
};

class FaultyFile : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  FaultyFile(std::unique_ptr<rocksdb::FSWritableFile> file,
             const std::string& name, Faults* faults)
      : FSWritableFileOwnerWrapper(std::move(file)),
        blob_file_(name.size() > 5 &&
                   name.compare(name.size() - 5, 5, ".blob") == 0),
        faults_(faults) {}

  IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                  rocksdb::IODebugContext* dbg) override {
    IOStatus s = faults_->Write(blob_file_);
    return s.ok() ? FSWritableFileOwnerWrapper::Append(data, o, dbg) : s;
  }
  IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                  const rocksdb::DataVerificationInfo& info,
                  rocksdb::IODebugContext* dbg) override {
    IOStatus s = faults_->Write(blob_file_);
    return s.ok() ? FSWritableFileOwnerWrapper::Append(data, o, info, dbg) : s;
  }
  IOStatus Flush(const rocksdb::IOOptions& o,
                 rocksdb::IODebugContext* dbg) override {
    IOStatus s = faults_->Write(blob_file_);
    return s.ok() ? FSWritableFileOwnerWrapper::Flush(o, dbg) : s;
  }
  IOStatus Sync(const rocksdb::IOOptions& o,
                rocksdb::IODebugContext* dbg) override {
    IOStatus s = faults_->Sync();
    return s.ok() ? FSWritableFileOwnerWrapper::Sync(o, dbg) : s;
  }
  IOStatus Fsync(const rocksdb::IOOptions& o,
                 rocksdb::IODebugContext* dbg) override {
    IOStatus s = faults_->Sync();
    return s.ok() ? FSWritableFileOwnerWrapper::Fsync(o, dbg) : s;
  }

 private:
  const bool blob_file_;
  Faults* faults_;
};

class FaultyFileSystem : public rocksdb::FileSystemWrapper {
 public:
  FaultyFileSystem(Faults* faults)
      : FileSystemWrapper(rocksdb::FileSystem::Default()), faults_(faults) {}
  const char* Name() const override { return "FaultyFileSystem"; }

  IOStatus NewWritableFile(const std::string& name,
                           const rocksdb::FileOptions& options,
                           std::unique_ptr<rocksdb::FSWritableFile>* result,
                           rocksdb::IODebugContext* dbg) override {
    IOStatus s = target()->NewWritableFile(name, options, result, dbg);
    if (s.ok())
      result->reset(new FaultyFile(std::move(*result), name, faults_));
    return s;
  }
  IOStatus ReopenWritableFile(const std::string& name,
                              const rocksdb::FileOptions& options,
                              std::unique_ptr<rocksdb::FSWritableFile>* result,
                              rocksdb::IODebugContext* dbg) override {
    IOStatus s = target()->ReopenWritableFile(name, options, result, dbg);
    if (s.ok())
      result->reset(new FaultyFile(std::move(*result), name, faults_));
    return s;
  }

 private:
  Faults* faults_;
};

class FaultTest : public StoreTest {
 protected:
  void SetUp() override {
    env_ =
        rocksdb::NewCompositeEnv(std::make_shared<FaultyFileSystem>(&faults_));
    options_.env = env_.get();
    options_.enable_gc = false;
    options_.track_access_time = false;
    Open();
  }
  void TearDown() override {
    faults_.Clear();
    Close();
  }

  // Reopens without faults and checks that nothing acknowledged was lost
  // and nothing is damaged.
  void ExpectRecovered(const std::vector<std::string>& acknowledged) {
    faults_.Clear();
    Reopen();
    for (const std::string& key : acknowledged) EXPECT_EQ(MustGet(key), key);
    ExpectConsistent();
  }

  Faults faults_;
  std::unique_ptr<rocksdb::Env> env_;
};

TEST_F(FaultTest, FailedWritesAreReported) {
  MustPut("a", "a");
  MustPut("b", "b");
  ASSERT_TRUE(store_->Flush().ok());
  faults_.fail_writes = true;
  EXPECT_FALSE(store_->Put("c", "c").ok());
  EXPECT_FALSE(store_->Put("a", "changed").ok());
  EXPECT_FALSE(store_->Delete("b").ok());
  EXPECT_GT(faults_.injected.load(), 0);
  ExpectRecovered({"a", "b"});
  std::string v;
  EXPECT_TRUE(store_->Get("c", &v).IsNotFound());
}

TEST_F(FaultTest, FailedSyncIsReportedByFlush) {
  MustPut("a", "a");
  faults_.fail_syncs = true;
  EXPECT_TRUE(store_->Flush().IsIOError());
  EXPECT_EQ(log_->CounterTotal("lumarith.flush.sync_error_total"), 1);
  log_->Clear();
  store_->Close();  // counts the failed flush, closes anyway
  EXPECT_EQ(log_->CounterTotal("lumarith.close.flush_error_total"), 1);
  EXPECT_EQ(log_->CounterTotal("lumarith.close.ok_total"), 1);
  ExpectRecovered({"a"});
}

TEST_F(FaultTest, MaintenanceReportsRefusedRemovals) {
  struct Case {
    const char* name;
    std::function<rocksdb::Status(uint64_t*)> run;
  } cases[] = {
      {"sweep", [&](uint64_t* n) { return store_->Sweep(n); }},
      {"prune", [&](uint64_t* n) { return store_->Prune(1, 0, n); }},
      {"evict", [&](uint64_t* n) { return store_->EvictLRU(0, n); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MustPut("keep", "keep");
    const std::string victim = std::string("victim-") + c.name;
    MustPut(victim, victim);
    // Sweep's victim is an orphan; Prune and eviction take it by age.
    if (std::string(c.name) == "sweep") {
      ASSERT_TRUE(store_->Delete(victim).ok());
    }
    clock_.Advance(5'000'000);
    ASSERT_TRUE(store_->Flush().ok());
    faults_.fail_writes = true;
    uint64_t n = 99;
    rocksdb::Status s = c.run(&n);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(n, 0u);
    ExpectRecovered({"keep"});
  }
}

// Large values reach blob files only when a flush writes them, in the
// background: a blob file the file system refuses fails that flush, and the
// store refuses writes from then on without losing the logged values.
TEST_F(FaultTest, FailedBlobFileWriteIsReported) {
  const std::string large(64 << 10, 'v');
  std::vector<std::string> keys = {"a", "b", "c"};
  for (const std::string& key : keys) MustPut(key, key + large);
  ASSERT_TRUE(store_->Flush().ok());
  faults_.fail_blob_writes = true;
  rocksdb::FlushOptions wait;
  EXPECT_FALSE(internal::StoreAccess::db(*store_)
                   ->Flush(wait, internal::StoreAccess::object_store(*store_))
                   .ok());
  EXPECT_GT(faults_.injected.load(), 0);
  EXPECT_FALSE(store_->Put("d", "d" + large).ok());
  faults_.fail_blob_writes = false;
  Reopen();
  for (const std::string& key : keys) EXPECT_EQ(MustGet(key), key + large);
  std::string v;
  EXPECT_TRUE(store_->Get("d", &v).IsNotFound());
  ExpectConsistent();
  // Recovery wrote the logged values to a blob file of their own.
  Close();
  EXPECT_GT(testing::RawCount(path(), "lumarith_object_store"), 0u);
}

// A full disk met by a background flush of blob files: the database would
// wait for space and retry, and meanwhile let puts fill the write buffers
// until one waited for good. The store keeps the failure instead, so puts
// fail soon after it, and nothing acknowledged is lost.
TEST_F(FaultTest, FullDiskUnderAFlushFailsPutsSoon) {
  options_.memtable_budget_bytes = 256 << 10;
  Reopen();
  const std::string large(64 << 10, 'v');
  faults_.blob_disk_full = true;
  std::vector<std::string> acknowledged;
  rocksdb::Status s;
  for (int i = 0; i < 200 && s.ok(); ++i) {
    const std::string key = "k" + std::to_string(i);
    s = store_->Put(key, key + large);
    if (s.ok()) acknowledged.push_back(key);
  }
  ASSERT_TRUE(s.IsIOError()) << s.ToString();
  EXPECT_GT(faults_.injected.load(), 0);
  EXPECT_TRUE(store_->Put("late", "late").IsIOError());
  faults_.Clear();
  Reopen();
  for (const std::string& key : acknowledged) {
    EXPECT_EQ(MustGet(key), key + large);
  }
  ExpectConsistent();
}

// The database may have written part of a record before the fault; every
// later write is refused even once the file system works again, and reads
// go on.
TEST_F(FaultTest, WritesAfterAFailureAreRefusedUntilReopen) {
  MustPut("a", "a");
  MustPut("orphan", "orphan");
  ASSERT_TRUE(store_->Delete("orphan").ok());
  faults_.fail_writes = true;
  ASSERT_FALSE(store_->Put("b", "b").ok());
  faults_.fail_writes = false;
  const std::string refused =
      "IO error: a write failed earlier; reopen the store";
  uint64_t n = 0;
  EXPECT_EQ(store_->Put("c", "c").ToString(), refused);
  EXPECT_EQ(store_->Delete("a").ToString(), refused);
  EXPECT_EQ(store_->Sweep(&n).ToString(), refused);
  EXPECT_EQ(store_->Flush().ToString(), refused);
  EXPECT_EQ(MustGet("a"), "a");
  ExpectRecovered({"a"});
  MustPut("c", "c");
}

// A batch whose commit the file system refuses leaves nothing of itself:
// not one of its keys, objects or counts.
TEST_F(FaultTest, RefusedBatchLeavesNothing) {
  MustPut("kept", "old");
  faults_.fail_writes = true;
  const std::vector<KeyValue> batch = {
      {"kept", "new"}, {"a", "shared"}, {"b", "shared"}, {"c", "other"}};
  EXPECT_FALSE(store_->PutMany(batch).ok());
  EXPECT_EQ(store_->GetTotalStoreBytes(), 3u);  // only "old"
  ExpectRecovered({});
  EXPECT_EQ(MustGet("kept"), "old");
  for (const char* key : {"a", "b", "c"}) {
    std::string v;
    EXPECT_TRUE(store_->Get(key, &v).IsNotFound()) << key;
  }
  uint64_t objects = 0;
  ASSERT_TRUE(store_->CountUniqueValues(&objects).ok());
  EXPECT_EQ(objects, 1u);
}

// A chunked put whose commit the file system refuses leaves no chunk,
// count or list behind: the chunks it shares with a stored value keep
// their counts, and the ones it added are gone.
TEST_F(FaultTest, RefusedChunkedPutLeavesNothing) {
  options_.chunk_min_value_bytes = 16 << 10;
  Reopen();
  std::string base;
  for (int i = 0; base.size() < (200 << 10); ++i) {
    base += std::to_string(i * 7919) + ",";
  }
  std::string changed = base;
  changed.replace(50000, 20, "twenty changed bytes");
  MustPut("base", base);
  ASSERT_TRUE(store_->Flush().ok());
  const uint64_t chunks_before =
      testing::RawCount(path(), "lumarith_chunk_store");
  faults_.fail_writes = true;
  EXPECT_FALSE(store_->Put("changed", changed).ok());
  EXPECT_FALSE(store_->Put("base", changed).ok());
  ExpectRecovered({});
  EXPECT_EQ(MustGet("base"), base);
  std::string v;
  EXPECT_TRUE(store_->Get("changed", &v).IsNotFound());
  Close();
  EXPECT_EQ(testing::RawCount(path(), "lumarith_chunk_store"), chunks_before);
  EXPECT_EQ(testing::RawCount(path(), "lumarith_chunk_list"), 1u);
}

}  // namespace
}  // namespace lumarith
