// Objects: how one stored content is laid out on disk, created, referenced,
// touched and destroyed.
//
// An object is five records under its random 16-byte id (byte forms in
// internal/records.h):
//
//   lumarith_object_store  id -> the value, exactly as first put
//   lumarith_object_meta   id -> ObjectMeta: digest, creation and last
//                          access times, size
//   lumarith_lru_index     MakeLRUKey(last access, id) -> empty; exactly one
//                          per object with times, so eviction walks them in
//                          access order
//   lumarith_dedup_index   digest -> id, while this object owns the digest
//   lumarith_refcount      id -> number of keys pointing at it (8 bytes)
//
// A chunked object (one created with chunking on, of at least
// chunk_min_value_bytes) has no value record but a chunk list, and holds a
// reference on each chunk it names (records.h). An object in a value file
// (value_files.h) has no value record either: its metadata names the file
// and holds the value's CRC32C, and its file goes after the removal of its
// records commits (Staged::released_files).
//
// Keys live in lumarith_user_kv (key -> id) and are the callers' business;
// everything else is staged here, into a transaction the caller begins and
// commits. Locking reads take exclusive locks. On any non-OK status the
// caller must discard the transaction: a failed staging may have staged
// part of its writes.

#ifndef LUMARITH_LOCAL_OBJECTS_H_
#define LUMARITH_LOCAL_OBJECTS_H_

#include <rocksdb/db.h>
#include <rocksdb/status.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pending_bytes.h"
#include "local/families.h"
#include "local/internal/records.h"
#include "local/value_files.h"
#include "lumarith/store.h"

namespace rocksdb {
class Transaction;
}  // namespace rocksdb

namespace lumarith::internal {

// What the operations below staged into one transaction, for the caller to
// apply after the commit and to report.
struct Staged {
  int32_t writes = 0;           // records written or deleted
  int32_t objects_removed = 0;  // objects removed by collection
  int32_t chunks_written = 0;   // chunks new to the store
  int32_t chunks_removed = 0;   // chunks no object names any more
  PendingBytes bytes;
  // Objects removed whose value files go once the removal commits.
  std::vector<std::string> released_files;
};

// Where a read leaves a value: in `slice`, pinned or copied; or, for a
// chunked object when `pieces` is set, assembled in the memory that
// `pieces` hands out, `slice` then left empty.
struct ValueOut {
  explicit ValueOut(rocksdb::PinnableSlice* slice,
                    ValueBuffer* pieces = nullptr)
      : slice(slice), pieces(pieces) {}

  size_t size() const { return assembled ? assembled_bytes : slice->size(); }

  rocksdb::PinnableSlice* slice;
  ValueBuffer* pieces;
  bool assembled = false;  // the value went to `pieces`
  size_t assembled_bytes = 0;
};

class Objects {
 public:
  Objects() = default;
  // Values of `chunk_min_value_bytes` or more are created chunked when the
  // chunk families are open; 0 creates none.
  explicit Objects(const Families& families, uint64_t chunk_min_value_bytes = 0,
                   ValueFiles* files = nullptr)
      : f_(families),
        chunk_min_value_bytes_(chunk_min_value_bytes),
        files_(files) {}

  // Whether a new object of `size` bytes is created chunked.
  bool ChunksValue(size_t size) const {
    return f_.has_chunks() && chunk_min_value_bytes_ != 0 &&
           size >= chunk_min_value_bytes_;
  }
  // Cuts `value` into chunks and digests each into `*list`.
  // Corruption when the digest cannot be computed.
  static rocksdb::Status ChunkValue(std::string_view value, ChunkList* list);

  // A new chunked object: its fresh id, its chunk list and its value.
  struct ChunkedObject {
    std::string_view id;
    const ChunkList* list;
    std::string_view value;
  };
  // Stages the chunk references of new objects: each names each chunk in
  // its list once more, and a chunk new to the store is written. The count
  // records are locked in (digest, shard) order over all of `objects`, so
  // that concurrent puts of values sharing chunks queue rather than
  // deadlock. Must be staged while the transaction indexes its writes.
  rocksdb::Status AcquireChunks(rocksdb::Transaction* txn,
                                const std::vector<ChunkedObject>& objects,
                                Staged* staged) const;

