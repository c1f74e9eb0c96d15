// Conversions between Python objects and the engine's byte strings, made
// while the interpreter lock is held.

#ifndef LUMARITH_PYTHON_CONVERSIONS_H_
#define LUMARITH_PYTHON_CONVERSIONS_H_

#include <pybind11/pybind11.h>

#include <string>

namespace lumarith::python {

// The bytes of a value: bytes as they are, str as UTF-8. Anything else
// raises TypeError "value must be bytes or str".
std::string ValueBytes(const pybind11::handle& value);

// The bytes of a key, converted as the binding layer converts key
// arguments: str as UTF-8, bytes and bytearray as they are. Anything else
// raises TypeError "keys must be str, bytes or bytearray".
std::string KeyBytes(const pybind11::handle& key);

// A stored value as bytes, or as str when `decode` is set (strict UTF-8).
pybind11::object ToPython(const std::string& bytes, bool decode);

}  // namespace lumarith::python

#endif  // LUMARITH_PYTHON_CONVERSIONS_H_
