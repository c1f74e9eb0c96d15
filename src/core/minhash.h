// Near-duplicate signals of text: a MinHash signature of a value's word
// shingles, whose equal slots estimate the Jaccard similarity of two
// values' shingle sets, and the LSH bands that find the values likely to
// share many slots without comparing every pair.
//
// Words are maximal runs of ASCII letters and digits and of bytes >= 0x80
// (so that the letters of other scripts stay inside their words), ASCII
// letters folded to lower case. A shingle is kShingleWords consecutive
// words; a text with fewer words has one shingle, all of them. Everything
// else (punctuation, whitespace, markup's angle brackets) separates words
// and is otherwise ignored, so that a reflowed or re-indented document
// keeps its shingles.
//
// The signature is one-permutation MinHash with optimal densification
// (Shrivastava, ICML 2017): each shingle's 64-bit hash picks one of
// kSlots slots and competes for that slot's minimum; empty slots borrow
// from a slot their own hash picks. One hash per shingle, where classic
// MinHash takes one per slot. Slots keep 16 bits of their minimum: a chance
// equality of two different minima (1 in 65,536) moves an estimate by far
// less than its sampling error.
//
// Stored: the slot layout, the hash functions and the band layout decide
// what an index on disk holds, and never change.

#ifndef LUMARITH_CORE_MINHASH_H_
#define LUMARITH_CORE_MINHASH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumarith::internal::minhash {

inline constexpr int kShingleWords = 5;
inline constexpr int kSlots = 64;
// A band is kRowsPerBand consecutive slots. Two values with Jaccard
// similarity J share at least one band with probability
// 1 - (1 - J^4)^16: 0.9998 at J = 0.8, 0.64 at J = 0.5, 0.13 at J = 0.3.
inline constexpr int kBands = 16;
inline constexpr int kRowsPerBand = kSlots / kBands;
// Values shorter than this are not indexed: a few words have too few
// shingles for an estimate to mean anything.
inline constexpr size_t kMinTextBytes = 64;
// Where a NUL byte marks a value as binary.
inline constexpr size_t kTextProbeBytes = 1024;

using Signature = std::array<uint16_t, kSlots>;
using Bands = std::array<uint32_t, kBands>;

// Whether a value is indexed, and if not, why.
enum class Indexable : uint8_t {
  kText = 0,
  kTooSmall = 1,  // fewer than kMinTextBytes bytes, or no word at all
  kNotText = 2,   // invalid UTF-8, or a NUL in the first kTextProbeBytes
};

// Whether `value` is text of at least kMinTextBytes bytes.
Indexable Classify(std::string_view value);

// The signature of `text`. Returns false when the text has no word.
bool Sign(std::string_view text, Signature* out);

// The signature of `value` when it is text (Classify) with a word, else
// nullopt: what is indexed, and what a query can be asked about.
std::optional<Signature> SignText(std::string_view value);

// The fraction of slots `a` and `b` agree on: the estimate of their
// values' Jaccard similarity, in [0, 1].
double Estimate(const Signature& a, const Signature& b);

// The bucket of each band of `signature`: 32 bits of a hash of its rows
// and its band number, so that equal rows in different bands never meet.
Bands BandsOf(const Signature& signature);

// A signature as kSlots * 2 bytes (little-endian), and back. Parse returns
// false for bytes of another length.
std::string Serialize(const Signature& signature);
bool Parse(std::string_view bytes, Signature* out);

// The 64-bit hash of each shingle of `text`, in order, repeats included:
// what Sign draws its slots from.
void ShingleHashes(std::string_view text, std::vector<uint64_t>* out);

}  // namespace lumarith::internal::minhash

#endif  // LUMARITH_CORE_MINHASH_H_
