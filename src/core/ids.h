// Identities of stored objects and contents, the same in every backend.

#ifndef LUMARITH_CORE_IDS_H_
#define LUMARITH_CORE_IDS_H_

#include <cstddef>
#include <string>

namespace lumarith::internal {

inline constexpr size_t kObjectIdBytes = 16;
inline constexpr size_t kDigestBytes = 32;  // SHA-256

// A fresh random 16-byte object id from a per-thread generator.
std::string RandomObjectId128();

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_IDS_H_
