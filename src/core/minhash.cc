/*
 * Estimates how alike two texts are from small fixed-size signatures. Classify admits only valid
 * text with at least one word, ShingleHashes hashes its runs of words, and Sign keeps the smallest
 * hash of each slot, so texts sharing many runs agree in many slots. Estimate compares two
 * signatures slot by slot, while BandsOf condenses groups of slots into hashes that match when a
 * whole group does. A change to the hashing makes new signatures incomparable with serialized
 * ones.
 */
#include "core/minhash.h"

#include <cstring>
#include <limits>

namespace lumarith::internal::minhash {

namespace {

// MurmurHash3's 64-bit finalizer: every input bit moves every output bit.
inline uint64_t Mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// `r` must lie between 1 and 63, as shifting by 64 is undefined. ShingleHashes passes 13 * w,
// which allows at most five words per shingle.
inline uint64_t Rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Every non-ASCII byte counts as part of a word, so accented letters don't split one.
inline bool WordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z') || c >= 0x80;
}

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: most text is mostly ASCII.
    while (i + 8 <= n) {
      uint64_t chunk;
      std::memcpy(&chunk, p + i, 8);
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i == n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int more;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      more = 1;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      min = 0x10000;
    } else {
      return false;
    }
    // Keeps the lead byte's payload bits. For C3 A9, `more` is 1, 0xC3 & 0x1F is 3, and (3 << 6) |
    // 0x29 gives 0xE9, which passes the minimum of 0x80; C0 80 gives 0 and is refused as overlong.
    uint32_t cp = c & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      if (i + k >= n) return false;
      const unsigned char cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

}  // namespace

Indexable Classify(std::string_view value) {
  if (value.size() < kMinTextBytes) return Indexable::kTooSmall;
  if (value.substr(0, kTextProbeBytes).find('\0') != std::string_view::npos ||
      !ValidUtf8(value)) {
    return Indexable::kNotText;
  }
  // Text of punctuation and spaces alone has nothing to shingle, so it ranks as too small.
  for (char c : value) {
    if (WordByte(static_cast<unsigned char>(c))) return Indexable::kText;
  }
  return Indexable::kTooSmall;
}

void ShingleHashes(std::string_view text, std::vector<uint64_t>* out) {
  out->clear();
  uint64_t window[kShingleWords];
  int held = 0;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && !WordByte(static_cast<unsigned char>(text[i]))) ++i;
    if (i == n) break;
    // FNV-1a over the folded word, finished by Mix.
    uint64_t h = 0xcbf29ce484222325ULL;
    while (i < n && WordByte(static_cast<unsigned char>(text[i]))) {
      unsigned char c = static_cast<unsigned char>(text[i++]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      h = (h ^ c) * 0x100000001b3ULL;
    }
    h = Mix(h);
    if (held < kShingleWords) {
      window[held++] = h;
    } else {
      // Drops the oldest word, so each further word yields one more overlapping shingle.
      for (int w = 1; w < kShingleWords; ++w) window[w - 1] = window[w];
      window[kShingleWords - 1] = h;
    }
    if (held == kShingleWords) {
      // Word order matters: each word is rotated by its place.
      uint64_t s = window[0];
      for (int w = 1; w < kShingleWords; ++w) s ^= Rotate(window[w], 13 * w);
      out->push_back(Mix(s));
    }
  }
  // Too few words for a full shingle: all of them are hashed into one value, seeded with their
  // count, so that short texts can still be signed.
  if (out->empty() && held > 0) {
    uint64_t s = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(held);
    for (int w = 0; w < held; ++w) s = Mix(s ^ window[w]);
    out->push_back(s);
  }
}

bool Sign(std::string_view text, Signature* out) {
  std::vector<uint64_t> hashes;
  ShingleHashes(text, &hashes);
  if (hashes.empty()) return false;
  constexpr uint32_t kEmpty = std::numeric_limits<uint32_t>::max();
  std::array<uint32_t, kSlots> minima;
  // Tracked apart from `minima` because a real hash may have low bits equal to kEmpty.
  std::array<bool, kSlots> filled{};
  minima.fill(kEmpty);
  // The shift leaves 0 to 63, so kSlots must be at least 64.
  for (uint64_t h : hashes) {
    // The top bits pick the slot, the low 32 compete in it.
    const int slot = static_cast<int>(h >> (64 - 6));
    const uint32_t v = static_cast<uint32_t>(h);
    if (!filled[slot] || v < minima[slot]) {
      minima[slot] = v;
      filled[slot] = true;
    }
  }
  // Optimal densification: an empty slot takes the value of the first
  // filled slot that a hash of its own number and an attempt counter
  // picks, so that two signatures fill an empty slot alike exactly when
  // they agree on which slots are empty.
  for (int slot = 0; slot < kSlots; ++slot) {
    // Only originally filled slots lend a value, since `filled` isn't updated here, so the order
    // of slots doesn't matter. The search relies on at least one being filled, which the check for
    // empty `hashes` ensures. Just the low 16 bits are stored.
    uint32_t v = minima[slot];
    for (uint64_t attempt = 1; !filled[slot]; ++attempt) {
      const int from = static_cast<int>(
          Mix((static_cast<uint64_t>(slot) << 32) | attempt) % kSlots);
      if (filled[from]) {
        v = minima[from];
        break;
      }
    }
    (*out)[slot] = static_cast<uint16_t>(v);
  }
  return true;
}

std::optional<Signature> SignText(std::string_view value) {
  Signature signature;
  if (Classify(value) != Indexable::kText || !Sign(value, &signature)) {
    return std::nullopt;
  }
  return signature;
}

double Estimate(const Signature& a, const Signature& b) {
  int equal = 0;
  // With 64 slots, 48 equal ones give 0.75.
  for (int slot = 0; slot < kSlots; ++slot) equal += a[slot] == b[slot];
  return static_cast<double>(equal) / kSlots;
}

Bands BandsOf(const Signature& signature) {
  Bands bands;
  for (int band = 0; band < kBands; ++band) {
    // Seeding with the band's number makes equal rows in different bands hash differently; the + 1
    // keeps the first seed from being 0.
    uint64_t h = static_cast<uint64_t>(band + 1) * 0x9e3779b97f4a7c15ULL;
    for (int row = 0; row < kRowsPerBand; ++row) {
      h = Mix(h ^ signature[band * kRowsPerBand + row]);
    }
    bands[band] = static_cast<uint32_t>(h >> 32);
  }
  return bands;
}

std::string Serialize(const Signature& signature) {
  std::string out;
  out.reserve(kSlots * 2);
  for (uint16_t v : signature) {
    // Low byte first whatever the host's order: 0x1234 becomes 34 12, as Parse expects.
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

bool Parse(std::string_view bytes, Signature* out) {
  // A wrong length is refused before `out` is touched.
  if (bytes.size() != kSlots * 2) return false;
  for (int slot = 0; slot < kSlots; ++slot) {
    (*out)[slot] = static_cast<uint16_t>(
        static_cast<unsigned char>(bytes[2 * slot]) |
        static_cast<unsigned char>(bytes[2 * slot + 1]) << 8);
  }
  return true;
}

}  // namespace lumarith::internal::minhash
