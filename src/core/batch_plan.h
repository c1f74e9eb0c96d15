// The plan of a batch of writes, the same in every backend: which keys it
// changes, which distinct contents it holds, and what it does to each
// object's count of references. The backends lock, read and write; the
// rules of what a batch means live here.

#ifndef LUMARITH_CORE_BATCH_PLAN_H_
#define LUMARITH_CORE_BATCH_PLAN_H_

#include <rocksdb/status.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumarith/options.h"
#include "lumarith/store.h"
#include "observability/operation_scope.h"

namespace lumarith::internal {

// A batch of puts and removals as one transaction applies it: each key
// once, in key order, with its last operation; the puts' contents hashed,
// and each distinct content once, in digest order.
struct WritePlan {
  struct Key {
    std::string_view key;
    bool put = false;
    std::string_view value;  // of a put
    std::string digest;      // of a put
    size_t content = 0;      // of a put: index into `contents`
  };
  std::vector<Key> keys;
  std::vector<size_t> contents;  // index into `keys` of each content's first
  std::vector<size_t> op_key;    // per operation, its index into `keys`
};

// Plans `ops`; fails only when hashing does. Hashing happens here, once
// per call and before any transaction, so that retries cost only database
// work.
rocksdb::Status PlanWrites(const Options& options,
                           const std::vector<WriteOp>& ops, WritePlan* plan);
rocksdb::Status PlanWrites(const Options& options,
                           const std::vector<KeyValue>& items, WritePlan* plan);
// The plan of the single put of `value` under `key`, whose content digest
// the caller computed.
void PlanOnePut(std::string_view key, std::string_view value,
                std::string digest, WritePlan* plan);

// One content of a plan as its transaction found it.
struct ContentState {
  std::string_view id;  // the object's id: the stored one or a fresh one
  // The transaction creates the object: its references are counted into
  // the new object instead of changing a stored count.
  bool create = false;
  // The object is new to the store with this write (made by this
  // transaction or an earlier step of the same write): the first of the
  // batch's keys to take it is a dedup miss.
  bool fresh = false;
};

// What a planned batch does to the references, as the single puts and
// removals in key order would, with the changes of each stored object
// summed into one.
struct ReferenceChanges {
  std::map<std::string_view, int64_t> deltas;  // stored objects, in id order
  std::vector<uint64_t> new_references;        // per content it creates
  std::vector<size_t> changed;  // keys that get another id or go, in order
  std::vector<size_t> moved;    // of those, the keys that held an id
  std::vector<size_t> added;    // of those, the keys that held none
};

// The changes of `plan` over the ids its keys hold (`old_ids`, per key)
// and the state of its contents (per content). Counts each put's dedup
// hit or miss, new object and no-op overwrite in `scope`, and records the
// last put's in its fields. The views in the result point into `old_ids`
// and `contents`.
ReferenceChanges PlanReferences(
    const WritePlan& plan,
    const std::vector<std::optional<std::string_view>>& old_ids,
    const std::vector<ContentState>& contents, OperationScope* scope);

// DeleteMany's argument: InvalidArgument for a null count.
rocksdb::Status CheckDeletedCount(const uint64_t* deleted_count);
// DeleteMany's keys, each once, in key order: concurrent batches then lock
// keys in the same order.
std::vector<std::string_view> KeysInLockOrder(
    const std::vector<std::string_view>& keys);

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_BATCH_PLAN_H_
