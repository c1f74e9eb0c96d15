// The engine's internals as the tests reach them: through the
// implementation behind a Store that Open returned.

#ifndef LUMARITH_TESTS_ENGINE_STORE_ACCESS_H_
#define LUMARITH_TESTS_ENGINE_STORE_ACCESS_H_

#include <rocksdb/utilities/transaction_db.h>

#include "local/store_impl.h"

namespace lumarith::internal {

// Each helper goes through Impl(s), so its results belong to the store passed in. The column
// family helpers pick one field of families(s), which keeps every handle matched to the database
// that db(s) returns, while objects(s) builds a new Objects over the same families on each call.
// The pointers and references must not be used after that store is closed or destroyed.
struct StoreAccess {
  static rocksdb::TransactionDB* db(Store& s) { return Impl(s).db(); }
  static const Families& families(Store& s) { return Impl(s).families(); }
  static Objects objects(Store& s) { return Objects(families(s)); }
  static rocksdb::ColumnFamilyHandle* user_kv(Store& s) {
    return families(s).user_kv;
  }
  static rocksdb::ColumnFamilyHandle* object_store(Store& s) {
    return families(s).object_store;
  }
  static rocksdb::ColumnFamilyHandle* dedup_index(Store& s) {
    return families(s).dedup_index;
  }
  static rocksdb::ColumnFamilyHandle* refcount(Store& s) {
    return families(s).refcount;
  }
  static rocksdb::ColumnFamilyHandle* object_meta(Store& s) {
    return families(s).object_meta;
  }
  static rocksdb::ColumnFamilyHandle* lru_index(Store& s) {
    return families(s).lru_index;
  }
};

}  // namespace lumarith::internal

#endif  // LUMARITH_TESTS_ENGINE_STORE_ACCESS_H_
