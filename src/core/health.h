// The health figures both backends derive alike from what they counted.

#ifndef LUMARITH_CORE_HEALTH_H_
#define LUMARITH_CORE_HEALTH_H_

#include <cstdint>
#include <optional>

#include "core/time.h"
#include "lumarith/health_stats.h"

namespace lumarith::internal {

// The extreme times a backend found among its objects; none when the store
// holds no object, or no access time was ever recorded (0).
struct HealthTimes {
  std::optional<uint64_t> oldest_created_us;
  std::optional<uint64_t> newest_access_us;
};

// Fills the figures computed from the others: the ages (a clock set back
// reports an age of 0 rather than a wrapped one), the dedup ratio and what
// chunking saves beyond whole-value dedup.
inline void DeriveHealthFigures(uint64_t now, const HealthTimes& times,
                                HealthStats* h) {
  if (times.oldest_created_us.has_value()) {
    h->oldest_object_age_s =
        ElapsedMicros(now, *times.oldest_created_us) / 1000000;
  }
  if (times.newest_access_us.value_or(0) != 0) {
    h->newest_access_age_s =
        ElapsedMicros(now, *times.newest_access_us) / 1000000;
  }
  if (h->total_objects != 0) {
    h->dedup_ratio = static_cast<double>(h->total_keys) /
                     static_cast<double>(h->total_objects);
  }
  h->chunk_saved_bytes = h->chunked_object_bytes > h->chunk_bytes
                             ? h->chunked_object_bytes - h->chunk_bytes
                             : 0;
}

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_HEALTH_H_
