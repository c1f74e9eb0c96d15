// PyStore: the object behind every Python Store instance, and the helpers
// every Store binding shares (the closed guard and the lock release).

#ifndef LUMARITH_PYTHON_PY_STORE_H_
#define LUMARITH_PYTHON_PY_STORE_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "lumarith/options.h"
#include "lumarith/store.h"

namespace lumarith::python {

// Always owned through a shared pointer (the Python class's holder), so that
// __enter__ can hand back the existing Python object instead of a copy.
struct PyStore : public std::enable_shared_from_this<PyStore> {
  // Null until open succeeds. Never handed out: destroying the wrapper is the
  // only way the engine goes away, and its destructor closes it.
  std::unique_ptr<lumarith::Store> engine;
  // As given to open; a str path is held as its UTF-8 bytes.
  std::string path;
  // Read and written only with the interpreter lock held.
  bool closed = true;
};

// Raises ValueError "Store is closed" unless `store` is open; returns its
// engine. Runs before any argument conversion of a method body and before the
// lock is released.
lumarith::Store& CheckOpen(PyStore& store);

// Runs one engine call with the interpreter lock released, so other Python
// threads (including other calls on the same store) proceed meanwhile.
// `call` must not touch Python objects.
template <typename Call>
auto WithoutGil(Call&& call) -> decltype(call()) {
  pybind11::gil_scoped_release release;
  return call();
}

// Lifecycle members of the Python Store class.
std::shared_ptr<PyStore> OpenStore(const std::string& path,
                                   const lumarith::Options& options);
void CloseStore(PyStore& store);
void FlushStore(PyStore& store);
std::shared_ptr<PyStore> EnterStore(PyStore& store);
void ExitStore(PyStore& store, const pybind11::object& exc_type,
               const pybind11::object& exc_value,
               const pybind11::object& traceback);
std::string StoreRepr(const PyStore& store);

}  // namespace lumarith::python

#endif  // LUMARITH_PYTHON_PY_STORE_H_
