#include <rocksdb/slice.h>

#include <new>
#include <string>
#include <string_view>

#include "bytes_buffer.h"
#include "conversions.h"
#include "status.h"
#include "store_ops.h"

namespace py = pybind11;

namespace lumarith::python {
namespace {

// Where one read leaves its value: `value`, which may pin the store's
// memory, or `pieces`, for a chunked value read as bytes. The caller lets
// it go before its StoreCall ends.
struct ValueRead {
  // The value as bytes, or as str when `decode` is set: the assembled
  // bytes as they are, or the one copy of the pinned value into Python.
  py::object Take(bool decode) {
    if (pieces.bytes) return std::move(pieces.bytes);
    return ToPython(std::string_view(value.data(), value.size()), decode);
  }

  rocksdb::PinnableSlice value;
  BytesBuffer pieces;
};

// One read. A read that memory alone answers keeps the interpreter lock:
// releasing and retaking it costs more than such a read, and with several
// threads the hand-off would serialize them. A read that needs I/O, or
// writes an access-time touch, runs with the lock released; so does the
// read of a large value, which the memory-only attempt leaves alone rather
// than read it twice, and of a chunked one, assembled straight into a
// `bytes` when `assemble` is set. Text is decoded from the engine's own
// assembly.
rocksdb::Status Read(lumarith::Store& engine, const std::string& key,
                     ValueRead* read, bool assemble) {
  const rocksdb::Status cached = engine.GetCachedPinned(key, &read->value);
  if (!cached.IsIncomplete()) return cached;
  lumarith::ValueBuffer* pieces = assemble ? &read->pieces : nullptr;
  const rocksdb::Status s = WithoutGil(
      [&] { return engine.GetPinnedOrAssembled(key, &read->value, pieces); });
  if (read->pieces.out_of_memory) throw std::bad_alloc();
  return s;
}

// The shared body of get(key, decode) and subscript access.
py::object ReadValue(PyStore& store, const std::string& key, bool decode) {
  StoreCall call(store);
  ValueRead read;
  CheckKeyStatus(Read(call.engine(), key, &read, /*assemble=*/!decode), key);
  return read.Take(decode);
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
  ValueRead read;
  const rocksdb::Status status =
      Read(call.engine(), key, &read, /*assemble=*/!decode);
  // Every not-found cause (never stored, deleted, expired) means "absent"
  // here; the default is handed back untouched, decode does not apply.
  if (status.IsNotFound()) return default_value;
  CheckStatus(status);
  return read.Take(decode);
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
  return py::make_tuple(true,
                        ToPython(std::string_view(value.data(), value.size()),
                                 /*decode=*/false));
}

void Delete(PyStore& store, const std::string& key) {
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  // Not CheckKeyStatus: a missing key reports the engine's own status text.
  CheckStatus(WithoutGil([&] { return engine.Delete(key); }));
}

bool Contains(PyStore& store, const std::string& key) {
  StoreCall call(store);
  ValueRead read;
  // A membership test answers a question and never raises for the store's
  // state: not found, expired and read errors all mean "not in".
  return Read(call.engine(), key, &read, /*assemble=*/false).ok();
}

}  // namespace lumarith::python
