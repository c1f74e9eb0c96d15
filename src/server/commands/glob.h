// Key patterns: Redis's glob for CONFIG GET, and the prefixes SCAN MATCH
// can walk.

#ifndef LUMARITH_SERVER_COMMANDS_GLOB_H_
#define LUMARITH_SERVER_COMMANDS_GLOB_H_

#include <string>
#include <string_view>

namespace lumarith::server {

// Redis glob matching with '*' and '?' (no classes, no escapes).
bool GlobMatch(std::string_view pattern, std::string_view text);

// The prefix a SCAN MATCH pattern stands for: a literal prefix followed by
// one '*' (`*exact` false), or a literal key (`*exact` true). Backslash
// escapes a character. False for any other glob.
bool PatternPrefix(std::string_view pattern, std::string* prefix, bool* exact);

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_COMMANDS_GLOB_H_
