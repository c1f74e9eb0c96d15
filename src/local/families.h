// The engine's column families: the one list of their names, and the value
// that holds an open database's handles by name.

#ifndef LUMARITH_LOCAL_FAMILIES_H_
#define LUMARITH_LOCAL_FAMILIES_H_

#include <rocksdb/db.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace lumarith::internal {

// In handle order after the default family, which holds only the store's
// settings record (internal/records.h).
// Stored on disk: a name never changes and none is ever reused.
inline constexpr std::array<std::string_view, 6> kFamilyNames = {
    "lumarith_user_kv",  "lumarith_object_store", "lumarith_dedup_index",
    "lumarith_refcount", "lumarith_object_meta",  "lumarith_lru_index"};

// The families of chunked objects (internal/records.h), after those above.
// They exist only in a store that was opened with chunking on: a build that
// does not know them refuses to open a store that has them, instead of
// taking a chunked object's missing value record for damage.
inline constexpr std::array<std::string_view, 3> kChunkFamilyNames = {
    "lumarith_chunk_list", "lumarith_chunk_store", "lumarith_chunk_refcount"};
// Where the family of the values is in kFamilyNames.
inline constexpr size_t kObjectStoreIndex = 1;

struct Families {
  rocksdb::ColumnFamilyHandle* settings = nullptr;      // the default family
  rocksdb::ColumnFamilyHandle* user_kv = nullptr;       // key -> object id
  rocksdb::ColumnFamilyHandle* object_store = nullptr;  // id -> value
  rocksdb::ColumnFamilyHandle* dedup_index = nullptr;   // digest -> id
  rocksdb::ColumnFamilyHandle* refcount = nullptr;      // id -> count
  rocksdb::ColumnFamilyHandle* object_meta = nullptr;   // id -> ObjectMeta
  rocksdb::ColumnFamilyHandle* lru_index = nullptr;     // LRU key -> empty
  // All three null in a store without them.
  rocksdb::ColumnFamilyHandle* chunk_list = nullptr;   // id -> ChunkList
  rocksdb::ColumnFamilyHandle* chunk_store = nullptr;  // digest -> bytes
  rocksdb::ColumnFamilyHandle* chunk_count = nullptr;  // digest+shard -> count

  bool has_chunks() const { return chunk_list != nullptr; }

  // The descriptors to open with: the default family, then kFamilyNames in
  // order, then, with `chunks`, kChunkFamilyNames, each with `options`.
  static std::vector<rocksdb::ColumnFamilyDescriptor> Descriptors(
      const rocksdb::ColumnFamilyOptions& options, bool chunks = false) {
    std::vector<rocksdb::ColumnFamilyDescriptor> out;
    out.reserve(1 + kFamilyNames.size() + kChunkFamilyNames.size());
    out.emplace_back(rocksdb::kDefaultColumnFamilyName, options);
    for (std::string_view name : kFamilyNames) {
      out.emplace_back(std::string(name), options);
    }
    if (chunks) {
      for (std::string_view name : kChunkFamilyNames) {
        out.emplace_back(std::string(name), options);
      }
    }
    return out;
  }

  // The handles an open with Descriptors() returned, by name.
  static Families FromHandles(
      const std::vector<rocksdb::ColumnFamilyHandle*>& handles) {
    Families f;
    f.settings = handles[0];
    f.user_kv = handles[1];
    f.object_store = handles[2];
    f.dedup_index = handles[3];
    f.refcount = handles[4];
    f.object_meta = handles[5];
    f.lru_index = handles[6];
    if (handles.size() > 1 + kFamilyNames.size()) {
      f.chunk_list = handles[7];
      f.chunk_store = handles[8];
      f.chunk_count = handles[9];
    }
    return f;
  }
};

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_FAMILIES_H_
