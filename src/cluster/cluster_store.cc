// Cluster store lifecycle: open, close, the session, the connection pool's
// use, the attempt loop and the access-time flusher.

#include "cluster/cluster_store.h"

#include <chrono>
#include <cstdlib>
#include <random>

#include "cluster/schema.h"
#include "cluster/sql.h"
#include "core/backoff.h"
#include "core/common_status.h"
#include "core/ids.h"
#include "core/time.h"
#include "observability/monotonic.h"
#include "observability/names.h"

namespace lumarith {

using cluster::ClusterStore;
using rocksdb::Status;

Status Store::OpenCluster(const ClusterOptions& cluster,
                          std::unique_ptr<Store>* out, const Options& options) {
  if (out == nullptr) return Status::InvalidArgument("out is null");
  std::unique_ptr<ClusterStore> store;
  Status s = ClusterStore::OpenImpl(cluster, options, &store);
  if (!s.ok()) return s;
  *out = std::move(store);
  return Status::OK();
}

Status RecountReferences(Store& store, uint64_t* fixed_count) {
  if (fixed_count == nullptr) {
    return Status::InvalidArgument("fixed_count is null");
  }
  auto* cluster_store = dynamic_cast<ClusterStore*>(&store);
  if (cluster_store == nullptr) {
    return Status::InvalidArgument("not a cluster store");
  }
  return cluster_store->Recount(fixed_count);
}

namespace cluster {

namespace {

CrashPoint CrashPointFromEnvironment() {
  const char* value = std::getenv("LUMARITH_TEST_CLUSTER_CRASH");
  if (value == nullptr) return CrashPoint::kNone;
  const std::string point = value;
  if (point == "after_pin") return CrashPoint::kAfterPin;
  if (point == "after_upload") return CrashPoint::kAfterUpload;
  if (point == "after_publish") return CrashPoint::kAfterPublish;
  if (point == "after_collect") return CrashPoint::kAfterCollect;
  return CrashPoint::kNone;
}

// A test may ask for small RADOS parts, so that splitting is exercised
// without values of 128 MiB; it binds only a store created meanwhile.
uint64_t PartBytesFromEnvironment() {
  const char* value = std::getenv("LUMARITH_TEST_CLUSTER_PART_BYTES");
  if (value == nullptr) return 0;
  return std::strtoull(value, nullptr, 10);
}

// Session settings of every connection. PostgreSQL's lock_timeout 0 means
// "wait for ever"; the local store's 0 means "do not wait", which 1 ms is
// closest to.
std::string SessionSetup(const Options& options) {
  int64_t timeout_ms = options.lock_timeout_ms;
  if (timeout_ms < 0) timeout_ms = 1000;
  if (timeout_ms == 0) timeout_ms = 1;
  return "SET application_name = 'lumarith'; SET lock_timeout = " +
         std::to_string(timeout_ms);
}

int64_t RandomSessionId() {
  std::random_device rd("default");
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  int64_t id = 0;
  while (id == 0) id = static_cast<int64_t>(gen());
  return id;
}

}  // namespace

ClusterStore::ClusterStore(const ClusterOptions& cluster,
                           const Options& options)
    : cluster_(cluster), options_(options) {}

ClusterStore::~ClusterStore() { Close(); }

Status ClusterStore::OpenImpl(const ClusterOptions& cluster,
                              const Options& options,
                              std::unique_ptr<ClusterStore>* out) {
  if (options.dedup_mode == DedupMode::SEMANTIC) {
#ifdef LUMARITH_SEMANTIC_ENABLED
    return Status::NotSupported(
        "the cluster store does not support dedup mode SEMANTIC");
#else
    return SemanticDedupStatus();
#endif
  }
  if (cluster.inline_limit_bytes > kMaxInlineLimit) {
    return Status::InvalidArgument("inline_limit_bytes exceeds " +
                                   std::to_string(kMaxInlineLimit));
  }
  std::unique_ptr<ClusterStore> store(new ClusterStore(cluster, options));
  store->crash_point_ = CrashPointFromEnvironment();
  const std::string setup = SessionSetup(options);

  // Everything that can refuse the open is asked before anything is
  // written: the database, its schema version, the Ceph cluster, the pool.
  std::unique_ptr<PgConnection> conn;
  Status s = PgConnection::Connect(cluster.postgres, setup, &conn);
  if (!s.ok()) return s;
  std::optional<int64_t> version;
  s = ReadSchemaVersion(conn.get(), &version);
  if (!s.ok()) return s;
  if (version &&
      (*version < kOldestReadableVersion || *version > kSchemaVersion)) {
    return UnsupportedVersion(*version);
  }
  s = RadosPool::Connect(cluster, &store->rados_);
  if (!s.ok()) return s;

  uint64_t part_bytes = PartBytesFromEnvironment();
  if (part_bytes == 0) part_bytes = store->rados_->MaxObjectBytes();
  uint64_t store_part_bytes = 0;
  s = CreateOrCheckSchema(conn.get(), options, part_bytes, &store_part_bytes);
  if (!s.ok()) return s;
  store->rados_->set_part_bytes(store_part_bytes);

  if (options.count_bytes_on_open) {
    const int64_t start = internal::MonotonicMicros();
    PgResult sum;
    s = conn->Exec(sql::kTotalBytes, PgParams(), &sum);
    if (!s.ok()) return s;
    store->total_store_bytes_.store(static_cast<uint64_t>(sum.Int64(0, 0)));
    if (MetricsSink* metrics = options.metrics.get()) {
      metrics->Histogram(names::kOpenCountBytesUs,
                         internal::MonotonicMicros() - start);
    }
  }

  store->pool_ =
      std::make_unique<PgPool>(cluster.postgres, setup, kMaxConnections);
  store->session_id_ = RandomSessionId();
  // The connection that checked the schema becomes the session's.
  {
    std::lock_guard<std::mutex> lock(store->session_mu_);
    store->session_conn_ = std::move(conn);
    s = store->session_conn_->Exec(sql::kSessionLock,
                                   PgParams().Int64(store->session_id_));
    if (!s.ok()) return s;
  }
  store->flusher_ = std::thread([raw = store.get()] { raw->FlusherLoop(); });
  *out = std::move(store);
  return Status::OK();
}

Status ClusterStore::EnsureSession() {
  std::lock_guard<std::mutex> lock(session_mu_);
  if (session_conn_ != nullptr && session_conn_->Alive()) return Status::OK();
  // The server lost the lock with the connection (a restart): take it
  // again under the same id, so that the pins already recorded stay live.
  // RecountReferences may have dropped some in the gap; their puts notice
  // at publication and start again.
  session_conn_.reset();
  std::unique_ptr<PgConnection> conn;
  Status s =
      PgConnection::Connect(cluster_.postgres, SessionSetup(options_), &conn);
  if (!s.ok()) return s;
  s = conn->Exec(sql::kSessionLock, PgParams().Int64(session_id_));
  if (!s.ok()) return s;
  session_conn_ = std::move(conn);
  return Status::OK();
}

void ClusterStore::Close() {
  std::lock_guard<std::mutex> closing(close_mu_);
  if (closed_) return;
  admission_.BeginClose();
  admission_.WaitDrained();
  {
    std::lock_guard<std::mutex> lock(touch_mu_);
    stop_flusher_ = true;
  }
  touch_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  // Closing a store that never finished opening has nothing to write.
  if (pool_ != nullptr) {
    FlushTouches();
    // Best effort: a failure here leaves the last async commits to
    // PostgreSQL's own log writer, a moment later.
    if (cluster_.durability == ClusterOptions::Durability::kAsync) {
      HardenCommits().PermitUncheckedError();
    }
    pool_->CloseIdle();
  }
  {
    std::lock_guard<std::mutex> lock(session_mu_);
    session_conn_.reset();  // ends the session: its lock goes with it
  }
  {
    std::lock_guard<std::mutex> lock(harden_mu_);
    harden_conn_.reset();
  }
  rados_.reset();
  closed_ = true;
  MetricsSink* metrics = sink();
  // A store whose open failed was never open: its close is no event.
  if (metrics != nullptr && pool_ != nullptr) {
    metrics->Counter(names::kCloseOkTotal, 1);
  }
}

Status ClusterStore::Flush() {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  MetricsSink* metrics = sink();
  if (metrics != nullptr) metrics->Counter(names::kFlushCalls, 1);
  const int64_t start = internal::MonotonicMicros();
  // With sync durability every commit is durable when it returns; only the
  // held touches are not written yet. With async, the commits so far are
  // made durable too.
  FlushTouches();
  if (cluster_.durability == ClusterOptions::Durability::kAsync) {
    Status s = HardenCommits();
    if (!s.ok()) return s;
  }
  if (metrics != nullptr) {
    metrics->Histogram(names::kFlushLatencyUs,
                       internal::MonotonicMicros() - start);
    metrics->Counter(names::kFlushOkTotal, 1);
  }
  return Status::OK();
}

uint64_t ClusterStore::GetWallClockMicros() const {
  return internal::WallClockMicros(options_);
}

uint64_t ClusterStore::GetTotalStoreBytes() const {
  return total_store_bytes_.load(std::memory_order_acquire);
}

Status ClusterStore::GetCached(std::string_view,
                               std::string* value_bytes_out) const {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  if (value_bytes_out == nullptr) {
    return Status::InvalidArgument("value_bytes_out is null");
  }
  return Status::Incomplete("a cluster store reads over the network");
}

Status ClusterStore::Checkpoint(const std::string&) {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  return Status::NotSupported(
      "a cluster store has no checkpoint: back up its PostgreSQL database "
      "(pg_dump) and its RADOS pool");
}

void ClusterStore::EmitCacheMetrics() {}

Status ClusterStore::CheckKey(std::string_view key) {
  if (key.size() <= kMaxKeyBytes) return Status::OK();
  return Status::InvalidArgument(
      "key is " + std::to_string(key.size()) +
      " bytes; a cluster store takes keys of at most " +
      std::to_string(kMaxKeyBytes) + " bytes");
}

Status ClusterStore::Connection(PgPool::Lease* lease) const {
  return pool_->Acquire(lease);
}

Status ClusterStore::Begin(PgPool::Lease* conn, bool relaxed) const {
  relaxed &= cluster_.durability == ClusterOptions::Durability::kAsync;
  for (int tries = 0;; ++tries) {
    if (conn->get() == nullptr) {
      Status s = Connection(conn);
      if (!s.ok()) return s;
    }
    Status s = (*conn)->Begin("READ COMMITTED", relaxed);
    if (s.ok() || !(*conn)->broken() || tries == 1) return s;
    *conn = PgPool::Lease();  // closed as it goes back
  }
}

Status ClusterStore::HardenCommits() const {
  // On a connection of its own: the caller holds one of the pool's, and
  // callers enough to hold them all would otherwise wait for each other.
  std::lock_guard<std::mutex> lock(harden_mu_);
  if (harden_conn_ == nullptr || harden_conn_->broken()) {
    harden_conn_.reset();
    Status s = PgConnection::Connect(cluster_.postgres, SessionSetup(options_),
                                     &harden_conn_);
    if (!s.ok()) return s;
  }
  Status s = harden_conn_->Run(sql::kHardenCommits);
  if (!s.ok()) harden_conn_.reset();
  return s;
}

Status ClusterStore::Query(const char* sql, const PgParams& params,
                           PgResult* result) const {
  for (int tries = 0;; ++tries) {
    PgPool::Lease conn;
    Status s = Connection(&conn);
    if (!s.ok()) return s;
    s = conn->Exec(sql, params, result);
    if (s.ok() || !conn->broken() || tries == 1) return s;
  }
}

Status ClusterStore::RunTxn(
    internal::OperationScope* scope,
    const std::function<Status(PgConnection*)>& attempt) const {
  PgPool::Lease conn;
  const bool relaxed =
      cluster_.durability == ClusterOptions::Durability::kAsync;
  return RetryConflicts(scope, [&](std::string_view* event) -> Status {
    // The BEGIN goes with the attempt's first statements. A connection the
    // server dropped while it sat idle fails there, before anything of the
    // transaction could commit: the attempt runs again, once, on a new one.
    for (int tries = 0;; ++tries) {
      if (conn.get() == nullptr) {
        Status s = Connection(&conn);
        if (!s.ok()) return s;
      }
      conn->BeginWithNext("READ COMMITTED", relaxed);
      Status s = attempt(conn.get());
      if (s.ok()) {
        // The commit carries what the attempt left queued.
        const int64_t start = scope->Now();
        bool before_commit = false;
        s = conn->Commit(&before_commit);
        scope->Sample(scope->names().commit_us, scope->Now() - start);
        if (!s.ok() && !before_commit) *event = names::kEventRetryCommit;
        return s;
      }
      conn->Rollback();
      if (!conn->broke_opening() || tries == 1) return s;
      conn = PgPool::Lease();  // closed as it goes back
    }
  });
}

Status ClusterStore::RunStatement(
    internal::OperationScope* scope,
    const std::function<Status(PgConnection*)>& attempt) const {
  PgPool::Lease conn;
  return RetryConflicts(scope, [&](std::string_view*) -> Status {
    // A connection the server dropped while it sat idle may pass the
    // pool's look and fail the statement: it runs again, once, on a new
    // one. The statements run here are the writes that may run twice
    // (a put's own, whose second run finds its first one done).
    for (int tries = 0;; ++tries) {
      if (conn.get() == nullptr || conn->broken()) {
        conn = PgPool::Lease();  // a broken one is closed as it goes back
        Status s = Connection(&conn);
        if (!s.ok()) return s;
      }
      Status s = attempt(conn.get());
      if (s.ok() || !conn->broken() || tries == 1) return s;
    }
  });
}

Status ClusterStore::RetryConflicts(
    internal::OperationScope* scope,
    const std::function<Status(std::string_view* event)>& once) const {
  int64_t wait_mark = scope->Now();
  for (int n = 0; n < options_.max_retries; ++n) {
    scope->attempts = n + 1;
    std::string_view event = names::kEventRetryObjectLock;
    Status s = once(&event);
    if (!IsConflict(s)) return s;
    scope->Count(scope->names().retry_total);
    scope->Event(event);
    internal::BackoffSleep(options_, n, sink(), scope->span());
    const int64_t now = scope->Now();
    scope->txn_wait_us += static_cast<uint64_t>(now - wait_mark);
    wait_mark = now;
  }
  return Status::TimedOut(scope->names().exceeded_max_retries);
}

void ClusterStore::NoteTouch(std::string_view id, uint64_t now) const {
  std::lock_guard<std::mutex> lock(touch_mu_);
  uint64_t& at = touches_[std::string(id)];
  if (now > at) at = now;
}

void ClusterStore::FlushTouches() const {
  std::unordered_map<std::string, uint64_t> due;
  {
    std::lock_guard<std::mutex> lock(touch_mu_);
    due.swap(touches_);
  }
  if (due.empty()) return;
  std::vector<std::string_view> ids;
  std::vector<int64_t> times;
  ids.reserve(due.size());
  times.reserve(due.size());
  for (const auto& [id, at] : due) {
    ids.push_back(id);
    times.push_back(static_cast<int64_t>(at));
  }
  Query(sql::kTouch, PgParams().BytesArray(ids).Int64Array(times), nullptr)
      .PermitUncheckedError();
}

void ClusterStore::FlusherLoop() {
  std::unique_lock<std::mutex> lock(touch_mu_);
  while (!stop_flusher_) {
    touch_cv_.wait_for(lock, std::chrono::milliseconds(kTouchFlushMillis));
    if (stop_flusher_) break;
    if (touches_.empty()) continue;
    lock.unlock();
    FlushTouches();
    lock.lock();
  }
}

}  // namespace cluster
}  // namespace lumarith
