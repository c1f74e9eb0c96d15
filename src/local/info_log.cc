/*
 * Appends timestamped messages to LOG in one directory and renames a full file into a short series
 * of old ones. A message is formatted without the lock, then written and flushed under mu_, which
 * guards file_ and size_. A null file_ marks a log that has stopped, after a failed open, a failed
 * write or a close; later messages are then dropped without an error.
 */
#include "local/info_log.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace lumarith::internal {

namespace fs = std::filesystem;

namespace {

std::string OldName(const std::string& dir, int n) {
  return dir + "/LOG.old." + std::to_string(n);
}

// RocksDB's own logger left one LOG.old.<microseconds> per open; stores
// written before this log took over would keep them forever.
void RemoveForeignOldLogs(const std::string& dir) {
  std::error_code ec;
  // Paths are gathered first and removed after the walk, because it is unspecified whether a
  // running directory iteration notices removals. Suffixes are compared as text: LOG.old.2 stays,
  // LOG.old.1700000000000000 goes.
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("LOG.old.", 0) != 0) continue;
    const std::string suffix = name.substr(8);
    bool ours = false;
    for (int n = 1; n <= InfoLog::kKeptOldFiles; ++n) {
      if (suffix == std::to_string(n)) ours = true;
    }
    if (!ours) stale.push_back(it->path());
  }
  for (const fs::path& p : stale) {
    // A file that stays only costs its space; it is tried again next open.
    fs::remove(p, ec);
  }
}

}  // namespace

InfoLog::InfoLog(const std::string& dir) : dir_(dir) {
  RemoveForeignOldLogs(dir_);
  file_ = std::fopen((dir_ + "/LOG").c_str(), "a");
  if (file_ != nullptr) {
    const long end = std::ftell(file_);
    size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
}

InfoLog::~InfoLog() { Close().PermitUncheckedError(); }  // nothing to report

rocksdb::Status InfoLog::CloseImpl() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return rocksdb::Status::OK();
  const bool ok = std::fclose(file_) == 0;
  file_ = nullptr;
  return ok ? rocksdb::Status::OK()
            : rocksdb::Status::IOError("closing the info log failed");
}

void InfoLog::Fail() {
  // The buffered remainder is lost with the file; nothing reads it later.
  std::fclose(file_);
  file_ = nullptr;
}

void InfoLog::Roll() {
  std::fclose(file_);
  file_ = nullptr;
  std::error_code ec;
  // Oldest name first, so that no file is overwritten before it has moved: with two kept,
  // LOG.old.1 replaces LOG.old.2, then LOG becomes LOG.old.1. Errors in this loop, such as a
  // missing LOG.old.1 at the first roll, do not count: the rename after it sets ec anew.
  for (int n = kKeptOldFiles; n > 1; --n) {
    fs::rename(OldName(dir_, n - 1), OldName(dir_, n), ec);
  }
  fs::rename(dir_ + "/LOG", OldName(dir_, 1), ec);
  // A rename that failed leaves the old file in place; truncating it keeps
  // the bound either way.
  file_ = std::fopen((dir_ + "/LOG").c_str(), ec ? "w" : "a");
  size_ = 0;
}

void InfoLog::Logv(const char* format, va_list ap) {
  char line[1024];
  timeval now;
  gettimeofday(&now, nullptr);
  tm local;
  localtime_r(&now.tv_sec, &local);
  const int head = std::snprintf(
      line, sizeof(line), "%04d/%02d/%02d-%02d:%02d:%02d.%06ld %zx ",
      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
      local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec),
      std::hash<std::thread::id>()(std::this_thread::get_id()));
  std::string text(line, head > 0 ? static_cast<size_t>(head) : 0);
  // A va_list is spent by its first use, so the copy serves the first attempt and `ap` stays fresh
  // for a long message.
  va_list copy;
  va_copy(copy, ap);
  const int body = std::vsnprintf(line, sizeof(line), format, copy);
  va_end(copy);
  if (body < 0) return;
  // A body of 1023 bytes still fits beside its terminator; from 1024 on the output was cut and is
  // printed again in full.
  if (static_cast<size_t>(body) < sizeof(line)) {
    text.append(line, static_cast<size_t>(body));
  } else {
    std::string long_body(static_cast<size_t>(body) + 1, '\0');
    std::vsnprintf(long_body.data(), long_body.size(), format, ap);
    long_body.pop_back();
    text += long_body;
  }
  if (text.empty() || text.back() != '\n') text.push_back('\n');

  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return;
  // An empty file is not rolled: a single message above kMaxFileBytes is written whole.
  if (size_ + text.size() > kMaxFileBytes && size_ > 0) {
    Roll();
    if (file_ == nullptr) return;
  }
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() ||
      std::fflush(file_) != 0) {
    Fail();
    return;
  }
  size_ += text.size();
}

void InfoLog::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ != nullptr && std::fflush(file_) != 0) Fail();
}

size_t InfoLog::GetLogFileSize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(size_);
}

}  // namespace lumarith::internal
