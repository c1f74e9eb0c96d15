// For list_keys' optional start_after argument.
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "lumarith/options.h"
#include "py_store.h"
#include "store_ops.h"

namespace py = pybind11;

namespace lumarith::python {
namespace {

// Keys are any bytes. Each listed key is a str when it is valid UTF-8 and
// bytes when it is not: every store can be listed, and every listed key
// goes back into any call as it came.
py::list ListKeysAsPython(PyStore& store, uint64_t limit,
                          const std::string& prefix,
                          const std::optional<std::string>& start_after) {
  // These are C++ copies of the keys, so the conversion below no longer needs the engine.
  const std::vector<std::string> keys =
      ListKeys(store, limit, prefix, start_after);
  // Creates the list at its final length with empty slots. The loop has to fill every slot before
  // the list reaches Python code; if a conversion throws part way, destroying the list copes with
  // slots that are still empty.
  py::list out(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    // Strict decoding is what makes the round trip exact: a replacing error handler would turn two
    // different keys into the same str. The bytes 63 61 66 C3 A9 are valid UTF-8 and become the
    // str "café", while a lone byte FF fails here and is returned as a bytes object below.
    PyObject* item = PyUnicode_DecodeUTF8(
        key.data(), static_cast<Py_ssize_t>(key.size()), "strict");
    if (item == nullptr) {
      // Only a decoding error means that the key is not UTF-8. Anything else, such as running out
      // of memory, is a real failure and goes to the caller instead of being taken for a binary
      // key.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        throw py::error_already_set();
      }
      // The decoding error is still pending at this point. Left set, it would make Python report a
      // SystemError when the function returns its list normally.
      PyErr_Clear();
      item = PyBytes_FromStringAndSize(key.data(),
                                       static_cast<Py_ssize_t>(key.size()));
      if (item == nullptr) throw py::error_already_set();
    }
    // Takes over the reference held by item, so there is nothing to release afterwards. It does
    // not release what the slot held before, which is right only because the slots of a new list
    // are empty.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item);
  }
  return out;
}

// Indented like a docstring in a Python class body, where help() strips the common indent. Keep
// the indentation of the continuation lines consistent when changing the text.
constexpr char kStoreDoc[] =
    "Content-deduplicated key-value store.\n"
    "\n"
    "    Can be used as a context manager or with explicit open/close.\n"
    "\n"
    "    Example (context manager):\n"
    "        with lumarith.Store.open(\"/path/to/db\") as store:\n"
    "            store.put(\"key\", \"value\")\n"
    "            value = store.get(\"key\")\n"
    "\n"
    "    Example (explicit):\n"
    "        store = lumarith.Store.open(\"/path/to/db\")\n"
    "        try:\n"
    "            store.put(\"key\", \"value\")\n"
    "        finally:\n"
    "            store.close()\n"
    "    ";

// The class of the exception follows from the status code through CheckStatus, so a failed open
// can raise another class of this module too, for example CorruptionError. All of them derive from
// LumarithError, which is the one to catch for any engine failure.
constexpr char kOpenDoc[] =
    "Open or create a store at the given path.\n\n        Args:\n            "
    "path: Path to the database directory\n            options: Store "
    "configuration options\n\n        Returns:\n            Store instance\n\n "
    "       Raises:\n            IOError: If the database cannot be opened\n   "
    "     ";
// The configuration file is read first, and a failure there is raised through the same status
// mapping as a failure to open. For such a store the path property returns the configuration
// file's path, not a database directory.
constexpr char kOpenClusterDoc[] =
    "Open the cluster store (metadata in PostgreSQL, values in Ceph RADOS)\n"
    "described by the configuration file at config; see\n"
    "lumarith.open_cluster.";
constexpr char kRecountDoc[] =
    "Set every object's reference count of a cluster store from its keys,\n"
    "taking back the references of puts that died between their steps.\n"
    "Returns the number of objects whose count changed. A local store keeps\n"
    "its counts exact in its transactions: InvalidArgumentError.";
// The same function also serves item assignment, so store["a"] = "x" and store.put("a", "x") run
// the same code, and a change to it affects both forms.
constexpr char kPutDoc[] =
    "Store a key-value pair.\n\n        The value is automatically "
    "deduplicated by content hash.\n\n        Args:\n            key: Key "
    "string\n            value: Value as bytes or str\n        ";
// Documents the overload that raises for a missing key. A plain get("k") lands here, because this
// overload is registered first and needs nothing beyond the key.
constexpr char kGetDoc[] =
    "Get value for key.\n\n        Args:\n            key: Key string\n        "
    "    decode: If True, return str instead of bytes\n\n        Returns:\n    "
    "        Value as bytes (or str if decode=True)\n\n        Raises:\n       "
    "     NotFoundError: If key doesn't exist\n        ";
// Overload choice decides what a second positional argument means. get("k", True) is taken by the
// first overload as decode, whereas get("k", None) and get("k", 0) arrive here as defaults:
// pybind11 first tries all overloads without implicit conversions, and then None or 0 does not
// count as a bool. To use True or False as the default value, a caller has to name it, as in
// get("k", default=False).
constexpr char kGetOrDefaultDoc[] =
    "Get value for key, or return default if not found.\n\n        Args:\n     "
    "       key: Key string\n            default: Value to return if key not "
    "found\n            decode: If True, return str instead of bytes\n\n       "
    " Returns:\n            Value as bytes (or str if decode=True), or "
    "default\n        ";
// The binding's default is approximate=False, so a call without arguments asks for the exact
// count; the estimate has to be requested.
constexpr char kCountKeysDoc[] =
    "Count total keys in the store.\n\n        Args:\n            approximate: "
    "If True, use fast O(1) estimate\n\n        Returns:\n            Number "
    "of keys\n        ";
constexpr char kCountUniqueValuesDoc[] =
    "Count unique deduplicated values.\n\n        Args:\n            "
    "approximate: If True, use fast O(1) estimate\n\n        Returns:\n        "
    "    Number of unique values\n        ";
// The call also accepts start_after. None arrives as an empty optional and so differs from "",
// which arrives as a real string of length zero. The limit is unsigned, so a negative number is
// refused with TypeError rather than read as unlimited.
constexpr char kListKeysDoc[] =
    "List keys with optional limit and prefix filter.\n\n        Args:\n       "
    "     limit: Maximum number of keys (0 = unlimited)\n            prefix: "
    "Only return keys starting with this prefix\n\n        Returns:\n          "
    "  List of keys: str where a key is UTF-8, bytes where it is not\n     "
    "   ";
// The names listed are the dictionary keys that SemanticStatusOf sets. Change them in both places
// together, since nothing ties this text to the code.
constexpr char kSemanticStatusDoc[] =
    "What the near-duplicate index of a SEMANTIC store holds: signal, "
    "indexed, pending, not_text, too_small, index_bytes and vectors.";
constexpr char kWaitForIndexingDoc[] =
    "Wait until every object stored before the call is in the "
    "near-duplicate index of a SEMANTIC store.";
constexpr char kSweepDoc[] =
    "Delete expired and orphaned objects.\n\n        Returns:\n            "
    "Number of objects deleted\n        ";
// Both arguments default to 0 in the binding, so a bare prune() passes the value for ignore twice
// and sets no limit of either kind.
constexpr char kPruneDoc[] =
    "Delete objects by age or idle time.\n\n        Args:\n            "
    "max_age_seconds: Delete objects older than this (0 = ignore)\n            "
    "max_idle_seconds: Delete objects not accessed for this long (0 = "
    "ignore)\n\n        Returns:\n            Number of objects deleted\n      "
    "  ";
// The target has no default in the binding: evict_lru() without an argument is a TypeError, and
// nothing is taken from the store's options at this level.
constexpr char kEvictLruDoc[] =
    "Evict LRU objects until target size is reached.\n\n        Args:\n        "
    "    target_bytes: Target store size in bytes\n\n        Returns:\n        "
    "    Number of objects evicted\n        ";
constexpr char kGetHealthDoc[] =
    "Get store health statistics.\n\n        Returns:\n            Dict with "
    "keys: total_keys, total_objects, total_bytes,\n            "
    "expired_objects, orphaned_objects, oldest_object_age_s,\n            "
    "newest_access_age_s, dedup_ratio, chunked_objects,\n            "
    "chunked_object_bytes, chunks, chunk_bytes, chunk_saved_bytes\n        ";
constexpr char kGetObjectIdDoc[] =
    "Get internal object ID for a key (returns bytes).\n\n           Used for "
    "benchmarking to check if two keys deduplicated to the same object.\n      "
    "     Returns bytes to avoid UTF-8 decoding errors on binary hash "
    "values.\n\n           Args:\n               key: Key string\n\n           "
    "Returns:\n               Object ID as bytes\n\n           Raises:\n       "
    "        NotFoundError: If key doesn't exist\n           ";

constexpr char kObjectInfoDoc[] =
    "Describe the object a key points at, without reading its value.\n\n"
    "        Records no access and makes no expiry test.\n\n        Args:\n"
    "            key: Key string\n\n        Returns:\n            Dict with "
    "keys: id (bytes), size, refs, created_at_us,\n            "
    "last_access_us, chunked (bool), chunks\n\n        Raises:\n            "
    "NotFoundError: If key "
    "doesn't exist or its object was removed\n        ";
constexpr char kCompactDoc[] =
    "Compact the whole store so that the disk space of removed keys and\n"
    "        objects comes back, in the blob files too.\n\n        Other "
    "calls proceed meanwhile; close() cancels it.\n        ";
constexpr char kDiskUsageDoc[] =
    "Bytes the store occupies on disk now.\n\n        Live table and blob "
    "files plus write-ahead logs, as the\n        database reports them.\n\n"
    "        Returns:\n            Size in bytes\n        ";
constexpr char kCheckpointDoc[] =
    "Write a consistent copy of the store into a directory.\n\n        The "
    "copy holds every write acknowledged before the call began\n        and "
    "opens as a store of its own; table files are hard-linked\n        where "
    "the file system allows. Other calls proceed meanwhile.\n\n        "
    "Args:\n            dir: Directory that does not exist yet or is "
    "empty\n\n        Raises:\n            InvalidArgumentError: If dir "
    "exists and is not empty\n        ";
constexpr char kPutManyDoc[] =
    "Store many key-value pairs at once, atomically.\n\n        Args:\n"
    "            items: A mapping, or an iterable of (key, value) pairs;\n"
    "                values are bytes or str as for put\n        ";
// The binding makes decode keyword-only, unlike in get: get_many(keys, True) is a TypeError, and
// get_many(keys, decode=True) is the accepted form.
constexpr char kGetManyDoc[] =
    "Get the values of many keys at once.\n\n        Args:\n"
    "            keys: Iterable of keys\n"
    "            decode: If True, return str instead of bytes\n\n"
    "        Returns:\n"
    "            List of values in the order of keys, None where a key is\n"
    "            missing or expired\n        ";
constexpr char kDeleteManyDoc[] =
    "Delete many keys at once, atomically.\n\n        Args:\n"
    "            keys: Iterable of keys; absent keys are skipped\n\n"
    "        Returns:\n            Number of keys deleted\n        ";

}  // namespace

