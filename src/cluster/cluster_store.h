// ClusterStore: the Store behind Store::OpenCluster. Metadata lives in
// PostgreSQL (schema.h), value bytes above the inline limit in RADOS
// (rados_pool.h). The lifecycle is in cluster_store.cc, writes in write.cc,
// reads and figures in read.cc, maintenance in maintenance.cc.
//
// Locks are PostgreSQL row locks taken where the local store takes its
// transaction locks: a key's row, then the objects by digest, then the
// objects whose counts change, by id. Conflicts (deadlock, lock timeout, a
// unique row inserted first by another transaction) roll the attempt back
// and retry it after the local store's backoff (core/backoff.h).

#ifndef LUMARITH_CLUSTER_CLUSTER_STORE_H_
#define LUMARITH_CLUSTER_CLUSTER_STORE_H_

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cluster/commit_group.h"
#include "cluster/pg.h"
#include "cluster/rados_pool.h"
#include "core/admission.h"
#include "core/batch_plan.h"
#include "core/expiry.h"
#include "core/pending_bytes.h"
#include "lumarith/cluster.h"
#include "lumarith/options.h"
#include "lumarith/store.h"
#include "observability/operation_scope.h"

namespace lumarith::cluster {

// Keys longer than this would not fit PostgreSQL's btree index entries.
inline constexpr size_t kMaxKeyBytes = 2048;
// PostgreSQL's bytea holds at most 1 GB; inline values stay well below.
inline constexpr uint64_t kMaxInlineLimit = 268435456;
// Connections of one store to PostgreSQL: one per concurrent caller up to
// this; more callers wait for one.
inline constexpr size_t kMaxConnections = 16;
// How often held access-time touches are written.
inline constexpr int kTouchFlushMillis = 1000;
// Puts of inline values that share one synchronous commit at most
// (commit_group.h): bounds the transaction a group holds its locks for.
inline constexpr size_t kMaxCommitGroup = 64;
// Groups of one store committing at once (commit_group.h).
inline constexpr size_t kCommitSlots = 2;
// How long the first put of a group waits for the puts of the group before
// it to come back (commit_group.h).
inline constexpr std::chrono::microseconds kCommitGather{200};

// Where a large put dies on purpose, for the crash tests
// (LUMARITH_TEST_CLUSTER_CRASH, read at open).
enum class CrashPoint {
  kNone,
  kAfterPin,
  kAfterUpload,
  kAfterPublish,
  kAfterCollect,  // a RADOS object deleted, its queue row still held
};

// Lets the crash tests stop the store between its steps, as a power cut
// would: no destructor, no flush, no unlock.
inline void MaybeCrash(CrashPoint configured, CrashPoint here) {
  if (configured == here) _exit(86);
}

class ClusterStore final : public Store {
 public:
  ~ClusterStore() override;

  static Status OpenImpl(const ClusterOptions& cluster, const Options& options,
                         std::unique_ptr<ClusterStore>* out);

  Status Flush() override;
  void Close() override;
  uint64_t GetWallClockMicros() const override;
  Status Put(std::string_view key, std::string_view value) override;
  Status Get(std::string_view key, std::string* value_bytes_out) const override;
  Status GetCached(std::string_view key,
                   std::string* value_bytes_out) const override;
  Status Delete(std::string_view key) override;
  Status PutMany(const std::vector<KeyValue>& items) override;
  Status GetMany(const std::vector<std::string_view>& keys,
                 std::vector<std::string>* values,
                 std::vector<Status>* statuses) const override;
  Status DeleteMany(const std::vector<std::string_view>& keys,
                    uint64_t* deleted_count) override;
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

  // See RecountReferences in lumarith/cluster.h.
  Status Recount(uint64_t* fixed_count);

 private:
  // One distinct content of a write (write.cc), and the pin a large one
  // holds between the steps.
  struct Content;
  struct Pin;

  ClusterStore(const ClusterOptions& cluster, const Options& options);

  MetricsSink* sink() const { return options_.metrics.get(); }
  bool Expired(uint64_t created_at_us, uint64_t now) const {
    return internal::Expired(options_, created_at_us, now);
  }
  bool TouchDue(uint64_t last_access_us, uint64_t now) const {
    return internal::TouchDue(options_, last_access_us, now);
  }
  // InvalidArgument naming the length of a key longer than kMaxKeyBytes.
  static Status CheckKey(std::string_view key);

