// Put, PutMany, Delete and DeleteMany of the cluster store.
//
// Put and PutMany share one path. Contents whose bytes go to RADOS are
// pinned first (a transaction that finds or creates their objects, adds a
// reference and records the pin), then uploaded, then published together
// with everything else in one transaction that locks the keys in key order
// and the objects in digest order, moves each pin's reference to its key
// and applies the other count changes in id order.

#include <unistd.h>

#include <algorithm>
#include <map>
#include <numeric>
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

namespace {

// Lets the crash tests stop a large put between its steps, as a power cut
// would: no destructor, no flush, no unlock.
void MaybeCrash(CrashPoint configured, CrashPoint here) {
  if (configured == here) _exit(86);
}

}  // namespace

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

Status ClusterStore::WritePairs(const internal::WritePlan& plan,
                                internal::OperationScope* scope) {
  // The distinct contents in digest order, each with its first pair's bytes.
  std::vector<Content> contents;
  bool any_large = false;
  for (size_t first : plan.contents) {
    const internal::WritePlan::Key& pair = plan.keys[first];
    Content content;
    content.digest = pair.digest;
    content.value = pair.value;
    content.large = pair.value.size() > cluster_.inline_limit_bytes;
    if (content.large) {
      any_large = true;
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

  // A publication that finds a pin gone (RecountReferences took it, or
  // maintenance removed its object) starts over: pinning again is the only
  // way to be sure the bytes it names are still there.
  for (int round = 0; round < std::max(1, options_.max_retries); ++round) {
    std::vector<Pin> pins;
    if (any_large) {
      Status s = EnsureSession();
      if (s.ok()) s = PinContents(&contents, scope, &pins);
      if (!s.ok()) {
        // A commit whose answer was lost may have pinned after all.
        Unpin(pins);
        return s;
      }
      MaybeCrash(crash_point_, CrashPoint::kAfterPin);
      s = UploadContents(contents);
      if (!s.ok()) {
        Unpin(pins);
        return s;
      }
      MaybeCrash(crash_point_, CrashPoint::kAfterUpload);
    }
    bool pins_lost = false;
    Status s = PublishPairs(plan, &contents, pins, scope, &pins_lost);
    if (s.ok()) {
      if (any_large) MaybeCrash(crash_point_, CrashPoint::kAfterPublish);
      return s;
    }
    Unpin(pins);
    if (!pins_lost) return s;
  }
  return Status::TimedOut(scope->names().exceeded_max_retries);
}

Status ClusterStore::PinContents(std::vector<Content>* contents,
                                 internal::OperationScope* scope,
                                 std::vector<Pin>* pins) {
  internal::PendingBytes bytes;
  Status s = RunTxn(scope, [&](PgConnection* conn) -> Status {
    pins->clear();
    bytes = {};
    const uint64_t now = GetWallClockMicros();
    for (Content& c : *contents) {
      if (!c.large) continue;
      PgResult row;
      Status st =
          conn->Exec(sql::kPinLockDigest, PgParams().Bytes(c.digest), &row);
      if (!st.ok()) return st;
      const int64_t size = static_cast<int64_t>(c.value.size());
      if (row.rows() == 0) {
        c.id = internal::RandomObjectId128();
        c.created = true;
        c.upload = true;
        st = conn->Exec(sql::kPinCreate, PgParams()
                                             .Bytes(c.id)
                                             .Bytes(c.digest)
                                             .Int64(size)
                                             .Int64(static_cast<int64_t>(now))
                                             .Text(c.rados_name));
        bytes.added += c.value.size();
      } else {
        c.id = row.String(0, 0);
        c.created = false;
        c.upload = !row.Bool(0, 1);
        st = conn->Exec(sql::kPinReference, PgParams().Bytes(c.id));
      }
      // The name is about to be written and used: a deletion queued for it
      // goes, after any Sweep holding it has finished.
      if (st.ok() && c.upload) {
        st = conn->Exec(sql::kCancelGc, PgParams().Text(c.rados_name));
      }
      PgResult pinned;
      if (st.ok()) {
        st = conn->Exec(sql::kPin,
                        PgParams()
                            .Int64(session_id_)
                            .Bytes(c.id)
                            .Text(c.rados_name)
                            .Int64(size)
                            .Int64(static_cast<int64_t>(now)),
                        &pinned);
      }
      if (!st.ok()) return st;
      pins->push_back({pinned.Int64(0, 0), c.id, c.rados_name,
                       static_cast<uint64_t>(size)});
    }
    return Status::OK();
  });
  if (s.ok()) bytes.ApplyTo(&total_store_bytes_);
  return s;
}

Status ClusterStore::UploadContents(const std::vector<Content>& contents) {
  for (const Content& c : contents) {
    if (!c.upload) continue;
    Status s = rados_->Write(c.rados_name, c.value, part_bytes_);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status ClusterStore::PublishPairs(const internal::WritePlan& plan,
                                  std::vector<Content>* contents,
                                  const std::vector<Pin>& pins,
                                  internal::OperationScope* scope,
                                  bool* pins_lost) {
  std::vector<std::string_view> keys;
  keys.reserve(plan.keys.size());
  for (const internal::WritePlan::Key& pair : plan.keys) {
    keys.push_back(pair.key);
  }
  std::vector<std::string_view> digests;
  digests.reserve(contents->size());
  for (const Content& c : *contents) digests.push_back(c.digest);
  std::vector<int64_t> pin_ids;
  for (const Pin& pin : pins) pin_ids.push_back(pin.id);

  internal::PendingBytes bytes;
  Status s = RunTxn(scope, [&](PgConnection* conn) -> Status {
    *pins_lost = false;
    bytes = {};
    int32_t writes = 0;
    const uint64_t now = GetWallClockMicros();
    if (!pin_ids.empty()) {
      PgResult taken;
      Status st =
          pin_ids.size() == 1
              ? conn->Exec(sql::kTakePin, PgParams().Int64(pin_ids[0]), &taken)
              : conn->Exec(sql::kTakePins, PgParams().Int64Array(pin_ids),
                           &taken);
      if (!st.ok()) return st;
      if (static_cast<size_t>(taken.rows()) != pin_ids.size()) {
        *pins_lost = true;
        return Status::Aborted("a pin of this put was taken back");
      }
      writes += taken.rows();
    }

    PgResult old_rows;
    Status st =
        keys.size() == 1
            ? conn->Exec(sql::kLockKey, PgParams().Bytes(keys[0]), &old_rows)
            : conn->Exec(sql::kLockKeys, PgParams().BytesArray(keys),
                         &old_rows);
    if (!st.ok()) return st;
    std::unordered_map<std::string_view, std::string> old_ids;
    for (int r = 0; r < old_rows.rows(); ++r) {
      old_ids.emplace(old_rows.Bytes(r, 0), old_rows.String(r, 1));
    }

    PgResult object_rows;
    st = digests.size() == 1
             ? conn->Exec(sql::kLockDigest, PgParams().Bytes(digests[0]),
                          &object_rows)
             : conn->Exec(sql::kLockDigests, PgParams().BytesArray(digests),
                          &object_rows);
    if (!st.ok()) return st;
    std::unordered_map<std::string_view, int> row_of;
    for (int r = 0; r < object_rows.rows(); ++r) {
      row_of.emplace(object_rows.Bytes(r, 0), r);
    }
    for (Content& c : *contents) {
      c.create = false;
      const auto found = row_of.find(c.digest);
      if (found == row_of.end()) {
        // A pinned object outlives its pin, which this transaction holds.
        if (c.large) {
          *pins_lost = true;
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
        st =
            c.large
                ? conn->Exec(
                      sql::kAdoptRados,
                      PgParams().Bytes(c.id).Text(c.rados_name).Int64(size))
                : conn->Exec(sql::kAdoptInline,
                             PgParams().Bytes(c.id).Bytes(c.value).Int64(size));
        if (!st.ok()) return st;
        ++writes;
      } else {
        if (c.upload && (object_rows.IsNull(r, 3) ||
                         object_rows.Bytes(r, 3) != c.rados_name)) {
          // Another put's equivalent bytes were published first.
          st = QueueGc(conn, c.rados_name, c.value.size(),
                       DueAfter(now, cluster_.gc_grace_seconds));
          if (!st.ok()) return st;
          ++writes;
        }
        // Stored content put again reads for a full time to live from
        // now, as in the local store.
        if (options_.default_ttl_seconds != 0 &&
            static_cast<uint64_t>(object_rows.Int64(r, 4)) < now) {
          st = conn->Exec(sql::kRenew, PgParams().Bytes(c.id).Int64(
                                           static_cast<int64_t>(now)));
          if (!st.ok()) return st;
          ++writes;
        }
      }
    }

    // The batch as single puts in key order would apply it, with the count
    // changes of each stored object summed.
    std::vector<std::optional<std::string_view>> held_ids(plan.keys.size());
    for (size_t i = 0; i < plan.keys.size(); ++i) {
      const auto old = old_ids.find(plan.keys[i].key);
      if (old != old_ids.end()) held_ids[i] = old->second;
    }
    std::vector<internal::ContentState> states(contents->size());
    for (size_t c = 0; c < contents->size(); ++c) {
      const Content& content = (*contents)[c];
      states[c].id = content.id;
      states[c].create = content.create;
      states[c].fresh = content.create || content.created;
    }
    internal::ReferenceChanges changes =
        internal::PlanReferences(plan, held_ids, states, scope);
    std::map<std::string_view, int64_t>& deltas = changes.deltas;
    std::vector<std::string_view> moved_keys, moved_ids;  // keys found
    std::vector<std::string_view> new_keys, new_key_ids;  // keys not found
    for (size_t i : changes.moved) {
      moved_keys.push_back(plan.keys[i].key);
      moved_ids.push_back((*contents)[plan.keys[i].content].id);
    }
    for (size_t i : changes.added) {
      new_keys.push_back(plan.keys[i].key);
      new_key_ids.push_back((*contents)[plan.keys[i].content].id);
    }
    // Each pin's reference becomes one of its keys' (or goes, when every
    // key already held the content).
    for (const Content& c : *contents) {
      if (c.large) --deltas[c.id];
    }

    std::vector<std::string_view> new_ids;
    std::vector<std::string_view> new_digests;
    std::vector<std::string_view> new_values;
    std::vector<int64_t> new_sizes;
    std::vector<int64_t> new_refs;
    for (size_t n = 0; n < contents->size(); ++n) {
      const Content& c = (*contents)[n];
      if (!c.create || changes.new_references[n] == 0) continue;
      new_ids.push_back(c.id);
      new_digests.push_back(c.digest);
      new_values.push_back(c.value);
      new_sizes.push_back(static_cast<int64_t>(c.value.size()));
      new_refs.push_back(static_cast<int64_t>(changes.new_references[n]));
      bytes.added += c.value.size();
    }
    if (new_ids.size() == 1) {
      st = conn->Exec(sql::kCreateObject, PgParams()
                                              .Bytes(new_ids[0])
                                              .Bytes(new_digests[0])
                                              .Int64(new_sizes[0])
                                              .Int64(static_cast<int64_t>(now))
                                              .Int64(new_refs[0])
                                              .Bytes(new_values[0]));
      if (!st.ok()) return st;
      ++writes;
    } else if (!new_ids.empty()) {
      st = conn->Exec(sql::kCreateObjects, PgParams()
                                               .BytesArray(new_ids)
                                               .BytesArray(new_digests)
                                               .Int64Array(new_sizes)
                                               .Int64(static_cast<int64_t>(now))
                                               .Int64Array(new_refs)
                                               .BytesArray(new_values));
      if (!st.ok()) return st;
      writes += static_cast<int32_t>(new_ids.size());
    }
    if (moved_keys.size() == 1) {
      st = conn->Exec(sql::kRepointKey,
                      PgParams().Bytes(moved_keys[0]).Bytes(moved_ids[0]));
      if (!st.ok()) return st;
      ++writes;
    } else if (!moved_keys.empty()) {
      st = conn->Exec(sql::kRepointKeys,
                      PgParams().BytesArray(moved_keys).BytesArray(moved_ids));
      if (!st.ok()) return st;
      writes += static_cast<int32_t>(moved_keys.size());
    }
    if (new_keys.size() == 1) {
      st = conn->Exec(sql::kInsertKey,
                      PgParams().Bytes(new_keys[0]).Bytes(new_key_ids[0]));
      if (!st.ok()) return st;
      ++writes;
    } else if (!new_keys.empty()) {
      st = conn->Exec(sql::kInsertKeys,
                      PgParams().BytesArray(new_keys).BytesArray(new_key_ids));
      if (!st.ok()) return st;
      writes += static_cast<int32_t>(new_keys.size());
    }
    const std::vector<std::pair<std::string, int64_t>> counts(deltas.begin(),
                                                              deltas.end());
    st = ApplyDeltas(conn, counts, scope, &bytes);
    if (!st.ok()) return st;
    scope->batch_writes = writes + static_cast<int32_t>(counts.size());
    return Status::OK();
  });
  if (s.ok()) bytes.ApplyTo(&total_store_bytes_);
  return s;
}

Status ClusterStore::ApplyDeltas(
    PgConnection* conn,
    const std::vector<std::pair<std::string, int64_t>>& deltas,
    internal::OperationScope* scope, internal::PendingBytes* bytes) const {
  const uint64_t now = GetWallClockMicros();
  for (const auto& [id, delta] : deltas) {
    if (delta == 0) continue;
    PgResult row;
    Status s =
        conn->Exec(sql::kAdjustRefs, PgParams().Bytes(id).Int64(delta), &row);
    if (!s.ok()) return s;
    if (row.rows() == 0) {
      // Maintenance removed the object while keys still pointed at it:
      // releasing them leaves nothing to change.
      if (delta < 0) continue;
      return Status::Corruption("object of a new reference is missing");
    }
    const int64_t refs = row.Int64(0, 0);
    if (refs < 0) return Status::Corruption("refcount underflow");
    if (refs != 0 || !options_.enable_gc) continue;
    s = conn->Exec(sql::kRemoveObject, PgParams().Bytes(id));
    if (!s.ok()) return s;
    const uint64_t size = static_cast<uint64_t>(row.Int64(0, 1));
    if (!row.IsNull(0, 2)) {
      s = QueueGc(conn, row.String(0, 2), size,
                  DueAfter(now, cluster_.gc_grace_seconds));
      if (!s.ok()) return s;
    }
    bytes->removed += size;
    scope->Count(names::kGcDeletedObjectsTotal);
    scope->Event(names::kEventGcDeleteObject);
  }
  return Status::OK();
}

void ClusterStore::Unpin(const std::vector<Pin>& pins) {
  if (pins.empty()) return;
  internal::OperationScope quiet(internal::OperationKind::kPut, nullptr,
                                 nullptr, names::kSpanPut);
  internal::PendingBytes bytes;
  // A failure leaves the pins to RecountReferences, as a crash would.
  Status s = RunTxn(&quiet, [&](PgConnection* conn) -> Status {
    bytes = {};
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
    const std::vector<std::pair<std::string, int64_t>> changes(deltas.begin(),
                                                               deltas.end());
    return ApplyDeltas(conn, changes, &quiet, &bytes);
  });
  if (s.ok()) bytes.ApplyTo(&total_store_bytes_);
}

Status ClusterStore::Delete(std::string_view key) {
  internal::Admission::Guard guard(&admission_);
  if (!guard.admitted()) return ClosedStatus();
  internal::OperationScope scope(internal::OperationKind::kDelete, sink(),
                                 options_.tracer.get(),
                                 static_cast<int64_t>(key.size()), 0);
  internal::PendingBytes bytes;
  Status s = RunTxn(&scope, [&](PgConnection* conn) -> Status {
    bytes = {};
    PgResult row;
    Status st = conn->Exec(sql::kDeleteKey, PgParams().Bytes(key), &row);
    if (!st.ok()) return st;
    if (row.rows() == 0) return Status::NotFound();
    scope.batch_writes = 2;
    return ApplyDeltas(conn, {{row.String(0, 0), -1}}, &scope, &bytes);
  });
  if (s.ok()) bytes.ApplyTo(&total_store_bytes_);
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
  const std::vector<std::string_view> sorted = internal::KeysInLockOrder(keys);
  uint64_t deleted = 0;
  internal::PendingBytes bytes;
  Status s;
  if (!sorted.empty()) {
    s = RunTxn(&scope, [&](PgConnection* conn) -> Status {
      bytes = {};
      PgResult rows;
      Status st =
          conn->Exec(sql::kDeleteKeys, PgParams().BytesArray(sorted), &rows);
      if (!st.ok()) return st;
      deleted = static_cast<uint64_t>(rows.rows());
      std::map<std::string, int64_t> deltas;
      for (int r = 0; r < rows.rows(); ++r) --deltas[rows.String(r, 0)];
      scope.batch_writes = rows.rows() + static_cast<int32_t>(deltas.size());
      const std::vector<std::pair<std::string, int64_t>> changes(deltas.begin(),
                                                                 deltas.end());
      return ApplyDeltas(conn, changes, &scope, &bytes);
    });
  }
  if (s.ok()) {
    bytes.ApplyTo(&total_store_bytes_);
    *deleted_count = deleted;
  }
  return scope.Finish(s);
}

}  // namespace lumarith::cluster
