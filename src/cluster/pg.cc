/*
 * Runs SQL on PostgreSQL through libpq, sending parameters in binary form and turning each answer
 * into a Status. Statements wait in a per-connection queue until an Exec, Run, Commit or Flush
 * sends them: one alone goes by itself, several go as a pipeline in a single round trip. Check
 * judges the answers and marks the connection broken when it can no longer be used. The pool lends
 * connections up to a limit, and on return keeps the working ones and closes the broken ones.
 */
#include "cluster/pg.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

namespace lumarith::cluster {

using rocksdb::Status;

namespace {

constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;
constexpr Oid kByteaArrayOid = 1001;
constexpr Oid kInt8ArrayOid = 1016;

// Writes the low `bytes` bytes of v, most significant first, as PostgreSQL's binary formats want:
// 258 in 4 bytes is 00 00 01 02.
void PutBigEndian(uint64_t v, int bytes, std::string* out) {
  for (int i = bytes - 1; i >= 0; --i) {
    out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
}

uint64_t GetBigEndian(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    // The unsigned cast keeps a byte of 0x80 or above from being sign-extended over the bytes
    // already gathered.
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  }
  return v;
}

// The binary form of a one-dimensional array without NULLs.
std::string ArrayHeader(Oid element, size_t count) {
  // Five 4-byte fields, 20 bytes in all; the caller appends each element as a 4-byte length and
  // its bytes, so "ab" adds 00 00 00 02 61 62.
  std::string out;
  PutBigEndian(1, 4, &out);  // dimensions
  PutBigEndian(0, 4, &out);  // no NULLs
  PutBigEndian(element, 4, &out);
  PutBigEndian(count, 4, &out);
  PutBigEndian(1, 4, &out);  // lower bound
  return out;
}

// libpq's messages end in a newline; statuses read better without it.
std::string Clean(const char* message) {
  std::string text = message == nullptr ? "" : message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

// The five vectors grow together, so one index describes one parameter across them. Format 1 is
// libpq's binary format.
void PgParams::Add(Oid type, std::string bytes, bool null) {
  types_.push_back(type);
  lengths_.push_back(static_cast<int>(bytes.size()));
  formats_.push_back(1);
  values_.push_back(std::move(bytes));
  nulls_.push_back(null);
}

PgParams& PgParams::Bytes(std::string_view bytes) {
  Add(kByteaOid, std::string(bytes));
  return *this;
}

PgParams& PgParams::Text(std::string_view text) {
  Add(kTextOid, std::string(text));
  return *this;
}

PgParams& PgParams::Int64(int64_t value) {
  std::string out;
  // The unsigned cast keeps the two's complement bits: -1 goes out as eight 0xff bytes.
  PutBigEndian(static_cast<uint64_t>(value), 8, &out);
  Add(kInt8Oid, std::move(out));
  return *this;
}

PgParams& PgParams::Bool(bool value) {
  Add(kBoolOid, std::string(1, value ? '\1' : '\0'));
  return *this;
}

PgParams& PgParams::Null() {
  // Type 0 leaves the server to infer the parameter's type from its place in the statement.
  Add(0, std::string(), /*null=*/true);
  return *this;
}

PgParams& PgParams::BytesArray(const std::vector<std::string_view>& items) {
  std::string out = ArrayHeader(kByteaOid, items.size());
  for (std::string_view item : items) {
    PutBigEndian(item.size(), 4, &out);
    out.append(item.data(), item.size());
  }
  Add(kByteaArrayOid, std::move(out));
  has_array_ = true;
  return *this;
}

PgParams& PgParams::Int64Array(const std::vector<int64_t>& items) {
  std::string out = ArrayHeader(kInt8Oid, items.size());
  for (int64_t item : items) {
    PutBigEndian(8, 4, &out);
    PutBigEndian(static_cast<uint64_t>(item), 8, &out);
  }
  Add(kInt8ArrayOid, std::move(out));
  has_array_ = true;
  return *this;
}

// The pointers borrow from values_, so they hold only while these parameters live unchanged. A
// null pointer means SQL NULL; an empty value keeps a non-null pointer with length 0, so the two
// stay distinct.
std::vector<const char*> PgParams::values() const {
  std::vector<const char*> out;
  out.reserve(values_.size());
  for (size_t i = 0; i < values_.size(); ++i) {
    out.push_back(nulls_[i] ? nullptr : values_[i].data());
  }
  return out;
}

void PgResult::Reset(PGresult* result) {
  if (result_ != nullptr) PQclear(result_);
  result_ = result;
}

// The view points into the held PGresult and dies with it, or at the next Reset. NULL and an empty
// value both give an empty view; IsNull tells them apart.
std::string_view PgResult::Bytes(int row, int col) const {
  if (IsNull(row, col)) return {};
  return std::string_view(PQgetvalue(result_, row, col),
                          static_cast<size_t>(PQgetlength(result_, row, col)));
}

int64_t PgResult::Int64(int row, int col) const {
  if (IsNull(row, col)) return 0;
  const int length = PQgetlength(result_, row, col);
  const char* p = PQgetvalue(result_, row, col);
  // The length comes from the column's type: an int4 of -1 arrives as ff ff ff ff, reads as
  // 4294967295 and becomes -1 again through the int32_t cast below.
  const uint64_t raw = GetBigEndian(p, length);
  // Sign-extend the narrower integer types.
  switch (length) {
    case 2:
      return static_cast<int16_t>(raw);
    case 4:
      return static_cast<int32_t>(raw);
    default:
      return static_cast<int64_t>(raw);
  }
}

bool PgResult::Bool(int row, int col) const {
  if (IsNull(row, col)) return false;
  return PQgetlength(result_, row, col) == 1 &&
         PQgetvalue(result_, row, col)[0] != 0;
}

uint64_t PgResult::Affected() const {
  // Zero also stands for no result and for a command that reports no row count, where PQcmdTuples
  // gives an empty string.
  if (result_ == nullptr) return 0;
  const char* text = PQcmdTuples(result_);
  return text == nullptr || *text == '\0' ? 0
                                          : std::strtoull(text, nullptr, 10);
}

PgConnection::~PgConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

Status PgConnection::Connect(const std::string& conninfo,
                             const std::string& setup,
                             std::unique_ptr<PgConnection>* out) {
  // Keywords before the expanded connection string are overridden by it:
  // the caller's own connect_timeout wins over this default.
  const char* keywords[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", conninfo.c_str(), nullptr};
  PGconn* raw = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (raw == nullptr) return Status::IOError("PostgreSQL: out of memory");
  // Owned before the status is looked at, because libpq needs PQfinish even for a connection that
  // failed; each early return below then closes it.
  std::unique_ptr<PgConnection> conn(new PgConnection(raw));
  // Notices (a table that did not exist, a ROLLBACK with nothing to roll
  // back) would go to stderr, which belongs to the embedding program.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  if (PQstatus(raw) != CONNECTION_OK) {
    return Status::IOError("PostgreSQL: " + Clean(PQerrorMessage(raw)));
  }
  if (!setup.empty()) {
    Status s = conn->Run(setup);
    if (!s.ok()) return s;
  }
  *out = std::move(conn);
  return Status::OK();
}

bool PgConnection::broken() const {
  return broken_ || PQstatus(conn_) != CONNECTION_OK;
}

// Reads what has already arrived without a round trip. PQstatus alone reports the last known
// state, so a server that closed an idle connection shows only once input is consumed.
bool PgConnection::Alive() {
  if (broken()) return false;
  if (PQconsumeInput(conn_) == 0 || PQstatus(conn_) != CONNECTION_OK) {
    broken_ = true;
    return false;
  }
  return true;
}

Status PgConnection::Check(PGresult* raw, PgResult* result) {
  // Takes ownership of raw, so it is freed on every path unless it moves to the caller. On failure
  // *result keeps what it held before.
  PgResult owned(raw);
  if (raw == nullptr) {
    broken_ = true;
    return Status::IOError("PostgreSQL: " + Clean(PQerrorMessage(conn_)));
  }
  const ExecStatusType status = PQresultStatus(raw);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    if (result != nullptr) *result = std::move(owned);
    return Status::OK();
  }
  const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  const std::string sqlstate = state == nullptr ? "" : state;
  std::string message = Clean(PQresultErrorMessage(raw));
  if (message.empty()) message = Clean(PQerrorMessage(conn_));
  // Serialization failure, deadlock, lock not available and unique violation: conflicts with other
  // transactions, kept apart as Busy since a new attempt may succeed.
  if (sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03" ||
      sqlstate == "23505") {
    return Status::Busy("PostgreSQL: " + message);
  }
  // The store's own functions raise data_corrupted for a broken invariant.
  if (sqlstate == "XX001") {
    const char* primary = PQresultErrorField(raw, PG_DIAG_MESSAGE_PRIMARY);
    return Status::Corruption(primary == nullptr ? message : primary);
  }
  // Connection failures (class 08), and the server shutting down or
  // restarting (57P01..57P03): this connection will not work again.
  if (PQstatus(conn_) != CONNECTION_OK || sqlstate.rfind("08", 0) == 0 ||
      sqlstate.rfind("57P0", 0) == 0) {
    // rfind from position 0 is a prefix test: 08006 matches "08", while 22008 does not. Other
    // errors leave the connection usable.
    broken_ = true;
  }
  return Status::IOError("PostgreSQL: " + message);
}

Status PgConnection::Exec(const char* sql, const PgParams& params,
                          PgResult* result) {
  // Alone, without copying the parameters into the queue.
  if (queue_.empty() && !broken()) {
    return SendOne(sql, params, result, params.prepare());
  }
  // Joining the queue keeps the statements in order. The status returned may then be that of an
  // earlier statement, in which case this one may not have run.
  Queue(sql, params, result);
  return Flush();
}

Status PgConnection::Run(const std::string& sql, PgResult* result) {
  // Several statements in one text need the simple protocol, which a
  // pipeline does not carry: what is queued goes first.
  Status s = Flush();
  if (!s.ok()) return s;
  if (broken()) return Status::IOError("PostgreSQL: connection lost");
  // PQexec returns values as text, which Int64 and Bool do not decode. With several statements,
  // the result is that of the last one run.
  return Check(PQexec(conn_, sql.c_str()), result);
}

// The SQL and parameters are kept by value, but `result` is only a pointer: it must stay valid
// until the queue is flushed or dropped.
void PgConnection::Queue(const char* sql, PgParams params, PgResult* result) {
  // Read before the parameters are moved from.
  const bool prepare = params.prepare();
  queue_.push_back({sql, std::move(params), result, prepare});
}

void PgConnection::QueuePlain(std::string sql) {
  queue_.push_back({std::move(sql), PgParams(), nullptr, /*prepare=*/false});
}

Status PgConnection::Flush() {
  if (queue_.empty()) return Status::OK();
  std::vector<Queued> queued;
  // The queue is emptied before sending, so a failed batch is not sent again by a later call.
  queued.swap(queue_);
  // True when the batch has the BEGIN but not the COMMIT. If the connection is lost then, nothing
  // of the transaction can have been committed; with the COMMIT in the same batch, that would be
  // unknown.
  const bool opening = begin_queued_ && !commit_queued_;
  begin_queued_ = commit_queued_ = false;
  Status s;
  if (broken()) {
    s = Status::IOError("PostgreSQL: connection lost");
  } else if (queued.size() == 1) {
    const Queued& q = queued[0];
    s = SendOne(q.sql.c_str(), q.params, q.result, q.prepare);
  } else {
    s = SendPipeline(queued);
  }
  if (!s.ok() && opening && broken()) broke_opening_ = true;
  return s;
}

Status PgConnection::SendOne(const char* sql, const PgParams& params,
                             PgResult* result, bool prepare) {
  const std::vector<const char*> values = params.values();
  if (!prepare) {
    return Check(
        PQexecParams(conn_, sql, params.size(), params.types(), values.data(),
                     params.lengths(), params.formats(), /*resultFormat=*/1),
        result);
  }
  // The key is the SQL text alone and the types are fixed at the first use, so one text must keep
  // the same parameter types on every call.
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) {
    const std::string name = "lumarith_" + std::to_string(next_prepared_++);
    Status s = Check(
        PQprepare(conn_, name.c_str(), sql, params.size(), params.types()),
        nullptr);
    if (!s.ok()) return s;
    // Recorded only once the server has accepted it. The counter moves on even after a failure, so
    // a name is not tried twice.
    it = prepared_.emplace(sql, name).first;
  }
  return Check(
      PQexecPrepared(conn_, it->second.c_str(), params.size(), values.data(),
                     params.lengths(), params.formats(), /*resultFormat=*/1),
      result);
}

Status PgConnection::SendPipeline(const std::vector<Queued>& queued) {
  // What the server answers, in order: a statement (`q`) or the preparing
  // of one (`prepared`, forgotten again should it not take effect).
  struct Answer {
    const Queued* q = nullptr;
    std::string prepared;
  };
  std::vector<Answer> answers;
  const auto lost = [this]() {
    broken_ = true;
    return Status::IOError("PostgreSQL: " + Clean(PQerrorMessage(conn_)));
  };
  // Non-blocking while sending: answers the server writes meanwhile are
  // read, so that neither side waits for the other with its buffers full.
  if (PQenterPipelineMode(conn_) != 1 || PQsetnonblocking(conn_, 1) != 0) {
    return lost();
  }
  bool sent = true;
  for (const Queued& q : queued) {
    const std::vector<const char*> values = q.params.values();
    const PgParams& p = q.params;
    if (!q.prepare) {
      sent = PQsendQueryParams(conn_, q.sql.c_str(), p.size(), p.types(),
                               values.data(), p.lengths(), p.formats(),
                               /*resultFormat=*/1) == 1;
    } else {
      auto it = prepared_.find(q.sql);
      if (it == prepared_.end()) {
        const std::string name = "lumarith_" + std::to_string(next_prepared_++);
        sent = PQsendPrepare(conn_, name.c_str(), q.sql.c_str(), p.size(),
                             p.types()) == 1;
        if (!sent) break;
        // Recorded before the server has confirmed it, so that the same SQL later in this batch
        // reuses the name; the answer loop removes it if the preparation fails.
        it = prepared_.emplace(q.sql, name).first;
        // The preparation has an answer of its own before the statement's: two statements, the
        // first of them new, give three answers.
        answers.push_back({nullptr, q.sql});
      }
      sent = PQsendQueryPrepared(conn_, it->second.c_str(), p.size(),
                                 values.data(), p.lengths(), p.formats(),
                                 /*resultFormat=*/1) == 1;
    }
    if (!sent) break;
    answers.push_back({&q, {}});
  }
  // The sync ends the batch: after an error the server skips everything up to it.
  if (sent) sent = PQpipelineSync(conn_) == 1;
  int pending = sent ? 1 : 0;
  // PQflush gives 1 while data is left, 0 when all is sent and -1 on failure. An interrupted poll
  // leaves revents at 0, so the loop simply tries again.
  while (pending == 1 && (pending = PQflush(conn_)) == 1) {
    pollfd fd = {PQsocket(conn_), POLLIN | POLLOUT, 0};
    if (poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    if ((fd.revents & POLLIN) != 0 && PQconsumeInput(conn_) == 0) break;
  }
  // Blocking mode returns here because the PQgetResult calls below wait for their answers.
  if (!sent || pending != 0 || PQsetnonblocking(conn_, 0) != 0) return lost();

  Status first;
  for (const Answer& answer : answers) {
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) return lost();
    Status s;
    if (PQresultStatus(raw) == PGRES_PIPELINE_ABORTED) {
      PQclear(raw);  // skipped after an earlier failure
      s = Status::Aborted();
    } else {
      s = Check(raw, answer.q == nullptr ? nullptr : answer.q->result);
      // The first real failure is what the caller gets; the Aborted statuses after it are only its
      // consequence.
      if (!s.ok() && first.ok()) first = s;
    }
    if (!s.ok() && !answer.prepared.empty()) prepared_.erase(answer.prepared);
    if (broken()) return first;
    // Each statement's answer ends with a null.
    PGresult* end = PQgetResult(conn_);
    if (end != nullptr) {
      PQclear(end);
      return lost();
    }
  }
  // The sync's own answer comes last and has no null after it.
  PGresult* sync = PQgetResult(conn_);
  const bool synced =
      sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  if (sync != nullptr) PQclear(sync);
  if (!synced || PQexitPipelineMode(conn_) != 1) {
    Status s = lost();
    return first.ok() ? s : first;
  }
  return first;
}

Status PgConnection::Begin(const char* isolation, bool relaxed) {
  BeginWithNext(isolation, relaxed);
  return Flush();
}

// Sends nothing: the BEGIN travels with the next statement and saves a round trip, so its failure
// also shows only there. `isolation` goes into the SQL as it stands and must be a level's name.
void PgConnection::BeginWithNext(const char* isolation, bool relaxed) {
  broke_opening_ = false;
  QueuePlain(std::string("BEGIN ISOLATION LEVEL ") + isolation);
  // SET LOCAL ends with the transaction, so the next user of a pooled connection gets its usual
  // durability.
  if (relaxed) QueuePlain("SET LOCAL synchronous_commit = off");
  begin_queued_ = true;
}

Status PgConnection::Commit(bool* before_commit) {
  QueuePlain("COMMIT");
  commit_queued_ = true;
  Status s = Flush();
  // A statement queued before the COMMIT failed, so the COMMIT did not
  // run and the failed transaction is still open.
  const bool open =
      !s.ok() && !broken() && PQtransactionStatus(conn_) != PQTRANS_IDLE;
  if (open) Rollback();
  // True tells the caller that the COMMIT did not run. An error with false means that the COMMIT
  // itself failed or that the connection was lost, when the outcome may be unknown.
  if (before_commit != nullptr) *before_commit = open;
  return s;
}

void PgConnection::Rollback() {
  // Queued statements never went; a BEGIN among them opened nothing.
  queue_.clear();
  begin_queued_ = commit_queued_ = false;
  if (broken()) return;
  if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  // A connection whose rollback fails is in an unknown state: it is
  // closed rather than reused.
  if (!Run("ROLLBACK").ok()) broken_ = true;
}

// open_ counts idle connections, lent ones and those being made. The wait has no time limit, so a
// thread that holds a lease while asking for another can block for ever once all are lent.
Status PgPool::Acquire(Lease* lease) {
  std::unique_lock<std::mutex> lock(mu_);
  returned_.wait(lock, [this] { return !idle_.empty() || open_ < max_; });
  while (!idle_.empty()) {
    std::unique_ptr<PgConnection> conn = std::move(idle_.back());
    idle_.pop_back();
    if (conn->Alive()) {
      *lease = Lease(this, std::move(conn));
      return Status::OK();
    }
    --open_;  // closed as `conn` goes; a new one is made below
  }
  // The place is taken before the lock is released, so that others cannot pass max_ during the
  // slow connect. With max_ at 4 and four open, one dead idle connection brings open_ to 3 and its
  // replacement back to 4.
  ++open_;
  lock.unlock();
  std::unique_ptr<PgConnection> conn;
  Status s = PgConnection::Connect(conninfo_, setup_, &conn);
  if (!s.ok()) {
    std::lock_guard<std::mutex> relock(mu_);
    // Gives the place back and wakes a waiter, which would otherwise sleep on although it may now
    // connect.
    --open_;
    returned_.notify_one();
    return s;
  }
  *lease = Lease(this, std::move(conn));
  return Status::OK();
}

void PgPool::Release(std::unique_ptr<PgConnection> conn) {
  // Declared outside the locked block, so that a broken connection is closed after the lock is
  // released.
  std::unique_ptr<PgConnection> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn->broken()) {
      // The next caller connects anew: that is how a server restart heals.
      closing = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
    returned_.notify_one();
  }
}

void PgPool::CloseIdle() {
  // Declared before the lock, so it is destroyed after it and the connections close without
  // holding up other callers.
  std::vector<std::unique_ptr<PgConnection>> closing;
  std::lock_guard<std::mutex> lock(mu_);
  // Must come before the swap empties idle_. Lent connections stay counted and return through
  // Release as usual.
  open_ -= idle_.size();
  closing.swap(idle_);
  returned_.notify_all();
}

}  // namespace lumarith::cluster