  // Runs `attempt(conn)` inside a transaction until one commits: a
  // conflict rolls back, sleeps the shared backoff and tries again, up to
  // Options::max_retries attempts (then TimedOut with the scope's
  // message). Any other failure rolls back and is returned. Reports the
  // attempts, retries and commit time to `scope`. The BEGIN goes with the
  // attempt's first round trip, and what the attempt leaves queued
  // (PgConnection::Queue) with the COMMIT; a connection found dead in the
  // first round trip is replaced once.
  Status RunTxn(internal::OperationScope* scope,
                const std::function<Status(PgConnection*)>& attempt) const;
  // The same for `attempt` being one statement outside any transaction
  // (so its own, committed by the server): one round trip. A statement
  // that fails on a dead connection runs again on a new one, once, as
  // Query does: only for statements that may run twice.
  Status RunStatement(
      internal::OperationScope* scope,
      const std::function<Status(PgConnection*)>& attempt) const;
  // The retries both share: `once` makes one attempt and names the event
  // a conflict of it is reported as.
  Status RetryConflicts(
      internal::OperationScope* scope,
      const std::function<Status(std::string_view* event)>& once) const;
  // A pooled connection for one call; a connection the server dropped
  // while idle is replaced before it is handed out.
  Status Connection(PgPool::Lease* lease) const;
  // BEGIN on `*conn` (acquired first when empty). A connection that turns
  // out dead at the BEGIN (the server restarted while it sat idle, and
  // nothing has run on it) is replaced once. `relaxed`: the commit waits
  // for no disk when the configured durability is async.
  Status Begin(PgPool::Lease* conn, bool relaxed = false) const;
  // Returns once every transaction committed before the call is on disk,
  // whatever the durability: a synchronous commit flushes PostgreSQL's log
  // through its own record, and so through every earlier one.
  Status HardenCommits() const;
  mutable std::mutex harden_mu_;
  mutable std::unique_ptr<PgConnection> harden_conn_;
  // One statement on its own on a pooled connection, with the same single
  // replacement of a dead connection: for reads, and for writes that may
  // run twice.
  Status Query(const char* sql, const PgParams& params, PgResult* result) const;

  // The write path shared by Put and PutMany: `plan`'s pairs, in key order,
  // one per key, through the RADOS pool (core/value_pool.h). Large
  // contents are pinned, uploaded, then published with the rest in one
  // transaction (write.cc).
  Status WritePairs(const internal::WritePlan& plan,
                    internal::OperationScope* scope);
  class PinWrite;
  Status PinContents(std::vector<Content>* contents,
                     internal::OperationScope* scope, std::vector<Pin>* pins);
  // The publication, in one transaction of two round trips: takes back
  // the pins, locks the keys, then the contents' objects (creating,
  // adopting or renewing them), creates the new objects, points the keys
  // and applies the count changes. `*pins_lost` tells a pin found gone: the
  // caller pins again.
  Status PublishPairs(const internal::WritePlan& plan,
                      std::vector<Content>* contents,
                      const std::vector<Pin>& pins,
                      internal::OperationScope* scope, bool* pins_lost);
  // The publication of a put of one large value, as one statement
  // (lumarith_publish_pinned, sql.h).
  Status PublishPinned(const internal::WritePlan& plan, Content* content,
                       const Pin& pin, internal::OperationScope* scope,
                       bool* pins_lost);
  struct Publication;
  // Queues the publication's locks: its pins taken back, its keys, then
  // its contents' objects by digest. ReadLocks decides from their answers,
  // queuing the adoptions, collections and renewals they call for.
  void QueueLocks(Publication* p, const std::vector<int64_t>& pin_ids) const;
  Status ReadLocks(Publication* p, size_t pins) const;
  static internal::ReferenceChanges PlanChanges(const Publication& p);
  static void CreateObjects(Publication* p,
                            const internal::ReferenceChanges& changes);
  static void PointKeys(Publication* p,
                        const internal::ReferenceChanges& changes);
  // A put of one value held inline, with no pin: one statement
  // (lumarith_put_inline, sql.h). Under durability sync, concurrent ones
  // share a transaction and its commit (inline_group_).
  // What the statement of a put of one value did, and the metrics and
  // byte count it makes.
  struct OnePut;
  void CountOnePut(const internal::WritePlan& plan, const OnePut& done,
                   internal::OperationScope* scope);
  struct InlinePut;
  Status PutInline(const internal::WritePlan& plan, const Content& content,
                   internal::OperationScope* scope);
  // Queues the put's statement on `conn`; ReadInline takes its answer.
  void QueueInline(PgConnection* conn, const InlinePut& put,
                   PgResult* row) const;
  static void ReadInline(const PgResult& row, InlinePut* put);
  Status ExecInline(PgConnection* conn, InlinePut* put) const;
  // Runs `group` in one transaction, one round trip; when that fails,
  // each member again on its own, so that one put's failure is its own.
  void CommitInlineGroup(const std::vector<InlinePut*>& group,
                         internal::OperationScope* scope);
  CommitGroup<InlinePut> inline_group_{kMaxCommitGroup, kCommitSlots,
                                       kCommitGather};
  // Delete and DeleteMany: `keys`, in lock order, in one statement
  // (lumarith_delete_keys, sql.h) of a transaction of its own. Sets
  // `*deleted` to the keys there were.
  Status DeleteKeys(const std::vector<std::string_view>& keys,
                    internal::OperationScope* scope, uint64_t* deleted);
  // Takes back pins whose put did not publish: each pin's reference is
  // released and its RADOS name queued for deletion. Best effort.
  void Unpin(const std::vector<Pin>& pins);
  // Ensures the session lock that marks this process's pins as live.
  Status EnsureSession();

