#include "conversions.h"

namespace py = pybind11;

namespace lumarith::python {

// Copies the value out of the Python object while the lock is held (the
// batch calls borrow instead, through ByteViews). Only exact byte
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
    // Python's own encoder: a str with no UTF-8 form (a lone surrogate)
    // raises UnicodeEncodeError naming the character and its position.
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<size_t>(size));
  }
  throw py::type_error("value must be bytes or str");
}

// Strict decoding: a value that is not UTF-8 raises UnicodeDecodeError
// rather than coming back altered.
py::object ToPython(std::string_view bytes, bool decode) {
  if (decode) return py::str(bytes.data(), bytes.size());
  return py::bytes(bytes.data(), bytes.size());
}

std::string KeyBytes(const py::handle& key) {
  py::detail::make_caster<std::string> caster;
  if (!caster.load(key, /*convert=*/true)) {
    PyErr_Clear();  // a str without a UTF-8 form leaves an error behind
    throw py::type_error("keys must be str, bytes or bytearray");
  }
  return py::detail::cast_op<std::string>(std::move(caster));
}

namespace {

// A view of the bytes of a bytes object, or of the UTF-8 form a str caches;
// false for any other type. A str without a UTF-8 form (a lone surrogate)
// raises UnicodeEncodeError, for keys and values alike: its type is right,
// its text cannot be stored.
bool Borrow(const py::handle& object, std::string_view* out) {
  if (PyBytes_Check(object.ptr())) {
    *out =
        std::string_view(PyBytes_AS_STRING(object.ptr()),
                         static_cast<size_t>(PyBytes_GET_SIZE(object.ptr())));
    return true;
  }
  if (!PyUnicode_Check(object.ptr())) return false;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
  if (data == nullptr) throw py::error_already_set();
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

}  // namespace

std::string_view ValueView(const py::handle& value) {
  std::string_view view;
  if (!Borrow(value, &view)) {
    ValueBytes(value);  // raises the error of a put
    throw py::type_error("value must be bytes or str");  // not reached
  }
  return view;
}

void ByteViews::AddKey(const py::handle& key) {
  std::string_view view;
  if (!Borrow(key, &view)) {
    // bytearray is copied; anything else raises as KeyBytes does.
    views_.push_back(copies_.emplace_back(KeyBytes(key)));
    return;
  }
  owners_.push_back(py::reinterpret_borrow<py::object>(key));
  views_.push_back(view);
}

void ByteViews::AddValue(const py::handle& value) {
  const std::string_view view = ValueView(value);
  owners_.push_back(py::reinterpret_borrow<py::object>(value));
  views_.push_back(view);
}

py::object KeyToPython(const std::string& key) {
  PyObject* item = PyUnicode_DecodeUTF8(
      key.data(), static_cast<Py_ssize_t>(key.size()), "strict");
  if (item == nullptr) {
    PyErr_Clear();
    return py::bytes(key);
  }
  return py::reinterpret_steal<py::str>(item);
}

}  // namespace lumarith::python
