// Registration steps of module initialisation, called by module.cc in the
// order the classes must exist (Store's defaults need Options registered).

#ifndef LUMARITH_PYTHON_BINDINGS_H_
#define LUMARITH_PYTHON_BINDINGS_H_

#include <pybind11/pybind11.h>

namespace lumarith::python {

void RegisterEnums(pybind11::module_& m);
void RegisterOptions(pybind11::module_& m);
void RegisterHealthStats(pybind11::module_& m);
void RegisterStore(pybind11::module_& m);
void RegisterCheck(pybind11::module_& m);

}  // namespace lumarith::python

#endif  // LUMARITH_PYTHON_BINDINGS_H_
