// The _lumarith extension module. Initialisation order matters: the
// exception classes exist before anything can fail with them, and Options is
// registered before Store, whose open() takes an Options default.

#include <pybind11/pybind11.h>
#include <rocksdb/version.h>

#include <string>

#include "bindings.h"
#include "status.h"

#ifndef LUMARITH_VERSION_STRING
#error "LUMARITH_VERSION_STRING must be defined by the build"
#endif
#ifndef LUMARITH_ROCKSDB_SOURCE
#error "LUMARITH_ROCKSDB_SOURCE must be defined by the build"
#endif

namespace py = pybind11;

namespace {

constexpr char kModuleDoc[] =
    "\n"
    "Lumarith: Content-deduplicated key-value store.\n"
    "\n"
    "Lumarith is a high-performance key-value store with automatic content\n"
    "deduplication. Identical values are stored only once, reducing storage\n"
    "requirements for data with redundancy.\n"
    "\n"
    "Basic usage:\n"
    "    import lumarith\n"
    "\n"
    "    # Context manager (recommended)\n"
    "    with lumarith.open(\"/path/to/db\") as store:\n"
    "        store.put(\"key\", \"value\")\n"
    "        value = store.get(\"key\", decode=True)\n"
    "\n"
    "    # Or explicit open/close\n"
    "    store = lumarith.Store.open(\"/path/to/db\")\n"
    "    store.put(\"key\", \"value\")\n"
    "    store.close()\n";

// Whether lumarith-server is installed with this package (or named by
// LUMARITH_SERVER_BINARY): lumarith._server.binary_path() finds it or
// raises. Asked once, when the module loads.
bool ServerInstalled() {
  try {
    py::module_::import("lumarith._server").attr("binary_path")();
    return true;
  } catch (py::error_already_set&) {
    return false;
  }
}

}  // namespace

// The exception classes live in process-wide references, and Python objects
// must not cross interpreters: the module refuses to load in subinterpreters.
PYBIND11_MODULE(_lumarith, m, py::multiple_interpreters::not_supported()) {
  m.doc() = kModuleDoc;
  lumarith::python::RegisterExceptions(m);
  lumarith::python::RegisterEnums(m);
  lumarith::python::RegisterOptions(m);
  lumarith::python::RegisterHealthStats(m);
  lumarith::python::RegisterStore(m);
  m.attr("__version__") = LUMARITH_VERSION_STRING;
  // Similarity-based dedup is not part of this build. The server is when
  // the package installed its program: lumarith.connect then has a server
  // to start (`lumarith serve`).
#ifdef LUMARITH_SEMANTIC_ENABLED
  m.attr("SEMANTIC_AVAILABLE") = true;
#else
  m.attr("SEMANTIC_AVAILABLE") = false;
#endif
  m.attr("SERVER_AVAILABLE") = ServerInstalled();
  // Which RocksDB this module runs on, so that a user or a benchmark can
  // tell: the version of the headers it was compiled with (the library's
  // own), where that library came from, and whether its assertions are on.
  py::dict rocksdb;
  rocksdb["version"] = std::to_string(ROCKSDB_MAJOR) + "." +
                       std::to_string(ROCKSDB_MINOR) + "." +
                       std::to_string(ROCKSDB_PATCH);
  rocksdb["source"] = LUMARITH_ROCKSDB_SOURCE;
  rocksdb["build"] = std::string(LUMARITH_ROCKSDB_SOURCE) == "bundled"
                         ? "release"
                         : "distribution";
  m.attr("_rocksdb") = rocksdb;
  lumarith::python::RegisterCheck(m);
}
