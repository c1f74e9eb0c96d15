// JSON text for replies that carry a report (LUM.CHECK).

#ifndef LUMARITH_SERVER_COMMANDS_JSON_H_
#define LUMARITH_SERVER_COMMANDS_JSON_H_

#include <string>
#include <string_view>

namespace lumarith::server {

// A JSON string literal of `bytes`; bytes that are not UTF-8 are written
// as the text \xNN, as Python's backslashreplace does.
std::string JsonString(std::string_view bytes);

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_COMMANDS_JSON_H_
