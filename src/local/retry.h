// The attempt loop shared by every writing operation.

#ifndef LUMARITH_LOCAL_RETRY_H_
#define LUMARITH_LOCAL_RETRY_H_

#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>

#include <memory>
#include <string_view>
#include <utility>

#include "core/backoff.h"
#include "local/objects.h"
#include "local/store_impl.h"
#include "local/transactions.h"
#include "observability/names.h"
#include "observability/operation_scope.h"

namespace lumarith {
namespace internal {

// What one attempt asks the loop to do next.
struct AttemptResult {
  enum class Kind { kCommit, kFinish, kRetry };
  Kind kind;
  rocksdb::Status status;        // for kFinish
  std::string_view retry_event;  // for kRetry

  static AttemptResult Commit() { return {Kind::kCommit, {}, {}}; }
  static AttemptResult Finish(rocksdb::Status s) {
    return {Kind::kFinish, std::move(s), {}};
  }
  static AttemptResult Retry(std::string_view event) {
    return {Kind::kRetry, {}, event};
  }
};

}  // namespace internal

// `attempt(txn, staged)` stages one attempt's writes and reports them in
// `*staged`. Each attempt gets a fresh transaction and a fresh report; an
// attempt that is not committed is rolled back when its transaction is
// destroyed. Byte-counter changes are applied only after a successful
// commit. The scope's operation kind picks the metric names.
template <typename Attempt>
rocksdb::Status StoreImpl::RunWithRetry(internal::OperationScope* scope,
                                        Attempt&& attempt) {
  return scope->Finish(RunAttempts(scope, std::forward<Attempt>(attempt)));
}

template <typename Attempt>
rocksdb::Status StoreImpl::RunAttempts(internal::OperationScope* scope,
                                       Attempt&& attempt) {
  using internal::AttemptResult;
  rocksdb::WriteOptions write_options;
  write_options.sync = options_.sync;
  const rocksdb::TransactionOptions txn_options =
      internal::TxnOptions(options_.lock_timeout_ms);
  int64_t wait_mark = scope->Now();

  for (int n = 0; n < options_.max_retries; ++n) {
    scope->attempts = n + 1;
    scope->batch_writes = 0;
    std::unique_ptr<rocksdb::Transaction> txn(
        txn_db_->BeginTransaction(write_options, txn_options));
    if (txn == nullptr) {
      return rocksdb::Status::IOError("BeginTransaction returned null");
    }
    internal::Staged staged;
    AttemptResult result = attempt(txn.get(), &staged);
    scope->batch_writes = staged.writes;
    if (result.kind == AttemptResult::Kind::kFinish) {
      // A lock wait that timed out or closed a cycle, wherever the attempt
      // met it: the whole attempt is rolled back below and made again.
      if (!internal::IsRetryable(result.status)) {
        return result.status;
      }
      result = AttemptResult::Retry(names::kEventRetryObjectLock);
    }
    if (result.kind == AttemptResult::Kind::kCommit) {
      const int64_t start = scope->Now();
      rocksdb::Status s = Commit(txn.get());
      scope->Sample(scope->names().commit_us, scope->Now() - start);
      if (s.ok()) {
        ApplyPendingBytes(staged.bytes);
        ReleaseFiles(staged.released_files);
        // Objects it made wait in the near-duplicate index's queue.
        if (semantic_.enabled() &&
            indexer_idle_.load(std::memory_order_relaxed)) {
          indexer_wake_.notify_one();
        }
        return s;
      }
      if (!internal::IsRetryable(s)) return s;
      result.retry_event = names::kEventRetryCommit;
    }
    scope->Count(scope->names().retry_total);
    scope->Event(result.retry_event);
    // Rolled back before the sleep: the writer this attempt lost to may be
    // waiting for one of its locks, and must get it now, not after the
    // sleep, when this side would be back to take it again.
    txn.reset();
    internal::BackoffSleep(options_, n, sink(), scope->span());
    const int64_t now = scope->Now();
    scope->txn_wait_us += static_cast<uint64_t>(now - wait_mark);
    wait_mark = now;
  }
  return rocksdb::Status::TimedOut(scope->names().exceeded_max_retries);
}

}  // namespace lumarith

#endif  // LUMARITH_LOCAL_RETRY_H_
