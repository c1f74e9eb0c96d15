// The words of a request: numbers, case and comparisons as the commands
// read them.

#ifndef LUMARITH_SERVER_COMMANDS_WORDS_H_
#define LUMARITH_SERVER_COMMANDS_WORDS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace lumarith::server {

// A decimal uint64 with no sign, spaces or overflow.
bool ParseU64(std::string_view text, uint64_t* out);

std::string Upper(std::string_view text);
std::string Lower(std::string_view text);

// Whether `word` is `upper` in any case.
bool Is(std::string_view word, const char* upper);

// Printable form of a client's word for an error message.
std::string Shown(std::string_view word);

// Compares two strings in time that does not depend on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_COMMANDS_WORDS_H_
