// The functions on a store's directory rather than an open store: the
// checker, repair and the recorded settings, as private functions the
// package wraps (lumarith.check, lumarith.repair, lumarith.stored_settings).

#include <pybind11/pybind11.h>

#include "bindings.h"
#include "conversions.h"
#include "lumarith/check.h"
#include "lumarith/cluster.h"
#include "lumarith/repair.h"
#include "lumarith/settings.h"
#include "py_store.h"
#include "status.h"

namespace py = pybind11;

namespace lumarith::python {
namespace {

// Turns a finished report into nested Python dicts. Every step creates Python objects, so the
// interpreter lock must be held: both callers run this only after WithoutGil has returned. A
// report without findings still has a "findings" entry, an empty dict.
py::dict ReportAsDict(const lumarith::CheckReport& report) {
  py::dict findings;
  for (const lumarith::CheckFinding& f : report.findings) {
    py::list samples;
    // A sample holding the single byte 0xff comes out as the four characters \xff, while valid
    // UTF-8 text is unchanged.
    for (const std::string& s : f.samples) {
      // Samples are keys (any bytes) or hex ids: never fail on decoding.
      samples.append(py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
          s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace")));
    }
    py::dict entry;
    entry["count"] = f.count;
    entry["corruption"] = f.corruption;
    entry["samples"] = samples;
    // Keyed by kind, so a later finding with the same kind would replace an earlier one.
    findings[py::str(f.kind)] = entry;
  }
  py::dict result;
  result["ok"] = report.ok();
  result["keys"] = report.keys;
  result["objects"] = report.objects;
  result["corruption"] = report.corruption_count();
  result["findings"] = findings;
  return result;
}

// Problems found in the store are returned in the dict. Only a status that is not ok raises, and
// then no report is converted.
py::dict CheckStoreBinding(const std::string& path,
                           const lumarith::Options& options) {
  // Copied while the lock is still held: `options` refers to an object that Python code can reach,
  // and another thread could change it once the lock is released.
  const lumarith::Options copy = options;
  lumarith::CheckReport report;
  CheckStatus(
      WithoutGil([&] { return lumarith::CheckStore(path, copy, &report); }));
  return ReportAsDict(report);
}

py::dict CheckClusterBinding(const std::string& config,
                             const lumarith::Options& options) {
  const lumarith::Options copy = options;
  lumarith::CheckReport report;
  // Reading the config and checking the cluster share one unlocked stretch. A config that cannot
  // be read ends the lambda early, and its status is raised by the same CheckStatus, leaving the
  // report unused.
  CheckStatus(WithoutGil([&] {
    lumarith::ClusterOptions cluster;
    rocksdb::Status s = lumarith::ReadClusterConfig(config, &cluster);
    if (!s.ok()) return s;
    return lumarith::CheckCluster(cluster, copy, &report);
  }));
  return ReportAsDict(report);
}

py::dict RepairStoreBinding(const std::string& path,
                            const lumarith::Options& options) {
  const lumarith::Options copy = options;
  lumarith::RepairReport report;
  CheckStatus(
      WithoutGil([&] { return lumarith::RepairStore(path, copy, &report); }));
  py::dict result;
  // Both arms are wrapped in py::object because None and str have different C++ types and the
  // conditional needs one. An empty name becomes None, so Python can test for a damaged log
  // directly.
  result["damaged_log"] = report.damaged_log.empty()
                              ? py::object(py::none())
                              : py::object(py::str(report.damaged_log));
  result["damage_offset"] = report.damage_offset;
  result["dropped_log_bytes"] = report.dropped_log_bytes;
  result["dropped_later_logs"] = report.dropped_later_logs;
  result["lru_entries_removed"] = report.lru_entries_removed;
  result["lru_entries_added"] = report.lru_entries_added;
  result["lost_value_files"] = report.lost_value_files;
  // As listings give keys: str where the key is UTF-8, bytes otherwise.
  py::list dropped;
  for (const std::string& key : report.dropped_keys) {
    // A dropped key "ab" is listed as the str 'ab', a key of the lone byte 0xff as b'\xff', so one
    // list can mix both types.
    dropped.append(KeyToPython(key));
  }
  result["dropped_keys"] = dropped;
  return result;
}

// Three outcomes: a failed read raises, a successful read that leaves `found` false gives None,
// and otherwise the settings come back as a dict.
py::object StoredSettingsBinding(const std::string& path) {
  lumarith::StoreSettings settings;
  bool found = false;
  CheckStatus(WithoutGil(
      [&] { return lumarith::ReadStoreSettings(path, &settings, &found); }));
  if (!found) return py::none();
  py::dict result;
  result["normalization_mode"] = settings.normalization_mode;
  result["default_ttl_seconds"] = settings.default_ttl_seconds;
  result["dedup_mode"] = settings.dedup_mode;
  // The return type is py::object but `result` is a py::dict; the move hands its reference over
  // instead of taking a second one.
  return std::move(result);
}

// Unlike StoredSettingsBinding there is no `found` flag, so this never returns None: it gives a
// dict or raises.
py::dict StoredClusterSettingsBinding(const std::string& config) {
  lumarith::StoreSettings settings;
  CheckStatus(WithoutGil([&] {
    lumarith::ClusterOptions cluster;
    rocksdb::Status s = lumarith::ReadClusterConfig(config, &cluster);
    if (!s.ok()) return s;
    return lumarith::ReadClusterSettings(cluster, &settings);
  }));
  py::dict result;
  result["normalization_mode"] = settings.normalization_mode;
  result["default_ttl_seconds"] = settings.default_ttl_seconds;
  result["dedup_mode"] = settings.dedup_mode;
  return result;
}

}  // namespace

// The functions are bound without a call guard, so each starts with the interpreter lock held and
// releases it itself around the engine work. No argument has a default: callers must always pass
// `options` where it is listed.
void RegisterCheck(py::module_& m) {
  m.def("_check_store", &CheckStoreBinding, py::arg("path"), py::arg("options"),
        "Check the store at path read-only; see lumarith.check.");
  m.def("_check_cluster", &CheckClusterBinding, py::arg("config"),
        py::arg("options"),
        "Check the cluster store that config describes; see "
        "lumarith.check_cluster.");
  m.def("_repair_store", &RepairStoreBinding, py::arg("path"),
        py::arg("options"),
        "Open the store at path accepting the loss behind a damaged log; "
        "see lumarith.repair.");
  m.def("_stored_settings", &StoredSettingsBinding, py::arg("path"),
        "The settings recorded in the store at path, or None for a store "
        "that predates the record; see lumarith.stored_settings.");
  m.def("_stored_cluster_settings", &StoredClusterSettingsBinding,
        py::arg("config"),
        "The settings recorded in the cluster store that config describes; "
        "see lumarith.stored_settings.");
}

}  // namespace lumarith::python
