// A reader of the write-ahead log's physical framing, to say where a log is
// damaged: RocksDB reports that some record is bad but not which log or
// where, and accepting the loss needs both.

#ifndef LUMARITH_LOCAL_WAL_SCAN_H_
#define LUMARITH_LOCAL_WAL_SCAN_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <string>

namespace lumarith::internal {

struct LogDamage {
  std::string log;          // path of the first damaged log; empty if none
  uint64_t offset = 0;      // where its first bad record starts
  uint64_t lost_bytes = 0;  // from there to the end of the last log
  uint64_t later_logs = 0;  // whole logs after the damaged one
};

// Scans the *.log files of `dir`, oldest first. A record cut short at the
// very end of a log is a torn tail, not damage.
LogDamage FindLogDamage(const std::string& dir);

// Removes the logs of `dir` numbered below `current`, for when the tables
// hold every write they carry.
rocksdb::Status RemoveLogsBefore(const std::string& dir, uint64_t current);

// CRC-32C (Castagnoli) of `n` bytes, continuing from `crc`.
uint32_t Crc32cExtend(uint32_t crc, const char* data, size_t n);

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_WAL_SCAN_H_
