// Content identity: the digest that names a value's content, under the
// store's normalization settings. One definition for every backend, so that
// the same value dedups the same way wherever it is stored.

#ifndef LUMARITH_CORE_CONTENT_H_
#define LUMARITH_CORE_CONTENT_H_

#include <rocksdb/status.h>

#include <string>
#include <string_view>

#include "lumarith/options.h"
#include "observability/operation_scope.h"

namespace lumarith::internal {

// Whether `value`'s content is identified by its normalized form (a mode is
// set and the value is within normalization_max_bytes).
bool Normalizes(const Options& options, std::string_view value);

// The digest that identifies `value`'s content: SHA-256 of its normalized
// form, or of the value itself. IOError "SHA-256 digest failed".
rocksdb::Status ContentDigest(const Options& options, std::string_view value,
                              std::string* digest);

// ContentDigest for Put, reporting its costs to `scope`: the normalization
// and hashing times and the normalized length.
rocksdb::Status PutDigest(const Options& options, std::string_view value,
                          OperationScope* scope, std::string* digest);

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_CONTENT_H_
