/*
 * Builds a quoted JSON string from arbitrary bytes in one pass, copying well-formed UTF-8 and
 * escaping the rest, so the result is valid whatever the input.
 */
#include "server/commands/json.h"

#include <cstdint>

namespace lumarith::server {

std::string JsonString(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c == 0x7f) {
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // The length of a well-formed UTF-8 sequence starting here, or 0.
    size_t length = 0;
    uint32_t code = 0;
    // 0xc0, 0xc1 and bytes above 0xf4 cannot start a valid sequence, so their length stays 0.
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      code = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      code = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      code = c & 0x07;
    }
    // The bound is tested first, so the loop never reads past a sequence cut off at the end.
    bool valid = length > 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xc0) != 0x80) {
        valid = false;
      } else {
        code = (code << 6) | (cc & 0x3f);
      }
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if (valid && ((length == 3 && code < 0x800) ||
                  (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
                  (code >= 0xd800 && code <= 0xdfff))) {
      // For example, e0 80 80 decodes to 0, which is below 0x800 and so overlong.
      valid = false;
    }
    if (valid) {
      out.append(bytes.data() + i, length);
      i += length;
    } else {
      // Writes two backslashes, so a JSON parser yields one: byte 0xff reads back as the text
      // \xff.
      out += "\\\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      // Skips only the bad byte; those after it are examined afresh.
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace lumarith::server
