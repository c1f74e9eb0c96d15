// StoreImpl: the engine behind the public Store. Each operation lives in a
// file of its own (put.cc, get.cc, delete.cc, listing.cc, maintenance.cc,
// statistics.cc, storage.cc); the lifecycle is in store.cc and the attempt loop
// in retry.h. Every record of an object is staged through objects_ (objects.h).

#ifndef LUMARITH_LOCAL_STORE_IMPL_H_
#define LUMARITH_LOCAL_STORE_IMPL_H_

#include <rocksdb/cache.h>
#include <rocksdb/options.h>
#include <rocksdb/statistics.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/admission.h"
#include "core/common_status.h"
#include "core/expiry.h"
#include "local/families.h"
#include "local/internal/records.h"
#include "local/objects.h"
#include "local/pinned_view.h"
#include "local/semantic.h"
#include "local/value_files.h"
#include "local/vectors.h"
#include "lumarith/check.h"
#include "lumarith/options.h"
#include "lumarith/store.h"
#include "observability/monotonic.h"

namespace lumarith {

namespace internal {
class OperationScope;
struct AttemptResult;
struct WritePlan;
}  // namespace internal

class StoreImpl final : public Store {
 public:
  explicit StoreImpl(const Options& options);
  ~StoreImpl() override;

  // Opens the database in `path` into a new StoreImpl; see Store::Open.
  static Status OpenImpl(const std::string& path, const Options& options,
                         std::unique_ptr<StoreImpl>* out);

  Status Flush() override;
  void Close() override;
  uint64_t GetWallClockMicros() const override;
  Status Put(std::string_view key, std::string_view value) override;
  Status Get(std::string_view key, std::string* value_bytes_out) const override;
  Status GetCached(std::string_view key,
                   std::string* value_bytes_out) const override;
  Status GetPinned(std::string_view key,
                   rocksdb::PinnableSlice* value) const override;
  Status GetCachedPinned(std::string_view key,
                         rocksdb::PinnableSlice* value) const override;
  Status GetPinnedOrAssembled(std::string_view key,
                              rocksdb::PinnableSlice* value,
                              ValueBuffer* pieces) const override;
  Status Delete(std::string_view key) override;
  Status PutMany(const std::vector<KeyValue>& items) override;
  Status GetMany(const std::vector<std::string_view>& keys,
                 std::vector<std::string>* values,
                 std::vector<Status>* statuses) const override;
  Status GetManyPinned(const std::vector<std::string_view>& keys,
                       std::vector<rocksdb::PinnableSlice>* values,
                       std::vector<Status>* statuses) const override;
  Status GetManyPinnedOrAssembled(
      const std::vector<std::string_view>& keys,
      std::vector<rocksdb::PinnableSlice>* values,
      std::vector<Status>* statuses,
      const std::vector<ValueBuffer*>& pieces) const override;
  Status DeleteMany(const std::vector<std::string_view>& keys,
                    uint64_t* deleted_count) override;
  Status WriteMany(const std::vector<WriteOp>& ops,
                   std::vector<bool>* existed) override;
  Status ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                  std::string_view prefix) const override;
  Status ListKeys(std::vector<std::string>* out_keys, uint64_t limit,
                  std::string_view prefix,
                  std::optional<std::string_view> start_after) const override;
  Status CountKeys(uint64_t* out_key_count) const override;
  Status CountUniqueValues(uint64_t* out_unique_value_count) const override;
  Status CountKeysApprox(uint64_t* out_key_count) const override;
  Status CountUniqueValuesApprox(
      uint64_t* out_unique_value_count) const override;
  Status GetObjectId(std::string_view key,
                     std::string* out_object_id) const override;
  Status GetObjectInfo(std::string_view key,
                       ObjectInfo* out_info) const override;
  Status Sweep(uint64_t* deleted_count) override;
  Status Prune(uint64_t max_age_seconds, uint64_t max_idle_seconds,
               uint64_t* deleted_count) override;
  Status EvictLRU(uint64_t target_bytes, uint64_t* evicted_count) override;
  Status GetHealth(HealthStats* stats) const override;
  uint64_t GetTotalStoreBytes() const override;
  Status GetTotalStoreBytesApprox(uint64_t* out_bytes) const override;
  Status Compact() override;
  Status GetDiskUsage(uint64_t* out_bytes) const override;
  Status Checkpoint(const std::string& dir) override;
  void EmitCacheMetrics() override;
  Status SimilarToKey(std::string_view key, size_t k, double min_score,
                      std::vector<SimilarMatch>* out) const override;
  Status SimilarToValue(std::string_view value, size_t k, double min_score,
                        std::vector<SimilarMatch>* out) const override;
  Status NearDuplicates(double min_score, size_t max_groups,
                        std::string* cursor,
                        std::vector<NearDuplicateGroup>* out) const override;
  Status GetSemanticStatus(SemanticStatus* out) const override;
  Status WaitForIndexing() override;

