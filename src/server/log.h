// The server's log: one line per event, to stderr or an appended file.

#ifndef LUMARITH_SERVER_LOG_H_
#define LUMARITH_SERVER_LOG_H_

#include <cstdio>
#include <mutex>
#include <string>

namespace lumarith::server {

class Logger {
 public:
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Appends to `path` from now on; stderr until then. Returns an error
  // message, or "".
  std::string OpenFile(const std::string& path);

  // Writes "<UTC time> lumarith-server[<pid>] <message>" as one line.
  void Log(const std::string& message);

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;
};

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_LOG_H_
