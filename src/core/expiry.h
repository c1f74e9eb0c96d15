// When a stored object expires and when a read records its access: the one
// rule of every backend, over the times an object carries.

#ifndef LUMARITH_CORE_EXPIRY_H_
#define LUMARITH_CORE_EXPIRY_H_

#include <cstdint>

#include "core/time.h"
#include "lumarith/options.h"

namespace lumarith::internal {

// Whether an object created at `created_at_us` has outlived the time to
// live at `now`; never without one.
inline bool Expired(const Options& options, uint64_t created_at_us,
                    uint64_t now) {
  return options.default_ttl_seconds != 0 &&
         ElapsedMicros(now, created_at_us) >
             SecondsToMicros(options.default_ttl_seconds);
}

// Whether a read at `now` should record a new access time. A clock set back
// gives no elapsed time: not due, unless every read is.
inline bool TouchDue(const Options& options, uint64_t last_access_us,
                     uint64_t now) {
  return ElapsedMicros(now, last_access_us) >=
         SecondsToMicros(options.lru_update_interval_seconds);
}

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_EXPIRY_H_
