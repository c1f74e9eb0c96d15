// Health figures of a store, filled by Store::GetHealth, and the table that
// names them for every place that shows them.

#ifndef LUMARITH_HEALTH_STATS_H_
#define LUMARITH_HEALTH_STATS_H_

#include <cstddef>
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

// One figure of HealthStats as the outside sees it. A count is a whole
// number (a RESP integer, a Python int); a ratio is a fraction (a RESP
// double, a Python float, four decimals in INFO).
struct HealthField {
  enum class Kind { kCount, kRatio };

  const char* name = "";
  Kind kind = Kind::kCount;
  uint64_t HealthStats::*count = nullptr;  // set when kind is kCount
  double HealthStats::*ratio = nullptr;    // set when kind is kRatio
  const char* description = "";
  // Shown by the server's INFO (section Lumarith) and as an attribute of
  // the Python class HealthStats. Both predate chunking and list only the
  // figures they had then; a new figure shows in both unless its row says
  // otherwise.
  bool in_info = true;
  bool in_attributes = true;

  static constexpr HealthField Count(const char* name,
                                     uint64_t HealthStats::*member,
                                     const char* description) {
    HealthField field;
    field.name = name;
    field.kind = Kind::kCount;
    field.count = member;
    field.description = description;
    return field;
  }
  static constexpr HealthField Ratio(const char* name,
                                     double HealthStats::*member,
                                     const char* description) {
    HealthField field;
    field.name = name;
    field.kind = Kind::kRatio;
    field.ratio = member;
    field.description = description;
    return field;
  }
  constexpr HealthField NotInInfo() const {
    HealthField field = *this;
    field.in_info = false;
    return field;
  }
  constexpr HealthField NotAnAttribute() const {
    HealthField field = *this;
    field.in_attributes = false;
    return field;
  }

  uint64_t CountOf(const HealthStats& stats) const { return stats.*count; }
  double RatioOf(const HealthStats& stats) const { return stats.*ratio; }
};

// Every figure of HealthStats, in the order every listing shows them: the
// server's LUM.HEALTH and INFO, get_health() of every Python store and the
// command-line tool (through _lumarith.HEALTH_FIELDS) all iterate this
// table. A new figure is a member above, which the engines fill, and a row
// here; the checks below refuse a member without its row.
inline constexpr HealthField kHealthFields[] = {
    HealthField::Count("total_keys", &HealthStats::total_keys,
                       "Total number of keys"),
    HealthField::Count("total_objects", &HealthStats::total_objects,
                       "Total number of unique objects"),
    HealthField::Count("total_bytes", &HealthStats::total_bytes,
                       "Total storage size in bytes"),
    HealthField::Count("expired_objects", &HealthStats::expired_objects,
                       "Number of expired objects"),
    HealthField::Count("orphaned_objects", &HealthStats::orphaned_objects,
                       "Number of orphaned objects (refcount=0)"),
    HealthField::Count("oldest_object_age_s", &HealthStats::oldest_object_age_s,
                       "Age of oldest object in seconds"),
    HealthField::Count("newest_access_age_s", &HealthStats::newest_access_age_s,
                       "Time since most recent access in seconds"),
    HealthField::Ratio("dedup_ratio", &HealthStats::dedup_ratio,
                       "Deduplication ratio (keys / objects)"),
    HealthField::Count("chunked_objects", &HealthStats::chunked_objects,
                       "Number of objects stored as chunks")
        .NotInInfo()
        .NotAnAttribute(),
    HealthField::Count("chunked_object_bytes",
                       &HealthStats::chunked_object_bytes,
                       "Total size of the chunked objects in bytes")
        .NotInInfo()
        .NotAnAttribute(),
    HealthField::Count("chunks", &HealthStats::chunks,
                       "Number of distinct chunks")
        .NotInInfo()
        .NotAnAttribute(),
    HealthField::Count("chunk_bytes", &HealthStats::chunk_bytes,
                       "Total size of the distinct chunks in bytes")
        .NotInInfo()
        .NotAnAttribute(),
    HealthField::Count("chunk_saved_bytes", &HealthStats::chunk_saved_bytes,
                       "Bytes chunking saves beyond whole-value dedup")
        .NotInInfo()
        .NotAnAttribute(),
};

namespace health_internal {

// Whether every member of HealthStats has exactly one row: the rows' sizes
// add up to the struct's (its members are all 8 bytes, so it has no
// padding) and no two rows name the same member.
constexpr bool RowsCoverStats() {
  size_t bytes = 0;
  for (const HealthField& field : kHealthFields) {
    bytes += field.kind == HealthField::Kind::kCount ? sizeof(uint64_t)
                                                     : sizeof(double);
    if ((field.kind == HealthField::Kind::kCount) != (field.count != nullptr) ||
        (field.kind == HealthField::Kind::kRatio) != (field.ratio != nullptr)) {
      return false;
    }
  }
  const size_t n = sizeof(kHealthFields) / sizeof(kHealthFields[0]);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const HealthField& a = kHealthFields[i];
      const HealthField& b = kHealthFields[j];
      if (a.kind != b.kind) continue;
      if (a.kind == HealthField::Kind::kCount ? a.count == b.count
                                              : a.ratio == b.ratio) {
        return false;
      }
    }
  }
  return bytes == sizeof(HealthStats);
}

}  // namespace health_internal

static_assert(health_internal::RowsCoverStats(),
              "every HealthStats member needs exactly one kHealthFields row");

}  // namespace lumarith

#endif  // LUMARITH_HEALTH_STATS_H_
