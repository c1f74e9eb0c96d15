// The database's info log, owned by the engine instead of RocksDB.
//
// RocksDB's own info log aborts an assertion-enabled build on the message
// after a failed append, and a full disk makes that the second message the
// database writes. This one gives up on its file after the first failed
// write instead, and keeps its size bounded by rolling over a fixed number
// of old files rather than adding one per open.

#ifndef LUMARITH_LOCAL_INFO_LOG_H_
#define LUMARITH_LOCAL_INFO_LOG_H_

#include <rocksdb/env.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace lumarith::internal {

class InfoLog : public rocksdb::Logger {
 public:
  // Size at which the current file is rolled over.
  static constexpr uint64_t kMaxFileBytes = 1 << 20;
  // Rolled-over files kept beside the current one: LOG.old.1 (newest) to
  // LOG.old.<kKeptOldFiles>.
  static constexpr int kKeptOldFiles = 2;

  // Appends to `dir`/LOG. A file that cannot be opened leaves a log that
  // discards everything: the info log never decides whether a store opens.
  explicit InfoLog(const std::string& dir);
  ~InfoLog() override;

  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override;
  void Flush() override;
  size_t GetLogFileSize() const override;

 protected:
  rocksdb::Status CloseImpl() override;

 private:
  // Both with mu_ held.
  void Roll();
  void Fail();

  const std::string dir_;
  mutable std::mutex mu_;
  std::FILE* file_ = nullptr;  // null once failed or closed
  uint64_t size_ = 0;
};

// Drops every message: for read-only passes, which must not write into a
// directory another process may be using.
class DiscardingLog : public rocksdb::Logger {
 public:
  using rocksdb::Logger::Logv;
  void Logv(const char* /*format*/, va_list /*ap*/) override {}
};

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_INFO_LOG_H_
