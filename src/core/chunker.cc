/*
 * Splits a byte string into chunks whose ends are picked by the bytes themselves. ChunkEnds walks
 * the data and asks NextChunkLength for one chunk at a time, starting each where the last one
 * ended. Within a chunk, a rolling hash built from kGearTable is tested against a strict mask up
 * to the average size and a looser one after it, and the maximum size forces a cut if neither
 * matches. No hash state passes from one chunk to the next, so two values that reach the same cut
 * point with the same bytes after it are cut alike from there on.
 */
#include "core/chunker.h"

namespace lumarith::internal {

// SplitMix64 from the seed 0x6c756d6172697468, written out so that no
// generator change can move a cut point.
const uint64_t kGearTable[256] = {
    0x153f1b996a155657, 0xaedfa978c55452f5, 0x9bd158da017b4a6d,
    0xa4f4b3c3ed3ed519, 0xa9001ff7b699f609, 0xf3c468fedd5307d5,
    0x03b03ea0fc9496ba, 0x2c60372d99bedb0e, 0x924e1aa08490ac01,
    0x045a0469abdb85d3, 0x4075eb982ed67208, 0xe73c1aecc934a448,
    0x9fd914924fe1a204, 0x2537caddfb1fe2da, 0xf4fef8215b4ae585,
    0x8b49f81e3bc00a5b, 0xd06d9192f6191e37, 0x4f1f8c65ff6f705f,
    0x9f8bc792e6613a59, 0x5ac9b94845d3e10b, 0x641bf032afea9571,
    0xe29b6b7a35aa910e, 0x4823f81aa3e8b8b7, 0xdb3feac0baf1091a,
    0x3bce4fd10606de75, 0x06ca1905af13a045, 0x8901f9eaebb52008,
    0x7b839e500061111c, 0x52a54048f73bce0f, 0xb6a2f7965d9cfcef,
    0x8231de64f944cf85, 0x48e59ebd891d5f97, 0x8a4b04fc3fc3432a,
    0x27348bd75d1cdab2, 0x2fd74a1fc6f1c182, 0x8146900036747ff8,
    0xdda50f12a367d4e3, 0xaa50f880758124f7, 0x8e65159dcfb3f8dc,
    0xafeca90329fb7f73, 0x2c3a0231c077d327, 0xb4e2fe942dc39a40,
    0x0470118ce4da3d95, 0x8c490e98c6887996, 0xe115e981cdb223b8,
    0x1847bd09e9af8fd1, 0x22c83191b5f70ffa, 0x9670d35ebdf75700,
    0x93787c1212f5e190, 0xa2adacf572fbcc24, 0x4264fad8c34b3537,
    0xec385a6b06925e09, 0x18479eae28aaa812, 0x8f08981254aaa98d,
    0xcee824c832706f50, 0x8d7f55b41fbc9c05, 0xb6ca372d3de49419,
    0xac948d418d8d9560, 0x898659f3660c0ce8, 0x9e5fa42627150282,
    0x351c0495aaf4d425, 0xcb2e7c5df543d212, 0xe1e26947fb9d9e20,
    0x636c6e7847589bf0, 0x2168eb63bc558a17, 0xf65ef85553d7547c,
    0x51ef683c92a4c90e, 0xdc4a5996715f3cc3, 0x0b3185851b7e1aa4,
    0x71c55daad870161f, 0xf81c603dc809fef9, 0x2ec3669e0977a1f4,
    0xef00790e918b004e, 0xe0d99bb5e13902a3, 0x325aa81eb3b3f56c,
    0xd2f0f4a4d8d9e233, 0x1299bfe5b5cef655, 0xf96190d3ca6a9ee8,
    0xcee4310c2fc4f8e3, 0xacbe1d5489f5ca9b, 0xa02f27d95ab84189,
    0x0c2d5c2594b56620, 0xc660d67fbe9041af, 0x5420a7d72f7f9b49,
    0x04b042510f6a6faf, 0x030dd3aebf64ca6f, 0x039d5ba2b2c7abbb,
    0x17f62fa6284dd062, 0x6fa953c45c50364e, 0x8063edb50af35604,
    0xa5bc1d4d8a1a95a4, 0xf9856886e13737fd, 0xb556c110b8cec508,
    0x2fa647bd8eb384f2, 0xb72b03837ea62e00, 0xbffb8d0aa3ee0254,
    0x3d0dc30e210e1157, 0x14aad2a4508f9c96, 0x20f287eabd7babc2,
    0xb7c187b0544f56a0, 0x4e313da6da9dd75a, 0x7db169255f2e4b71,
    0xee5d281ac24ffc1a, 0x124de4ea39fe566e, 0x6c02d93914211c69,
    0x2db823e57d653086, 0xa2499c956a8eac0f, 0x0bcdfd9e0407337b,
    0x139c174ac29019c5, 0x1a6c95a46f741376, 0x3b8d3450faa3f3cc,
    0x56448249a32d5556, 0x0489f2340ee44782, 0x06a6d5b5cf6b3f0f,
    0x4cfc44c5b5d0cf66, 0x40d7b95bc58dcb0b, 0x5f5931b5a6ed39e0,
    0xf6f6739970b4b9ce, 0x8b737ca7eb295fdc, 0x75b4d351fe4293ab,
    0x069759122729e0b5, 0xa5ff2800489f4095, 0x225536a840ee6b1c,
    0xa17e4880314bb84f, 0xaf8d8ff6a17fb32c, 0xf480f2a2beb4e83d,
    0xedd55916c1d116b7, 0x039974b625d22e13, 0x29713af0c9cc1055,
    0xacb377ab6e96b50d, 0x2a1a2d01805c9502, 0x2a212e0827577b87,
    0x181b0b1a517195b3, 0x829722f500a0562e, 0xcdacd7535045a0eb,
    0xc1a045e3e6f2153a, 0xb8b57f95a3ca0021, 0x469132c1f8c1bdf5,
    0x3446c0f879fcb6a3, 0x4ed620208b381ca8, 0x20e3022525d399de,
    0x21d0287db01f6fe2, 0x3aa05b91cb20e46f, 0xc6c39fa8f37b5749,
    0x006573b7f6ab9877, 0x422bd43639703bf9, 0xd220e343e64e00ae,
    0x00a475dfdda99a20, 0xc13fc6108bc5ce80, 0xffb7dae054173e39,
    0xc92c5bd78db9904f, 0x50f09c31734dcbbf, 0xcab768a45f4530ec,
    0xa7c4e05dae58e6a1, 0x28e625ac1a4c36c8, 0xa02d287363d4fb79,
    0xd5e2191c1cec1188, 0x4b18c2c14802ae61, 0x36fdcf81aa6b818a,
    0xfb114ac9a64cd87d, 0x940b6498eecd4fa7, 0xda7749d5109cc0d9,
    0x67e02978b89440e7, 0x2e176dbc4f186dc1, 0xc266478a236960f1,
    0x602354ae0d3e9277, 0x8dd98855c91875bc, 0x135aef105a332066,
    0xdc08f96da2c4434e, 0x61b24ecf86a1b8a4, 0xdf404d9e828e675d,
    0x12b2b8ad4ef6491c, 0xe74b8a20ea9fa987, 0x54e14a2c0f71c1c7,
    0x6f83ac0fae453b7e, 0xbf3b421981256350, 0x5a35c4c24fe93fad,
    0xfd4b9c238da6832c, 0x4e37df48a3352c58, 0x476c89c1cc0ef550,
    0x13e75db1bee0e1a2, 0xfb17ed088e5d9bbe, 0x65f692e7cb5562a6,
    0xa7e5b1122af2d271, 0x7bd8a1db6d4ac8c9, 0x19eb5c45263bb56d,
    0x432f4b7e50350626, 0xd787693c758bde46, 0xf0ea480d677d1f4c,
    0xb0958db510b52da5, 0xe5543242e22d7b93, 0x0ee9c2ec2e525b71,
    0xd096420178952236, 0xc7478467e8179f94, 0x1ca17bfb1a8d4535,
    0x32025e506c56f4cc, 0x5a61c1336f7e7213, 0x763f7a7400dbee91,
    0xb46d43ccc08ec92f, 0x7b882f4a54db9e7c, 0xcefc8baf56eff957,
    0xab2266e68aad48ca, 0x6121b1cd92423771, 0x214c0852be051ad8,
    0x53172db91b5f5196, 0x44e03b67fd8aaa00, 0x60ce92eaed6e2260,
    0x951e7af4531df1fc, 0xfe60575c10e880ab, 0x11f994b694a611b9,
    0xaabec6121c0fe022, 0x09f085d368afb97e, 0xaaab1ec81b7027e9,
    0x855837100cee1f95, 0x30bb3884ab6eb032, 0x906019bd29a2c75b,
    0x5bd54b6d71a72c57, 0x51bc3a342680b629, 0x9375ae857ef08388,
    0x14a7e6531ed6c1fc, 0x535a02aa32b65edf, 0x0dc068fd54828b5a,
    0xd2627c9b964199aa, 0xadae734dce5b8259, 0xb9d1610e0e743c62,
    0x8820448bc4631086, 0xb794831b5c4fc2b6, 0xb685ce6d77108910,
    0xbae5490e6262864f, 0x99f7b01c1d9bbaa5, 0x41c2e91fa53d49ae,
    0x71c77da15a619ba9, 0x56272d44732bf5f5, 0x8b37ed7f517f25e1,
    0x56b0dca98a295d3f, 0x4421e6954da98295, 0x9daa2212e99f8805,
    0xd627bc1f1d4670f5, 0x138b3a39b03e75b8, 0xe039a67b1c30f8ed,
    0x73d740e377898cdd, 0x6fbc9629ca76ff4c, 0xb03ec01b2f754903,
    0xf5bcd1240eaf4eda, 0x84dc6b18cb12802e, 0x74b58cd0b4717723,
    0xc752c63d94b75a28, 0xfd20a588e8232113, 0x8cdda70c39757989,
    0xabc7fbcf539b4fc6, 0xfdf0d21a319d97be, 0xd9ddfb3f53dae15c,
    0xffb6b87f39722797, 0x02a1b7327fc9ea2c, 0x2e9274e6b039d7c8,
    0xd345b924130df594,
};

namespace {

// Normalized chunking: a mask with more bits (fewer cuts) below the average
// size and one with fewer bits above it pulls chunk lengths towards the
// average. Bits in the high half, which the shift-left hash fills with
// the longest window of input.
constexpr uint64_t kMaskHard = 0x0003590703530000ULL;  // 15 bits
// For evenly spread hash bits, a position passes this mask about once in 2^11 = 2048 bytes,
// against once in 2^15 = 32768 for the hard one. The highest bit tested by either mask is bit 49,
// and a byte reaches only bits at or above its age in shifts, so a decision depends on at most the
// last 50 bytes.
constexpr uint64_t kMaskEasy = 0x0000d90003530000ULL;  // 11 bits

}  // namespace

// Reads at most `n` bytes and keeps no state, so the result depends only on the bytes from `data`
// on.
size_t NextChunkLength(const unsigned char* data, size_t n) {
  // Only the last chunk of a value can be this short, because a cut found by the hash is at least
  // kChunkMinBytes + 1 = 2049 bytes long.
  if (n <= kChunkMinBytes) return n;
  const size_t end = n < kChunkMaxBytes ? n : kChunkMaxBytes;
  // Both limits are clamped to the bytes left. For n = 5000 both are 5000 and the second loop
  // never runs; for n = 100000 `end` is 65536 and `normal` is 8192.
  const size_t normal = end < kChunkAvgBytes ? end : kChunkAvgBytes;
  uint64_t fp = 0;
  // No cut is allowed before the minimum, so its bytes are not hashed: the
  // hash only remembers its last 64 bytes anyway.
  size_t i = kChunkMinBytes;
  for (; i < normal; ++i) {
    // The shift ages older bytes out at the top, and the unsigned addition is meant to wrap. The
    // cut falls after the byte just hashed, which is why the length is i + 1.
    fp = (fp << 1) + kGearTable[data[i]];
    if ((fp & kMaskHard) == 0) return i + 1;
  }
  // Both `i` and `fp` carry over from the first loop, so the hash window runs unbroken across the
  // average size and only the mask changes.
  for (; i < end; ++i) {
    fp = (fp << 1) + kGearTable[data[i]];
    if ((fp & kMaskEasy) == 0) return i + 1;
  }
  // No position matched: the chunk ends at the maximum size or with the data, whichever comes
  // first.
  return end;
}

std::vector<size_t> ChunkEnds(std::string_view data) {
  std::vector<size_t> ends;
  // An estimate, not a bound. 20000 bytes reserve 20000 / 8192 + 1 = 3 entries, yet could give up
  // to 10 chunks; the vector then grows.
  ends.reserve(data.size() / kChunkAvgBytes + 1);
  // The bytes index kGearTable, so they must be unsigned: where char is signed, bytes from 0x80 up
  // would become negative indexes.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  size_t at = 0;
  while (at < data.size()) {
    // With bytes left the length is at least 1, so the loop ends, and the last offset equals
    // data.size(). Chunks of 3000, 9000 and 1500 bytes give the ends 3000, 12000 and 13500.
    at += NextChunkLength(bytes + at, data.size() - at);
    ends.push_back(at);
  }
  return ends;
}

}  // namespace lumarith::internal
