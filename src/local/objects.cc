#include "local/objects.h"

#include <rocksdb/snapshot.h>
#include <rocksdb/utilities/transaction.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "core/chunker.h"
#include "core/sha256.h"
#include "core/time.h"
#include "local/internal/slices.h"
#include "local/semantic.h"

namespace lumarith::internal {

using rocksdb::ReadOptions;
using rocksdb::Slice;
using rocksdb::Status;
using rocksdb::Transaction;

namespace {

Status LockedRead(Transaction* txn, rocksdb::ColumnFamilyHandle* cf,
                  std::string_view key, std::string* value) {
  return txn->GetForUpdate(ReadOptions(), cf, ToSlice(key), value,
                           /*exclusive=*/true, /*do_validate=*/true);
}

}  // namespace

Status Objects::Create(Transaction* txn, std::string_view id,
                       std::string_view digest, std::string_view value,
                       uint64_t now, uint64_t references, Staged* staged,
                       const ValueFileRef* file) const {
  ObjectMeta meta;
  meta.digest = std::string(digest);
  meta.created_at_us = now;
  meta.last_access_us = now;
  meta.size_bytes = value.size();
  if (file != nullptr) meta.file = *file;
  const std::string meta_bytes = meta.Serialize();
  const std::string lru_key = MakeLRUKey(now, id);
  const std::string count = EncodeRefcount(references);
  const Slice key = ToSlice(id);
  // A chunked object's chunk list takes the place of its value record.
  rocksdb::ColumnFamilyHandle* value_family = f_.object_store;
  std::string list_bytes;
  Slice value_record = ToSlice(value);
  if (file == nullptr && ChunksValue(value.size())) {
    ChunkList list;
    Status s = ChunkValue(value, &list);
    if (!s.ok()) return s;
    s = AcquireChunks(txn, {{id, &list, value}}, staged);
    if (!s.ok()) return s;
    list_bytes = list.Serialize();
    value_family = f_.chunk_list;
    value_record = list_bytes;
  }
  const struct {
    rocksdb::ColumnFamilyHandle* cf;
    Slice key;
    Slice value;
  } records[] = {
      {f_.object_meta, key, meta_bytes},      {f_.lru_index, lru_key, Slice()},
      {f_.dedup_index, ToSlice(digest), key}, {f_.refcount, key, count},
      {value_family, key, value_record},
  };
  for (const auto& r : records) {
    // An object in a value file has no value record.
    if (file != nullptr && r.cf == value_family) continue;
    Status s = txn->Put(r.cf, r.key, r.value, /*assume_tracked=*/false);
    if (!s.ok()) return s;
    ++staged->writes;
  }
  staged->bytes.added += value.size();
  return SemanticIndex(f_).Queue(txn, id);
}

Status Objects::CreateUnread(Transaction* txn, std::vector<NewObject>* objects,
                             uint64_t now, Staged* staged) const {
  std::sort(objects->begin(), objects->end(),
            [](const NewObject& a, const NewObject& b) { return a.id < b.id; });
  ObjectMeta meta;
  meta.created_at_us = now;
  meta.last_access_us = now;
  for (const NewObject& object : *objects) {
    const Slice id = ToSlice(object.id);
    meta.digest = std::string(object.digest);
    meta.size_bytes = object.value.size();
    meta.file.reset();
    if (object.file != nullptr) meta.file = *object.file;
    const std::string meta_bytes = meta.Serialize();
    // All created at `now`, so in id order the LRU keys are in order too.
    const std::string lru_key = MakeLRUKey(now, object.id);
    const std::string count = EncodeRefcount(object.references);
    const bool chunked = object.chunks != nullptr;
    const std::string list_bytes =
        chunked ? object.chunks->Serialize() : std::string();
    const struct {
      rocksdb::ColumnFamilyHandle* cf;
      Slice key;
      Slice value;
    } records[] = {
        {chunked ? f_.chunk_list : f_.object_store, id,
         chunked ? Slice(list_bytes) : ToSlice(object.value)},
        {f_.object_meta, id, meta_bytes},
        {f_.lru_index, lru_key, Slice()},
        {f_.refcount, id, count},
    };
    for (const auto& r : records) {
      // An object in a value file has no value record.
      if (object.file != nullptr && r.cf == f_.object_store) continue;
      Status s = txn->PutUntracked(r.cf, r.key, r.value);
      if (!s.ok()) return s;
      ++staged->writes;
    }
    staged->bytes.added += object.value.size();
    Status s = SemanticIndex(f_).Queue(txn, object.id);
    if (!s.ok()) return s;
  }
  std::sort(objects->begin(), objects->end(),
            [](const NewObject& a, const NewObject& b) {
              return a.digest < b.digest;
            });
  for (const NewObject& object : *objects) {
    Status s = txn->PutUntracked(f_.dedup_index, ToSlice(object.digest),
                                 ToSlice(object.id));
    if (!s.ok()) return s;
    ++staged->writes;
  }
  return Status::OK();
}

Status Objects::ApplyReferences(Transaction* txn, std::string_view id,
                                int64_t delta, bool collect,
                                Staged* staged) const {
  if (delta == 0) return Status::OK();
  std::string stored;
  Status s = LockedRead(txn, f_.refcount, id, &stored);
  uint64_t count = 0;
  if (s.ok()) {
    const std::optional<uint64_t> current = DecodeRefcount(stored);
    if (!current) return Status::Corruption("refcount value is not uint64_le");
    count = *current;
  } else if (!s.IsNotFound()) {
    return s;
  } else if (delta < 0) {
    // As ReleaseReference: maintenance may have removed the object wholly.
    bool gone = false;
    Status g = WhollyGone(txn, id, &gone);
    if (!g.ok()) return g;
    return gone ? Status::OK() : Status::Corruption("refcount underflow");
  }
  uint64_t next = count;
  if (delta > 0) {
    next = count + static_cast<uint64_t>(delta);
  } else {
    const uint64_t released = static_cast<uint64_t>(-(delta + 1)) + 1;
    if (count == 0) return Status::Corruption("refcount underflow");
    if (released > count) {
      // The releases past 0 would each find the object removed, or, kept,
      // at a count of 0.
      if (!collect) return Status::Corruption("refcount underflow");
      next = 0;
    } else {
      next = count - released;
    }
  }
  s = txn->Put(f_.refcount, ToSlice(id), EncodeRefcount(next),
               /*assume_tracked=*/true);
  if (!s.ok()) return s;
  ++staged->writes;
  if (next != 0 || !collect) return Status::OK();
  s = Remove(txn, id, staged);
  if (!s.ok()) return s;
  ++staged->objects_removed;
  return Status::OK();
}

Status Objects::AdjustCount(Transaction* txn, std::string_view id,
                            int64_t delta, uint64_t* new_count,
                            Staged* staged) const {
  if (txn == nullptr) return Status::InvalidArgument("txn is null");
  const bool lower = delta == -1;
  std::string stored;
  Status s = LockedRead(txn, f_.refcount, id, &stored);
  uint64_t count;
  if (s.IsNotFound()) {
    if (lower) return Status::Corruption("refcount underflow");
    count = 1;
  } else if (!s.ok()) {
    return s;
  } else {
    const std::optional<uint64_t> current = DecodeRefcount(stored);
    if (!current) return Status::Corruption("refcount value is not uint64_le");
    if (lower) {
      if (*current == 0) return Status::Corruption("refcount underflow");
      count = *current - 1;
    } else {
      count = *current + 1;
    }
  }
  s = txn->Put(f_.refcount, ToSlice(id), EncodeRefcount(count),
               /*assume_tracked=*/false);
  if (!s.ok()) return s;
  ++staged->writes;
  *new_count = count;
  return Status::OK();
}

Status Objects::AddReference(Transaction* txn, std::string_view id,
                             Staged* staged) const {
  uint64_t count = 0;
  return AdjustCount(txn, id, +1, &count, staged);
}

Status Objects::ReleaseReference(Transaction* txn, std::string_view id,
                                 bool collect, Staged* staged) const {
  uint64_t count = 0;
  Status s = AdjustCount(txn, id, -1, &count, staged);
  if (s.IsCorruption()) {
    // Sweep, Prune and eviction remove objects that keys still point at. A
    // key whose object is wholly gone is released without touching it; an
    // object that is only partly present is real damage and stays an error.
    bool gone = false;
    Status g = WhollyGone(txn, id, &gone);
    if (!g.ok()) return g;
    return gone ? Status::OK() : s;
  }
  if (!s.ok()) return s;
  if (count != 0 || !collect) return Status::OK();
  s = Remove(txn, id, staged);
  if (!s.ok()) return s;
  ++staged->objects_removed;
  return Status::OK();
}

Status Objects::Remove(Transaction* txn, std::string_view id,
                       Staged* staged) const {
  if (txn == nullptr) return Status::InvalidArgument("txn is null");
  const Slice key = ToSlice(id);
  std::string meta_bytes;
  Status s = LockedRead(txn, f_.object_meta, id, &meta_bytes);
  if (s.IsNotFound()) {
    // The dedup and LRU keys are only known from the metadata, so only the
    // value and the count can be cleaned up. The caller discards the
    // transaction on this status anyway.
    txn->Delete(f_.object_store, key, false).PermitUncheckedError();
    txn->Delete(f_.refcount, key, false).PermitUncheckedError();
    // Its chunk list stays: releasing chunks of an object this damaged
    // could take references that are not its own.
    return Status::Corruption("object_meta missing; best-effort cleanup done");
  }
  if (!s.ok()) return s;

  ObjectMeta meta;
  if (!ObjectMeta::Deserialize(meta_bytes, &meta)) {
    return Status::Corruption("Failed to parse object metadata");
  }
  // Unlinked once the removal commits; until then the object still is.
  if (meta.file) staged->released_files.emplace_back(id);

  std::string dedup_target;
  s = LockedRead(txn, f_.dedup_index, meta.digest, &dedup_target);
  if (s.ok()) {
    // A dedup entry naming another object means the digest was taken over
    // since; it belongs to that object now.
    if (dedup_target == id) {
      s = txn->Delete(f_.dedup_index, meta.digest, false);
      if (!s.ok()) return s;
    }
  } else if (!s.IsNotFound()) {
    return s;
  }

  if (f_.has_chunks()) {
    std::string list_bytes;
    s = txn->Get(ReadOptions(), f_.chunk_list, key, &list_bytes);
    if (s.ok()) {
      ChunkList list;
      if (!ChunkList::Deserialize(list_bytes, &list)) {
        return Status::Corruption("chunk list malformed");
      }
      s = ReleaseChunks(txn, id, list, staged);
      if (!s.ok()) return s;
      s = txn->Delete(f_.chunk_list, key, false);
      if (!s.ok()) return s;
    } else if (!s.IsNotFound()) {
      return s;
    }
  }

  if (meta.has_times()) {
    // A delete that cannot take its lock fails the attempt, which is then
    // retried: an entry left behind would outlive its object.
    s = txn->Delete(f_.lru_index, MakeLRUKey(meta.last_access_us, id), false);
    if (!s.ok()) return s;
  }

  for (rocksdb::ColumnFamilyHandle* cf :
       {f_.object_store, f_.object_meta, f_.refcount}) {
    s = txn->Delete(cf, key, false);
    if (!s.ok()) return s;
  }
  s = SemanticIndex(f_).Forget(txn, id);
  if (!s.ok()) return s;

  // One removal counts as the five records it takes away, whichever of the
  // dedup and LRU entries were still there to delete.
  staged->writes += 5;
  staged->bytes.removed += meta.size_bytes;
  return Status::OK();
}

Status Objects::Renew(Transaction* txn, std::string_view id, uint64_t now,
                      bool* renewed, Staged* staged) const {
  *renewed = false;
  std::string meta_bytes;
  Status s = LockedRead(txn, f_.object_meta, id, &meta_bytes);
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  ObjectMeta meta;
  ObjectMeta::Deserialize(meta_bytes, &meta);
  if (!meta.has_times() || ElapsedMicros(now, meta.created_at_us) == 0) {
    return Status::OK();
  }
  meta.created_at_us = now;
  s = txn->Put(f_.object_meta, ToSlice(id), meta.Serialize(), false);
  if (!s.ok()) return s;
  ++staged->writes;
  *renewed = true;
  return Status::OK();
}

Objects::TouchResult Objects::Touch(Transaction* txn, std::string_view id,
                                    uint64_t now, uint64_t interval_us,
                                    Staged* staged) const {
  std::string meta_bytes;
  if (!LockedRead(txn, f_.object_meta, id, &meta_bytes).ok()) {
    return TouchResult::kSkipped;
  }
  ObjectMeta meta;
  ObjectMeta::Deserialize(meta_bytes, &meta);
  if (!meta.has_times()) return TouchResult::kSkipped;
  // A clock set back gives no elapsed time: not due, unless every read is.
  if (ElapsedMicros(now, meta.last_access_us) < interval_us) {
    return TouchResult::kNotDue;
  }
  const uint64_t old_access = meta.last_access_us;
  meta.last_access_us = now;
  // The three writes stand or fall together: a touch that moved the
  // metadata but not the LRU entry, committed with the other touches of a
  // batch, would leave one object with two LRU entries or none. A lock the
  // touch cannot take at once fails its write even without a holder (the
  // lock table's mutex is only tried), so this is an everyday path.
  txn->SetSavePoint();
  if (txn->Put(f_.object_meta, ToSlice(id), meta.Serialize(), false).ok() &&
      txn->Delete(f_.lru_index, MakeLRUKey(old_access, id), false).ok() &&
      txn->Put(f_.lru_index, MakeLRUKey(now, id), Slice(), false).ok()) {
    // Nothing was rolled back, so the save point has nothing left to guard.
    txn->PopSavePoint().PermitUncheckedError();
    staged->writes += 3;
    return TouchResult::kWritten;
  }
  return txn->RollbackToSavePoint().ok() ? TouchResult::kSkipped
                                         : TouchResult::kBroken;
}

Status Objects::ReadFile(rocksdb::DB* db, const ReadOptions& options,
                         const Slice& id, ValueOut* value) const {
  std::string meta_bytes;
  Status s = db->Get(options, f_.object_meta, id, &meta_bytes);
  if (!s.ok()) return s;
  const std::optional<ValueFileRef> file = ReadMetaFile(meta_bytes);
  if (!file || files_ == nullptr) return Status::NotFound();
  const uint64_t size = ReadMetaTimes(meta_bytes).size_bytes;
  if (size > std::numeric_limits<size_t>::max() / 2) {
    return Status::Corruption("value file size out of range");
  }
  const std::string_view object_id(id.data(), id.size());
  if (value->pieces != nullptr) {
    char* dest = value->pieces->Allocate(static_cast<size_t>(size));
    if (dest == nullptr && size != 0) {
      return Status::Aborted("no memory for the value");
    }
    s = files_->Read(object_id, size, &file->crc32c, dest);
    value->assembled = s.ok();
    value->assembled_bytes = static_cast<size_t>(size);
  } else {
    std::string* self = value->slice->GetSelf();
    self->resize(static_cast<size_t>(size));
    s = files_->Read(object_id, size, &file->crc32c, self->data());
    if (s.ok()) value->slice->PinSelf();
  }
  // A removal unlinks the file only after its commit: an object whose
  // metadata is gone by now was removed since it was looked up, and reads
  // as not found, as one removed a moment earlier would.
  if (IsMissingValueFile(s) &&
      db->Get(ReadOptions(), f_.object_meta, id, &meta_bytes).IsNotFound()) {
    return Status::NotFound();
  }
  return s;
}

Status Objects::ReadValue(rocksdb::DB* db, const ReadOptions& options,
                          const Slice& id, ValueOut* value) const {
  Status s = db->Get(options, f_.object_store, id, value->slice);
  if (!s.IsNotFound()) return s;
  value->slice->Reset();
  Status elsewhere = ReadElsewhere(db, options, id, value);
  return elsewhere.IsNotFound() ? s : elsewhere;
}

Status Objects::ReadElsewhere(rocksdb::DB* db, const ReadOptions& options,
                              const Slice& id, ValueOut* value) const {
  if (files_ != nullptr) {
    Status in_file = ReadFile(db, options, id, value);
    if (!in_file.IsNotFound()) return in_file;
  }
  if (!f_.has_chunks()) return Status::NotFound();
  if (value->pieces != nullptr) {
    Status s =
        ReadChunked(db, options, id, value->pieces, &value->assembled_bytes);
    value->assembled = s.ok();
    return s;
  }
  Status s = ReadChunked(db, options, id, value->slice->GetSelf());
  if (s.ok()) value->slice->PinSelf();
  return s;
}

Status Objects::ReadWholeValue(rocksdb::DB* db, const ReadOptions& options,
                               const Slice& id,
                               rocksdb::PinnableSlice* value) const {
  Status s = db->Get(options, f_.object_store, id, value);
  if (s.IsNotFound() && (f_.has_chunks() || files_ != nullptr)) {
    return Status::Incomplete("a chunked value or a value file");
  }
  return s;
}

Status Objects::ReadChunkList(rocksdb::DB* db, const ReadOptions& options,
                              const Slice& id, ChunkList* list) const {
  if (!f_.has_chunks()) return Status::NotFound();
  // A per-thread buffer: lists of large values run to kilobytes.
  thread_local std::string bytes;
  Status s = db->Get(options, f_.chunk_list, id, &bytes);
  if (!s.ok()) return s;
  if (!ChunkList::Deserialize(bytes, list)) {
    return Status::Corruption("chunk list malformed");
  }
  return Status::OK();
}

Status Objects::ReadChunks(rocksdb::DB* db, const ReadOptions& options,
                           const Slice& id, ChunkList* list,
                           std::vector<rocksdb::PinnableSlice>* chunks) const {
  // The list and its chunks are read as of one sequence number. Read apart,
  // a removal committed in between could release chunks that the list read
  // before it still names, and a race would be reported as damage.
  ReadOptions at = options;
  std::optional<rocksdb::ManagedSnapshot> snapshot;
  if (at.snapshot == nullptr) {
    snapshot.emplace(db);
    at.snapshot = snapshot->snapshot();
  }
  Status s = ReadChunkList(db, at, id, list);
  if (!s.ok()) return s;
  const size_t n = list->chunks.size();
  std::vector<Slice> keys;
  keys.reserve(n);
  for (const ChunkRef& c : list->chunks) keys.push_back(c.digest);
  chunks->clear();
  chunks->resize(n);
  std::vector<Status> statuses(n);
  if (n != 0) {
    // The one-family form: RocksDB 7's transactional database hands only
    // that one to the batched lookup; the form with a family per key falls
    // back to a lookup per key, copied twice.
    db->MultiGet(at, f_.chunk_store, n, keys.data(), chunks->data(),
                 statuses.data());
  }
  for (size_t i = 0; i < n; ++i) {
    if (statuses[i].IsNotFound()) return Status::Corruption("chunk missing");
    if (!statuses[i].ok()) return statuses[i];
    if ((*chunks)[i].size() != list->chunks[i].size) {
      return Status::Corruption("chunk size mismatch");
    }
  }
  return Status::OK();
}

Status Objects::ReadChunked(rocksdb::DB* db, const ReadOptions& options,
                            const Slice& id, std::string* value) const {
  ChunkList list;
  std::vector<rocksdb::PinnableSlice> chunks;
  Status s = ReadChunks(db, options, id, &list, &chunks);
  if (!s.ok()) return s;
  value->clear();
  value->reserve(list.total_bytes());
  for (const rocksdb::PinnableSlice& chunk : chunks) {
    value->append(chunk.data(), chunk.size());
  }
  return Status::OK();
}

Status Objects::ReadChunked(rocksdb::DB* db, const ReadOptions& options,
                            const Slice& id, ValueBuffer* pieces,
                            size_t* size) const {
  ChunkList list;
  std::vector<rocksdb::PinnableSlice> chunks;
  Status s = ReadChunks(db, options, id, &list, &chunks);
  if (!s.ok()) return s;
  const size_t total = list.total_bytes();
  char* out = pieces->Allocate(total);
  if (out == nullptr) return Status::Aborted("no memory for the value");
  for (const rocksdb::PinnableSlice& chunk : chunks) {
    memcpy(out, chunk.data(), chunk.size());
    out += chunk.size();
  }
  *size = total;
  return Status::OK();
}

Status Objects::ChunkValue(std::string_view value, ChunkList* list) {
  list->chunker_version = kChunkerVersion;
  list->chunks.clear();
  size_t start = 0;
  for (size_t end : ChunkEnds(value)) {
    ChunkRef ref;
    if (!Sha256(value.substr(start, end - start), &ref.digest)) {
      return Status::Corruption("SHA-256 of a chunk failed");
    }
    ref.size = static_cast<uint32_t>(end - start);
    list->chunks.push_back(std::move(ref));
    start = end;
  }
  return Status::OK();
}

Status Objects::AcquireChunks(Transaction* txn,
                              const std::vector<ChunkedObject>& objects,
                              Staged* staged) const {
  if (!f_.has_chunks()) return Status::InvalidArgument("no chunk families");
  // Each count record's gain, with the bytes of its chunk, in lock order.
  struct Gain {
    uint64_t references = 0;
    std::string_view bytes;
  };
  std::map<std::string, Gain> gains;
  for (const ChunkedObject& object : objects) {
    const uint8_t shard = ChunkShard(object.id);
    size_t offset = 0;
    for (const ChunkRef& c : object.list->chunks) {
      Gain& gain = gains[MakeChunkCountKey(c.digest, shard)];
      ++gain.references;
      gain.bytes = object.value.substr(offset, c.size);
      offset += c.size;
    }
  }
  std::string stored;
  rocksdb::PinnableSlice present;
  for (const auto& [count_key, gain] : gains) {
    Status s = LockedRead(txn, f_.chunk_count, count_key, &stored);
    uint64_t count = 0;
    if (s.ok()) {
      const std::optional<uint64_t> current = DecodeRefcount(stored);
      if (!current) return Status::Corruption("chunk count is not uint64_le");
      count = *current;
    } else if (!s.IsNotFound()) {
      return s;
    }
    if (count == 0) {
      // Other shards may hold the chunk. None can lose it meanwhile: the
      // last release takes every shard's lock, this one's included.
      const Slice digest(count_key.data(), kDigestBytes);
      present.Reset();
      s = txn->Get(ReadOptions(), f_.chunk_store, digest, &present);
      if (s.IsNotFound()) {
        // Untracked: every writer of a digest writes the same bytes, and
        // the shard lock above orders this against the chunk's removal.
        s = txn->PutUntracked(f_.chunk_store, digest, ToSlice(gain.bytes));
        if (!s.ok()) return s;
        ++staged->writes;
        ++staged->chunks_written;
      } else if (!s.ok()) {
        return s;
      }
    }
    s = txn->Put(f_.chunk_count, count_key,
                 EncodeRefcount(count + gain.references),
                 /*assume_tracked=*/true);
    if (!s.ok()) return s;
    ++staged->writes;
  }
  return Status::OK();
}

Status Objects::ReleaseChunks(Transaction* txn, std::string_view id,
                              const ChunkList& list, Staged* staged) const {
  const uint8_t shard = ChunkShard(id);
  std::map<std::string, uint64_t> losses;  // count key -> references
  for (const ChunkRef& c : list.chunks) {
    ++losses[MakeChunkCountKey(c.digest, shard)];
  }
  std::string stored;
  for (const auto& [count_key, references] : losses) {
    Status s = LockedRead(txn, f_.chunk_count, count_key, &stored);
    if (s.IsNotFound()) return Status::Corruption("chunk count underflow");
    if (!s.ok()) return s;
    const std::optional<uint64_t> count = DecodeRefcount(stored);
    if (!count) return Status::Corruption("chunk count is not uint64_le");
    if (*count < references) return Status::Corruption("chunk count underflow");
    if (*count > references) {
      s = txn->Put(f_.chunk_count, count_key,
                   EncodeRefcount(*count - references),
                   /*assume_tracked=*/true);
      if (!s.ok()) return s;
      ++staged->writes;
      continue;
    }
    s = txn->Delete(f_.chunk_count, count_key, /*assume_tracked=*/true);
    if (!s.ok()) return s;
    ++staged->writes;
    // This shard is empty: the chunk goes unless another shard counts it.
    // The others are locked after this one, out of (digest, shard) order;
    // two releases that empty two shards of one chunk at once can
    // deadlock, which detection breaks and the retry resolves.
    const std::string_view digest(count_key.data(), kDigestBytes);
    bool held = false;
    for (size_t other = 0; other < kChunkCountShards && !held; ++other) {
      if (other == shard) continue;
      s = LockedRead(txn, f_.chunk_count,
                     MakeChunkCountKey(digest, static_cast<uint8_t>(other)),
                     &stored);
      if (s.ok()) {
        held = true;
      } else if (!s.IsNotFound()) {
        return s;
      }
    }
    if (held) continue;
    s = txn->Delete(f_.chunk_store, ToSlice(digest), /*assume_tracked=*/false);
    if (!s.ok()) return s;
    ++staged->writes;
    ++staged->chunks_removed;
  }
  return Status::OK();
}

std::optional<MetaTimes> Objects::ReadTimes(rocksdb::DB* db,
                                            const ReadOptions& options,
                                            const Slice& id,
                                            std::string* buffer) const {
  if (!db->Get(options, f_.object_meta, id, buffer).ok()) return std::nullopt;
  const MetaTimes times = ReadMetaTimes(*buffer);
  if (!times.has_times()) return std::nullopt;
  return times;
}

std::optional<uint64_t> Objects::LockedCount(Transaction* txn,
                                             std::string_view id) const {
  std::string value;
  if (!LockedRead(txn, f_.refcount, id, &value).ok()) return std::nullopt;
  return DecodeRefcount(value);
}

std::optional<MetaTimes> Objects::LockedTimes(Transaction* txn,
                                              std::string_view id) const {
  std::string bytes;
  if (!LockedRead(txn, f_.object_meta, id, &bytes).ok()) return std::nullopt;
  const MetaTimes times = ReadMetaTimes(bytes);
  if (!times.has_times()) return std::nullopt;
  return times;
}

Status Objects::WhollyGone(Transaction* txn, std::string_view id,
                           bool* gone) const {
  std::string ignored;
  *gone = false;
  for (rocksdb::ColumnFamilyHandle* cf : {f_.refcount, f_.object_meta}) {
    Status s = LockedRead(txn, cf, id, &ignored);
    if (s.ok()) return Status::OK();
    if (!s.IsNotFound()) return s;
  }
  // Pinned: a large value is not copied only to be dropped.
  rocksdb::PinnableSlice value;
  for (rocksdb::ColumnFamilyHandle* cf : {f_.object_store, f_.chunk_list}) {
    if (cf == nullptr) continue;
    value.Reset();
    Status s = txn->Get(ReadOptions(), cf, ToSlice(id), &value);
    if (s.ok()) return Status::OK();
    if (!s.IsNotFound()) return s;
  }
  *gone = true;
  return Status::OK();
}

}  // namespace lumarith::internal