  // Stages the five records of a new object `id` (fresh, from
  // RandomObjectId128) holding `value`, whose content digest is `digest`,
  // created and last accessed at `now`, with a count of `references`. The
  // value goes last: a transaction's write batch grows by doubling, so each
  // write staged after a large value copies it again, so the caller stages
  // this after its other writes.
  // With `file`, the value is already in the object's value file (written
  // under `id`), and only its length is taken from `value`: the object gets
  // no value record.
  // The first failing write's status.
  rocksdb::Status Create(rocksdb::Transaction* txn, std::string_view id,
                         std::string_view digest, std::string_view value,
                         uint64_t now, uint64_t references, Staged* staged,
                         const ValueFileRef* file = nullptr) const;

  // One new object of a batch, that knows all its references up front.
  struct NewObject {
    std::string_view id;  // fresh, from RandomObjectId128
    std::string_view digest;
    std::string_view value;
    uint64_t references;
    // Set for an object to be stored chunked, after AcquireChunks staged
    // its references.
    const ChunkList* chunks = nullptr;
    // Set for an object whose value is already in its value file.
    const ValueFileRef* file = nullptr;
  };
  // Stages the five records of each of `objects` with its count, created
  // and last accessed at `now`. The records are written without locks and
  // past the transaction's read index: nobody else can know a fresh id, so
  // the caller must already hold the lock on each digest (a locking read of
  // it found nothing), stage this after every read the transaction makes,
  // and read none of these records back. Sorts `objects`: each family's
  // records are staged in key order, which makes the commit's memtable
  // inserts walk forward instead of searching from the top for each.
  // The first failing write's status.
  rocksdb::Status CreateUnread(rocksdb::Transaction* txn,
                               std::vector<NewObject>* objects, uint64_t now,
                               Staged* staged) const;

  // Changes the count of `id` by `delta` at once, as that many single
  // AddReference or ReleaseReference calls would leave it: lowered to 0
  // with `collect` set, the object is removed, and releasing a wholly
  // removed object leaves it as it is. Corruption "refcount underflow" for a
  // release from a stored 0, or below 0 without `collect`; the statuses of
  // AdjustCount and Remove.
  rocksdb::Status ApplyReferences(rocksdb::Transaction* txn,
                                  std::string_view id, int64_t delta,
                                  bool collect, Staged* staged) const;

  // Raises the count of `id` by one (a missing count record counts as 0).
  // Corruption "refcount value is not uint64_le"; a read or write status.
  rocksdb::Status AddReference(rocksdb::Transaction* txn, std::string_view id,
                               Staged* staged) const;

  // Lowers the count of `id` by one; when that was the last reference and
  // `collect` is set, removes the object. An object that maintenance
  // removed wholly while keys still pointed at it is released as it is.
  // Corruption "refcount underflow" for a missing or zero count of an object
  // that is partly present; the statuses of AdjustCount and Remove.
  rocksdb::Status ReleaseReference(rocksdb::Transaction* txn,
                                   std::string_view id, bool collect,
                                   Staged* staged) const;

  // Stages the removal of all five records of `id`, whatever its count. A
  // dedup entry that names another object is left alone.
  // InvalidArgument "txn is null"; Corruption "object_meta missing;
  // best-effort cleanup done" (value and count deletes are staged);
  // Corruption "Failed to parse object metadata"; a read's or delete's own
  // status.
  rocksdb::Status Remove(rocksdb::Transaction* txn, std::string_view id,
                         Staged* staged) const;

  // Stages `now` as the creation time of `id`, from which its time to live
  // runs, and sets `*renewed`; for a put of content already stored, so that
  // the value just put reads for a full time to live whatever the age of
  // the object it joins. An object created at `now` or later (a clock set
  // back), or without metadata or times, is left alone.
  rocksdb::Status Renew(rocksdb::Transaction* txn, std::string_view id,
                        uint64_t now, bool* renewed, Staged* staged) const;

  enum class TouchResult {
    kWritten,  // the new access time was staged
    kNotDue,   // the last recorded access is too recent
    kSkipped,  // locked, gone, without times, or a write failed; nothing of
               // this touch is staged
    kBroken,   // a write failed and could not be taken back: the
               // transaction holds part of a touch and must be discarded
  };
  // Moves the access time of `id` to `now` in its metadata and LRU entry
  // when at least `interval_us` has passed since the recorded one: all three
  // writes, or none of them.
  TouchResult Touch(rocksdb::Transaction* txn, std::string_view id,
                    uint64_t now, uint64_t interval_us, Staged* staged) const;

