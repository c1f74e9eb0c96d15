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

const char* KindName(HealthField::Kind kind) {
  return kind == HealthField::Kind::kRatio ? "ratio" : "count";
}

}  // namespace

void RegisterHealthStats(py::module_& m) {
  // No constructor: get_health returns a dict, and a record made up in
  // Python would describe no store.
  py::class_<lumarith::HealthStats> cls(m, "HealthStats",
                                        "Store health statistics");
  for (const HealthField& field : kHealthFields) {
    if (!field.in_attributes) continue;
    if (field.kind == HealthField::Kind::kRatio) {
      cls.def_readonly(field.name, field.ratio, field.description);
    } else {
      cls.def_readonly(field.name, field.count, field.description);
    }
  }
  cls.def("__repr__", [](const lumarith::HealthStats& stats) {
    return "<lumarith.HealthStats keys=" + std::to_string(stats.total_keys) +
           " objects=" + std::to_string(stats.total_objects) +
           " bytes=" + std::to_string(stats.total_bytes) +
           " dedup_ratio=" + FormatRatio(stats.dedup_ratio) + ">";
  });

  // The figures get_health() returns, in its order, with their kinds: the
  // Python side reads a server's LUM.HEALTH reply and lays out `lumarith
  // info` by this, so that a figure added to the engine needs no Python.
  py::list fields;
  for (const HealthField& field : kHealthFields) {
    fields.append(py::make_tuple(field.name, KindName(field.kind)));
  }
  m.attr("HEALTH_FIELDS") = py::tuple(fields);
}

}  // namespace lumarith::python
