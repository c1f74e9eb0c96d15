/*
 * Turns a batch of operations into a WritePlan, then works out what that plan does to reference
 * counts. Sorting, dropping superseded operations and hashing need no database; PlanReferences
 * comes later, once the ids held by the keys and the state of each content are known. The halves
 * meet through indexes, so `old_ids` must follow the order of the plan's keys and the ContentState
 * vector that of its `contents`. The plan holds views of keys and values, not copies, so those
 * bytes must outlive it.
 */
#include "core/batch_plan.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "core/content.h"

namespace lumarith::internal {

using rocksdb::Status;

namespace {

WriteOp AsOp(const KeyValue& item) {
  return WriteOp::Put(item.key, item.value);
}
WriteOp AsOp(const WriteOp& op) { return op; }

// The distinct contents of the plan's puts, in digest order, each with its
// first key.
void GroupContents(WritePlan* plan) {
  std::vector<size_t> by_digest;
  for (size_t i = 0; i < plan->keys.size(); ++i) {
    if (plan->keys[i].put) by_digest.push_back(i);
  }
  // Stability keeps equal digests in key order, so the first of each run is the smallest key. With
  // digests d2, d1, d2 for keys 0, 1, 2 the order is 1, 0, 2, `contents` becomes {1, 0}, and the
  // keys' `content` values are 1, 0, 1.
  std::stable_sort(by_digest.begin(), by_digest.end(), [&](size_t a, size_t b) {
    return plan->keys[a].digest < plan->keys[b].digest;
  });
  std::vector<size_t>& contents = plan->contents;
  for (size_t i : by_digest) {
    if (contents.empty() ||
        plan->keys[contents.back()].digest != plan->keys[i].digest) {
      contents.push_back(i);
    }
    plan->keys[i].content = contents.size() - 1;
  }
}

// Expects an empty plan, since keys are appended. When hashing fails, the plan is left partly
// filled and its contents ungrouped.
template <typename Op>
Status Plan(const Options& options, const std::vector<Op>& ops,
            WritePlan* plan) {
  std::vector<size_t> order(ops.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts indexes, not operations. Equal keys stay in call order, so the last of a run is the
  // operation that wins.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return ops[a].key < ops[b].key; });
  plan->op_key.assign(ops.size(), 0);
  for (size_t i = 0; i < order.size(); ++i) {
    // Set before the duplicate check, so that superseded operations point at the entry their
    // survivor is about to take. Keys b, a, b give `op_key` {1, 0, 1}.
    plan->op_key[order[i]] = plan->keys.size();
    // Of a repeated key only its last operation stays.
    if (i + 1 < order.size() && ops[order[i]].key == ops[order[i + 1]].key) {
      continue;
    }
    const WriteOp op = AsOp(ops[order[i]]);
    WritePlan::Key key;
    key.key = op.key;
    key.put = op.kind == WriteOp::Kind::kPut;
    if (key.put) {
      key.value = op.value;
      Status s = ContentDigest(options, op.value, &key.digest);
      if (!s.ok()) return s;
    }
    plan->keys.push_back(std::move(key));
  }
  GroupContents(plan);
  return Status::OK();
}

}  // namespace

Status PlanWrites(const Options& options, const std::vector<WriteOp>& ops,
                  WritePlan* plan) {
  return Plan(options, ops, plan);
}

Status PlanWrites(const Options& options, const std::vector<KeyValue>& items,
                  WritePlan* plan) {
  return Plan(options, items, plan);
}

void PlanOnePut(std::string_view key, std::string_view value,
                std::string digest, WritePlan* plan) {
  WritePlan::Key one;
  one.key = key;
  one.put = true;
  one.value = value;
  one.digest = std::move(digest);
  plan->keys.assign(1, std::move(one));
  plan->op_key.assign(1, 0);
  // GroupContents appends and compares with the last entry, so leftovers of a reused plan would
  // shift the indexes.
  plan->contents.clear();
  GroupContents(plan);
}

ReferenceChanges PlanReferences(
    const WritePlan& plan,
    const std::vector<std::optional<std::string_view>>& old_ids,
    const std::vector<ContentState>& contents, OperationScope* scope) {
  ReferenceChanges out;
  out.new_references.assign(contents.size(), 0);
  std::vector<bool> taken(contents.size(), false);  // by an earlier key
  for (size_t i = 0; i < plan.keys.size(); ++i) {
    const WritePlan::Key& key = plan.keys[i];
    const std::optional<std::string_view>& old = old_ids[i];
    if (!key.put) {
      if (!old) continue;  // nothing to remove
      out.changed.push_back(i);
      out.moved.push_back(i);
      --out.deltas[*old];
      continue;
    }
    const ContentState& object = contents[key.content];
    // Two keys putting one fresh content count as a miss, then a hit.
    const bool hit = !object.fresh || taken[key.content];
    taken[key.content] = true;
    if (hit) {
      scope->Count(scope->names().dedup_hit_total);
    } else {
      scope->Count(scope->names().dedup_miss_total);
      scope->Count(scope->names().object_created_total);
    }
    scope->dedup_hit = hit;
    scope->had_old = old.has_value();
    if (old && *old == object.id) {
      scope->noop_overwrite = true;
      scope->Count(scope->names().noop_overwrite_total);
      continue;
    }
    out.changed.push_back(i);
    (old ? out.moved : out.added).push_back(i);
    // A created object has no stored count to adjust, so its references are tallied per content
    // instead.
    if (object.create) {
      ++out.new_references[key.content];
    } else {
      ++out.deltas[object.id];
    }
    // Opposite changes cancel but keep their entry: one key moving from X to Y and another from Y
    // to X leave both deltas at 0.
    if (old) --out.deltas[*old];
  }
  return out;
}

Status CheckDeletedCount(const uint64_t* deleted_count) {
  if (deleted_count != nullptr) return Status::OK();
  return Status::InvalidArgument("deleted_count is null");
}

std::vector<std::string_view> KeysInLockOrder(
    const std::vector<std::string_view>& keys) {
  std::vector<std::string_view> sorted(keys);
  std::sort(sorted.begin(), sorted.end());
  // std::unique drops only adjacent repeats, hence the sort first.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return sorted;
}

}  // namespace lumarith::internal
