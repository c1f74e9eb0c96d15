/*
 * Computes the raw binary SHA-256 digest of a byte string through OpenSSL's EVP interface; Put
 * uses it as the dedup key.
 */
#include "engine/internal/sha256.h"

#include <openssl/evp.h>

#include <memory>

#include "engine/internal/records.h"

namespace lumarith::internal {

bool Sha256(std::string_view data, std::string* digest) {
  // The deleter frees the context on every return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                              &EVP_MD_CTX_free);
  if (!ctx) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &out_len) != 1 ||
      out_len != kDigestBytes) {
    return false;
  }
  // Assigned only after each step succeeded, so a false return leaves `*digest` untouched.
  digest->assign(reinterpret_cast<const char*>(out), out_len);
  return true;
}

}  // namespace lumarith::internal
