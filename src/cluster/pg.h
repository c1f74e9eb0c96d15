// PostgreSQL through libpq, as the cluster store uses it: statements with
// binary parameters and results, prepared once per connection, errors as
// Status, and a bounded pool of connections that reconnects after the
// server went away.

#ifndef LUMARITH_CLUSTER_PG_H_
#define LUMARITH_CLUSTER_PG_H_

#include <libpq-fe.h>
#include <rocksdb/status.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumarith::cluster {

// Lock and serialization conflicts: SQLSTATE 40001 (serialization failure),
// 40P01 (deadlock), 55P03 (lock_timeout) and 23505 (a unique row another
// transaction inserted first). The transaction is rolled back and made
// again; such statuses are Busy, and nothing else is.
inline bool IsConflict(const rocksdb::Status& s) { return s.IsBusy(); }

// Parameters of one statement, every one in binary form with its type.
class PgParams {
 public:
  PgParams& Bytes(std::string_view bytes);
  PgParams& Text(std::string_view text);
  PgParams& Int64(int64_t value);
  PgParams& Bool(bool value);
  PgParams& Null();  // an untyped NULL
  // One-dimensional arrays; the views must stay valid until the call.
  PgParams& BytesArray(const std::vector<std::string_view>& items);
  PgParams& Int64Array(const std::vector<int64_t>& items);

  // Lets a statement with an array parameter be prepared all the same:
  // for one whose plan the arrays do not change (a function's call).
  PgParams& KeepPlan() {
    keep_plan_ = true;
    return *this;
  }

  int size() const { return static_cast<int>(types_.size()); }
  // Whether the statement is prepared once per connection (Exec's rule).
  bool prepare() const { return !has_array_ || keep_plan_; }
  const Oid* types() const { return types_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }
  // Pointers into the stored values: valid until the next Add.
  std::vector<const char*> values() const;

 private:
  void Add(Oid type, std::string bytes, bool null = false);

  std::vector<Oid> types_;
  std::vector<std::string> values_;
  std::vector<bool> nulls_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  bool has_array_ = false;
  bool keep_plan_ = false;
};

// The rows of one statement, every column in binary form.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* result) : result_(result) {}
  ~PgResult() { Reset(nullptr); }
  PgResult(PgResult&& other) noexcept : result_(other.result_) {
    other.result_ = nullptr;
  }
  PgResult& operator=(PgResult&& other) noexcept {
    if (this != &other) {
      Reset(other.result_);
      other.result_ = nullptr;
    }
    return *this;
  }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;

  int rows() const { return result_ == nullptr ? 0 : PQntuples(result_); }
  bool IsNull(int row, int col) const {
    return PQgetisnull(result_, row, col) != 0;
  }
  // bytea and text columns: the raw bytes.
  std::string_view Bytes(int row, int col) const;
  std::string String(int row, int col) const {
    return std::string(Bytes(row, col));
  }
  // int8, int4 or int2 columns; 0 for NULL.
  int64_t Int64(int row, int col) const;
  // bool columns; false for NULL.
  bool Bool(int row, int col) const;
  // Rows a command touched (PQcmdTuples), 0 when it reports none.
  uint64_t Affected() const;

 private:
  void Reset(PGresult* result);

  PGresult* result_ = nullptr;
};

