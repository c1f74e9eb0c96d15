#include <rocksdb/slice.h>

#include <new>
#include <string>
#include <string_view>

#include "conversions.h"
#include "status.h"
#include "store_ops.h"

namespace py = pybind11;

namespace lumarith::python {
namespace {

// A `bytes` object for a value that the engine assembles from its chunks:
// made with the interpreter lock, which the reading thread takes back for
// that alone, and filled without it, as nothing else can see it yet.
class BytesBuffer : public lumarith::ValueBuffer {
 public:
  char* Allocate(size_t size) override {
    py::gil_scoped_acquire gil;
    PyObject* bytes =
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) {
      PyErr_Clear();  // raised again once the read has returned
      out_of_memory_ = true;
      return nullptr;
    }
    bytes_ = py::reinterpret_steal<py::bytes>(bytes);
    return PyBytes_AS_STRING(bytes);
  }

  // Destroyed with the lock held, as every object is.
  py::object bytes_;
  bool out_of_memory_ = false;
};

// One read into `value`, which may pin the store's memory, or, for a chunked
// value when `pieces` is set, into `pieces`. A read that memory alone
// answers keeps the interpreter lock: releasing and retaking it costs more
// than such a read, and with several threads the hand-off would serialize
// them. A read that needs I/O, or writes an access-time touch, runs with the
// lock released; so does the read of a large value, which the memory-only
// attempt leaves alone rather than read it twice. The caller copies a
// pinned value into Python once, with the lock held, and lets `value` go
// before its StoreCall ends.
rocksdb::Status Read(lumarith::Store& engine, const std::string& key,
                     rocksdb::PinnableSlice* value,
                     BytesBuffer* pieces = nullptr) {
  const rocksdb::Status cached = engine.GetCachedPinned(key, value);
  if (!cached.IsIncomplete()) return cached;
  const rocksdb::Status s = WithoutGil(
      [&] { return engine.GetPinnedOrAssembled(key, value, pieces); });
  if (pieces != nullptr && pieces->out_of_memory_) throw std::bad_alloc();
  return s;
}

std::string_view View(const rocksdb::PinnableSlice& value) {
  return std::string_view(value.data(), value.size());
}

// The shared body of get(key, decode) and subscript access. The bytes of a
// chunked value are assembled in the returned object; text is decoded from
// the pinned value, or from the engine's own assembly of a chunked one.
py::object ReadValue(PyStore& store, const std::string& key, bool decode) {
  StoreCall call(store);
  rocksdb::PinnableSlice value;
  BytesBuffer pieces;
  CheckKeyStatus(Read(call.engine(), key, &value, decode ? nullptr : &pieces),
                 key);
  if (pieces.bytes_) return std::move(pieces.bytes_);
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
  BytesBuffer pieces;
  const rocksdb::Status status =
      Read(call.engine(), key, &value, decode ? nullptr : &pieces);
  // Every not-found cause (never stored, deleted, expired) means "absent"
  // here; the default is handed back untouched, decode does not apply.
  if (status.IsNotFound()) return default_value;
  CheckStatus(status);
  if (pieces.bytes_) return std::move(pieces.bytes_);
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
