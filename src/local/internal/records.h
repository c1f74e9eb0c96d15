// Byte forms of the records in the store's column families.
//
// These are the on-disk format: widths, byte orders and lengths are binding
// across builds.

#ifndef LUMARITH_LOCAL_INTERNAL_RECORDS_H_
#define LUMARITH_LOCAL_INTERNAL_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.h"

namespace lumarith::internal {

inline constexpr size_t kRefcountBytes = 8;
inline constexpr size_t kLRUTimeBytes = 8;

// The three numbers of a serialized ObjectMeta, read without copying its
// digest (the read path needs only these). All zero for a record that is
// not in the framed layout, exactly as ObjectMeta::Deserialize gives them.
struct MetaTimes {
  uint64_t created_at_us = 0;
  uint64_t last_access_us = 0;
  uint64_t size_bytes = 0;

  // A record without times has no LRU entry and never expires.
  bool has_times() const {
    return created_at_us != 0 || last_access_us != 0 || size_bytes != 0;
  }
};

// Where an object's value lives, besides its own value record or chunk
// list: in a value file (local/value_files.h), verified by its CRC32C.
struct ValueFileRef {
  uint32_t crc32c = 0;
};

// Metadata of one stored object, kept under its id.
struct ObjectMeta {
  std::string digest;           // content digest, 32 bytes when Put wrote it
  uint64_t created_at_us = 0;   // wall-clock creation time; base of the TTL
  uint64_t last_access_us = 0;  // time of the last recorded access
  uint64_t size_bytes = 0;      // length of the stored value
  std::optional<ValueFileRef> file;  // set for an object kept in a file

  // Length-prefixed digest followed by the three numbers, little-endian:
  // 28 + digest length bytes, with no magic or version byte. An object in
  // a value file adds kMetaFileTag and the value's CRC32C (4 bytes): 33 +
  // digest length bytes.
  std::string Serialize() const;

  // Accepts every byte string: input that is not in the framed layout is
  // taken as a bare digest with all three numbers 0 ("no times"). Returns
  // false only for a null `out`.
  static bool Deserialize(std::string_view data, ObjectMeta* out);

  // A record without times has no LRU entry and never expires.
  bool has_times() const { return times().has_times(); }
  MetaTimes times() const {
    return {created_at_us, last_access_us, size_bytes};
  }
};

inline constexpr uint8_t kMetaFileTag = 1;

MetaTimes ReadMetaTimes(std::string_view data);
// The value file of the object whose metadata is `data`; empty for an
// object kept in the database.
std::optional<ValueFileRef> ReadMetaFile(std::string_view data);

// Whether `data` is in the framed layout (length-prefixed digest and three
// numbers) rather than a bare digest.
bool IsFramedObjectMeta(std::string_view data);

// The LRU key: the time big-endian so that keys sort by time, then the id.
std::string MakeLRUKey(uint64_t timestamp_us, std::string_view object_id);

// The 8-byte little-endian reference count.
std::string EncodeRefcount(uint64_t count);
// Empty when `value` is not exactly 8 bytes.
std::optional<uint64_t> DecodeRefcount(std::string_view value);

// A chunked object keeps no value record: its bytes are the chunks its
// chunk list names, in order, each stored once under its SHA-256.
//
//   lumarith_chunk_list      id -> ChunkList
//   lumarith_chunk_store     chunk digest -> the chunk's bytes
//   lumarith_chunk_refcount  MakeChunkCountKey(digest, shard) -> count
//                            (8 bytes, as EncodeRefcount), never 0: the
//                            record goes when it would
//
// A chunk's count is split into kChunkCountShards records so that the puts
// of many objects sharing one chunk lock different records. An object's
// references to its chunks are all counted in the shard ChunkShard(id)
// picks; a chunk is stored exactly while one of its shards is.
struct ChunkRef {
  std::string digest;  // 32 bytes
  uint32_t size = 0;
};

// A version byte (1), the version of the cut rule that made the list
// (core/chunker.h), the number of chunks (4 bytes), then per chunk its
// digest (32 bytes) and size (4 bytes); little-endian: 6 + 36 per chunk.
inline constexpr uint8_t kChunkListVersion = 1;
struct ChunkList {
  uint8_t chunker_version = 0;
  std::vector<ChunkRef> chunks;

  uint64_t total_bytes() const;
  std::string Serialize() const;
  // False for bytes of another version, a truncated list or a wrong length.
  static bool Deserialize(std::string_view data, ChunkList* out);
};

inline constexpr size_t kChunkCountShards = 16;
// The shard of `object_id`'s chunk references.
inline uint8_t ChunkShard(std::string_view object_id) {
  return object_id.empty()
             ? 0
             : static_cast<uint8_t>(static_cast<unsigned char>(object_id[0]) %
                                    kChunkCountShards);
}
// The digest, then the shard byte: a chunk's shards sort together.
std::string MakeChunkCountKey(std::string_view digest, uint8_t shard);

// The settings record: the choices a store's records only make sense under,
// fixed when the store is created. Kept in the default family, which older
// builds neither read nor write. A version byte, the normalization mode
// (4 bytes) and the default time to live in seconds (8 bytes), little-endian:
// 13 bytes. Version 2 marks a store that has the chunk families: builds from
// before them read only version 1, so they refuse such a store at every
// open, read-only ones included, instead of finding its chunked objects'
// value records missing. Version 3 marks a store that has held value
// files, for the same reason: 14 bytes, the last a set of flags
// (kSettingsChunkFlag, kSettingsFilesFlag, kSettingsSemanticFlag). A store
// whose dedup mode is SEMANTIC is written as version 3 with its flag.
inline constexpr std::string_view kSettingsKey = "lumarith.settings";
inline constexpr uint8_t kSettingsVersion = 1;
inline constexpr uint8_t kSettingsChunkedVersion = 2;
inline constexpr uint8_t kSettingsFlagsVersion = 3;
inline constexpr uint8_t kSettingsChunkFlag = 1;
inline constexpr uint8_t kSettingsFilesFlag = 2;
inline constexpr uint8_t kSettingsSemanticFlag = 4;
struct SettingsRecord {
  int32_t normalization_mode = 0;
  uint64_t default_ttl_seconds = 0;
  bool chunk_families = false;  // written as version 2, or a flag of 3
  bool value_files = false;     // written as version 3
  bool semantic = false;        // dedup mode SEMANTIC: written as version 3

  std::string Serialize() const;
  // False, leaving `*out` alone, for bytes of another length or version: a
  // record written by a newer build, or damaged.
  static bool Deserialize(std::string_view data, SettingsRecord* out);
};

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_INTERNAL_RECORDS_H_