// Binds the functions of py_store.h and store_ops.h as methods of one class. The holder must stay
// a shared_ptr: EnterStore calls shared_from_this, and the adopting constructor hands the same
// PyStore to a second Python object. Both objects therefore share one closed flag, and closing
// either closes both. The path, closed and repr members skip the closed guard, so they still work
// after close(). Since __len__ is defined and __bool__ is not, the truth value of an instance of
// this class comes from its length: test against None, not with a bare if.
void RegisterStore(py::module_& m) {
  // The order below is load-bearing for get: the binding layer tries
  // overloads in registration order, so get(key, False) must meet the
  // (key, decode) overload before the (key, default, decode) one.
  py::class_<PyStore, std::shared_ptr<PyStore>>(m, "Store", kStoreDoc)
      .def_static("open", &OpenStore, py::arg("path"),
                  // One default record, made here and shared by every call;
                  // the engine copies it, so it is never changed.
                  py::arg_v("options", lumarith::Options(), "Options()"),
                  kOpenDoc)
      .def_static("open_cluster", &OpenClusterStore, py::arg("config"),
                  py::arg_v("options", lumarith::Options(), "Options()"),
                  kOpenClusterDoc)
      // The package's Store, a Python subclass, takes over an opened store
      // here: the two objects share the one engine handle, and the
      // subclass calls the methods below with no layer between.
      .def(py::init(
               [](const std::shared_ptr<PyStore>& opened) { return opened; }),
           py::arg("opened"),
           "Adopt the engine handle of a store from open() or "
           "open_cluster().")
      .def("put", &Put, py::arg("key"), py::arg("value"), kPutDoc)
      .def("get", &Get, py::arg("key"), py::arg("decode") = false, kGetDoc)
      .def("get", &GetOrDefault, py::arg("key"),
           py::arg("default") = py::none(), py::arg("decode") = false,
           kGetOrDefaultDoc)
      .def("_get_from_memory", &GetFromMemory, py::arg("key"),
           "(answered, value) of a read from memory alone, for lumarith.aio.")
      .def("delete", &Delete, py::arg("key"), "Delete a key from the store.")
      .def("count_keys", &CountKeys, py::arg("approximate") = false,
           kCountKeysDoc)
      .def("count_unique_values", &CountUniqueValues,
           py::arg("approximate") = false, kCountUniqueValuesDoc)
      .def("list_keys", &ListKeysAsPython, py::arg("limit") = 0,
           py::arg("prefix") = "", py::arg("start_after") = py::none(),
           kListKeysDoc)
      .def("sweep", &Sweep, kSweepDoc)
      .def("prune", &Prune, py::arg("max_age_seconds") = 0,
           py::arg("max_idle_seconds") = 0, kPruneDoc)
      .def("evict_lru", &EvictLru, py::arg("target_bytes"), kEvictLruDoc)
      .def("get_health", &GetHealth, kGetHealthDoc)
      .def("object_info", &DescribeObject, py::arg("key"), kObjectInfoDoc)
      .def("compact", &Compact, kCompactDoc)
      .def("recount", &Recount, kRecountDoc)
      .def("disk_usage", &DiskUsage, kDiskUsageDoc)
      .def("_similar_to_key", &SimilarToKey, py::arg("key"), py::arg("k"),
           py::arg("min_score"))
      .def("_similar_to_value", &SimilarToValue, py::arg("value"), py::arg("k"),
           py::arg("min_score"))
      .def("_near_duplicates_page", &NearDuplicatesPage, py::arg("min_score"),
           py::arg("max_groups"), py::arg("cursor"))
      .def("semantic_status", &SemanticStatusOf, kSemanticStatusDoc)
      .def("wait_for_indexing", &WaitForIndexing, kWaitForIndexingDoc)
      .def("checkpoint", &Checkpoint, py::arg("dir"), kCheckpointDoc)
      .def_property_readonly("total_bytes", &TotalBytes,
                             "Total store size in bytes.")
      .def_property_readonly(
          "path", [](const PyStore& store) { return store.path; },
          "Database path.")
      .def_property_readonly(
          "closed", [](const PyStore& store) { return store.closed; },
          "True if store is closed.")
      .def("flush", &FlushStore, "Flush pending writes to disk.")
      .def("get_object_id", &GetObjectId, py::arg("key"), kGetObjectIdDoc)
      .def("close", &CloseStore, "Close the store.")
      .def("__enter__", &EnterStore)
      .def("__exit__", &ExitStore)
      .def("__contains__", &Contains)
      .def("__setitem__", &Put)
      .def("__getitem__", &GetItem)
      .def("__delitem__", &Delete)
      .def("__len__", &Length)
      .def("__repr__", &StoreRepr)
      .def("put_many", &PutMany, py::arg("items"), kPutManyDoc)
      .def("get_many", &GetMany, py::arg("keys"), py::kw_only(),
           py::arg("decode") = false, kGetManyDoc)
      .def("delete_many", &DeleteMany, py::arg("keys"), kDeleteManyDoc);
}

}  // namespace lumarith::python
