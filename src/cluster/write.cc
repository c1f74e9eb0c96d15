// Put, PutMany, Delete and DeleteMany of the cluster store.
//
// Put and PutMany share one path. Contents whose bytes go to RADOS are
// pinned first (a transaction that finds or creates their objects, adds a
// reference and records the pin), then uploaded, then published together
// with everything else in one transaction that locks the keys in key order
// and the objects in digest order, moves each pin's reference to its key
// and applies the other count changes in id order.

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <unordered_map>

#include "cluster/cluster_store.h"
#include "cluster/queries.h"
#include "cluster/sql.h"
#include "core/batch_plan.h"
#include "core/common_status.h"
#include "core/content.h"
#include "core/findings.h"
#include "core/ids.h"
#include "core/sha256.h"
#include "core/time.h"
#include "core/value_pool.h"
#include "observability/names.h"

namespace lumarith::cluster {

using rocksdb::Status;

struct ClusterStore::Content {
  std::string digest;
  std::string_view value;  // the bytes a new object holds: its first pair's
  bool large = false;      // kept in RADOS under `rados_name`
  std::string rados_name;
  // Set by the pin.
  std::string id;
  bool created = false;  // the pin created the object
  bool upload = false;   // the object lacks its bytes: write `rados_name`
  // Set by the publication.
  bool create = false;  // a new inline object
};

struct ClusterStore::Pin {
  int64_t id = 0;
  std::string object_id;
  std::string rados_name;
  uint64_t size = 0;
};

Status ClusterStore::Put(std::string_view key, std::string_view value) {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  internal::OperationScope scope(
      internal::OperationKind::kPut, sink(), options_.tracer.get(),
      static_cast<int64_t>(key.size()), static_cast<int64_t>(value.size()));
  Status s = CheckKey(key);
  if (!s.ok()) return scope.Finish(s);
  std::string digest;
  s = internal::PutDigest(options_, value, &scope, &digest);
  if (!s.ok()) return scope.Finish(s);
  internal::WritePlan plan;
  internal::PlanOnePut(key, value, std::move(digest), &plan);
  return scope.Finish(WritePairs(plan, &scope));
}

Status ClusterStore::PutMany(const std::vector<KeyValue>& items) {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  internal::OperationScope scope(internal::OperationKind::kPutMany, sink(),
                                 options_.tracer.get(), 0,
                                 static_cast<int64_t>(items.size()));
  if (items.empty()) return scope.Finish(Status::OK());
  for (const KeyValue& item : items) {
    Status s = CheckKey(item.key);
    if (!s.ok()) return scope.Finish(s);
  }
  internal::WritePlan plan;
  Status s = internal::PlanWrites(options_, items, &plan);
  if (!s.ok()) return scope.Finish(s);
  return scope.Finish(WritePairs(plan, &scope));
}

// A put's side of a write through the RADOS pool: the reservation is a pin
// per large content, which keeps its object and name from every
// collection; the publication takes the pins back. A publication that
// finds a pin gone (RecountReferences took it, or maintenance removed its
// object) pins again: that is the only way to be sure the bytes it names
// are still there.
class ClusterStore::PinWrite final : public internal::PoolWrite {
 public:
  PinWrite(ClusterStore* store, const internal::WritePlan& plan,
           std::vector<Content>* contents, internal::OperationScope* scope)
      : store_(store), plan_(plan), contents_(contents), scope_(scope) {}

  Status Reserve(std::vector<internal::PoolValue>* values) override {
    Status s = store_->EnsureSession();
    if (s.ok()) s = store_->PinContents(contents_, scope_, &pins_);
    if (!s.ok()) return s;
    size_t v = 0;
    for (const Content& c : *contents_) {
      if (!c.large) continue;
      (*values)[v].name = c.rados_name;
      (*values)[v].upload = c.upload;
      ++v;
    }
    return Status::OK();
  }

  Status Publish(std::vector<internal::PoolValue>* /*values*/,
                 bool* reserve_again) override {
    return store_->PublishPairs(plan_, contents_, pins_, scope_, reserve_again);
  }

  void Settle(const std::vector<internal::PoolValue>& /*values*/,
              const Status& s) override {
    // A commit whose answer was lost may have pinned after all; the
    // uploads the pins covered are queued for collection.
    if (!s.ok()) store_->Unpin(pins_);
    pins_.clear();
  }

