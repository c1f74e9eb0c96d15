// Consistency checker for a store directory.

#ifndef LUMARITH_CHECK_H_
#define LUMARITH_CHECK_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lumarith/options.h"
#include "lumarith/store.h"

namespace lumarith {

// One kind of finding, with how often it occurred and the first few keys or
// object ids (ids as lower-case hex) where it did.
struct CheckFinding {
  std::string kind;
  // False for states the store produces on purpose: keys whose object was
  // removed by eviction, expiry or pruning ("dangling_key"), and orphans
  // left for Sweep ("orphan").
  bool corruption = true;
  uint64_t count = 0;
  std::vector<std::string> samples;
};

struct CheckReport {
  uint64_t keys = 0;                   // entries in the key space
  uint64_t objects = 0;                // objects with metadata
  std::vector<CheckFinding> findings;  // kinds seen, in a fixed order

  // Number of findings that are corruption.
  uint64_t corruption_count() const;
  bool ok() const { return corruption_count() == 0; }
};

// Opens the store in `path` read-only (so it may run beside a writer in
// another process) and verifies every record of the six families: each
// key's object has its value, metadata, count, dedup entry and exactly one
// LRU entry at its last access time; each count equals the number of keys
// pointing at the object; sizes match the values; with normalization NONE
// each digest is the SHA-256 of its value; and no record is left over from
// a removed object. Damage below the records is found too: a table block
// whose checksum fails ("unreadable_table_data", sampled with the database's
// message naming the file), a value whose record is there but whose bytes
// cannot be read ("unreadable_value": its blob file record fails its
// checksum, or the blob file is cut short or missing; sampled with the
// object id and the database's message), and a write-ahead log damaged
// before its end
// ("unreadable_log", sampled with the log and the offset; the records
// before the damage are checked). `options` supplies normalization_mode; the
// rest is ignored. Beside a process that writes the store, the report is of
// one moment the store was in: the pass reads an image of the store's files
// (as a read-only Open does), or, where the directory allows none, a pass
// that finds damage while the store changed under it is made again on a
// newer view, and when the store changes too fast for any pass to finish
// unchanged, Busy "the store changed too fast to be read beside its
// writer; try again" (never a Corruption the writer caused). Fills
// `*report` on OK. InvalidArgument "report is null"; the database's open or
// read status (for example when `path` holds no store, or a read fails for
// another reason than damaged data).
rocksdb::Status CheckStore(const std::string& path, const Options& options,
                           CheckReport* report);

// Verifies `store`, open in this process, as CheckStore verifies a
// directory, at one snapshot of it while its own calls go on: for the
// process that holds the store, such as a server. The write-ahead log is
// not scanned (the store is writing it; a damaged log stops the open
// before). Fills `*report` on OK. InvalidArgument "report is null",
// InvalidArgument "db is closed"; NotSupported for a store Store::Open did
// not return (a cluster store: see CheckCluster); a read's status.
rocksdb::Status CheckOpenStore(Store& store, CheckReport* report);

}  // namespace lumarith

#endif  // LUMARITH_CHECK_H_
