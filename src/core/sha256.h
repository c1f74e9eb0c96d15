#ifndef LUMARITH_CORE_SHA256_H_
#define LUMARITH_CORE_SHA256_H_

#include <string>
#include <string_view>

namespace lumarith::internal {

// Computes the 32 raw bytes of the SHA-256 digest of `data` into `*digest`.
// Returns false, leaving `*digest` untouched, when the crypto library fails
// at any step: a partial digest must never name content.
bool Sha256(std::string_view data, std::string* digest);

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_SHA256_H_
