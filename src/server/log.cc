/*
 * Writes each event as one timestamped line to stderr, or to an appended file once one has been
 * opened. A mutex guards the stream pointer, so the stream can be switched while other threads are
 * logging.
 */
#include "server/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace lumarith::server {

Logger::~Logger() {
  if (file_ != nullptr) std::fclose(file_);
}

std::string Logger::OpenFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) {
    return "--log-file: cannot open '" + path + "': " + std::strerror(errno);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The new file is already open here, so a failed open leaves the old stream in use.
  if (file_ != nullptr) std::fclose(file_);
  file_ = file;
  return "";
}

void Logger::Log(const std::string& message) {
  timeval now;
  gettimeofday(&now, nullptr);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[40];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char line_head[96];
  std::snprintf(line_head, sizeof line_head, "%s.%03dZ lumarith-server[%d] ",
                stamp, static_cast<int>(now.tv_usec / 1000),
                static_cast<int>(getpid()));
  std::lock_guard<std::mutex> lock(mu_);
  FILE* out = file_ != nullptr ? file_ : stderr;
  std::fprintf(out, "%s%s\n", line_head, message.c_str());
  std::fflush(out);
}

}  // namespace lumarith::server
