/*
 * Matches text against simple globs in a single loop, and reduces a pattern to a literal prefix or
 * key where it can.
 */
#include "server/commands/glob.h"

namespace lumarith::server {

bool GlobMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one more character and retries what follows it; earlier stars
      // need no revisiting.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// "user:*" gives prefix "user:" with exact false; "a\*" gives the key "a*" with exact true. On
// false, prefix may hold a partial result.
bool PatternPrefix(std::string_view pattern, std::string* prefix, bool* exact) {
  prefix->clear();
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 == pattern.size()) return false;
      prefix->push_back(pattern[++i]);
    } else if (c == '*') {
      if (i + 1 != pattern.size()) return false;
      *exact = false;
      return true;
    } else if (c == '?' || c == '[' || c == ']') {
      return false;
    } else {
      prefix->push_back(c);
    }
  }
  *exact = true;
  return true;
}

}  // namespace lumarith::server
