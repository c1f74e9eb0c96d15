#include <string>

#include "status.h"
#include "store_ops.h"

namespace py = pybind11;

namespace lumarith::python {
namespace {

// Copies the value out of the Python object while the lock is held, so the
// engine never reads Python memory with the lock released. Only exact byte
// and text types are accepted: anything else (bytearray, memoryview, numbers)
// has no single obvious byte form.
std::string ValueBytes(const py::object& value) {
  if (PyBytes_Check(value.ptr())) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) < 0) {
      throw py::error_already_set();
    }
    return std::string(data, static_cast<size_t>(size));
  }
  if (PyUnicode_Check(value.ptr())) {
    // The binding layer's conversion: a str that has no UTF-8 form (lone
    // surrogates) fails here with its cast error.
    return value.cast<std::string>();
  }
  throw py::type_error("value must be bytes or str");
}

// Strict decoding: a value that is not UTF-8 raises UnicodeDecodeError
// rather than coming back altered.
py::object ToPython(const std::string& bytes, bool decode) {
  if (decode) return py::str(bytes);
  return py::bytes(bytes);
}

// The shared body of get(key, decode) and subscript access.
std::string ReadValue(PyStore& store, const std::string& key) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  std::string value;
  CheckKeyStatus(WithoutGil([&] { return engine.Get(key, &value); }), key);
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
  lumarith::Store& engine = call.engine();
  std::string value;
  const rocksdb::Status status =
      WithoutGil([&] { return engine.Get(key, &value); });
  // Every not-found cause (never stored, deleted, expired) means "absent"
  // here; the default is handed back untouched, decode does not apply.
  if (status.IsNotFound()) return default_value;
  CheckStatus(status);
  return ToPython(value, decode);
}

py::bytes GetItem(PyStore& store, const std::string& key) {
  return py::bytes(ReadValue(store, key));
}

void Delete(PyStore& store, const std::string& key) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  // Not CheckKeyStatus: a missing key reports the engine's own status text.
  CheckStatus(WithoutGil([&] { return engine.Delete(key); }));
}

bool Contains(PyStore& store, const std::string& key) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  std::string value;
  // A membership test answers a question and never raises for the store's
  // state: not found, expired and read errors all mean "not in".
  return WithoutGil([&] { return engine.Get(key, &value); }).ok();
}

}  // namespace lumarith::python
