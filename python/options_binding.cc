/*
 * Gives Python the engine's configuration record and the two enumerations its fields use. Module
 * start-up calls RegisterEnums first and RegisterOptions after it, and neither keeps any state of
 * its own. Apart from embedder, the attributes are direct accessors of the C++ members, so an
 * assignment in Python writes straight into the record. The embedder passes through
 * EmbedderFromPython and EmbedderToPython, because the engine holds a C++ interface and Python
 * holds a model object. OpenStore and OpenClusterStore copy the record before opening, so
 * assigning an attribute later does not alter a store that is already open.
 */
#include <string>

#include "bindings.h"
#include "lumarith/options.h"
#include "py_embedder.h"

namespace py = pybind11;

namespace lumarith::python {

// Has to run before the Options attributes dedup_mode and normalization_mode are used: pybind11
// cannot convert a C++ enum it has no registration for and raises TypeError. Running before
// RegisterOptions also lets the generated signatures show the Python names of both types. Members
// do not convert implicitly from other types, so assigning 1 or "EXACT" to such an attribute is a
// TypeError as well.
void RegisterEnums(py::module_& m) {
  // No export_values(): members stay class attributes, so the module
  // namespace is not cluttered with EXACT, NONE, ASCII and so on.
  py::enum_<lumarith::DedupMode>(m, "DedupMode", "Deduplication mode")
      .value("EXACT", lumarith::DedupMode::EXACT,
             "SHA-256 content hash (default)")
      .value("SEMANTIC", lumarith::DedupMode::SEMANTIC, "Embedding similarity");

  // A mode is one choice, not a set of flags: without py::arithmetic the members get no |
  // operator, so two modes cannot be combined. A mode that needs the effect of another has to
  // include it itself, as ASCII and UNICODE do with whitespace.
  py::enum_<lumarith::NormalizationMode>(m, "NormalizationMode",
                                         "Text normalization for dedup")
      .value("NONE", lumarith::NormalizationMode::NONE,
             "Exact byte match (default)")
      .value("WHITESPACE", lumarith::NormalizationMode::WHITESPACE,
             "Collapse whitespace")
      .value("ASCII", lumarith::NormalizationMode::ASCII,
             "Whitespace + ASCII case folding")
      .value("UNICODE", lumarith::NormalizationMode::UNICODE,
             "Whitespace + Unicode normalization");
}

// The class has only the default constructor, so Python code makes an Options() and then assigns
// attributes. The direct accessors check that a value converts to the field's type, not that it
// makes sense: a retry_jitter_factor of 1.5 is stored as given. The defaults named in the
// docstrings are plain text, so a changed default in lumarith/options.h needs its text changed
// here too, and a new field stays out of Python's reach until it has an entry below.
void RegisterOptions(py::module_& m) {
  // The metrics and tracing hooks and the clock are left out on purpose: a
  // store opened from Python reports to no hook and uses the system clock.
  py::class_<lumarith::Options>(m, "Options", "Store configuration options")
      .def(py::init<>())
      .def_readwrite("block_cache_bytes", &lumarith::Options::block_cache_bytes,
                     "Block cache size in bytes (default: 256MB)")
      .def_readwrite("bloom_bits_per_key",
                     &lumarith::Options::bloom_bits_per_key,
                     "Bloom filter bits per key (default: 10)")
      .def_readwrite("lock_timeout_ms", &lumarith::Options::lock_timeout_ms,
                     "Transaction lock timeout (default: 2000ms)")
      .def_readwrite("max_retries", &lumarith::Options::max_retries,
                     "Maximum transaction retries (default: 16)")
      .def_readwrite("retry_base_delay_us",
                     &lumarith::Options::retry_base_delay_us,
                     "Retry base delay in microseconds (default: 1000)")
      .def_readwrite("retry_max_delay_us",
                     &lumarith::Options::retry_max_delay_us,
                     "Maximum retry delay (default: 100000)")
      .def_readwrite("retry_jitter_factor",
                     &lumarith::Options::retry_jitter_factor,
                     "Retry jitter factor 0-1 (default: 0.5)")
      .def_readwrite("enable_gc", &lumarith::Options::enable_gc,
                     "Enable garbage collection (default: True)")
      .def_readwrite("default_ttl_seconds",
                     &lumarith::Options::default_ttl_seconds,
                     "Default TTL in seconds, 0=no expiration (default: 0)")
      .def_readwrite("max_store_bytes", &lumarith::Options::max_store_bytes,
                     "Maximum store size, 0=unlimited (default: 0)")
      .def_readwrite("eviction_target_ratio",
                     &lumarith::Options::eviction_target_ratio,
                     "Target fill ratio for eviction (default: 0.8)")
      .def_readwrite("track_access_time", &lumarith::Options::track_access_time,
                     "Enable LRU tracking (default: True)")
      .def_readwrite("lru_update_interval_seconds",
                     &lumarith::Options::lru_update_interval_seconds,
                     "Minimum seconds between LRU updates (default: 3600)")
      .def_readwrite("normalization_mode",
                     &lumarith::Options::normalization_mode,
                     "Text normalization mode (default: NONE)")
      .def_readwrite("normalization_max_bytes",
                     &lumarith::Options::normalization_max_bytes,
                     "Max bytes to normalize (default: 1MB)")
      .def_readwrite("memtable_budget_bytes",
                     &lumarith::Options::memtable_budget_bytes,
                     "Write buffer memory of all column families together, "
                     "0=no shared cap (default: 64MB)")
      .def_readwrite("count_bytes_on_open",
                     &lumarith::Options::count_bytes_on_open,
                     "Sum stored object sizes at open to seed total_bytes "
                     "(default: False)")
      .def_readwrite("read_only", &lumarith::Options::read_only,
                     "Open an existing store without writing to it: writes "
                     "raise, reads record no access (default: False)")
      .def_readwrite("chunk_min_value_bytes",
                     &lumarith::Options::chunk_min_value_bytes,
                     "Store values of at least this many bytes as "
                     "content-defined chunks, each distinct chunk once; "
                     "0=never (default: 0; 16384 recommended)")
      .def_readwrite("min_blob_size", &lumarith::Options::min_blob_size,
                     "Values of at least this many bytes go to blob files "
                     "instead of the tables; UINT64_MAX keeps every value in "
                     "the tables (default: 8KiB)")
      .def_readwrite("compress_blobs", &lumarith::Options::compress_blobs,
                     "Compress blob files (LZ4): less disk for compressible "
                     "values, more work for incompressible ones "
                     "(default: False)")
      .def_readwrite("file_min_value_bytes",
                     &lumarith::Options::file_min_value_bytes,
                     "Keep values of at least this many bytes that are not "
                     "chunked in value files of their own, written once and "
                     "read with one copy; 0=never (default: 64KiB)")
      .def_readwrite("sync", &lumarith::Options::sync,
                     "Put every write on disk before acknowledging it, so a "
                     "power loss loses nothing acknowledged "
                     "(default: False)")
      .def_readwrite("dedup_mode", &lumarith::Options::dedup_mode,
                     "Identity rule: EXACT, or SEMANTIC for exact identity "
                     "with an index of near-duplicates; a store keeps the "
                     "mode it was made with (default: EXACT)")
      .def_property(
          "embedder",
          [](const lumarith::Options& options) {
            // Returns the very object that was assigned, since the wrapper keeps a reference to
            // it. A null embedder, or one that is not a wrapper around a Python object, reads as
            // None.
            return EmbedderToPython(options.embedder);
          },
          [](lumarith::Options& options, const py::object& model) {
            // The model is checked at assignment, not at open: a dimension of 0 raises ValueError,
            // and True raises TypeError although bool is a subclass of int. The conversion
            // finishes before the member is assigned, so a refused model leaves the previous
            // embedder in place. The dimension is read once here, and a later change to the
            // model's attribute goes unnoticed until it is assigned again. None clears the
            // embedder.
            options.embedder = EmbedderFromPython(model);
          },
          "With dedup_mode SEMANTIC, an object with an int `dimension` and "
          "an embed(texts) method returning one sequence of floats per "
          "text: similarity is then the cosine of its vectors; None: "
          "MinHash (default: None)")
      .def("__repr__", [](const lumarith::Options& options) {
        // Only the two settings people most often need to see at a glance.
        return "<lumarith.Options block_cache_bytes=" +
               std::to_string(options.block_cache_bytes) +
               " default_ttl_seconds=" +
               std::to_string(options.default_ttl_seconds) + ">";
      });
}

}  // namespace lumarith::python