  // CheckOpenStore's pass over this store, at one snapshot.
  Status CheckAtSnapshot(CheckReport* report) const;

  // The open database and its families, for the engine's files and tests.
  // Null for a store opened read-only.
  rocksdb::TransactionDB* db() const { return txn_db_; }
  const internal::Families& families() const { return families_; }

 private:
  // Admits one call for its lifetime, or none once Close has begun.
  class CallGuard;

  bool Enter() const { return admission_.Enter(); }
  void Leave() const { admission_.Leave(); }
  MetricsSink* sink() const { return options_.metrics.get(); }
  // Flush without admission, for Close.
  Status SyncLog();

  // Runs one attempt of a writing operation inside a fresh transaction each
  // time, retrying lock and commit conflicts with backoff (retry.h).
  template <typename Attempt>
  Status RunWithRetry(internal::OperationScope* scope, Attempt&& attempt);
  // RunWithRetry without finishing the scope, for an operation that goes
  // on after the transaction.
  template <typename Attempt>
  Status RunAttempts(internal::OperationScope* scope, Attempt&& attempt);

  // Stages the put of one pair whose content digest is `digest`: what one
  // attempt of Put does, also for each pair of PutMany. Finish(OK) means
  // nothing needed staging (the key already held that content).
  // With `file` (a value UsesValueFile), a new object is kept in the file
  // written for it; where none was written (the content was stored at the
  // reservation and is gone now), sets `*reserve_again` and finishes with
  // ContentWentStatus.
  internal::AttemptResult StagePut(
      rocksdb::Transaction* txn, std::string_view key, std::string_view digest,
      std::string_view value, internal::OperationScope* scope,
      internal::Staged* staged, internal::PoolValue* file = nullptr,
      bool* reserve_again = nullptr);

  // Value files (value_files.h). Whether a new object of `size` bytes is
  // kept in one.
  bool UsesValueFile(size_t size) const {
    // Value files are written with the system's calls, not through an
    // embedder's Env.
    return options_.env == nullptr && options_.file_min_value_bytes != 0 &&
           size >= options_.file_min_value_bytes && !objects_.ChunksValue(size);
  }
  // A put's or a batch's side of a write through the value files
  // (core/value_pool.h). Values whose content a plain read finds stored
  // get no file; the others get a fresh object id as their file's name,
  // pending from the reservation to the settlement. The publish is the
  // caller's transaction; the settlement unlinks the files no committed
  // object names, unless the database may hold the commit after all (a
  // write failed), when the next open's sweep decides.
  class FileWrite;
  // Writes `values` through `write`: the publish alone when there are none.
  Status WriteThroughFiles(FileWrite* write,
                           std::vector<internal::PoolValue>* values,
                           internal::OperationScope* scope);
  // Marks the store as holding value files, once.
  Status MarkValueFiles();
  // Unlinks the files of objects whose removal committed.
  void ReleaseFiles(const std::vector<std::string>& ids);
  // Removes the value files no object names (except pending ones), and,
  // `at_open`, the unnamed files a crash left. Adds their number to
  // `*removed`.
  Status SweepValueFiles(bool at_open, uint64_t* removed);

  // Applies a batch of puts and removals planned by batch.cc in one
  // transaction: PutMany's and WriteMany's. `held` (may be null) receives,
  // per planned key, whether the key held a value before.
  Status ApplyWrites(internal::OperationScope* scope,
                     const internal::WritePlan& plan, std::vector<bool>* held);
  // ApplyWrites' steps, in order, over one attempt's transaction. The two
  // locking steps answer a retry or a failure, nothing when they locked all.
  struct BatchAttempt;
  // One attempt of ApplyWrites; sets `*had_value` per key.
  internal::AttemptResult AttemptBatch(BatchAttempt* a,
                                       std::vector<bool>* had_value);
  std::optional<internal::AttemptResult> LockBatchKeys(BatchAttempt* a);
  std::optional<internal::AttemptResult> LockBatchContents(BatchAttempt* a);
  static void PlanBatchReferences(BatchAttempt* a);
  Status RenewBatchContents(BatchAttempt* a, uint64_t now);
  Status ApplyBatchReferences(BatchAttempt* a);
  Status AcquireBatchChunks(BatchAttempt* a);
  Status WriteBatchObjectsAndKeys(BatchAttempt* a, uint64_t now);

  // Stages the delete of `key`: Delete's attempt, and each key of
  // DeleteMany. Commit() once staged; Finish(NotFound) for a missing key,
  // with nothing staged.
  internal::AttemptResult StageDelete(rocksdb::Transaction* txn,
                                      std::string_view key,
                                      internal::OperationScope* scope,
                                      internal::Staged* staged);

