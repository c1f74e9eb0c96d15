#include "py_embedder.h"

#include <rocksdb/status.h>

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace lumarith::python {

namespace {

// The store calls it from its indexing thread and from queries with the
// interpreter lock released; every touch of the model takes the lock.
class PyEmbedder : public lumarith::Embedder {
 public:
  PyEmbedder(py::object model, size_t dimension)
      : model_(std::move(model)), dimension_(dimension) {}

  ~PyEmbedder() override {
    // At interpreter exit the lock can no longer be taken: the reference is
    // left to the process's end.
    if (!Py_IsInitialized() || Py_IsFinalizing()) {
      model_.release();
      return;
    }
    py::gil_scoped_acquire gil;
    model_ = py::object();
  }

  size_t Dimension() const override { return dimension_; }

  rocksdb::Status Embed(const std::vector<std::string_view>& texts,
                        std::vector<std::vector<float>>* vectors) override {
    vectors->clear();
    // A thread that asks for the lock during finalization never gets it.
    if (Py_IsFinalizing()) {
      return rocksdb::Status::Aborted("embedder: the interpreter is exiting");
    }
    py::gil_scoped_acquire gil;
    try {
      py::list batch;
      for (std::string_view text : texts) {
        batch.append(py::str(text.data(), text.size()));
      }
      py::object result = model_.attr("embed")(batch);
      for (py::handle row : result) {
        std::vector<float> vector;
        vector.reserve(dimension_);
        for (py::handle x : row) vector.push_back(x.cast<float>());
        vectors->push_back(std::move(vector));
      }
    } catch (py::error_already_set& e) {
      vectors->clear();
      // The type and message, without the traceback what() carries.
      std::string text = py::str(e.type().attr("__name__"));
      const std::string message = py::str(e.value());
      if (!message.empty()) text += ": " + message;
      return rocksdb::Status::Aborted("embedder failed", text);
    } catch (const py::cast_error& e) {
      vectors->clear();
      return rocksdb::Status::Aborted(
          "embedder failed: embed() must return a sequence of sequences of "
          "numbers");
    }
    return rocksdb::Status::OK();
  }

  const py::object& model() const { return model_; }

 private:
  py::object model_;
  const size_t dimension_;
};

}  // namespace

std::shared_ptr<lumarith::Embedder> EmbedderFromPython(
    const py::object& model) {
  if (model.is_none()) return nullptr;
  if (!py::hasattr(model, "embed") ||
      !PyCallable_Check(model.attr("embed").ptr())) {
    throw py::type_error(
        "embedder must have an embed(texts) method and a dimension");
  }
  if (!py::hasattr(model, "dimension")) {
    throw py::type_error(
        "embedder must have an embed(texts) method and a dimension");
  }
  const py::object dimension = model.attr("dimension");
  if (!PyLong_Check(dimension.ptr()) || PyBool_Check(dimension.ptr())) {
    throw py::type_error("embedder.dimension must be an int");
  }
  const long long n = dimension.cast<long long>();
  if (n < 1 || n > static_cast<long long>(lumarith::kMaxEmbeddingDimension)) {
    throw py::value_error("embedder.dimension must be between 1 and " +
                          std::to_string(lumarith::kMaxEmbeddingDimension));
  }
  return std::make_shared<PyEmbedder>(model, static_cast<size_t>(n));
}

py::object EmbedderToPython(
    const std::shared_ptr<lumarith::Embedder>& embedder) {
  if (auto* py_embedder = dynamic_cast<PyEmbedder*>(embedder.get())) {
    return py_embedder->model();
  }
  return py::none();
}

}  // namespace lumarith::python
