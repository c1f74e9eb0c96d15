/*
 * Moves one transaction's staged byte counts into a shared atomic counter: additions first, then a
 * clamped subtraction.
 */
#include "core/pending_bytes.h"

namespace lumarith::internal {

void PendingBytes::ApplyTo(std::atomic<uint64_t>* counter) const {
  if (added != 0) counter->fetch_add(added, std::memory_order_acq_rel);
  if (removed == 0) return;
  uint64_t current = counter->load(std::memory_order_acquire);
  uint64_t next;
  do {
    // A failed exchange reloads `current`, so the clamp is recomputed: removing 10 from 7 stores
    // 0.
    next = removed > current ? 0 : current - removed;
  } while (!counter->compare_exchange_weak(
      current, next, std::memory_order_acq_rel, std::memory_order_acquire));
}

}  // namespace lumarith::internal
