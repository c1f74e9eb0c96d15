// The embedding hook for Python: an Embedder that calls a Python object
// with a `dimension` and an `embed(texts)` method.

#ifndef LUMARITH_PYTHON_PY_EMBEDDER_H_
#define LUMARITH_PYTHON_PY_EMBEDDER_H_

#include <pybind11/pybind11.h>

#include <memory>

#include "lumarith/embedder.h"

namespace lumarith::python {

// The Embedder for `model`, or null for None. Raises TypeError for an
// object without a callable `embed`, ValueError for a dimension out of
// range. Called with the interpreter lock held.
std::shared_ptr<lumarith::Embedder> EmbedderFromPython(
    const pybind11::object& model);

// The Python object behind `embedder`, or None.
pybind11::object EmbedderToPython(
    const std::shared_ptr<lumarith::Embedder>& embedder);

}  // namespace lumarith::python

#endif  // LUMARITH_PYTHON_PY_EMBEDDER_H_
