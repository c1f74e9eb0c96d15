/*
 * Computes the SHA-256 digest that identifies a value, over its normalized form where Normalizes
 * says so and over the raw bytes otherwise. ContentDigest and PutDigest must keep to the same
 * choice, or one value would get two identities depending on the path it took.
 */
#include "core/content.h"

#include "core/normalize.h"
#include "core/sha256.h"
#include "observability/names.h"

namespace lumarith::internal {

using rocksdb::Status;

bool Normalizes(const Options& options, std::string_view value) {
  // A limit of 0 means no limit; a value of exactly the limit is still normalized.
  const uint64_t limit = options.normalization_max_bytes;
  return options.normalization_mode != NormalizationMode::NONE &&
         !(limit != 0 && value.size() > limit);
}

Status ContentDigest(const Options& options, std::string_view value,
                     std::string* digest) {
  bool hashed = false;
  if (Normalizes(options, value)) {
    hashed = Sha256(Normalize(value, options.normalization_mode), digest);
  } else {
    hashed = Sha256(value, digest);
  }
  return hashed ? Status::OK() : Status::IOError("SHA-256 digest failed");
}

Status PutDigest(const Options& options, std::string_view value,
                 OperationScope* scope, std::string* digest) {
  // Taken before normalization, so the sample at the end spans both steps.
  const int64_t t0 = scope->Now();
  // Declared out here because `hash_input` may view it until the hash is done.
  std::string normalized;
  std::string_view hash_input = value;
  if (Normalizes(options, value)) {
    const int64_t n0 = scope->Now();
    normalized = Normalize(value, options.normalization_mode);
    scope->Sample(names::kPutNormalizeUs, scope->Now() - n0);
    scope->Attribute(names::kAttrNormalizedBytes,
                     static_cast<int64_t>(normalized.size()));
    hash_input = normalized;
  }
  if (!Sha256(hash_input, digest)) {
    return Status::IOError("SHA-256 digest failed");
  }
  scope->Sample(names::kPutSha256Us, scope->Now() - t0);
  return Status::OK();
}

}  // namespace lumarith::internal
