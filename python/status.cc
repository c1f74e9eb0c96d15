#include "status.h"

#include <string>

namespace py = pybind11;

namespace lumarith::python {
namespace {

// Strong references that are never released: the classes must stay valid for
// as long as any wrapper can still report a status.
PyObject* lumarith_error = nullptr;
PyObject* not_found_error = nullptr;
PyObject* invalid_argument_error = nullptr;
PyObject* io_error = nullptr;
PyObject* corruption_error = nullptr;
PyObject* busy_error = nullptr;
PyObject* timed_out_error = nullptr;

// The qualified name carries the package name, not the extension module's,
// because callers import the classes from `lumarith`.
PyObject* NewException(py::module_& m, const char* attribute,
                       const char* qualified_name, PyObject* base) {
  PyObject* cls = PyErr_NewException(qualified_name, base, nullptr);
  if (cls == nullptr) throw py::error_already_set();
  if (PyModule_AddObjectRef(m.ptr(), attribute, cls) < 0) {
    Py_DECREF(cls);
    throw py::error_already_set();
  }
  return cls;
}

PyObject* ClassFor(rocksdb::Status::Code code) {
  switch (code) {
    case rocksdb::Status::kNotFound:
      return not_found_error;
    case rocksdb::Status::kInvalidArgument:
      return invalid_argument_error;
    case rocksdb::Status::kIOError:
      return io_error;
    case rocksdb::Status::kCorruption:
      return corruption_error;
    case rocksdb::Status::kBusy:
    case rocksdb::Status::kTryAgain:
      return busy_error;
    case rocksdb::Status::kTimedOut:
      return timed_out_error;
    default:
      return lumarith_error;
  }
}

// Messages can hold arbitrary bytes (keys, paths given as bytes). Decoding
// with backslashreplace means building the message can never itself fail
// and hide the error being reported.
[[noreturn]] void Raise(PyObject* cls, std::string_view text) {
  PyObject* message = PyUnicode_DecodeUTF8(
      text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
  if (message == nullptr) throw py::error_already_set();
  PyErr_SetObject(cls, message);
  Py_DECREF(message);
  throw py::error_already_set();
}

}  // namespace

void RegisterExceptions(py::module_& m) {
  lumarith_error = NewException(m, "LumarithError", "lumarith.LumarithError",
                                PyExc_Exception);
  not_found_error = NewException(m, "NotFoundError", "lumarith.NotFoundError",
                                 lumarith_error);
  invalid_argument_error =
      NewException(m, "InvalidArgumentError", "lumarith.InvalidArgumentError",
                   lumarith_error);
  // Deliberately not derived from the built-in OSError: engine I/O failures
  // are store errors first, and callers catch them as LumarithError.
  io_error = NewException(m, "IOError", "lumarith.IOError", lumarith_error);
  corruption_error = NewException(m, "CorruptionError",
                                  "lumarith.CorruptionError", lumarith_error);
  busy_error =
      NewException(m, "BusyError", "lumarith.BusyError", lumarith_error);
  timed_out_error = NewException(m, "TimedOutError", "lumarith.TimedOutError",
                                 lumarith_error);
}

void CheckStatus(const rocksdb::Status& status) {
  if (status.ok()) return;
  Raise(ClassFor(status.code()), status.ToString());
}

void CheckKeyStatus(const rocksdb::Status& status, std::string_view key) {
  if (status.ok()) return;
  if (status.IsNotFound()) {
    std::string text = "Key not found: ";
    text.append(key.data(), key.size());
    Raise(not_found_error, text);
  }
  CheckStatus(status);
}

}  // namespace lumarith::python
