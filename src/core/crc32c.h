// CRC32C (Castagnoli) of a value, for verifying bytes that live outside the
// database's own checksums.

#ifndef LUMARITH_CORE_CRC32C_H_
#define LUMARITH_CORE_CRC32C_H_

#include <cstdint>
#include <string_view>

namespace lumarith::internal {

// The CRC32C of `data` continued from `crc` (0 for the first piece), so
// that Crc32c(b, Crc32c(a)) == Crc32c(a + b). Uses the processor's CRC
// instruction where there is one: several GB/s.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_CRC32C_H_
