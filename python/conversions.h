// Conversions between Python objects and the engine's byte strings, made
// while the interpreter lock is held.

#ifndef LUMARITH_PYTHON_CONVERSIONS_H_
#define LUMARITH_PYTHON_CONVERSIONS_H_

#include <pybind11/pybind11.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace lumarith::python {

// The bytes of a value: bytes as they are, str as UTF-8. A str with no
// UTF-8 form (a lone surrogate) raises UnicodeEncodeError; anything else
// raises TypeError "value must be bytes or str".
std::string ValueBytes(const pybind11::handle& value);

// The bytes of a key, converted as the binding layer converts key
// arguments: str as UTF-8, bytes and bytearray as they are. Anything else
// raises TypeError "keys must be str, bytes or bytearray".
std::string KeyBytes(const pybind11::handle& key);

// The same bytes without a copy: a view of the bytes object, or of the
// UTF-8 form a str caches, valid and unchanged while `value` lives (both
// are immutable), so usable with the interpreter lock released.
std::string_view ValueView(const pybind11::handle& value);

// A stored value as bytes, or as str when `decode` is set (strict UTF-8):
// the one copy of the value into Python's memory.
pybind11::object ToPython(std::string_view bytes, bool decode);

// A stored key as listings give it: str where it is UTF-8, bytes
// otherwise.
pybind11::object KeyToPython(const std::string& key);

// Views of the bytes of many keys or values for one engine call made with
// the interpreter lock released. Each view's object is referenced here until
// destruction, and bytes and the UTF-8 form a str caches never change while
// the object lives, so the views stay valid and unchanged without the lock
// and nothing is copied. A bytearray key can change under another thread and
// is copied. Destroy with the lock held.
class ByteViews {
 public:
  // As KeyBytes and ValueBytes, with their errors; a str key with no UTF-8
  // form raises UnicodeEncodeError, as a value does.
  void AddKey(const pybind11::handle& key);
  void AddValue(const pybind11::handle& value);

  const std::vector<std::string_view>& views() const { return views_; }
  size_t size() const { return views_.size(); }

 private:
  std::vector<pybind11::object> owners_;
  std::deque<std::string> copies_;  // element addresses never move
  std::vector<std::string_view> views_;
};

}  // namespace lumarith::python

#endif  // LUMARITH_PYTHON_CONVERSIONS_H_
