// Delete: remove a key and release its object.

#include <string>

#include "local/call_guard.h"
#include "local/internal/slices.h"
#include "local/retry.h"

namespace lumarith {

using internal::AttemptResult;
using internal::ToSlice;
using rocksdb::Status;

// A refused call, on a closed or read-only store, returns before the operation scope is made. Past
// that, the removal is staged by StageDelete inside the transaction RunWithRetry hands it.
Status StoreImpl::Delete(std::string_view key) {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (options_.read_only) return ReadOnlyStatus();
  internal::OperationScope scope(internal::OperationKind::kDelete, sink(),
                                 options_.tracer.get(),
                                 static_cast<int64_t>(key.size()), 0);
  return RunWithRetry(&scope,
                      [&](rocksdb::Transaction* txn, internal::Staged* staged) {
                        return StageDelete(txn, key, &scope, staged);
                      });
}

AttemptResult StoreImpl::StageDelete(rocksdb::Transaction* txn,
                                     std::string_view key,
                                     internal::OperationScope* scope,
                                     internal::Staged* staged) {
  std::string id;
  // The exclusive lock holds the key's id still until the transaction ends. Without it, two
  // deletes of one key could read the same id and each release a reference, taking two from the
  // count for one key.
  Status s = txn->GetForUpdate(rocksdb::ReadOptions(), families_.user_kv,
                               ToSlice(key), &id,
                               /*exclusive=*/true, /*do_validate=*/true);
  if (internal::IsRetryable(s)) {
    return AttemptResult::Retry(names::kEventRetryUserKeyLock);
  }
  // A missing key ends here as NotFound, before anything is staged.
  if (!s.ok()) return AttemptResult::Finish(s);

  s = txn->Delete(families_.user_kv, ToSlice(key), false);
  if (s.ok()) s = semantic_.MoveKey(txn, key, &id, nullptr);
  if (!s.ok()) return AttemptResult::Finish(s);
  ++staged->writes;

  // Several keys can share one object, so the delete gives up this key's reference rather than
  // removing the object outright.
  s = ReleaseReference(txn, id, scope, staged);
  if (!s.ok()) return AttemptResult::Finish(s);
  return AttemptResult::Commit();
}

}  // namespace lumarith
