// Content-defined chunking of large values: a Gear rolling hash with
// normalized chunking (FastCDC), so that an edit moves only the cut points
// near it and the unchanged chunks of two near-identical values coincide.
//
// The cut rule is part of the stored format: the same bytes must be cut the
// same way by every build that writes a store, or identical content would
// stop sharing its chunks. Any change to the table, the masks or the sizes
// below is a new kChunkerVersion.

#ifndef LUMARITH_CORE_CHUNKER_H_
#define LUMARITH_CORE_CHUNKER_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lumarith::internal {

inline constexpr uint8_t kChunkerVersion = 1;
inline constexpr size_t kChunkMinBytes = 2 << 10;
inline constexpr size_t kChunkAvgBytes = 8 << 10;
inline constexpr size_t kChunkMaxBytes = 64 << 10;

// 256 frozen 64-bit values, one per byte value.
extern const uint64_t kGearTable[256];

// Length of the chunk that starts at `data`, `n` bytes being left: at most
// kChunkMaxBytes, and all of `n` when `n` is kChunkMinBytes or less.
size_t NextChunkLength(const unsigned char* data, size_t n);

// The end offset of every chunk of `data`, in order; empty for empty data.
std::vector<size_t> ChunkEnds(std::string_view data);

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_CHUNKER_H_
