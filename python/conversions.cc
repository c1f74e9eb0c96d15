#include "conversions.h"

namespace py = pybind11;

namespace lumarith::python {

// Copies the value out of the Python object while the lock is held, so the
// engine never reads Python memory with the lock released. Only exact byte
// and text types are accepted: anything else (bytearray, memoryview, numbers)
// has no single obvious byte form.
std::string ValueBytes(const py::handle& value) {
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
    return py::cast<std::string>(value);
  }
  throw py::type_error("value must be bytes or str");
}

// Strict decoding: a value that is not UTF-8 raises UnicodeDecodeError
// rather than coming back altered.
py::object ToPython(const std::string& bytes, bool decode) {
  if (decode) return py::str(bytes);
  return py::bytes(bytes);
}

std::string KeyBytes(const py::handle& key) {
  py::detail::make_caster<std::string> caster;
  if (!caster.load(key, /*convert=*/true)) {
    PyErr_Clear();  // a str without a UTF-8 form leaves an error behind
    throw py::type_error("keys must be str, bytes or bytearray");
  }
  return py::detail::cast_op<std::string>(std::move(caster));
}

}  // namespace lumarith::python
