/*
 * Turns the store's records into byte strings and back, with no state between calls. Object
 * metadata carries no version byte, so its layout is inferred from its length: FramedDigestLength
 * makes that decision once, and the metadata readers build on its answer. Settings and chunk lists
 * start with a version byte instead, and their decoders check version and length before they touch
 * the output.
 */
#include "local/internal/records.h"

#include "core/coding.h"

namespace lumarith::internal {

std::string ObjectMeta::Serialize() const {
  std::string out;
  out.reserve(digest.size() + 28);
  PutFixed32LE(&out, static_cast<uint32_t>(digest.size()));
  out.append(digest);
  PutFixed64LE(&out, created_at_us);
  PutFixed64LE(&out, last_access_us);
  PutFixed64LE(&out, size_bytes);
  if (file) {
    out.push_back(static_cast<char>(kMetaFileTag));
    PutFixed32LE(&out, file->crc32c);
  }
  return out;
}

namespace {

// The digest length of a record in the framed layout, or -1 when the bytes
// are not framed (and so are a bare digest with no times).
int64_t FramedDigestLength(std::string_view data) {
  // 28 is the 4-byte length plus three 8-byte numbers, the size with an empty digest. It also
  // means that a wrapped sum below, at most 27, can match no record. A 32-byte digest gives 60
  // bytes, or 65 with the file trailer.
  if (data.size() < 28) return -1;
  const uint32_t len = DecodeFixed32LE(data);
  // 32-bit arithmetic on purpose: a length field near 2^32 wraps, and the
  // record is then taken as a bare digest like any other mismatch.
  if (static_cast<uint32_t>(len + 28u) == data.size()) return len;
  // The trailer's test in 64 bits: a length near 2^32 would wrap to a size
  // the record could have, and the digest would then run past its end.
  if (uint64_t{len} + 33 == data.size() &&
      static_cast<uint8_t>(data[len + 28]) == kMetaFileTag) {
    return len;
  }
  return -1;
}

std::optional<ValueFileRef> FileAt(std::string_view data, int64_t len) {
  // A framed record is either 28 or 33 bytes longer than its digest, so the size alone shows
  // whether the trailer is there. In a 65-byte record the tag is byte 60 and the CRC32C starts at
  // 61.
  if (len < 0 || data.size() != static_cast<size_t>(len) + 33) {
    return std::nullopt;
  }
  return ValueFileRef{DecodeFixed32LE(data.substr(len + 29))};
}

// The numbers of a framed record whose digest is `len` bytes long.
MetaTimes TimesAt(std::string_view data, int64_t len) {
  // `len` must not be negative here. For a 32-byte digest the numbers start at 36, 44 and 52.
  MetaTimes t;
  t.created_at_us = DecodeFixed64LE(data.substr(4 + len));
  t.last_access_us = DecodeFixed64LE(data.substr(12 + len));
  t.size_bytes = DecodeFixed64LE(data.substr(20 + len));
  return t;
}

}  // namespace

MetaTimes ReadMetaTimes(std::string_view data) {
  const int64_t len = FramedDigestLength(data);
  return len < 0 ? MetaTimes() : TimesAt(data, len);
}

std::optional<ValueFileRef> ReadMetaFile(std::string_view data) {
  return FileAt(data, FramedDigestLength(data));
}

bool IsFramedObjectMeta(std::string_view data) {
  return FramedDigestLength(data) >= 0;
}

// Every field of `out` is overwritten, so a reused object keeps nothing from an earlier record.
// `data` must not view out->digest, which is assigned before FileAt reads `data` again.
bool ObjectMeta::Deserialize(std::string_view data, ObjectMeta* out) {
  if (out == nullptr) return false;
  const int64_t len = FramedDigestLength(data);
  const MetaTimes t = len < 0 ? MetaTimes() : TimesAt(data, len);
  if (len < 0) {
    out->digest.assign(data.data(), data.size());
  } else {
    out->digest.assign(data.data() + 4, static_cast<size_t>(len));
  }
  out->created_at_us = t.created_at_us;
  out->last_access_us = t.last_access_us;
  out->size_bytes = t.size_bytes;
  out->file = FileAt(data, len);
  return true;
}

std::string MakeLRUKey(uint64_t timestamp_us, std::string_view object_id) {
  std::string key;
  key.reserve(object_id.size() + kLRUTimeBytes);
  // Big-endian makes byte order equal time order: 255 ends in 00 FF and sorts before 256, which
  // ends in 01 00. Equal times are ordered by id.
  PutFixed64BE(&key, timestamp_us);
  key.append(object_id);
  return key;
}

std::string EncodeRefcount(uint64_t count) {
  std::string out;
  out.reserve(kRefcountBytes);
  PutFixed64LE(&out, count);
  return out;
}

std::optional<uint64_t> DecodeRefcount(std::string_view value) {
  if (value.size() != kRefcountBytes) return std::nullopt;
  return DecodeFixed64LE(value);
}

std::string SettingsRecord::Serialize() const {
  std::string out;
  const bool flags = value_files || semantic;
  // The lowest version that can express the settings is written. Chunk families alone give version
  // 2 and 13 bytes; together with value files they give version 3 and 14 bytes, the last being 1 |
  // 2 = 3.
  out.push_back(static_cast<char>(flags            ? kSettingsFlagsVersion
                                  : chunk_families ? kSettingsChunkedVersion
                                                   : kSettingsVersion));
  PutFixed32LE(&out, static_cast<uint32_t>(normalization_mode));
  PutFixed64LE(&out, default_ttl_seconds);
  if (flags) {
    out.push_back(static_cast<char>((value_files ? kSettingsFilesFlag : 0) |
                                    (chunk_families ? kSettingsChunkFlag : 0) |
                                    (semantic ? kSettingsSemanticFlag : 0)));
  }
  return out;
}

bool SettingsRecord::Deserialize(std::string_view data, SettingsRecord* out) {
  if (out == nullptr || data.empty()) return false;
  const uint8_t version = static_cast<uint8_t>(data[0]);
  uint8_t flags = 0;
  if (version == kSettingsVersion || version == kSettingsChunkedVersion) {
    if (data.size() != 13) return false;
    // Version 2 has no flag byte; its meaning is mapped to the flag so that all versions share the
    // assignments below.
    flags = version == kSettingsChunkedVersion ? kSettingsChunkFlag : 0;
  } else if (version == kSettingsFlagsVersion) {
    if (data.size() != 14) return false;
    flags = static_cast<uint8_t>(data[13]);
    // A flag this build does not know is a store it cannot read.
    if ((flags & ~(kSettingsChunkFlag | kSettingsFilesFlag |
                   kSettingsSemanticFlag)) != 0) {
      return false;
    }
  } else {
    return false;
  }
  out->chunk_families = (flags & kSettingsChunkFlag) != 0;
  out->value_files = (flags & kSettingsFilesFlag) != 0;
  out->semantic = (flags & kSettingsSemanticFlag) != 0;
  out->normalization_mode =
      static_cast<int32_t>(DecodeFixed32LE(data.substr(1)));
  out->default_ttl_seconds = DecodeFixed64LE(data.substr(5));
  return true;
}

uint64_t ChunkList::total_bytes() const {
  uint64_t sum = 0;
  for (const ChunkRef& c : chunks) sum += c.size;
  return sum;
}

std::string ChunkList::Serialize() const {
  std::string out;
  out.reserve(6 + chunks.size() * (kDigestBytes + 4));
  out.push_back(static_cast<char>(kChunkListVersion));
  out.push_back(static_cast<char>(chunker_version));
  PutFixed32LE(&out, static_cast<uint32_t>(chunks.size()));
  for (const ChunkRef& c : chunks) {
    // Digests go in without a length, so each must be exactly kDigestBytes long or the list cannot
    // be read back.
    out.append(c.digest);
    PutFixed32LE(&out, c.size);
  }
  return out;
}

bool ChunkList::Deserialize(std::string_view data, ChunkList* out) {
  constexpr size_t kEntry = kDigestBytes + 4;
  if (out == nullptr || data.size() < 6 ||
      static_cast<uint8_t>(data[0]) != kChunkListVersion) {
    return false;
  }
  const uint32_t n = DecodeFixed32LE(data.substr(2));
  // The stored count must match the bytes present before it sizes the vector, so a damaged count
  // cannot cause a huge allocation. With 36-byte entries, 78 bytes hold (78 - 6) / 36 = 2 chunks.
  if ((data.size() - 6) % kEntry != 0 || (data.size() - 6) / kEntry != n) {
    return false;
  }
  out->chunker_version = static_cast<uint8_t>(data[1]);
  out->chunks.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const std::string_view entry = data.substr(6 + i * kEntry, kEntry);
    out->chunks[i].digest.assign(entry.data(), kDigestBytes);
    out->chunks[i].size = DecodeFixed32LE(entry.substr(kDigestBytes));
  }
  return true;
}

std::string MakeChunkCountKey(std::string_view digest, uint8_t shard) {
  std::string key;
  key.reserve(digest.size() + 1);
  // With the digest first, one prefix scan over it meets all shards of a chunk.
  key.append(digest);
  key.push_back(static_cast<char>(shard));
  return key;
}

}  // namespace lumarith::internal
