// Accepting the loss of writes behind a damaged write-ahead log.

#ifndef LUMARITH_REPAIR_H_
#define LUMARITH_REPAIR_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lumarith/options.h"

namespace lumarith {

struct RepairReport {
  // The first log with a bad record before its end; empty when every log was
  // sound, and then nothing was dropped.
  std::string damaged_log;
  // Where in that log the first bad record starts.
  uint64_t damage_offset = 0;
  // Log bytes not replayed: the damaged log from the bad record on, and
  // every later log.
  uint64_t dropped_log_bytes = 0;
  // Whole logs after the damaged one, all dropped.
  uint64_t dropped_later_logs = 0;
  // LRU entries the rebuild of the LRU index deleted (entries that named no
  // object, or a time other than the object's last recorded access) and
  // added (objects with times that had no entry at that time).
  uint64_t lru_entries_removed = 0;
  uint64_t lru_entries_added = 0;
  // Objects whose value file was missing, cut short or failed its checksum
  // (after a power loss, or damage), removed with every key that pointed
  // at them: those keys, in key order.
  uint64_t lost_value_files = 0;
  std::vector<std::string> dropped_keys;
};

// Opens the store in `path` replaying its write-ahead logs only up to the
// first bad record (every committed write before it, none after it, so the
// store stays consistent), rebuilds the LRU index from the access times in
// the objects' metadata (exactly one entry per object with times, none
// else), removes each object whose value file is lost with the keys that
// pointed at it, writes the result to table files, removes the logs it no
// longer needs and closes the store. Afterwards Store::Open opens it normally.
// Stores that open normally and whose LRU index is whole are left as they
// are apart from a flush. `options` supplies the cache and memory settings.
// InvalidArgument "report is null"; the database's open status (for
// example when `path` holds no store, which is never created here); a flush
// or file removal status. `*report` is filled on OK only.
rocksdb::Status RepairStore(const std::string& path, const Options& options,
                            RepairReport* report);

}  // namespace lumarith

#endif  // LUMARITH_REPAIR_H_
