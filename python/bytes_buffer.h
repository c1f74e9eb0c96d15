// The memory a read fills straight into a Python `bytes`.

#ifndef LUMARITH_PYTHON_BYTES_BUFFER_H_
#define LUMARITH_PYTHON_BYTES_BUFFER_H_

#include <pybind11/pybind11.h>

#include <cstddef>

#include "lumarith/store.h"

namespace lumarith::python {

// A `bytes` object for a value that the engine assembles from its chunks or
// reads from its file: made with the interpreter lock, which the reading
// thread takes back for that alone, and filled without it, as nothing else
// can see it yet.
class BytesBuffer : public lumarith::ValueBuffer {
 public:
  char* Allocate(size_t size) override {
    pybind11::gil_scoped_acquire gil;
    PyObject* object =
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (object == nullptr) {
      PyErr_Clear();  // raised again once the read has returned
      out_of_memory = true;
      return nullptr;
    }
    bytes = pybind11::reinterpret_steal<pybind11::bytes>(object);
    return PyBytes_AS_STRING(object);
  }

  // Destroyed with the lock held, as every object is.
  pybind11::object bytes;
  bool out_of_memory = false;
};

}  // namespace lumarith::python

#endif  // LUMARITH_PYTHON_BYTES_BUFFER_H_