  // Lowers (delta == -1) or raises (any other delta) the count of `id` by
  // one, storing the count written in `*new_count` on success.
  // InvalidArgument "txn is null"; Corruption "refcount underflow" when
  // lowering a missing or zero count; Corruption "refcount value is not
  // uint64_le"; the read's or write's own status.
  rocksdb::Status AdjustCount(rocksdb::Transaction* txn, std::string_view id,
                              int64_t delta, uint64_t* new_count,
                              Staged* staged) const;

  // Reads without locks, as of `options` (latest, or a snapshot).
  // The value of `id` into `*value`, reassembled from its chunks for a
  // chunked object, read from its file for one in a value file: the read's
  // status, ReadChunked's or ValueFiles::Read's.
  rocksdb::Status ReadValue(rocksdb::DB* db,
                            const rocksdb::ReadOptions& options,
                            const rocksdb::Slice& id, ValueOut* value) const;
  // The value of `id`, which has no value record, from its value file or
  // its chunks: NotFound when it has neither; otherwise as ReadValue.
  rocksdb::Status ReadElsewhere(rocksdb::DB* db,
                                const rocksdb::ReadOptions& options,
                                const rocksdb::Slice& id,
                                ValueOut* value) const;
  // The value record of `id` into `*value`, for reads that must not
  // assemble a chunked object or read a value file: Incomplete "a chunked
  // value or a value file" for either (no record, in a store with chunks or
  // value files); otherwise the read's status.
  rocksdb::Status ReadWholeValue(rocksdb::DB* db,
                                 const rocksdb::ReadOptions& options,
                                 const rocksdb::Slice& id,
                                 rocksdb::PinnableSlice* value) const;
  // The value of the chunked object `id`, its chunks read in one batched
  // lookup, into `*value` or into memory from `*pieces`, `*size` bytes.
  // NotFound when `id` has no chunk list; Aborted "no memory for the value"
  // when `pieces` has none; Corruption "chunk list malformed", "chunk
  // missing" or "chunk size mismatch"; a read's status.
  rocksdb::Status ReadChunked(rocksdb::DB* db,
                              const rocksdb::ReadOptions& options,
                              const rocksdb::Slice& id,
                              std::string* value) const;
  rocksdb::Status ReadChunked(rocksdb::DB* db,
                              const rocksdb::ReadOptions& options,
                              const rocksdb::Slice& id, ValueBuffer* pieces,
                              size_t* size) const;
  // The chunks of `id`'s list, pinned, each checked against its size.
  // ReadChunked's statuses but Aborted.
  rocksdb::Status ReadChunks(rocksdb::DB* db,
                             const rocksdb::ReadOptions& options,
                             const rocksdb::Slice& id, ChunkList* list,
                             std::vector<rocksdb::PinnableSlice>* chunks) const;
  // The chunk list of `id` into `*list`: NotFound for an object stored
  // whole (or a store without chunks), Corruption for an unreadable list.
  rocksdb::Status ReadChunkList(rocksdb::DB* db,
                                const rocksdb::ReadOptions& options,
                                const rocksdb::Slice& id,
                                ChunkList* list) const;
  // The times of `id`'s metadata, read into `*buffer`; empty when the record
  // is missing, unreadable or carries no times.
  std::optional<MetaTimes> ReadTimes(rocksdb::DB* db,
                                     const rocksdb::ReadOptions& options,
                                     const rocksdb::Slice& id,
                                     std::string* buffer) const;

  // Reads under an exclusive lock, for a removal's re-check.
  // The count of `id`; empty when missing, unreadable or malformed.
  std::optional<uint64_t> LockedCount(rocksdb::Transaction* txn,
                                      std::string_view id) const;
  // The times of `id`; empty as for ReadTimes.
  std::optional<MetaTimes> LockedTimes(rocksdb::Transaction* txn,
                                       std::string_view id) const;

 private:
  // True when no record of `id` is left (no count, no metadata, no value).
  rocksdb::Status WhollyGone(rocksdb::Transaction* txn, std::string_view id,
                             bool* gone) const;

  // The value of `id` from its value file, as ReadValue: NotFound when
  // `id` has no value file.
  rocksdb::Status ReadFile(rocksdb::DB* db, const rocksdb::ReadOptions& options,
                           const rocksdb::Slice& id, ValueOut* value) const;

  // Stages the release of the references the chunk list of `id` holds,
  // collecting every chunk no object names any more.
  rocksdb::Status ReleaseChunks(rocksdb::Transaction* txn, std::string_view id,
                                const ChunkList& list, Staged* staged) const;

  Families f_;
  uint64_t chunk_min_value_bytes_ = 0;
  ValueFiles* files_ = nullptr;
};

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_OBJECTS_H_
