// Health figures of a store, filled by Store::GetHealth.

#ifndef LUMARITH_HEALTH_STATS_H_
#define LUMARITH_HEALTH_STATS_H_

#include <cstdint>

namespace lumarith {

struct HealthStats {
  uint64_t total_keys = 0;           // entries in the key space
  uint64_t total_objects = 0;        // stored objects, orphans included
  uint64_t total_bytes = 0;          // sum of the objects' sizes
  uint64_t expired_objects = 0;      // objects older than the time to live
  uint64_t orphaned_objects = 0;     // objects with reference count 0
  uint64_t oldest_object_age_s = 0;  // seconds since the oldest creation
  uint64_t newest_access_age_s = 0;  // seconds since the latest access
  double dedup_ratio = 0.0;          // total_keys / total_objects
};

}  // namespace lumarith

#endif  // LUMARITH_HEALTH_STATS_H_
