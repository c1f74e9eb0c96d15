// Large values outside the metadata: a pool of whole values, each under a
// name its object's metadata holds, and the one order in which every
// backend writes them. The local store's pool is its value files
// (local/value_files.h); the cluster store's is its RADOS pool
// (cluster/rados_pool.h).
//
// A value's bytes are in the pool before any metadata names them, and stay
// while any does. A write goes:
//   1. Reserve: the backend finds which values the store lacks, names
//      them, and reserves those names against every sweep (a set in memory
//      where one process holds the store, a pin row where many do).
//   2. Upload: each such value is written whole under its name.
//   3. Publish: one metadata commit names the values it uses.
//   4. Settle: the reservations go, and names written but not used are
//      given back to the pool.
// A publish that finds a value it counted on as stored gone meanwhile
// reserves again, in a new round.
//
// A removal goes the other way: the metadata commit first, the bytes after
// it, at once (files) or after a grace period (RADOS, where other
// processes may still be reading).
//
// A crash between the steps leaves, at worst, bytes no metadata names: an
// orphan, which the backend's sweep removes. It never leaves metadata that
// names missing bytes.

#ifndef LUMARITH_CORE_VALUE_POOL_H_
#define LUMARITH_CORE_VALUE_POOL_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumarith::internal {

class ValuePool {
 public:
  virtual ~ValuePool() = default;

  // Writes `value` whole under `name` and sets `*crc32c` to its CRC32C.
  // On failure nothing readable is left under `name`.
  virtual rocksdb::Status Write(std::string_view name, std::string_view value,
                                uint32_t* crc32c) = 0;

  // Reads the `size` bytes under `name` into `dest`, checking them against
  // `*crc32c` when it is given. Bytes that are missing, short or fail the
  // check are an error, never returned.
  virtual rocksdb::Status Read(std::string_view name, uint64_t size,
                               const uint32_t* crc32c, char* dest) = 0;

  // Removes the `size` bytes under `name`; bytes already gone are fine.
  virtual rocksdb::Status Remove(std::string_view name, uint64_t size) = 0;
};

// One large value of a write, as the steps pass it along.
struct PoolValue {
  explicit PoolValue(std::string_view bytes) : bytes(bytes) {}

  std::string_view bytes;
  std::string name;      // Reserve: its name in the pool
  bool upload = false;   // Reserve: the pool lacks it under `name`
  bool written = false;  // Upload: the bytes are under `name`
  uint32_t crc32c = 0;   // Upload: the CRC32C of the bytes
  bool used = false;     // Publish: an object the commit made names it
};

// Where a write is, for those who must stop it there (the crash tests).
enum class PoolStep { kReserved, kUploaded, kPublished };

// A backend's side of one write.
class PoolWrite {
 public:
  virtual ~PoolWrite() = default;

  // Step 1 for `values`: sets each one's `name` and `upload`.
  virtual rocksdb::Status Reserve(std::vector<PoolValue>* values) = 0;
  // Step 3: commits the write, setting `used`. When the commit found a
  // value gone that it counted on, sets `*reserve_again` with its failure.
  virtual rocksdb::Status Publish(std::vector<PoolValue>* values,
                                  bool* reserve_again) = 0;
  // Step 4, after a round that ended with `s` (at whichever step).
  virtual void Settle(const std::vector<PoolValue>& values,
                      const rocksdb::Status& s) = 0;
  // Called as each step completes.
  virtual void Reached(PoolStep /*step*/) {}
};

// Writes `values` (possibly none: then only the publish runs) through
// `write` into `pool`, in at most `rounds` rounds; `exhausted` when every
// round had to reserve again.
rocksdb::Status WriteThroughPool(ValuePool* pool, PoolWrite* write,
                                 std::vector<PoolValue>* values, int rounds,
                                 const rocksdb::Status& exhausted);

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_VALUE_POOL_H_
