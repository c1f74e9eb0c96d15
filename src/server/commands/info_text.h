// The lines of INFO's text: "name:value" and CRLF, as Redis writes them.

#ifndef LUMARITH_SERVER_COMMANDS_INFO_TEXT_H_
#define LUMARITH_SERVER_COMMANDS_INFO_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace lumarith::server {

inline void InfoLine(std::string* text, std::string_view name,
                     std::string_view value) {
  text->append(name);
  text->push_back(':');
  text->append(value);
  text->append("\r\n");
}

inline void InfoLine(std::string* text, std::string_view name, uint64_t value) {
  InfoLine(text, name, std::to_string(value));
}

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_COMMANDS_INFO_TEXT_H_
