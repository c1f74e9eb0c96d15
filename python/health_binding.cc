#include <cstdio>
#include <string>

#include "bindings.h"
#include "lumarith/health_stats.h"

namespace py = pybind11;

namespace lumarith::python {
namespace {

// printf's "%f" (six decimals), sized to fit any double.
std::string FormatRatio(double ratio) {
  const int length = std::snprintf(nullptr, 0, "%f", ratio);
  if (length <= 0) return std::string();
  std::string text(static_cast<size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", ratio);
  return text;
}

}  // namespace

void RegisterHealthStats(py::module_& m) {
  // No constructor: get_health returns a dict, and a record made up in
  // Python would describe no store.
  py::class_<lumarith::HealthStats>(m, "HealthStats", "Store health statistics")
      .def_readonly("total_keys", &lumarith::HealthStats::total_keys,
                    "Total number of keys")
      .def_readonly("total_objects", &lumarith::HealthStats::total_objects,
                    "Total number of unique objects")
      .def_readonly("total_bytes", &lumarith::HealthStats::total_bytes,
                    "Total storage size in bytes")
      .def_readonly("expired_objects", &lumarith::HealthStats::expired_objects,
                    "Number of expired objects")
      .def_readonly("orphaned_objects",
                    &lumarith::HealthStats::orphaned_objects,
                    "Number of orphaned objects (refcount=0)")
      .def_readonly("oldest_object_age_s",
                    &lumarith::HealthStats::oldest_object_age_s,
                    "Age of oldest object in seconds")
      .def_readonly("newest_access_age_s",
                    &lumarith::HealthStats::newest_access_age_s,
                    "Time since most recent access in seconds")
      .def_readonly("dedup_ratio", &lumarith::HealthStats::dedup_ratio,
                    "Deduplication ratio (keys / objects)")
      .def("__repr__", [](const lumarith::HealthStats& stats) {
        return "<lumarith.HealthStats keys=" +
               std::to_string(stats.total_keys) +
               " objects=" + std::to_string(stats.total_objects) +
               " bytes=" + std::to_string(stats.total_bytes) +
               " dedup_ratio=" + FormatRatio(stats.dedup_ratio) + ">";
      });
}

}  // namespace lumarith::python
