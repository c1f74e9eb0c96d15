#include "core/sha256.h"

#include <openssl/evp.h>

#include <memory>

#include "core/ids.h"

namespace lumarith::internal {

namespace {

// The algorithm is fetched once and kept for the life of the process.
// EVP_sha256() would look it up in the library's provider cache on every
// digest; besides the cost, OpenSSL 3.5 reads that cache with atomics that
// ThreadSanitizer cannot see, so every concurrent put reported a race.
const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

using ContextPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// One digest context per thread, reset by every EVP_DigestInit_ex: a put
// then allocates nothing in the crypto library.
EVP_MD_CTX* ThreadContext() {
  thread_local ContextPtr ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return ctx.get();
}

}  // namespace

bool Sha256(std::string_view data, std::string* digest) {
  const EVP_MD* md = Sha256Algorithm();
  EVP_MD_CTX* ctx = ThreadContext();
  if (md == nullptr || ctx == nullptr) return false;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (EVP_DigestInit_ex(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out, &out_len) != 1 || out_len != kDigestBytes) {
    return false;
  }
  digest->assign(reinterpret_cast<const char*>(out), out_len);
  return true;
}

}  // namespace lumarith::internal
