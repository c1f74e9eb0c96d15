// PyStore: the object behind every Python Store instance, and the helpers
// every Store binding shares (the closed guard and the lock release).

#ifndef LUMARITH_PYTHON_PY_STORE_H_
#define LUMARITH_PYTHON_PY_STORE_H_

#include <pybind11/pybind11.h>

#include <memory>
#include <shared_mutex>
#include <string>

#include "lumarith/options.h"
#include "lumarith/store.h"

namespace lumarith::python {

// Always owned through a shared pointer (the Python class's holder), so that
// __enter__ can hand back the existing Python object instead of a copy.
struct PyStore : public std::enable_shared_from_this<PyStore> {
  // Closing waits for the store's indexing thread, which may be waiting
  // for the interpreter lock to call a Python embedder: the lock is let go
  // meanwhile.
  ~PyStore() {
    if (engine != nullptr && PyGILState_Check()) {
      pybind11::gil_scoped_release release;
      engine.reset();
    }
  }

  // Null until open succeeds. Never handed out: destroying the wrapper is the
  // only way the engine goes away, and its destructor closes it.
  std::unique_ptr<lumarith::Store> engine;
  // As given to open; a str path is held as its UTF-8 bytes.
  std::string path;
  // Read and written only with the interpreter lock held.
  bool closed = true;
  // Held shared by every call from its guard to its return, and exclusively
  // by close() around the engine's Close, so that the database is never
  // closed under a call that another thread began.
  std::shared_mutex calls;
};

// Raises ValueError "Store is closed" unless `store` is open; returns its
// engine. Runs before any argument conversion of a method body and before the
// lock is released.
lumarith::Store& CheckOpen(PyStore& store);

// The closed guard of one engine call, held for the whole call. Taken with
// the interpreter lock held, after which close() (which marks the store
// closed under that lock before it waits) cannot begin to close the engine
// until the call has returned.
class StoreCall {
 public:
  explicit StoreCall(PyStore& store)
      : engine_(CheckOpen(store)), lock_(store.calls) {}

  lumarith::Store& engine() const { return engine_; }

 private:
  lumarith::Store& engine_;
  // Never blocks: only a closer holds the lock exclusively, and a closer
  // marks the store closed first, which CheckOpen above refused.
  std::shared_lock<std::shared_mutex> lock_;
};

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
// Opens the cluster store that the configuration file `config` describes.
std::shared_ptr<PyStore> OpenClusterStore(const std::string& config,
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
