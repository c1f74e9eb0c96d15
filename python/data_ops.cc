#include <rocksdb/slice.h>

#include <string>
#include <string_view>

#include "conversions.h"
#include "status.h"
#include "store_ops.h"

namespace py = pybind11;

namespace lumarith::python {
namespace {

// One read into `value`, which may pin the store's memory. A read that
// memory alone answers keeps the interpreter lock: releasing and retaking it
// costs more than such a read, and with several threads the hand-off would
// serialize them. A read that needs I/O, or writes an access-time touch,
// runs with the lock released; so does the read of a large value, which the
// memory-only attempt leaves alone rather than read it twice. The caller
// copies the value into Python once, with the lock held, and lets `value`
// go before its StoreCall ends.
rocksdb::Status Read(lumarith::Store& engine, const std::string& key,
                     rocksdb::PinnableSlice* value) {
  const rocksdb::Status cached = engine.GetCachedPinned(key, value);
  if (!cached.IsIncomplete()) return cached;
  return WithoutGil([&] { return engine.GetPinned(key, value); });
}

std::string_view View(const rocksdb::PinnableSlice& value) {
  return std::string_view(value.data(), value.size());
}

// The shared body of get(key, decode) and subscript access.
py::object ReadValue(PyStore& store, const std::string& key, bool decode) {
  StoreCall call(store);
  rocksdb::PinnableSlice value;
  CheckKeyStatus(Read(call.engine(), key, &value), key);
  return ToPython(View(value), decode);
}

}  // namespace

void Put(PyStore& store, const std::string& key, const py::object& value) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  // Borrowed, not copied: `value` is referenced by the caller for the call.
  const std::string_view bytes = ValueView(value);
  CheckStatus(WithoutGil([&] { return engine.Put(key, bytes); }));
}

py::object Get(PyStore& store, const std::string& key, bool decode) {
  return ReadValue(store, key, decode);
}

py::object GetOrDefault(PyStore& store, const std::string& key,
                        const py::object& default_value, bool decode) {
  StoreCall call(store);
  rocksdb::PinnableSlice value;
  const rocksdb::Status status = Read(call.engine(), key, &value);
  // Every not-found cause (never stored, deleted, expired) means "absent"
  // here; the default is handed back untouched, decode does not apply.
  if (status.IsNotFound()) return default_value;
  CheckStatus(status);
  return ToPython(View(value), decode);
}

py::bytes GetItem(PyStore& store, const std::string& key) {
  return ReadValue(store, key, /*decode=*/false);
}

py::tuple GetFromMemory(PyStore& store, const std::string& key) {
  StoreCall call(store);
  rocksdb::PinnableSlice value;
  const rocksdb::Status status = call.engine().GetCachedPinned(key, &value);
  if (status.IsIncomplete()) return py::make_tuple(false, py::none());
  if (status.IsNotFound()) return py::make_tuple(true, py::none());
  CheckStatus(status);
  return py::make_tuple(true, ToPython(View(value), /*decode=*/false));
}

void Delete(PyStore& store, const std::string& key) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  // Not CheckKeyStatus: a missing key reports the engine's own status text.
  CheckStatus(WithoutGil([&] { return engine.Delete(key); }));
}

bool Contains(PyStore& store, const std::string& key) {
  StoreCall call(store);
  rocksdb::PinnableSlice value;
  // A membership test answers a question and never raises for the store's
  // state: not found, expired and read errors all mean "not in".
  return Read(call.engine(), key, &value).ok();
}

}  // namespace lumarith::python
