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
  // Chunked objects (Options::chunk_min_value_bytes), the sum of their
  // sizes, the distinct chunks they name and those chunks' bytes: what
  // chunking saves beyond whole-value dedup is chunked_object_bytes -
  // chunk_bytes (chunk_saved_bytes).
  uint64_t chunked_objects = 0;
  uint64_t chunked_object_bytes = 0;
  uint64_t chunks = 0;
  uint64_t chunk_bytes = 0;
  uint64_t chunk_saved_bytes = 0;
};

}  // namespace lumarith

#endif  // LUMARITH_HEALTH_STATS_H_
