// Views between RocksDB's slices and the standard library's string views.

#ifndef LUMARITH_LOCAL_INTERNAL_SLICES_H_
#define LUMARITH_LOCAL_INTERNAL_SLICES_H_

#include <rocksdb/slice.h>

#include <string_view>

namespace lumarith::internal {

inline rocksdb::Slice ToSlice(std::string_view s) {
  return rocksdb::Slice(s.data(), s.size());
}

inline std::string_view ToStringView(const rocksdb::Slice& s) {
  return std::string_view(s.data(), s.size());
}

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_INTERNAL_SLICES_H_
