#include "core/crc32c.h"

#include <cstddef>

// RocksDB's own CRC32C, which its tables and logs use: three interleaved
// streams of the SSE 4.2 instruction, combined with carry-less multiplies,
// chosen at start-up where the processor has them. It is not in RocksDB's
// installed headers, but has had this signature in every release we build
// against.
namespace rocksdb::crc32c {
uint32_t Extend(uint32_t init_crc, const char* data, size_t n);
}  // namespace rocksdb::crc32c

namespace lumarith::internal {

uint32_t Crc32c(std::string_view data, uint32_t crc) {
  return rocksdb::crc32c::Extend(crc, data.data(), data.size());
}

}  // namespace lumarith::internal
