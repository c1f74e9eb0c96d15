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
// The families of a store whose dedup mode is SEMANTIC (semantic.h), after
// those above. They exist only in such a store, which builds without them
// then refuse to open.
inline constexpr std::array<std::string_view, 5> kSemanticFamilyNames = {
    "lumarith_semantic_queue", "lumarith_semantic_signatures",
    "lumarith_semantic_bands", "lumarith_semantic_keys",
    "lumarith_semantic_vectors"};
// Where the family of the values is in kFamilyNames.
inline constexpr size_t kObjectStoreIndex = 1;

// Which of the optional groups of families a store has, or is opened with.
struct FamilyGroups {
  bool chunks = false;
  bool semantic = false;

  // The groups of the families named `names`.
  static FamilyGroups Of(const std::vector<std::string>& names) {
    FamilyGroups groups;
    for (const std::string& name : names) {
      groups.chunks |= name == kChunkFamilyNames[0];
      groups.semantic |= name == kSemanticFamilyNames[0];
    }
    return groups;
  }
};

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
  // All null in a store without them (semantic.h and vectors.h have their
  // records).
  rocksdb::ColumnFamilyHandle* semantic_queue = nullptr;
  rocksdb::ColumnFamilyHandle* semantic_signatures = nullptr;
  rocksdb::ColumnFamilyHandle* semantic_bands = nullptr;
  rocksdb::ColumnFamilyHandle* semantic_keys = nullptr;
  rocksdb::ColumnFamilyHandle* semantic_vectors = nullptr;

  bool has_chunks() const { return chunk_list != nullptr; }
  bool has_semantic() const { return semantic_queue != nullptr; }

  // The descriptors to open with: the default family, then kFamilyNames in
  // order, then the groups' families, each with `options`.
  static std::vector<rocksdb::ColumnFamilyDescriptor> Descriptors(
      const rocksdb::ColumnFamilyOptions& options, FamilyGroups groups = {}) {
    std::vector<rocksdb::ColumnFamilyDescriptor> out;
    out.emplace_back(rocksdb::kDefaultColumnFamilyName, options);
    for (std::string_view name : kFamilyNames) {
      out.emplace_back(std::string(name), options);
    }
    if (groups.chunks) {
      for (std::string_view name : kChunkFamilyNames) {
        out.emplace_back(std::string(name), options);
      }
    }
    if (groups.semantic) {
      for (std::string_view name : kSemanticFamilyNames) {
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
    rocksdb::ColumnFamilyHandle** const slots[] = {
        &f.user_kv,        &f.object_store,        &f.dedup_index,
        &f.refcount,       &f.object_meta,         &f.lru_index,
        &f.chunk_list,     &f.chunk_store,         &f.chunk_count,
        &f.semantic_queue, &f.semantic_signatures, &f.semantic_bands,
        &f.semantic_keys,  &f.semantic_vectors};
    for (rocksdb::ColumnFamilyHandle* handle : handles) {
      const std::string& name = handle->GetName();
      size_t slot = 0;
      for (std::string_view known : kFamilyNames) {
        if (name == known) *slots[slot] = handle;
        ++slot;
      }
      for (std::string_view known : kChunkFamilyNames) {
        if (name == known) *slots[slot] = handle;
        ++slot;
      }
      for (std::string_view known : kSemanticFamilyNames) {
        if (name == known) *slots[slot] = handle;
        ++slot;
      }
    }
    return f;
  }
};

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_FAMILIES_H_