class PgConnection {
 public:
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Connects with `conninfo` (a connect_timeout of 10 s applies unless it
  // sets one), then runs `setup` (statements separated by ";", may be
  // empty). IOError "PostgreSQL: <libpq message>" on failure.
  static rocksdb::Status Connect(const std::string& conninfo,
                                 const std::string& setup,
                                 std::unique_ptr<PgConnection>* out);

  // Runs `sql`, prepared on this connection the first time the same text
  // runs here. A statement with an array parameter is planned afresh for
  // its array each time instead, unless its parameters KeepPlan: a plan
  // cached while a table was nearly empty would scan the whole table for
  // every element once it has grown. Fills
  // `*result` when given. Busy for a conflict (IsConflict); Corruption
  // "<message>" for data_corrupted (XX001), which the store's functions
  // raise for a broken invariant; IOError "PostgreSQL: <message>" for
  // everything else the server or the connection reports.
  rocksdb::Status Exec(const char* sql, const PgParams& params,
                       PgResult* result = nullptr);
  // A statement without parameters, not prepared (BEGIN, COMMIT, SET, DDL;
  // several separated by ";" are allowed).
  rocksdb::Status Run(const std::string& sql, PgResult* result = nullptr);

  // Statements queued here run in order with the next round trip: Flush,
  // or the next Exec or Commit, which send their own statement after them
  // (Run sends them first, in a round trip of their own). The parameters are
  // copied; `*result`, when given, is filled by that round trip and must
  // outlive it. After a failure the statements queued behind it do not run.
  void Queue(const char* sql, PgParams params, PgResult* result = nullptr);
  // A statement without parameters, not prepared (BEGIN, SET, COMMIT).
  void QueuePlain(std::string sql);
  // Sends what is queued, in one round trip (libpq's pipeline mode), and
  // returns the first failure's status, as Exec would.
  rocksdb::Status Flush();

  // BEGIN with the given isolation, COMMIT (after what is queued, in one
  // round trip), and a ROLLBACK whose failure only marks the connection
  // broken. With `relaxed`, the transaction's commit returns before its
  // record is on disk (synchronous_commit = off). Begin opens the
  // transaction at once; BeginWithNext queues its BEGIN to go with the
  // transaction's first statements, saving that round trip.
  rocksdb::Status Begin(const char* isolation = "READ COMMITTED",
                        bool relaxed = false);
  void BeginWithNext(const char* isolation = "READ COMMITTED",
                     bool relaxed = false);
  // `*before_commit`, when given, tells whether a queued statement failed
  // (the COMMIT then did not run, and the transaction was rolled back).
  rocksdb::Status Commit(bool* before_commit = nullptr);
  void Rollback();

  // True when the connection broke in the round trip that carried a
  // queued BEGIN and no COMMIT: nothing of the transaction took effect,
  // and it can be made again on another connection.
  bool broke_opening() const { return broke_opening_; }

  // True once the connection failed in a way that another statement would
  // not mend (it is closed instead of going back to a pool).
  bool broken() const;

  // Reads whatever the server sent while the connection sat idle, without
  // waiting: a server that shut down or restarted has closed it, and this
  // notices, so that a pool hands out no dead connection.
  bool Alive();

 private:
  struct Queued {
    std::string sql;
    PgParams params;
    PgResult* result;
    bool prepare;  // prepared once per connection (Exec's rule)
  };

  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  rocksdb::Status Check(PGresult* raw, PgResult* result);
  rocksdb::Status SendOne(const char* sql, const PgParams& params,
                          PgResult* result, bool prepare);
  rocksdb::Status SendPipeline(const std::vector<Queued>& queued);
  PGconn* conn_ = nullptr;
  bool broken_ = false;
  bool broke_opening_ = false;
  bool begin_queued_ = false;   // a BEGIN waits in queue_
  bool commit_queued_ = false;  // so does a COMMIT
  std::vector<Queued> queue_;
  std::unordered_map<std::string, std::string> prepared_;  // text -> name
  uint64_t next_prepared_ = 0;
};

// A bounded set of connections, each used by one caller at a time. A caller
// beyond the bound waits for a connection to come back.
class PgPool {
 public:
  PgPool(std::string conninfo, std::string setup, size_t max_connections)
      : conninfo_(std::move(conninfo)),
        setup_(std::move(setup)),
        max_(max_connections) {}

  // A connection of the pool for one caller; returned on destruction, or
  // closed when broken.
  class Lease {
   public:
    Lease() = default;
    Lease(PgPool* pool, std::unique_ptr<PgConnection> conn)
        : pool_(pool), conn_(std::move(conn)) {}
    ~Lease() {
      if (conn_ != nullptr) pool_->Release(std::move(conn_));
    }
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      if (conn_ != nullptr) pool_->Release(std::move(conn_));
      pool_ = other.pool_;
      conn_ = std::move(other.conn_);
      return *this;
    }
    PgConnection* operator->() const { return conn_.get(); }
    PgConnection* get() const { return conn_.get(); }

   private:
    PgPool* pool_ = nullptr;
    std::unique_ptr<PgConnection> conn_;
  };

  // An idle connection, or a new one while fewer than the bound exist.
  // IOError from PgConnection::Connect.
  rocksdb::Status Acquire(Lease* lease);
  // Closes every idle connection; leases out stay valid.
  void CloseIdle();

 private:
  void Release(std::unique_ptr<PgConnection> conn);

  const std::string conninfo_;
  const std::string setup_;
  const size_t max_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  size_t open_ = 0;  // idle plus leased
};

}  // namespace lumarith::cluster

#endif  // LUMARITH_CLUSTER_PG_H_