  // Releases the reference of a key that stopped pointing at `object_id`,
  // collecting the object when that was the last and collection is on.
  Status ReleaseReference(rocksdb::Transaction* txn,
                          const std::string& object_id,
                          internal::OperationScope* scope,
                          internal::Staged* staged);

  // Removes the objects in `ids`, one transaction each, after `still_chosen`
  // confirms under the transaction's locks that each is still a victim,
  // adding each committed removal to `*removed`. Stops at a commit that
  // fails for another reason than a lock conflict and returns its status.
  template <typename Recheck>
  Status RemoveObjects(const std::vector<std::string>& ids,
                       Recheck&& still_chosen, uint64_t* removed);
  template <typename Recheck>
  Status RemoveObject(const std::string& id, Recheck&& still_chosen,
                      uint64_t* removed);
  // Compacts the family of the values over its whole range, collecting the
  // garbage of its blob files; Compact's part for that family.
  Status CompactValues(rocksdb::CompactRangeOptions options);
  // Commits `txn`. A commit the database refuses for another reason than a
  // conflict means the write-ahead log may be broken: later flushes then
  // fail instead of syncing it, and every later commit is refused with
  // WriteRefused() without reaching the database.
  Status Commit(rocksdb::Transaction* txn) const;
  // IOError "a write failed earlier; reopen the store".
  static Status WriteRefused();
  // Sums the sizes in every metadata record into the counter, for
  // Options::count_bytes_on_open.
  Status CountStoredBytes();
  // Applies the byte changes of a committed transaction to the counter.
  void ApplyPendingBytes(const internal::PendingBytes& pending);

  // Whether an object created at `created_at_us` has outlived the time to
  // live at `now`; never without one. The one expiry rule of every caller.
  bool Expired(uint64_t created_at_us, uint64_t now) const {
    return internal::Expired(options_, created_at_us, now);
  }
  // A value read's status, as a read-only store answers it: a read that
  // failed because a writer in another process deleted the file the value
  // was in, after this store's view of it was opened, answers
  // ChangedTooFastStatus() (a newer view reads it) rather than an I/O
  // error that looks like damage.
  Status ViewStatus(const Status& s) const;
  // Whether a read at `now` should record a new access time.
  bool TouchDue(uint64_t last_access_us, uint64_t now) const {
    return internal::TouchDue(options_, last_access_us, now);
  }
  // The bodies of GetPinned (GetPinnedOrAssembled) and GetCachedPinned, for
  // calls already admitted.
  Status ReadLatest(std::string_view key, internal::ValueOut* value) const;
  Status ReadFromMemory(std::string_view key,
                        rocksdb::PinnableSlice* value) const;
  // The body of GetManyPinned and GetManyPinnedOrAssembled (`pieces` one
  // per key, or null), for calls already admitted.
  Status ReadMany(const std::vector<std::string_view>& keys,
                  std::vector<rocksdb::PinnableSlice>* values,
                  std::vector<Status>* statuses,
                  const std::vector<ValueBuffer*>* pieces) const;
  // Records a read of object `id` in its metadata and LRU entry; true when
  // the write was attempted. Never waits for a lock.
  bool TouchAccessTime(const std::string& id) const;

