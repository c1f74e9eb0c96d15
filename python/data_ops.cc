#include <string>

#include "conversions.h"
#include "status.h"
#include "store_ops.h"

namespace py = pybind11;

namespace lumarith::python {
namespace {

// One read. A read that memory alone answers keeps the interpreter lock:
// releasing and retaking it costs more than such a read, and with several
// threads the hand-off would serialize them. A read that needs I/O, or
// writes an access-time touch, runs with the lock released.
rocksdb::Status Read(lumarith::Store& engine, const std::string& key,
                     std::string* value) {
  const rocksdb::Status cached = engine.GetCached(key, value);
  if (!cached.IsIncomplete()) return cached;
  return WithoutGil([&] { return engine.Get(key, value); });
}

// The shared body of get(key, decode) and subscript access.
std::string ReadValue(PyStore& store, const std::string& key) {
  StoreCall call(store);
  std::string value;
  CheckKeyStatus(Read(call.engine(), key, &value), key);
  return value;
}

}  // namespace

void Put(PyStore& store, const std::string& key, const py::object& value) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  const std::string bytes = ValueBytes(value);
  CheckStatus(WithoutGil([&] { return engine.Put(key, bytes); }));
}

py::object Get(PyStore& store, const std::string& key, bool decode) {
  return ToPython(ReadValue(store, key), decode);
}

py::object GetOrDefault(PyStore& store, const std::string& key,
                        const py::object& default_value, bool decode) {
  StoreCall call(store);
  std::string value;
  const rocksdb::Status status = Read(call.engine(), key, &value);
  // Every not-found cause (never stored, deleted, expired) means "absent"
  // here; the default is handed back untouched, decode does not apply.
  if (status.IsNotFound()) return default_value;
  CheckStatus(status);
  return ToPython(value, decode);
}

py::bytes GetItem(PyStore& store, const std::string& key) {
  return py::bytes(ReadValue(store, key));
}

py::tuple GetFromMemory(PyStore& store, const std::string& key) {
  StoreCall call(store);
  std::string value;
  const rocksdb::Status status = call.engine().GetCached(key, &value);
  if (status.IsIncomplete()) return py::make_tuple(false, py::none());
  if (status.IsNotFound()) return py::make_tuple(true, py::none());
  CheckStatus(status);
  return py::make_tuple(true, py::bytes(value));
}

void Delete(PyStore& store, const std::string& key) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  // Not CheckKeyStatus: a missing key reports the engine's own status text.
  CheckStatus(WithoutGil([&] { return engine.Delete(key); }));
}

bool Contains(PyStore& store, const std::string& key) {
  StoreCall call(store);
  std::string value;
  // A membership test answers a question and never raises for the store's
  // state: not found, expired and read errors all mean "not in".
  return Read(call.engine(), key, &value).ok();
}

}  // namespace lumarith::python
