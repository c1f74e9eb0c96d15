// The backoff schedule between transaction attempts, shared by every
// backend: the local store's RocksDB transactions and the cluster store's
// PostgreSQL transactions wait the same way after a conflict.

#ifndef LUMARITH_CORE_BACKOFF_H_
#define LUMARITH_CORE_BACKOFF_H_

#include <cstdint>

#include "lumarith/hooks.h"
#include "lumarith/options.h"

namespace lumarith::internal {

// The delay after failed attempt `attempt` (0 for the first): the
// exponential delay min(retry_max_delay_us, retry_base_delay_us *
// 2^attempt) times a jitter factor drawn from [1 - f/2, 1 + f/2) with f =
// retry_jitter_factor, held to [0, retry_max_delay_us] whatever f is. Draws
// from a per-thread generator on every call.
uint64_t BackoffDelayMicros(const Options& options, int attempt);

// Sleeps BackoffDelayMicros(options, attempt), then reports the delay to
// `metrics` (histogram lumarith.txn.backoff_us) and `span` (attribute
// backoff_us); either may be null.
void BackoffSleep(const Options& options, int attempt, MetricsSink* metrics,
                  Span* span);

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_BACKOFF_H_
