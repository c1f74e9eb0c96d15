// Reach into an open Store's database and families, for engine internals
// and tests that must hold locks or craft records beside a running store.

#ifndef LUMARITH_ENGINE_STORE_ACCESS_H_
#define LUMARITH_ENGINE_STORE_ACCESS_H_

#include "lumarith/store.h"

namespace lumarith::internal {

class StoreAccess {
 public:
  static rocksdb::TransactionDB* db(Store& s) { return s.db_; }
  static rocksdb::ColumnFamilyHandle* user_kv(Store& s) { return s.user_kv_; }
  static rocksdb::ColumnFamilyHandle* object_store(Store& s) {
    return s.object_store_;
  }
  static rocksdb::ColumnFamilyHandle* dedup_index(Store& s) {
    return s.dedup_index_;
  }
  static rocksdb::ColumnFamilyHandle* refcount(Store& s) { return s.refcount_; }
  static rocksdb::ColumnFamilyHandle* object_meta(Store& s) {
    return s.object_meta_;
  }
  static rocksdb::ColumnFamilyHandle* lru_index(Store& s) {
    return s.lru_index_;
  }
};

}  // namespace lumarith::internal

#endif  // LUMARITH_ENGINE_STORE_ACCESS_H_