  const Options options_;
  // The directory and, for a read-only store, the manifest's fingerprint
  // its view was opened at (ManifestFingerprint).
  std::string path_;
  std::string view_fingerprint_;
  // The image a read-only store's database is opened on, when it is; it
  // outlives db_.
  std::unique_ptr<internal::PinnedView> image_;
  // Every read goes through db_; writes begin their transactions on
  // txn_db_, the same database, which a read-only store does not have.
  rocksdb::DB* db_ = nullptr;
  rocksdb::TransactionDB* txn_db_ = nullptr;
  std::vector<rocksdb::ColumnFamilyHandle*> handles_;
  internal::Families families_;
  internal::ValueFiles value_files_;
  internal::PendingFiles pending_files_;
  mutable internal::Releases releases_;
  // Whether the settings record says the store has value files.
  std::atomic<bool> files_marked_{false};
  std::mutex mark_files_mu_;
  internal::Objects objects_;
  // The near-duplicate index of a SEMANTIC store, and the thread that
  // drains its queue (similar.cc).
  internal::SemanticIndex semantic_;
  std::thread indexer_;
  std::mutex indexer_mu_;
  std::condition_variable indexer_wake_;  // a put queued an object
  std::condition_variable indexer_done_;  // a batch was indexed
  bool indexer_stop_ = false;
  // When a write last committed (monotonic microseconds): the indexing
  // thread leaves the processor to writers while they keep coming.
  std::atomic<int64_t> last_write_us_{0};
  // Whether the indexing thread waits for work: only then do commits wake
  // it.
  std::atomic<bool> indexer_idle_{false};
  void NoteWrite() {
    if (semantic_.enabled()) {
      last_write_us_.store(internal::MonotonicMicros(),
                           std::memory_order_relaxed);
    }
  }
  void StartIndexer();
  void StopIndexer();
  void IndexerLoop();
  // Indexes the objects at the head of the queue; `*drained` when there
  // were none.
  Status IndexQueued(bool* drained);
  // With an embedder (options_.embedder): the graph of the stored vectors,
  // built at open; null otherwise.
  std::unique_ptr<internal::VectorIndex> vectors_;
  // The last page's listing of near-duplicates, for the page that goes on
  // from its cursor; one listing at a time gains from it.
  mutable std::mutex listing_mu_;
  mutable std::unique_ptr<internal::NearDuplicateListing> listing_;
  Status LoadVectors();
  // Whether objects indexed without a vector of the embedder may be left,
  // and where the indexing thread's pass over them has come to.
  std::atomic<bool> backfill_pending_{false};
  std::string backfill_cursor_;
  // Gives up to a batch of those objects their vectors; `*finished` once
  // the pass has reached the end.
  Status BackfillVectors(bool* finished);
  // The values of `ids`; `(*found)[i]` false for an object gone or damaged.
  Status ReadValues(const std::vector<std::string>& ids,
                    std::vector<std::string>* values,
                    std::vector<bool>* found) const;
  // Runs `write(txn, i, exists, &vector_stored)` for each of `ids` in one
  // transaction, with the object's metadata locked (`exists`: still
  // there), then adds to the graph the vectors (`units[i]`) that `write`
  // says it stored.
  Status WriteLocked(
      const std::vector<std::string>& ids,
      const std::vector<std::optional<std::vector<float>>>& units,
      const std::function<Status(rocksdb::Transaction*, size_t, bool, bool*)>&
          write);
  // The embedder's unit vectors of the texts among `values`.
  void EmbedValues(const std::vector<std::string>& values,
                   const std::vector<bool>& found,
                   std::vector<std::optional<std::vector<float>>>* units) const;
  // The unit vectors of `texts` from the embedder; an entry stays nullopt
  // for a text it could not embed. A failed batch is tried text by text.
  void EmbedTexts(const std::vector<std::string_view>& texts,
                  std::vector<std::optional<std::vector<float>>>* out) const;
  // The unit vector of one value asked about, or the embedder's failure.
  Status EmbedOne(std::string_view value, std::vector<float>* out) const;
  // Objects within `min_score` of `unit` by the graph, confirmed against the
  // stored vectors, best first, at most `limit`, leaving out `except`.
  Status VectorCandidates(
      const std::vector<float>& unit, double min_score, size_t limit,
      std::string_view except,
      std::vector<internal::SemanticIndex::Match>* out) const;
  // `out` for the objects of `matches`, each with its keys.
  Status MatchesWithKeys(
      const std::vector<internal::SemanticIndex::Match>& matches,
      std::vector<SimilarMatch>* out) const;
  std::shared_ptr<rocksdb::Cache> block_cache_;
  std::shared_ptr<rocksdb::Statistics> statistics_;
  uint64_t last_cache_hits_ = 0;
  uint64_t last_cache_misses_ = 0;
  std::atomic<uint64_t> total_store_bytes_{0};
  // Set once a write failed; the store must be reopened to sync again.
  mutable std::atomic<bool> write_failed_{false};

  // Admission of calls against Close (admission.h).
  internal::Admission admission_;
  // Set by Close so that a manual compaction in progress stops early
  // instead of holding Close up.
  std::atomic<bool> cancel_compaction_{false};
  // Serializes Close against itself.
  std::mutex close_mu_;
};

class StoreImpl::FileWrite final : public internal::PoolWrite {
 public:
  // Commits the write: the transaction that names the values' files.
  using Publisher =
      std::function<Status(std::vector<internal::PoolValue>*, bool*)>;

  // `digests[i]` is the digest of the content of the write's value i.
  FileWrite(StoreImpl* store, std::vector<std::string_view> digests,
            Publisher publish);

  Status Reserve(std::vector<internal::PoolValue>* values) override;
  Status Publish(std::vector<internal::PoolValue>* values,
                 bool* reserve_again) override;
  void Settle(const std::vector<internal::PoolValue>& values,
              const Status& s) override;

 private:
  StoreImpl* const store_;
  const std::vector<std::string_view> digests_;
  const Publisher publish_;
};

// The implementation behind a Store that Open returned.
inline StoreImpl& Impl(Store& store) { return static_cast<StoreImpl&>(store); }

}  // namespace lumarith

#endif  // LUMARITH_LOCAL_STORE_IMPL_H_