  void Reached(internal::PoolStep step) override {
    static constexpr CrashPoint kAt[] = {CrashPoint::kAfterPin,
                                         CrashPoint::kAfterUpload,
                                         CrashPoint::kAfterPublish};
    MaybeCrash(store_->crash_point_, kAt[static_cast<int>(step)]);
  }

 private:
  ClusterStore* const store_;
  const internal::WritePlan& plan_;
  std::vector<Content>* const contents_;
  internal::OperationScope* const scope_;
  std::vector<Pin> pins_;
};

Status ClusterStore::WritePairs(const internal::WritePlan& plan,
                                internal::OperationScope* scope) {
  // The distinct contents in digest order, each with its first pair's bytes.
  std::vector<Content> contents;
  for (size_t first : plan.contents) {
    const internal::WritePlan::Key& pair = plan.keys[first];
    Content content;
    content.digest = pair.digest;
    content.value = pair.value;
    content.large = pair.value.size() > cluster_.inline_limit_bytes;
    if (content.large) {
      // Named by the exact bytes, so that every writer of a name writes
      // the same bytes; under normalization NONE that is the digest.
      std::string raw = pair.digest;
      if (internal::Normalizes(options_, pair.value) &&
          !internal::Sha256(pair.value, &raw)) {
        return Status::IOError("SHA-256 digest failed");
      }
      content.rados_name = internal::Hex(raw);
    }
    contents.push_back(std::move(content));
  }

  if (plan.keys.size() == 1 && plan.keys[0].put && !contents[0].large) {
    return PutInline(plan, contents[0], scope);
  }
  std::vector<internal::PoolValue> values;
  for (const Content& c : contents) {
    if (c.large) values.emplace_back(c.value);
  }
  PinWrite write(this, plan, &contents, scope);
  return internal::WriteThroughPool(
      rados_.get(), &write, &values, options_.max_retries,
      Status::TimedOut(scope->names().exceeded_max_retries));
}

struct ClusterStore::OnePut {
  std::optional<std::string> old_id;  // the key's object before
  std::string id;
  bool created = false;    // the statement created the object
  bool fresh = false;      // the object is new to the store with this put
  bool collected = false;  // the object the key left, at 0 and removed
  int64_t removed_bytes = 0;
  uint64_t added_bytes = 0;
  int32_t writes = 0;
};

struct ClusterStore::InlinePut {
  std::string_view key;
  std::string_view digest;
  std::string_view value;
  std::string new_id;  // the object's, when the put creates it
  OnePut done;         // set by the statement
  Status status;
};

void ClusterStore::CountOnePut(const internal::WritePlan& plan,
                               const OnePut& done,
                               internal::OperationScope* scope) {
  // The metrics of the decisions the statement made, counted by the rule
  // every other write counts them by.
  std::vector<std::optional<std::string_view>> held(1);
  if (done.old_id) held[0] = *done.old_id;
  std::vector<internal::ContentState> states(1);
  states[0].id = done.id;
  states[0].create = done.created;
  states[0].fresh = done.fresh;
  internal::PlanReferences(plan, held, states, scope);
  scope->batch_writes = done.writes;
  internal::PendingBytes bytes;
  bytes.added = done.added_bytes;
  if (done.collected) NoteCollected(done.removed_bytes, scope, &bytes);
  bytes.ApplyTo(&total_store_bytes_);
}

Status ClusterStore::PutInline(const internal::WritePlan& plan,
                               const Content& content,
                               internal::OperationScope* scope) {
  InlinePut put;
  put.key = plan.keys[0].key;
  put.digest = content.digest;
  put.value = content.value;
  put.new_id = internal::RandomObjectId128();
  if (cluster_.durability == ClusterOptions::Durability::kSync) {
    inline_group_.Run(&put, [&](const std::vector<InlinePut*>& group) {
      CommitInlineGroup(group, scope);
    });
  } else {
    put.status = RunStatement(
        scope, [&](PgConnection* conn) { return ExecInline(conn, &put); });
  }
  if (!put.status.ok()) return put.status;
  CountOnePut(plan, put.done, scope);
  return Status::OK();
}

void ClusterStore::QueueInline(PgConnection* conn, const InlinePut& put,
                               PgResult* row) const {
  const uint64_t now = GetWallClockMicros();
  conn->Queue(
      sql::kPutInline,
      PgParams()
          .Bytes(put.key)
          .Bytes(put.digest)
          .Bytes(put.new_id)
          .Bytes(put.value)
          .Int64(static_cast<int64_t>(now))
          .Bool(options_.default_ttl_seconds != 0)
          .Bool(options_.enable_gc)
          .Int64(static_cast<int64_t>(DueAfter(now, cluster_.gc_grace_seconds)))
          .Bool(cluster_.durability == ClusterOptions::Durability::kAsync),
      row);
}

void ClusterStore::ReadInline(const PgResult& row, InlinePut* put) {
  OnePut& done = put->done;
  done.old_id.reset();
  if (!row.IsNull(0, 0)) done.old_id = row.String(0, 0);
  done.id = row.String(0, 1);
  done.created = row.Bool(0, 2);
  done.fresh = done.created;
  done.added_bytes = done.created ? put->value.size() : 0;
  done.collected = row.Bool(0, 3);
  done.removed_bytes = row.Int64(0, 4);
  done.writes = static_cast<int32_t>(row.Int64(0, 5));
}

Status ClusterStore::ExecInline(PgConnection* conn, InlinePut* put) const {
  PgResult row;
  QueueInline(conn, *put, &row);
  Status s = conn->Flush();
  if (!s.ok()) return s;
  ReadInline(row, put);
  return Status::OK();
}

void ClusterStore::CommitInlineGroup(const std::vector<InlinePut*>& group,
                                     internal::OperationScope* scope) {
  const auto alone = [&](InlinePut* put) {
    put->status = RunStatement(
        scope, [&](PgConnection* conn) { return ExecInline(conn, put); });
  };
  if (group.size() == 1) {
    alone(group[0]);
    return;
  }
  // One attempt. The members lock their keys and contents in turn, not
  // in the one order every other write keeps, so two groups can deadlock;
  // a short lock timeout ends such a wait long before PostgreSQL's
  // deadlock detection would, and the members then go alone, in order.
  // The whole transaction is one round trip.
  PgPool::Lease conn;
  Status s = Connection(&conn);
  std::vector<PgResult> rows(group.size());
  if (s.ok()) {
    conn->BeginWithNext();
    conn->QueuePlain(sql::kGroupLockTimeout);
    for (size_t i = 0; i < group.size(); ++i) {
      QueueInline(conn.get(), *group[i], &rows[i]);
    }
    const int64_t start = scope->Now();
    s = conn->Commit();
    scope->Sample(scope->names().commit_us, scope->Now() - start);
  }
  if (s.ok()) {
    for (size_t i = 0; i < group.size(); ++i) {
      ReadInline(rows[i], group[i]);
      group[i]->status = Status::OK();
    }
    return;
  }
  // Nothing of the group committed (a commit whose answer was lost may
  // have: each put is then made again, which changes nothing): each put
  // goes again on its own, and fails (or not) by itself.
  conn = PgPool::Lease();
  for (InlinePut* put : group) alone(put);
}

Status ClusterStore::PinContents(std::vector<Content>* contents,
                                 internal::OperationScope* scope,
                                 std::vector<Pin>* pins) {
  const bool relaxed =
      cluster_.durability == ClusterOptions::Durability::kAsync;
  internal::PendingBytes bytes;
  size_t large = 0;
  for (const Content& c : *contents) large += c.large ? 1 : 0;
  const auto pin_all = [&](PgConnection* conn) -> Status {
    pins->clear();
    bytes = {};
    const int64_t now = static_cast<int64_t>(GetWallClockMicros());
    for (Content& c : *contents) {
      if (!c.large) continue;
      const int64_t size = static_cast<int64_t>(c.value.size());
      PgResult row;
      Status st = conn->Exec(sql::kPinContent,
                             PgParams()
                                 .Bytes(c.digest)
                                 .Bytes(internal::RandomObjectId128())
                                 .Int64(size)
                                 .Int64(now)
                                 .Text(c.rados_name)
                                 .Int64(session_id_)
                                 .Bool(relaxed),
                             &row);
      if (!st.ok()) return st;
      c.id = row.String(0, 0);
      c.created = row.Bool(0, 1);
      c.upload = row.Bool(0, 2);
      if (c.created) bytes.added += c.value.size();
      pins->push_back(
          {row.Int64(0, 3), c.id, c.rados_name, static_cast<uint64_t>(size)});
    }
    return Status::OK();
  };
  // One content: one statement, its own transaction.
  Status s = large == 1 ? RunStatement(scope, pin_all) : RunTxn(scope, pin_all);
  if (s.ok()) bytes.ApplyTo(&total_store_bytes_);
  return s;
}

Status ClusterStore::PublishPinned(const internal::WritePlan& plan,
                                   Content* content, const Pin& pin,
                                   internal::OperationScope* scope,
                                   bool* pins_lost) {
  const uint64_t now = GetWallClockMicros();
  PgResult row;
  Status s = RunStatement(scope, [&](PgConnection* conn) {
    return conn->Exec(
        sql::kPublishPinned,
        PgParams()
            .Bytes(plan.keys[0].key)
            .Bytes(content->digest)
            .Int64(pin.id)
            .Text(content->rados_name)
            .Int64(static_cast<int64_t>(content->value.size()))
            .Bool(content->upload)
            .Int64(static_cast<int64_t>(now))
            .Bool(options_.default_ttl_seconds != 0)
            .Bool(options_.enable_gc)
            .Int64(
                static_cast<int64_t>(DueAfter(now, cluster_.gc_grace_seconds)))
            .Bool(cluster_.durability == ClusterOptions::Durability::kAsync),
        &row);
  });
  if (!s.ok()) return s;
  if (row.Bool(0, 0)) {
    *pins_lost = true;
    return Status::Aborted("a pin of this put was taken back");
  }
  OnePut done;
  if (!row.IsNull(0, 1)) done.old_id = row.String(0, 1);
  done.id = content->id = row.String(0, 2);
  // The pin created the object and counted its bytes.
  done.fresh = content->created;
  done.collected = row.Bool(0, 3);
  done.removed_bytes = row.Int64(0, 4);
  done.writes = static_cast<int32_t>(row.Int64(0, 5));
  CountOnePut(plan, done, scope);
  return Status::OK();
}

// One attempt of PublishPairs: what its steps share.
struct ClusterStore::Publication {
  Publication(const internal::WritePlan& plan, std::vector<Content>* contents,
              PgConnection* conn, internal::OperationScope* scope, uint64_t now)
      : plan(plan), contents(*contents), conn(conn), scope(scope), now(now) {}

