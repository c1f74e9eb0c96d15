// Canonical form of a value for content addressing.
//
// Put hashes the normalized text instead of the raw bytes so that values
// differing only in layout or letter case share one object. The normalized
// text is never stored, so the function only has to be deterministic and
// stable across releases: changing its output for any input would split
// existing objects from new writes of the same content.

#ifndef LUMARITH_CORE_NORMALIZE_H_
#define LUMARITH_CORE_NORMALIZE_H_

#include <string>
#include <string_view>

#include "lumarith/options.h"

namespace lumarith::internal {

// Returns the normalized form of `input` under `mode`.
//
// NONE returns the input unchanged. Every other mode collapses each run of
// the six ASCII whitespace bytes (space, \t, \n, \v, \f, \r) to one space and
// drops leading and trailing spaces. ASCII also lowers A-Z. UNICODE further
// maps a fixed set of compatibility characters (super- and subscripts,
// vulgar fractions, Latin ligatures, fullwidth ASCII) to plain ASCII and
// lowers the Latin-1 capitals U+00C0..U+00DE except U+00D7.
//
// Bytes from 0x80 up are never validated: a lead byte and the continuation
// bytes its bit pattern announces are copied verbatim unless a mapping above
// matches them exactly, so malformed input is kept rather than rejected.
// Mode values outside the enum are treated like WHITESPACE.
//
// Pure and locale-free; allocates only the returned string. The result is
// at most 1.5 times as long as the input.
std::string Normalize(std::string_view input, NormalizationMode mode);

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_NORMALIZE_H_
