// The module's exception classes and the one translation of engine statuses
// into them. Every binding that looks at a rocksdb::Status goes through
// CheckStatus or CheckKeyStatus, so the mapping lives in one place.

#ifndef LUMARITH_PYTHON_STATUS_H_
#define LUMARITH_PYTHON_STATUS_H_

#include <pybind11/pybind11.h>
#include <rocksdb/status.h>

#include <string_view>

namespace lumarith::python {

// Creates LumarithError and its six subclasses and sets each as an attribute
// of `m`. The class objects are kept for the life of the process because a
// status can be translated after the module object itself is gone.
void RegisterExceptions(pybind11::module_& m);

// Returns for an OK status. Otherwise sets the module exception matching the
// status code, with Status::ToString() as its text, as the pending Python
// error and throws pybind11::error_already_set to carry it out.
void CheckStatus(const rocksdb::Status& status);

// Like CheckStatus, except that a not-found status raises NotFoundError
// "Key not found: <key>": the caller cares which key was missing, not why
// the engine could not find it.
void CheckKeyStatus(const rocksdb::Status& status, std::string_view key);

}  // namespace lumarith::python

#endif  // LUMARITH_PYTHON_STATUS_H_