  const internal::WritePlan& plan;
  std::vector<Content>& contents;
  PgConnection* const conn;
  internal::OperationScope* const scope;
  const uint64_t now;
  int32_t writes = 0;
  internal::PendingBytes bytes;
  bool pins_lost = false;
  // The locks' answers: the pins taken, the keys' rows (which
  // `old_ids`, the id each key held, views) and the contents' objects.
  PgResult taken;
  PgResult key_rows;
  PgResult object_rows;
  std::unordered_map<std::string_view, std::string> old_ids;
  // The answer of the count changes: the objects they collected.
  PgResult collected;
};

namespace {

// The parameters of a statement over a batch of rows: for one row each
// column bound as a plain value, for the statement's one-row form; for more
// as an array.
class RowParams {
 public:
  explicit RowParams(size_t rows) : one_(rows == 1) {}

  // The views must stay valid until the statement ran.
  RowParams& Bytes(const std::vector<std::string_view>& column) {
    if (one_) {
      params_.Bytes(column[0]);
    } else {
      params_.BytesArray(column);
    }
    return *this;
  }
  RowParams& Int64(const std::vector<int64_t>& column) {
    if (one_) {
      params_.Int64(column[0]);
    } else {
      params_.Int64Array(column);
    }
    return *this;
  }
  // A value the same for every row.
  RowParams& Each(int64_t value) {
    params_.Int64(value);
    return *this;
  }

