#include "core/normalize.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lumarith::internal {
namespace {

// One compatibility mapping: an exact UTF-8 sequence and the ASCII text that
// replaces it. The set is part of the content-addressing contract: adding or
// removing a mapping changes the digests of values already stored. No
// pattern is a prefix of another, so the order never decides a match.
struct CompatEntry {
  const char* pattern;
  const char* replacement;
};

// clang-format off
constexpr CompatEntry kCompatTable[] = {
    // Superscript one to three and the vulgar fractions, from Latin-1.
    {"\xC2\xB2", "2"},  // U+00B2
    {"\xC2\xB3", "3"},  // U+00B3
    {"\xC2\xB9", "1"},  // U+00B9
    {"\xC2\xBC", "1/4"},  // U+00BC
    {"\xC2\xBD", "1/2"},  // U+00BD
    {"\xC2\xBE", "3/4"},  // U+00BE
    // Superscripts U+2070, U+2074..U+207F.
    {"\xE2\x81\xB0", "0"},  // U+2070
    {"\xE2\x81\xB4", "4"},  // U+2074
    {"\xE2\x81\xB5", "5"},  // U+2075
    {"\xE2\x81\xB6", "6"},  // U+2076
    {"\xE2\x81\xB7", "7"},  // U+2077
    {"\xE2\x81\xB8", "8"},  // U+2078
    {"\xE2\x81\xB9", "9"},  // U+2079
    {"\xE2\x81\xBA", "+"},  // U+207A
    {"\xE2\x81\xBB", "-"},  // U+207B
    {"\xE2\x81\xBC", "="},  // U+207C
    {"\xE2\x81\xBD", "("},  // U+207D
    {"\xE2\x81\xBE", ")"},  // U+207E
    {"\xE2\x81\xBF", "n"},  // U+207F
    // Subscripts U+2080..U+208E.
    {"\xE2\x82\x80", "0"},  // U+2080
    {"\xE2\x82\x81", "1"},  // U+2081
    {"\xE2\x82\x82", "2"},  // U+2082
    {"\xE2\x82\x83", "3"},  // U+2083
    {"\xE2\x82\x84", "4"},  // U+2084
    {"\xE2\x82\x85", "5"},  // U+2085
    {"\xE2\x82\x86", "6"},  // U+2086
    {"\xE2\x82\x87", "7"},  // U+2087
    {"\xE2\x82\x88", "8"},  // U+2088
    {"\xE2\x82\x89", "9"},  // U+2089
    {"\xE2\x82\x8A", "+"},  // U+208A
    {"\xE2\x82\x8B", "-"},  // U+208B
    {"\xE2\x82\x8C", "="},  // U+208C
    {"\xE2\x82\x8D", "("},  // U+208D
    {"\xE2\x82\x8E", ")"},  // U+208E
    // Latin ligatures U+FB00..U+FB06.
    {"\xEF\xAC\x80", "ff"},  // U+FB00
    {"\xEF\xAC\x81", "fi"},  // U+FB01
    {"\xEF\xAC\x82", "fl"},  // U+FB02
    {"\xEF\xAC\x83", "ffi"},  // U+FB03
    {"\xEF\xAC\x84", "ffl"},  // U+FB04
    {"\xEF\xAC\x85", "st"},  // U+FB05
    {"\xEF\xAC\x86", "st"},  // U+FB06
    // Fullwidth ASCII U+FF01..U+FF5E; fullwidth capitals fold as well.
    {"\xEF\xBC\x81", "!"},  // U+FF01
    {"\xEF\xBC\x82", "\""},  // U+FF02
    {"\xEF\xBC\x83", "#"},  // U+FF03
    {"\xEF\xBC\x84", "$"},  // U+FF04
    {"\xEF\xBC\x85", "%"},  // U+FF05
    {"\xEF\xBC\x86", "&"},  // U+FF06
    {"\xEF\xBC\x87", "'"},  // U+FF07
    {"\xEF\xBC\x88", "("},  // U+FF08
    {"\xEF\xBC\x89", ")"},  // U+FF09
    {"\xEF\xBC\x8A", "*"},  // U+FF0A
    {"\xEF\xBC\x8B", "+"},  // U+FF0B
    {"\xEF\xBC\x8C", ","},  // U+FF0C
    {"\xEF\xBC\x8D", "-"},  // U+FF0D
    {"\xEF\xBC\x8E", "."},  // U+FF0E
    {"\xEF\xBC\x8F", "/"},  // U+FF0F
    {"\xEF\xBC\x90", "0"},  // U+FF10
    {"\xEF\xBC\x91", "1"},  // U+FF11
    {"\xEF\xBC\x92", "2"},  // U+FF12
    {"\xEF\xBC\x93", "3"},  // U+FF13
    {"\xEF\xBC\x94", "4"},  // U+FF14
    {"\xEF\xBC\x95", "5"},  // U+FF15
    {"\xEF\xBC\x96", "6"},  // U+FF16
    {"\xEF\xBC\x97", "7"},  // U+FF17
    {"\xEF\xBC\x98", "8"},  // U+FF18
    {"\xEF\xBC\x99", "9"},  // U+FF19
    {"\xEF\xBC\x9A", ":"},  // U+FF1A
    {"\xEF\xBC\x9B", ";"},  // U+FF1B
    {"\xEF\xBC\x9C", "<"},  // U+FF1C
    {"\xEF\xBC\x9D", "="},  // U+FF1D
    {"\xEF\xBC\x9E", ">"},  // U+FF1E
    {"\xEF\xBC\x9F", "?"},  // U+FF1F
    {"\xEF\xBC\xA0", "@"},  // U+FF20
    {"\xEF\xBC\xA1", "a"},  // U+FF21
    {"\xEF\xBC\xA2", "b"},  // U+FF22
    {"\xEF\xBC\xA3", "c"},  // U+FF23
    {"\xEF\xBC\xA4", "d"},  // U+FF24
    {"\xEF\xBC\xA5", "e"},  // U+FF25
    {"\xEF\xBC\xA6", "f"},  // U+FF26
    {"\xEF\xBC\xA7", "g"},  // U+FF27
    {"\xEF\xBC\xA8", "h"},  // U+FF28
    {"\xEF\xBC\xA9", "i"},  // U+FF29
    {"\xEF\xBC\xAA", "j"},  // U+FF2A
    {"\xEF\xBC\xAB", "k"},  // U+FF2B
    {"\xEF\xBC\xAC", "l"},  // U+FF2C
    {"\xEF\xBC\xAD", "m"},  // U+FF2D
    {"\xEF\xBC\xAE", "n"},  // U+FF2E
    {"\xEF\xBC\xAF", "o"},  // U+FF2F
    {"\xEF\xBC\xB0", "p"},  // U+FF30
    {"\xEF\xBC\xB1", "q"},  // U+FF31
    {"\xEF\xBC\xB2", "r"},  // U+FF32
    {"\xEF\xBC\xB3", "s"},  // U+FF33
    {"\xEF\xBC\xB4", "t"},  // U+FF34
    {"\xEF\xBC\xB5", "u"},  // U+FF35
    {"\xEF\xBC\xB6", "v"},  // U+FF36
    {"\xEF\xBC\xB7", "w"},  // U+FF37
    {"\xEF\xBC\xB8", "x"},  // U+FF38
    {"\xEF\xBC\xB9", "y"},  // U+FF39
    {"\xEF\xBC\xBA", "z"},  // U+FF3A
    {"\xEF\xBC\xBB", "["},  // U+FF3B
    {"\xEF\xBC\xBC", "\\"},  // U+FF3C
    {"\xEF\xBC\xBD", "]"},  // U+FF3D
    {"\xEF\xBC\xBE", "^"},  // U+FF3E
    {"\xEF\xBC\xBF", "_"},  // U+FF3F
    {"\xEF\xBD\x80", "`"},  // U+FF40
    {"\xEF\xBD\x81", "a"},  // U+FF41
    {"\xEF\xBD\x82", "b"},  // U+FF42
    {"\xEF\xBD\x83", "c"},  // U+FF43
    {"\xEF\xBD\x84", "d"},  // U+FF44
    {"\xEF\xBD\x85", "e"},  // U+FF45
    {"\xEF\xBD\x86", "f"},  // U+FF46
    {"\xEF\xBD\x87", "g"},  // U+FF47
    {"\xEF\xBD\x88", "h"},  // U+FF48
    {"\xEF\xBD\x89", "i"},  // U+FF49
    {"\xEF\xBD\x8A", "j"},  // U+FF4A
    {"\xEF\xBD\x8B", "k"},  // U+FF4B
    {"\xEF\xBD\x8C", "l"},  // U+FF4C
    {"\xEF\xBD\x8D", "m"},  // U+FF4D
    {"\xEF\xBD\x8E", "n"},  // U+FF4E
    {"\xEF\xBD\x8F", "o"},  // U+FF4F
    {"\xEF\xBD\x90", "p"},  // U+FF50
    {"\xEF\xBD\x91", "q"},  // U+FF51
    {"\xEF\xBD\x92", "r"},  // U+FF52
    {"\xEF\xBD\x93", "s"},  // U+FF53
    {"\xEF\xBD\x94", "t"},  // U+FF54
    {"\xEF\xBD\x95", "u"},  // U+FF55
    {"\xEF\xBD\x96", "v"},  // U+FF56
    {"\xEF\xBD\x97", "w"},  // U+FF57
    {"\xEF\xBD\x98", "x"},  // U+FF58
    {"\xEF\xBD\x99", "y"},  // U+FF59
    {"\xEF\xBD\x9A", "z"},  // U+FF5A
    {"\xEF\xBD\x9B", "{"},  // U+FF5B
    {"\xEF\xBD\x9C", "|"},  // U+FF5C
    {"\xEF\xBD\x9D", "}"},  // U+FF5D
    {"\xEF\xBD\x9E", "~"},  // U+FF5E
};
// clang-format on

constexpr size_t kCompatCount = sizeof(kCompatTable) / sizeof(kCompatTable[0]);
static_assert(kCompatCount == 135, "compatibility table changed size");

constexpr size_t Length(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// What a matching sequence turns into. `source_size` 0 marks "no mapping".
struct Replacement {
  uint8_t source_size;
  uint8_t size;
  char bytes[3];
};

// The patterns fall into six groups that share everything but the final
// continuation byte, so each shared prefix gets a 64-slot page indexed by
// that byte minus 0x80. A lookup is then a switch on the lead byte and one
// load instead of a scan of the table.
using Page = std::array<Replacement, 64>;

enum PageId : int {
  kPageC2,    // U+0080..U+00BF
  kPageE281,  // U+2040..U+207F
  kPageE282,  // U+2080..U+20BF
  kPageEFAC,  // U+FB00..U+FB3F
  kPageEFBC,  // U+FF00..U+FF3F
  kPageEFBD,  // U+FF40..U+FF7F
  kPageCount,
};

constexpr const char* kPagePrefixes[kPageCount] = {
    "\xC2", "\xE2\x81", "\xE2\x82", "\xEF\xAC", "\xEF\xBC", "\xEF\xBD",
};

struct PageSet {
  std::array<Page, kPageCount> pages{};
  // Entries that found a free slot on a page; any shortfall is a table entry
  // the runtime dispatch below could never reach.
  size_t placed = 0;
  // The growth logic sizes the output for at most 3 bytes out per 2 in.
  bool max_growth_three_halves = true;
};

constexpr PageSet BuildPages() {
  PageSet set;
  for (size_t e = 0; e < kCompatCount; ++e) {
    const char* pattern = kCompatTable[e].pattern;
    const char* replacement = kCompatTable[e].replacement;
    const size_t pattern_size = Length(pattern);
    const size_t replacement_size = Length(replacement);
    if (replacement_size < 1 || replacement_size > 3) continue;
    if (2 * replacement_size > 3 * pattern_size) {
      set.max_growth_three_halves = false;
    }
    for (int p = 0; p < kPageCount; ++p) {
      const char* prefix = kPagePrefixes[p];
      const size_t prefix_size = Length(prefix);
      if (pattern_size != prefix_size + 1) continue;
      bool same = true;
      for (size_t k = 0; k < prefix_size; ++k) same &= pattern[k] == prefix[k];
      const unsigned last = static_cast<unsigned char>(pattern[prefix_size]);
      if (!same || (last ^ 0x80u) >= 64) continue;
      Replacement& slot = set.pages[p][last ^ 0x80u];
      if (slot.source_size != 0) continue;
      slot.source_size = static_cast<uint8_t>(pattern_size);
      slot.size = static_cast<uint8_t>(replacement_size);
      for (size_t k = 0; k < replacement_size; ++k) {
        slot.bytes[k] = replacement[k];
      }
      ++set.placed;
    }
  }
  return set;
}

constexpr PageSet kPageSet = BuildPages();
static_assert(kPageSet.placed == kCompatCount,
              "every compatibility entry must be reachable by the dispatch");
static_assert(kPageSet.max_growth_three_halves,
              "output growth logic assumes at most 3 bytes out per 2 in");

// Returns the mapping for the sequence at `p`, or null. `left` >= 1 is the
// number of bytes from `p` to the end of the input; a sequence cut off by the
// end never matches.
inline const Replacement* LookupCompat(const unsigned char* p, size_t left) {
  int page;
  unsigned last;
  switch (p[0]) {
    case 0xC2:
      if (left < 2) return nullptr;
      page = kPageC2;
      last = p[1];
      break;
    case 0xE2:
      if (left < 3) return nullptr;
      if (p[1] == 0x81) {
        page = kPageE281;
      } else if (p[1] == 0x82) {
        page = kPageE282;
      } else {
        return nullptr;
      }
      last = p[2];
      break;
    case 0xEF:
      if (left < 3) return nullptr;
      if (p[1] == 0xAC) {
        page = kPageEFAC;
      } else if (p[1] == 0xBC) {
        page = kPageEFBC;
      } else if (p[1] == 0xBD) {
        page = kPageEFBD;
      } else {
        return nullptr;
      }
      last = p[2];
      break;
    default:
      return nullptr;
  }
  const unsigned slot = last ^ 0x80u;
  if (slot >= 64) return nullptr;
  const Replacement& r = kPageSet.pages[page][slot];
  return r.source_size != 0 ? &r : nullptr;
}

struct ByteTables {
  // 1 for the six ASCII whitespace bytes; no other byte or character counts.
  uint8_t is_space[256]{};
  // What an ASCII byte writes, whitespace already turned into the space that
  // stands for its run; with and without case folding.
  unsigned char keep[256]{};
  unsigned char fold[256]{};
  // Bytes a lead byte announces, itself included; 1 for bytes that cannot
  // start a sequence, so stray continuation bytes are copied one by one.
  uint8_t sequence_size[256]{};
};

constexpr ByteTables BuildByteTables() {
  ByteTables t;
  for (unsigned c = 0; c < 256; ++c) {
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    const bool upper = c >= 'A' && c <= 'Z';
    t.is_space[c] = space ? 1 : 0;
    t.keep[c] = static_cast<unsigned char>(space ? ' ' : c);
    t.fold[c] = static_cast<unsigned char>(space   ? ' '
                                           : upper ? c + ('a' - 'A')
                                                   : c);
    t.sequence_size[c] = (c & 0xE0) == 0xC0   ? 2
                         : (c & 0xF0) == 0xE0 ? 3
                         : (c & 0xF8) == 0xF0 ? 4
                                              : 1;
  }
  return t;
}

constexpr ByteTables kBytes = BuildByteTables();

// Latin-1 capitals U+00C0..U+00DE are 0xC3 0x80..0x9E; lowering adds 0x20 to
// the second byte. U+00D7 (multiplication sign) has no lower case.
inline bool IsLatin1Capital(unsigned char second) {
  return second >= 0x80 && second <= 0x9E && second != 0x97;
}

template <bool kFold, bool kUnicode>
std::string NormalizeText(std::string_view input) {
  const size_t n = input.size();
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  const unsigned char* const ascii_out = kFold ? kBytes.fold : kBytes.keep;
  // Sized rather than reserved so the hot loop writes through a pointer with
  // no per-byte capacity check. Every rule but the fractions writes at most
  // as many bytes as it consumes, which keeps `end - w >= n - i` true.
  std::string out(n, '\0');
  char* w = out.data();
  char* end = w + n;
  size_t i = 0;
  unsigned after_space = 1;  // drops leading whitespace

  // Word and whitespace boundaries in prose are too irregular to predict, so
  // ASCII bytes take no branch: each one is written, and the write is kept
  // unless it is whitespace right after whitespace.
  auto ascii_step = [&](unsigned char c) {
    const unsigned space = kBytes.is_space[c];
    *w = static_cast<char>(ascii_out[c]);
    w += 1 - (space & after_space);
    after_space = space;
  };

  while (i < n) {
    // Eight ASCII bytes at a time, so the only branch left per byte is the
    // rare switch to a multi-byte sequence.
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, in + i, sizeof(word));
      if ((word & 0x8080808080808080u) != 0) break;
      for (int k = 0; k < 8; ++k) ascii_step(in[i + k]);
      i += 8;
    }
    if (i == n) break;

    const unsigned char c = in[i];
    if (c < 0x80) {
      ascii_step(c);
      ++i;
      continue;
    }

    after_space = 0;
    if (kUnicode) {
      if (const Replacement* r = LookupCompat(in + i, n - i)) {
        const size_t rest = n - i - r->source_size;
        if (static_cast<size_t>(end - w) < rest + r->size) {
          // Grow once to the worst case for the remaining input (3 bytes out
          // per 2 in), so a value full of fractions reallocates only here.
          const size_t used = static_cast<size_t>(w - out.data());
          out.resize(used + r->size + rest + rest / 2);
          w = out.data() + used;
          end = out.data() + out.size();
        }
        std::memcpy(w, r->bytes, r->size);
        w += r->size;
        i += r->source_size;
        continue;
      }
      if (c == 0xC3 && i + 1 < n && IsLatin1Capital(in[i + 1])) {
        w[0] = static_cast<char>(c);
        w[1] = static_cast<char>(in[i + 1] + 0x20);
        w += 2;
        i += 2;
        continue;
      }
    }
    // No validation: the announced continuation bytes are copied whatever
    // they are, whitespace and capitals included, so the same bytes always
    // normalize the same way however malformed they are.
    size_t size = kBytes.sequence_size[c];
    if (size > n - i) size = n - i;
    std::memcpy(w, in + i, size);
    w += size;
    i += size;
  }

  // Also removes spaces copied raw as part of a multi-byte sequence.
  while (w != out.data() && w[-1] == ' ') --w;
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

}  // namespace

std::string Normalize(std::string_view input, NormalizationMode mode) {
  switch (mode) {
    case NormalizationMode::NONE:
      return std::string(input);
    case NormalizationMode::ASCII:
      return NormalizeText</*kFold=*/true, /*kUnicode=*/false>(input);
    case NormalizationMode::UNICODE:
      return NormalizeText</*kFold=*/true, /*kUnicode=*/true>(input);
    case NormalizationMode::WHITESPACE:
    default:
      // Unknown values get the mildest normalization rather than none, as
      // any mode other than NONE promises whitespace collapsing.
      return NormalizeText</*kFold=*/false, /*kUnicode=*/false>(input);
  }
}

}  // namespace lumarith::internal
