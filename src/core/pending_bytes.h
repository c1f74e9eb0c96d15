// Changes to a store's byte counter that wait for their transaction, in
// every backend.

#ifndef LUMARITH_CORE_PENDING_BYTES_H_
#define LUMARITH_CORE_PENDING_BYTES_H_

#include <atomic>
#include <cstdint>

namespace lumarith::internal {

// Changes to the total-store-bytes counter staged by one transaction. They
// reach the counter only when that transaction commits, so a retried or
// failed transaction never moves it.
struct PendingBytes {
  uint64_t added = 0;    // sizes of objects the transaction creates
  uint64_t removed = 0;  // sizes of objects the transaction deletes

  // Applies the staged changes; call once, after a successful commit. The
  // subtraction saturates at zero even against concurrent updates.
  void ApplyTo(std::atomic<uint64_t>* counter) const;
};

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_PENDING_BYTES_H_