  bool one() const { return one_; }
  const PgParams& params() const { return params_; }

 private:
  const bool one_;
  PgParams params_;
};

void QueueRows(PgConnection* conn, const sql::RowForms& forms,
               const RowParams& params, PgResult* result = nullptr) {
  conn->Queue(params.one() ? forms.one : forms.many, params.params(), result);
}

}  // namespace

Status ClusterStore::PublishPairs(const internal::WritePlan& plan,
                                  std::vector<Content>* contents,
                                  const std::vector<Pin>& pins,
                                  internal::OperationScope* scope,
                                  bool* pins_lost) {
  if (plan.keys.size() == 1 && plan.keys[0].put && contents->size() == 1 &&
      pins.size() == 1) {
    return PublishPinned(plan, &(*contents)[0], pins[0], scope, pins_lost);
  }
  std::vector<int64_t> pin_ids;
  for (const Pin& pin : pins) pin_ids.push_back(pin.id);

  // Two round trips: the locks (with the BEGIN), then every change (with
  // the COMMIT), decided in between from what the locks found.
  std::optional<Publication> p;
  Status s = RunTxn(scope, [&](PgConnection* conn) -> Status {
    p.emplace(plan, contents, conn, scope, GetWallClockMicros());
    QueueLocks(&*p, pin_ids);
    Status st = conn->Flush();
    if (st.ok()) st = ReadLocks(&*p, pin_ids.size());
    *pins_lost = p->pins_lost;
    if (!st.ok()) return st;
    internal::ReferenceChanges changes = PlanChanges(*p);
    CreateObjects(&*p, changes);
    PointKeys(&*p, changes);
    // Each pin's reference becomes one of its keys' (or goes, when every
    // key already held the content).
    for (const Content& c : p->contents) {
      if (c.large) --changes.deltas[c.id];
    }
    QueueDeltas(conn, changes.deltas, &p->collected);
    scope->batch_writes =
        p->writes + static_cast<int32_t>(changes.deltas.size());
    return Status::OK();
  });
  if (!s.ok()) return s;
  NoteCollected(p->collected, scope, &p->bytes);
  p->bytes.ApplyTo(&total_store_bytes_);
  return Status::OK();
}

void ClusterStore::QueueLocks(Publication* p,
                              const std::vector<int64_t>& pin_ids) const {
  if (!pin_ids.empty()) {
    QueueRows(p->conn, sql::kTakePinRows,
              RowParams(pin_ids.size()).Int64(pin_ids), &p->taken);
  }
  std::vector<std::string_view> keys;
  keys.reserve(p->plan.keys.size());
  for (const internal::WritePlan::Key& pair : p->plan.keys) {
    keys.push_back(pair.key);
  }
  QueueRows(p->conn, sql::kLockKeyRows, RowParams(keys.size()).Bytes(keys),
            &p->key_rows);
  std::vector<std::string_view> digests;
  digests.reserve(p->contents.size());
  for (const Content& c : p->contents) digests.push_back(c.digest);
  QueueRows(p->conn, sql::kLockDigestRows,
            RowParams(digests.size()).Bytes(digests), &p->object_rows);
}

Status ClusterStore::ReadLocks(Publication* p, size_t pins) const {
  if (static_cast<size_t>(p->taken.rows()) != pins) {
    p->pins_lost = true;
    return Status::Aborted("a pin of this put was taken back");
  }
  p->writes += p->taken.rows();
  for (int r = 0; r < p->key_rows.rows(); ++r) {
    p->old_ids.emplace(p->key_rows.Bytes(r, 0), p->key_rows.String(r, 1));
  }
  const PgResult& object_rows = p->object_rows;
  std::unordered_map<std::string_view, int> row_of;
  for (int r = 0; r < object_rows.rows(); ++r) {
    row_of.emplace(object_rows.Bytes(r, 0), r);
  }
  for (Content& c : p->contents) {
    c.create = false;
    const auto found = row_of.find(c.digest);
    if (found == row_of.end()) {
      // A pinned object outlives its pin, which this transaction holds.
      if (c.large) {
        p->pins_lost = true;
        return Status::Aborted("a pinned object is gone");
      }
      c.id = internal::RandomObjectId128();
      c.create = true;
      continue;
    }
    const int r = found->second;
    c.id = object_rows.String(r, 1);
    const bool stored = object_rows.Bool(r, 2);
    const int64_t size = static_cast<int64_t>(c.value.size());
    if (!stored) {
      // Another put's upload is still in flight (or died): this one's
      // bytes serve, and that put finds its own upload unused.
      if (c.large) {
        p->conn->Queue(sql::kAdoptRados,
                       PgParams().Bytes(c.id).Text(c.rados_name).Int64(size));
      } else {
        p->conn->Queue(sql::kAdoptInline,
                       PgParams().Bytes(c.id).Bytes(c.value).Int64(size));
      }
      ++p->writes;
      continue;
    }
    if (c.upload &&
        (object_rows.IsNull(r, 3) || object_rows.Bytes(r, 3) != c.rados_name)) {
      // Another put's equivalent bytes were published first.
      p->conn->Queue(sql::kQueueGc,
                     GcParams(c.rados_name, c.value.size(),
                              DueAfter(p->now, cluster_.gc_grace_seconds)));
      ++p->writes;
    }
    // Stored content put again reads for a full time to live from now, as
    // in the local store.
    if (options_.default_ttl_seconds != 0 &&
        static_cast<uint64_t>(object_rows.Int64(r, 4)) < p->now) {
      p->conn->Queue(sql::kRenew, PgParams().Bytes(c.id).Int64(
                                      static_cast<int64_t>(p->now)));
      ++p->writes;
    }
  }
  return Status::OK();
}

internal::ReferenceChanges ClusterStore::PlanChanges(const Publication& p) {
  std::vector<std::optional<std::string_view>> held_ids(p.plan.keys.size());
  for (size_t i = 0; i < p.plan.keys.size(); ++i) {
    const auto old = p.old_ids.find(p.plan.keys[i].key);
    if (old != p.old_ids.end()) held_ids[i] = old->second;
  }
  std::vector<internal::ContentState> states(p.contents.size());
  for (size_t c = 0; c < p.contents.size(); ++c) {
    const Content& content = p.contents[c];
    states[c].id = content.id;
    states[c].create = content.create;
    states[c].fresh = content.create || content.created;
  }
  return internal::PlanReferences(p.plan, held_ids, states, p.scope);
}

void ClusterStore::CreateObjects(Publication* p,
                                 const internal::ReferenceChanges& changes) {
  std::vector<std::string_view> ids, digests, values;
  std::vector<int64_t> sizes, refs;
  for (size_t n = 0; n < p->contents.size(); ++n) {
    const Content& c = p->contents[n];
    if (!c.create || changes.new_references[n] == 0) continue;
    ids.push_back(c.id);
    digests.push_back(c.digest);
    values.push_back(c.value);
    sizes.push_back(static_cast<int64_t>(c.value.size()));
    refs.push_back(static_cast<int64_t>(changes.new_references[n]));
    p->bytes.added += c.value.size();
  }
  if (ids.empty()) return;
  QueueRows(p->conn, sql::kCreateObjectRows,
            RowParams(ids.size())
                .Bytes(ids)
                .Bytes(digests)
                .Int64(sizes)
                .Each(static_cast<int64_t>(p->now))
                .Int64(refs)
                .Bytes(values));
  p->writes += static_cast<int32_t>(ids.size());
}

void ClusterStore::PointKeys(Publication* p,
                             const internal::ReferenceChanges& changes) {
  // Keys found are repointed; keys not found are inserted (sql.h).
  const std::vector<size_t>* const groups[] = {&changes.moved, &changes.added};
  const sql::RowForms* const forms[] = {&sql::kRepointKeyRows,
                                        &sql::kInsertKeyRows};
  for (int g = 0; g < 2; ++g) {
    if (groups[g]->empty()) continue;
    std::vector<std::string_view> keys, ids;
    for (size_t i : *groups[g]) {
      keys.push_back(p->plan.keys[i].key);
      ids.push_back(p->contents[p->plan.keys[i].content].id);
    }
    QueueRows(p->conn, *forms[g],
              RowParams(keys.size()).Bytes(keys).Bytes(ids));
    p->writes += static_cast<int32_t>(keys.size());
  }
}

template <typename Deltas>
void ClusterStore::QueueDeltas(PgConnection* conn, const Deltas& deltas,
                               PgResult* collected) const {
  std::vector<std::string_view> ids;
  std::vector<int64_t> changes;
  for (const auto& [id, delta] : deltas) {
    if (delta == 0) continue;
    ids.push_back(id);
    changes.push_back(delta);
  }
  if (ids.empty()) return;
  const int64_t due = static_cast<int64_t>(
      DueAfter(GetWallClockMicros(), cluster_.gc_grace_seconds));
  conn->Queue(sql::kAdjustRefsMany,
              PgParams()
                  .BytesArray(ids)
                  .Int64Array(changes)
                  .Bool(options_.enable_gc)
                  .Int64(due)
                  .KeepPlan(),
              collected);
}

void ClusterStore::NoteCollected(int64_t size, internal::OperationScope* scope,
                                 internal::PendingBytes* bytes) {
  bytes->removed += static_cast<uint64_t>(size);
  scope->Count(names::kGcDeletedObjectsTotal);
  scope->Event(names::kEventGcDeleteObject);
}

void ClusterStore::NoteCollected(const PgResult& collected,
                                 internal::OperationScope* scope,
                                 internal::PendingBytes* bytes) {
  for (int r = 0; r < collected.rows(); ++r) {
    NoteCollected(collected.Int64(r, 0), scope, bytes);
  }
}

void ClusterStore::Unpin(const std::vector<Pin>& pins) {
  if (pins.empty()) return;
  internal::OperationScope quiet(internal::OperationKind::kPut, nullptr,
                                 nullptr, names::kSpanPut);
  PgResult collected;
  // A failure leaves the pins to RecountReferences, as a crash would.
  Status s = RunTxn(&quiet, [&](PgConnection* conn) -> Status {
    std::map<std::string, int64_t> deltas;
    const uint64_t due =
        DueAfter(GetWallClockMicros(), cluster_.gc_grace_seconds);
    for (const Pin& pin : pins) {
      PgResult taken;
      Status st = conn->Exec(sql::kUnpin, PgParams().Int64(pin.id), &taken);
      if (!st.ok()) return st;
      if (taken.rows() == 0) continue;
      --deltas[pin.object_id];
      // Sweep deletes it only if no object or pin names it by then.
      st = QueueGc(conn, pin.rados_name, pin.size, due);
      if (!st.ok()) return st;
    }
    QueueDeltas(conn, deltas, &collected);
    return Status::OK();
  });
  if (!s.ok()) return;
  internal::PendingBytes bytes;
  NoteCollected(collected, &quiet, &bytes);
  bytes.ApplyTo(&total_store_bytes_);
}

Status ClusterStore::Delete(std::string_view key) {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  internal::OperationScope scope(internal::OperationKind::kDelete, sink(),
                                 options_.tracer.get(),
                                 static_cast<int64_t>(key.size()), 0);
  uint64_t deleted = 0;
  Status s = DeleteKeys({key}, &scope, &deleted);
  if (s.ok() && deleted == 0) s = Status::NotFound();
  return scope.Finish(s);
}

Status ClusterStore::DeleteMany(const std::vector<std::string_view>& keys,
                                uint64_t* deleted_count) {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  Status checked = internal::CheckDeletedCount(deleted_count);
  if (!checked.ok()) return checked;
  internal::OperationScope scope(internal::OperationKind::kDeleteMany, sink(),
                                 options_.tracer.get(), 0,
                                 static_cast<int64_t>(keys.size()));
  uint64_t deleted = 0;
  Status s;
  if (!keys.empty()) {
    s = DeleteKeys(internal::KeysInLockOrder(keys), &scope, &deleted);
  }
  if (s.ok()) *deleted_count = deleted;
  return scope.Finish(s);
}

Status ClusterStore::DeleteKeys(const std::vector<std::string_view>& keys,
                                internal::OperationScope* scope,
                                uint64_t* deleted) {
  PgResult row;
  Status s = RunTxn(scope, [&](PgConnection* conn) -> Status {
    const int64_t due = static_cast<int64_t>(
        DueAfter(GetWallClockMicros(), cluster_.gc_grace_seconds));
    return conn->Exec(sql::kDeleteKeys,
                      PgParams()
                          .BytesArray(keys)
                          .Bool(options_.enable_gc)
                          .Int64(due)
                          .KeepPlan(),
                      &row);
  });
  if (!s.ok()) return s;
  *deleted = static_cast<uint64_t>(row.Int64(0, 0));
  scope->batch_writes = static_cast<int32_t>(row.Int64(0, 0) + row.Int64(0, 1));
  // The statement sums the collected objects' bytes: each is counted, then
  // the bytes at once.
  internal::PendingBytes bytes;
  for (int64_t n = row.Int64(0, 2); n > 0; --n) NoteCollected(0, scope, &bytes);
  bytes.removed = static_cast<uint64_t>(row.Int64(0, 3));
  bytes.ApplyTo(&total_store_bytes_);
  return Status::OK();
}

}  // namespace lumarith::cluster