  // Queues one statement changing the counts of objects by `deltas` (a
  // map from id to change, so in id order), which collects objects that
  // end at 0 when Options::enable_gc is set. `*collected` receives their
  // sizes, for NoteCollected once the transaction committed.
  template <typename Deltas>
  void QueueDeltas(PgConnection* conn, const Deltas& deltas,
                   PgResult* collected) const;
  // Counts an object of `size` bytes that a write collected; or each
  // object of `collected`.
  static void NoteCollected(int64_t size, internal::OperationScope* scope,
                            internal::PendingBytes* bytes);
  static void NoteCollected(const PgResult& collected,
                            internal::OperationScope* scope,
                            internal::PendingBytes* bytes);
  // Removes object `id` in a transaction of its own when `still_chosen`
  // confirms it under the row lock; adds 1 to `*removed` on commit. A
  // conflict skips the object; other failures are returned.
  struct ObjectRow;
  Status RemoveObject(const std::string& id,
                      const std::function<bool(const ObjectRow&)>& still_chosen,
                      uint64_t* removed);
  // The first column of the rows `sql` selects, in order.
  Status SelectIds(const char* sql, const PgParams& params,
                   std::vector<std::string>* ids) const;
  // Deletes the RADOS objects whose deletion is due and that nothing names.
  Status CollectRadosGarbage();

  // Reads the value of one resolved key (inline or from RADOS).
  struct Resolved;
  Status ReadValue(const Resolved& row, std::string* value) const;
  // The row estimate of `estimate_sql`, or the count of `count_sql` when
  // there is none.
  Status EstimateRows(const char* estimate_sql, const char* count_sql,
                      uint64_t* out) const;
  // Resolves `keys` (with their rows) in one statement.
  Status Resolve(const std::vector<std::string_view>& keys,
                 std::vector<std::optional<Resolved>>* rows,
                 std::vector<bool>* found) const;

  // Holds a due access-time touch of object `id` for the flusher.
  void NoteTouch(std::string_view id, uint64_t now) const;
  // Writes the held touches; best effort.
  void FlushTouches() const;
  void FlusherLoop();

  const ClusterOptions cluster_;
  const Options options_;
  CrashPoint crash_point_ = CrashPoint::kNone;

  std::unique_ptr<PgPool> pool_;
  std::unique_ptr<RadosPool> rados_;
  std::atomic<uint64_t> total_store_bytes_{0};

  // The session: an advisory lock on `session_id_` held by a connection of
  // its own for as long as the store is open.
  std::mutex session_mu_;
  std::unique_ptr<PgConnection> session_conn_;
  int64_t session_id_ = 0;

  mutable std::mutex touch_mu_;
  mutable std::condition_variable touch_cv_;
  mutable std::unordered_map<std::string, uint64_t> touches_;
  bool stop_flusher_ = false;
  std::thread flusher_;

  internal::Admission admission_;
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace lumarith::cluster

#endif  // LUMARITH_CLUSTER_CLUSTER_STORE_H_
