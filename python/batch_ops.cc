// Batch members of the Python Store class. Each converts all of its
// arguments first, with the interpreter lock held and before the store's
// call guard is taken (an iterable may run Python code, even close()), then
// makes one engine call with the lock released.

#include <pybind11/gil_safe_call_once.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bytes_buffer.h"
#include "conversions.h"
#include "status.h"
#include "store_ops.h"

namespace py = pybind11;

namespace lumarith::python {
namespace {

ByteViews Keys(const py::iterable& keys) {
  ByteViews out;
  for (py::handle key : keys) out.AddKey(key);
  return out;
}

}  // namespace

void PutMany(PyStore& store, const py::object& items) {
  // A mapping gives its items; anything else must iterate over pairs. The
  // test is the Mapping ABC, as in Python: a class written in Python with
  // __getitem__ also passes PySequence_Check, so that cannot tell them apart.
  PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object>
      mapping_abc;
  const py::object& mapping =
      mapping_abc
          .call_once_and_store_result([] {
            return py::module_::import("collections.abc").attr("Mapping");
          })
          .get_stored();
  const py::object pairs =
      py::isinstance(items, mapping) ? items.attr("items")() : items;
  ByteViews keys;
  ByteViews values;
  for (py::handle pair : py::iter(pairs)) {
    if (!PySequence_Check(pair.ptr()) || PyUnicode_Check(pair.ptr()) ||
        PyBytes_Check(pair.ptr()) || PySequence_Size(pair.ptr()) != 2) {
      PyErr_Clear();
      throw py::type_error("items must be (key, value) pairs");
    }
    const py::sequence kv = py::reinterpret_borrow<py::sequence>(pair);
    keys.AddKey(kv[0]);
    values.AddValue(kv[1]);
  }
  std::vector<lumarith::KeyValue> batch;
  batch.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    batch.push_back({keys.views()[i], values.views()[i]});
  }
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  CheckStatus(WithoutGil([&] { return engine.PutMany(batch); }));
}

py::list GetMany(PyStore& store, const py::iterable& keys, bool decode) {
  const ByteViews views = Keys(keys);
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  std::vector<rocksdb::PinnableSlice> values;
  std::vector<rocksdb::Status> statuses;
  // Bytes wanted: a value kept in chunks or in a file of its own is read
  // straight into the `bytes` returned.
  std::vector<BytesBuffer> buffers(decode ? 0 : views.size());
  std::vector<lumarith::ValueBuffer*> pieces;
  pieces.reserve(buffers.size());
  for (BytesBuffer& buffer : buffers) pieces.push_back(&buffer);
  CheckStatus(WithoutGil([&] {
    return decode ? engine.GetManyPinned(views.views(), &values, &statuses)
                  : engine.GetManyPinnedOrAssembled(views.views(), &values,
                                                    &statuses, pieces);
  }));
  for (const BytesBuffer& buffer : buffers) {
    if (buffer.out_of_memory) throw std::bad_alloc();
  }
  // Each value is copied once, from the memory it was read into, and let
  // go at once; all of them before the call ends.
  py::list out(views.size());
  for (size_t i = 0; i < views.size(); ++i) {
    // Missing and expired read as None; any other failure is raised.
    py::object item;
    if (statuses[i].IsNotFound()) {
      item = py::none();
    } else {
      CheckStatus(statuses[i]);
      if (!decode && buffers[i].bytes) {
        item = std::move(buffers[i].bytes);
      } else {
        item = ToPython(std::string_view(values[i].data(), values[i].size()),
                        decode);
      }
      values[i].Reset();
    }
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                    item.release().ptr());
  }
  return out;
}

uint64_t DeleteMany(PyStore& store, const py::iterable& keys) {
  const ByteViews views = Keys(keys);
  StoreCall call(store);
  lumarith::Store& engine = call.engine();
  uint64_t deleted = 0;
  CheckStatus(
      WithoutGil([&] { return engine.DeleteMany(views.views(), &deleted); }));
  return deleted;
}

}  // namespace lumarith::python
