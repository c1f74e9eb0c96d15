// Statuses every backend gives for the same conditions, worded once.

#ifndef LUMARITH_CORE_COMMON_STATUS_H_
#define LUMARITH_CORE_COMMON_STATUS_H_

#include <rocksdb/status.h>

namespace lumarith {

// InvalidArgument "db is closed".
inline rocksdb::Status ClosedStatus() {
  return rocksdb::Status::InvalidArgument("db is closed");
}

// InvalidArgument "store is open read-only", for every writing call of a
// store opened with Options::read_only.
inline rocksdb::Status ReadOnlyStatus() {
  return rocksdb::Status::InvalidArgument("store is open read-only");
}

// NotSupported "near-duplicates need dedup mode SEMANTIC", for the
// near-duplicate queries of a store opened otherwise.
inline rocksdb::Status NotSemanticStatus() {
  return rocksdb::Status::NotSupported(
      "near-duplicates need dedup mode SEMANTIC");
}

// InvalidArgument "Semantic dedup not enabled. Rebuild with
// LUMARITH_ENABLE_SEMANTIC=ON", for Options::dedup_mode SEMANTIC.
inline rocksdb::Status SemanticDedupStatus() {
  return rocksdb::Status::InvalidArgument(
      "Semantic dedup not enabled. Rebuild with LUMARITH_ENABLE_SEMANTIC=ON");
}

// Busy "the store changed too fast to be read beside its writer; try
// again": a read-only view found no moment at which it could see the store
// whole while another process kept writing it.
inline rocksdb::Status ChangedTooFastStatus() {
  return rocksdb::Status::Busy(
      "the store changed too fast to be read beside its writer; try again");
}

}  // namespace lumarith

#endif  // LUMARITH_CORE_COMMON_STATUS_H_
