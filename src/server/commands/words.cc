/*
 * Helpers for request words: they parse numbers, change and compare case, clean up text for error
 * messages and compare strings without stopping at the first difference.
 */
#include "server/commands/words.h"

#include <algorithm>
#include <cctype>

namespace lumarith::server {

bool ParseU64(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before it happens: 1844674407370955161 may still take a 5, giving
    // UINT64_MAX, but not a 6.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(c));
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(c));
  return out;
}

// Only `word` is folded, so `upper` must already be in capitals.
bool Is(std::string_view word, const char* upper) {
  const size_t n = std::char_traits<char>::length(upper);
  if (word.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::toupper(static_cast<unsigned char>(word[i])) != upper[i]) {
      return false;
    }
  }
  return true;
}

std::string Shown(std::string_view word) {
  std::string out;
  // Works byte by byte and cuts at 128, so a two-byte UTF-8 letter shows as two question marks.
  for (char c : word.substr(0, 128)) {
    out.push_back(c >= ' ' && c <= '~' ? c : '?');
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length is not secret enough to hide, but the contents are: compare
  // every byte of the longer string whatever the first difference.
  const size_t n = std::max(a.size(), b.size());
  // Seeded from the lengths, since zero padding alone would make a string equal to itself plus a
  // NUL byte.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? a[i] : 0;
    const unsigned char y = i < b.size() ? b[i] : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

}  // namespace lumarith::server
