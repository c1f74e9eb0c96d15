// What every engine transaction shares: its options and which of its
// failures are worth another attempt.

#ifndef LUMARITH_LOCAL_TRANSACTIONS_H_
#define LUMARITH_LOCAL_TRANSACTIONS_H_

#include <rocksdb/status.h>
#include <rocksdb/utilities/transaction_db.h>

#include <cstdint>

namespace lumarith::internal {

// Lock and commit conflicts: the transaction is rolled back and may be made
// again.
inline bool IsRetryable(const rocksdb::Status& s) {
  return s.IsTimedOut() || s.IsAborted() || s.IsBusy() || s.IsTryAgain();
}

// Options of every engine transaction. Deadlock detection ends a lock cycle
// at once with Busy for one of its members, which retries or skips, instead
// of leaving every member to wait out the timeout.
inline rocksdb::TransactionOptions TxnOptions(int64_t lock_timeout_ms) {
  rocksdb::TransactionOptions options;
  options.lock_timeout = lock_timeout_ms;
  options.deadlock_detect = true;
  return options;
}

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_TRANSACTIONS_H_
