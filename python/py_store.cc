#include "py_store.h"

#include "lumarith/cluster.h"
#include "status.h"

namespace py = pybind11;

namespace lumarith::python {

lumarith::Store& CheckOpen(PyStore& store) {
  if (store.closed || store.engine == nullptr) {
    throw py::value_error("Store is closed");
  }
  return *store.engine;
}

std::shared_ptr<PyStore> OpenStore(const std::string& path,
                                   const lumarith::Options& options) {
  auto store = std::make_shared<PyStore>();
  // Copied while the lock is held: another thread may assign attributes of
  // the caller's Options object once the lock is released.
  const lumarith::Options options_copy = options;
  // On failure `store` is dropped with no engine, so nothing stays open.
  CheckStatus(WithoutGil([&] {
    return lumarith::Store::Open(path, &store->engine, options_copy);
  }));
  store->path = path;
  store->closed = false;
  return store;
}

std::shared_ptr<PyStore> OpenClusterStore(const std::string& config,
                                          const lumarith::Options& options) {
  auto store = std::make_shared<PyStore>();
  const lumarith::Options options_copy = options;
  CheckStatus(WithoutGil([&] {
    lumarith::ClusterOptions cluster;
    rocksdb::Status s = lumarith::ReadClusterConfig(config, &cluster);
    if (!s.ok()) return s;
    return lumarith::Store::OpenCluster(cluster, &store->engine, options_copy);
  }));
  store->path = config;
  store->closed = false;
  return store;
}

void CloseStore(PyStore& store) {
  // Marked first, with the interpreter lock held: every call that starts
  // from here on fails its guard. The engine object stays (closed) until the
  // wrapper is destroyed; the flag alone makes the wrapper closed for good.
  store.closed = true;
  if (store.engine == nullptr) return;
  // Every closer waits here for the calls in flight and for a concurrent
  // closer, so that the store is closed when close() returns. The engine's
  // Close is idempotent.
  WithoutGil([&] {
    std::unique_lock<std::shared_mutex> exclusive(store.calls);
    store.engine->Close();
  });
}

void FlushStore(PyStore& store) {
  StoreCall call(store);
  CheckStatus(WithoutGil([&] { return call.engine().Flush(); }));
}

std::shared_ptr<PyStore> EnterStore(PyStore& store) {
  CheckOpen(store);
  // The holder is registered with the Python object, so this resolves to the
  // very object `with` was given rather than a new wrapper.
  return store.shared_from_this();
}

void ExitStore(PyStore& store, const py::object& /*exc_type*/,
               const py::object& /*exc_value*/,
               const py::object& /*traceback*/) {
  // Returning None (never True) lets an exception from the with-body
  // propagate.
  CloseStore(store);
}

std::string StoreRepr(const PyStore& store) {
  return "<lumarith.Store path='" + store.path +
         "' closed=" + (store.closed ? "True" : "False") + ">";
}

}  // namespace lumarith::python
