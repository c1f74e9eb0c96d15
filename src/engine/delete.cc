// Delete: remove a key and release its object.

#include <string>

#include "engine/call_guard.h"
#include "engine/retry.h"

namespace lumarith {

using internal::AttemptResult;
using internal::ToSlice;
using rocksdb::Status;

Status Store::Delete(std::string_view key) {
  // The guard is a local, so it stays in place until DeleteImpl has returned, retries included.
  CallGuard guard(this);
  if (!guard.admitted()) return internal::ClosedStatus();
  return DeleteImpl(key);
}

Status Store::DeleteImpl(std::string_view key) {
  MetricsSink* metrics = sink();
  if (metrics != nullptr) metrics->Counter(names::kDeleteCalls, 1);
  internal::OperationScope scope(internal::OperationKind::kDelete, metrics,
                                 options_.tracer.get(), names::kSpanDelete);
  scope.Attribute(names::kAttrKeyBytes, static_cast<int64_t>(key.size()));

  return RunWithRetry(
      &scope, /*is_put=*/false,
      [&](rocksdb::Transaction* txn,
          internal::PendingBytes* pending) -> AttemptResult {
        std::string id;
        // The exclusive lock keeps the key on this id until the transaction ends, so the reference
        // released below is the one the key held. A missing key finishes here with NotFound,
        // before anything is staged.
        Status s = txn->GetForUpdate(rocksdb::ReadOptions(), user_kv_,
                                     ToSlice(key), &id,
                                     /*exclusive=*/true, /*do_validate=*/true);
        if (internal::IsRetryable(s)) {
          return AttemptResult::Retry(names::kEventRetryUserKeyLock);
        }
        if (!s.ok()) return AttemptResult::Finish(s);

        s = txn->Delete(user_kv_, ToSlice(key), false);
        if (!s.ok()) return AttemptResult::Finish(s);
        ++scope.batch_writes;

        // Shares the transaction with the key's delete, so key and count change together or not at
        // all. A count of 2 becomes 1 and the object stays; a count of 1 becomes 0 and, with
        // garbage collection on, the object goes too.
        s = ReleaseReference(txn, id, &scope, pending,
                             /*count_failed_gc=*/true);
        if (!s.ok()) return AttemptResult::Finish(s);
        return AttemptResult::Commit();
      });
}

}  // namespace lumarith
