// Fixed-width integer coding for every stored record.
//
// Written with explicit shifts so that the host's byte order never matters.
// Readers take a view that the caller has checked to be long enough.

#ifndef LUMARITH_CORE_CODING_H_
#define LUMARITH_CORE_CODING_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace lumarith::internal {

inline void PutFixed32LE(std::string* dst, uint32_t v) {
  char buf[4];
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  dst->append(buf, 4);
}

inline void PutFixed64LE(std::string* dst, uint64_t v) {
  char buf[8];
  for (int i = 0; i < 8; ++i) buf[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  dst->append(buf, 8);
}

inline void PutFixed64BE(std::string* dst, uint64_t v) {
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    buf[i] = static_cast<char>((v >> (8 * (7 - i))) & 0xff);
  }
  dst->append(buf, 8);
}

// `src` must hold at least 4 bytes.
inline uint32_t DecodeFixed32LE(std::string_view src) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    v |= static_cast<uint32_t>(static_cast<unsigned char>(src[i])) << (8 * i);
  }
  return v;
}

// `src` must hold at least 8 bytes.
inline uint64_t DecodeFixed64LE(std::string_view src) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(src[i])) << (8 * i);
  }
  return v;
}

// `src` must hold at least 8 bytes.
inline uint64_t DecodeFixed64BE(std::string_view src) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = (v << 8) | static_cast<unsigned char>(src[i]);
  }
  return v;
}

// Lower-case hex of `bytes`.
inline std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_CODING_H_
