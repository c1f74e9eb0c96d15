// Helpers shared by the engine's operation files.

#ifndef LUMARITH_ENGINE_STORE_INTERNAL_H_
#define LUMARITH_ENGINE_STORE_INTERNAL_H_

#include <rocksdb/slice.h>
#include <rocksdb/status.h>
#include <rocksdb/utilities/transaction_db.h>

#include <array>
#include <string_view>

namespace lumarith::internal {

// The engine's column families, in handle order after the default family.
inline constexpr std::array<std::string_view, 6> kFamilyNames = {
    "lumarith_user_kv",  "lumarith_object_store", "lumarith_dedup_index",
    "lumarith_refcount", "lumarith_object_meta",  "lumarith_lru_index"};

inline rocksdb::Slice ToSlice(std::string_view s) {
  return rocksdb::Slice(s.data(), s.size());
}

inline std::string_view ToStringView(const rocksdb::Slice& s) {
  return std::string_view(s.data(), s.size());
}

// Lock and commit conflicts that a retry point may retry.
inline bool IsRetryable(const rocksdb::Status& s) {
  return s.IsTimedOut() || s.IsAborted() || s.IsBusy() || s.IsTryAgain();
}

// Options of every engine transaction. Deadlock detection ends a lock cycle
// at once with Busy for one of its members, which retries or skips, instead
// of leaving every member to wait out the timeout.
inline rocksdb::TransactionOptions TxnOptions(int64_t lock_timeout_ms) {
  rocksdb::TransactionOptions options;
  options.lock_timeout = lock_timeout_ms;
  options.deadlock_detect = true;
  return options;
}

inline rocksdb::Status ClosedStatus() {
  return rocksdb::Status::InvalidArgument("db is closed");
}

}  // namespace lumarith::internal

#endif  // LUMARITH_ENGINE_STORE_INTERNAL_H_
