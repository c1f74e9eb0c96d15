/*
 * Keeps an index that finds objects with similar text, spread over five column families that are
 * changed only through the caller's transaction. A new id first waits in the queue; a later
 * transaction turns the object's value into a signature, band entries and perhaps a vector, and
 * takes the id off the queue in the same commit. A search goes the other way: from a signature to
 * its band buckets, to the ids found there, to their stored signatures for a score, and at last to
 * the keys that point at each id. Removing an object has to undo all of this, and needs the stored
 * signature to find the band entries.
 */
#include "local/semantic.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "core/ids.h"
#include "local/internal/slices.h"
#include "local/vectors.h"

namespace lumarith::internal {

using rocksdb::Slice;
using rocksdb::Status;

namespace {

using internal::kObjectIdBytes;

// Deletes every entry of `cf` under `prefix`, inside `txn`.
Status DeletePrefix(rocksdb::Transaction* txn, rocksdb::ColumnFamilyHandle* cf,
                    std::string_view prefix) {
  rocksdb::ReadOptions options;
  // Raising the last byte gives an exclusive upper bound: prefix 12 ff drops its ff and becomes
  // 13, and every key from 12 ff up to 13 starts with 12 ff.
  std::string upper(prefix);
  // The first key past every key under `prefix` (ids are never all 0xff).
  while (!upper.empty() && static_cast<unsigned char>(upper.back()) == 0xff) {
    upper.pop_back();
  }
  // An empty prefix, or one of only 0xff bytes, has no such bound; nothing is deleted then, rather
  // than everything to the end of the family.
  if (upper.empty()) return Status::OK();
  upper.back() =
      static_cast<char>(static_cast<unsigned char>(upper.back()) + 1);
  // The read options keep a pointer to this slice, and the slice one into `upper`, so both must
  // outlive the iterator.
  const Slice upper_slice(upper);
  options.iterate_upper_bound = &upper_slice;
  std::unique_ptr<rocksdb::Iterator> it(txn->GetIterator(options, cf));
  // Keys are collected before the first delete, because the iterator also walks the transaction's
  // own pending writes, which the deletes change.
  std::vector<std::string> keys;
  for (it->Seek(ToSlice(prefix)); it->Valid(); it->Next()) {
    keys.push_back(it->key().ToString());
  }
  if (!it->status().ok()) return it->status();
  for (const std::string& key : keys) {
    // Each delete takes the key's lock, so it can fail on a lock wait; the caller then has to give
    // up the whole transaction.
    Status s = txn->Delete(cf, key, /*assume_tracked=*/false);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

// The key is one band byte, the bucket in four bytes with the highest first, then the id: band 3
// and bucket 0x00010203 give 03 00 01 02 03 and the id. Ascending bands are thus ascending keys,
// and an empty id gives the prefix that Candidates seeks to.
std::string BandKey(int band, uint32_t bucket, std::string_view id) {
  std::string key;
  key.reserve(kBandPrefixBytes + id.size());
  key.push_back(static_cast<char>(band));
  for (int shift = 24; shift >= 0; shift -= 8) {
    key.push_back(static_cast<char>((bucket >> shift) & 0xff));
  }
  key.append(id);
  return key;
}

Status SemanticIndex::Queue(rocksdb::Transaction* txn,
                            std::string_view id) const {
  if (!enabled()) return Status::OK();
  // The id is new: nothing else can hold its entry.
  return txn->PutUntracked(f_.semantic_queue, ToSlice(id), Slice());
}

// Removes what the index holds for an object, whether it was indexed or still waits in the queue.
// Any failure leaves the removal half staged, so the transaction must not be committed after one.
Status SemanticIndex::Forget(rocksdb::Transaction* txn,
                             std::string_view id) const {
  if (!enabled()) return Status::OK();
  Status s = txn->Delete(f_.semantic_queue, ToSlice(id), false);
  if (!s.ok()) return s;
  std::string record;
  s = txn->Get(rocksdb::ReadOptions(), f_.semantic_signatures, ToSlice(id),
               &record);
  if (s.ok()) {
    minhash::Signature signature;
    // A record of one byte holds only the kind, so there are no band entries to remove. Otherwise
    // the buckets are computed again from the signature, which is why it is read before its record
    // is deleted.
    if (record.size() > 1 &&
        minhash::Parse(std::string_view(record).substr(1), &signature)) {
      const minhash::Bands bands = minhash::BandsOf(signature);
      for (int band = 0; band < minhash::kBands; ++band) {
        s = txn->Delete(f_.semantic_bands, BandKey(band, bands[band], id),
                        false);
        if (!s.ok()) return s;
      }
    }
    s = txn->Delete(f_.semantic_signatures, ToSlice(id), false);
    if (!s.ok()) return s;
  } else if (!s.IsNotFound()) {
    return s;
  }
  s = txn->Delete(f_.semantic_vectors, ToSlice(id), false);
  if (!s.ok()) return s;
  // Key entries begin with the object's id, so one prefix covers them however many keys share the
  // object.
  return DeletePrefix(txn, f_.semantic_keys, id);
}

Status SemanticIndex::PutVector(rocksdb::Transaction* txn, std::string_view id,
                                const std::vector<float>& unit) const {
  // The object's locked metadata orders every change to its entries.
  return txn->PutUntracked(f_.semantic_vectors, ToSlice(id),
                           EncodeVector(unit));
}

// OK with `*out` empty means there is no usable vector; an error means the read itself failed.
Status SemanticIndex::VectorOf(rocksdb::DB* db, std::string_view id,
                               size_t dimension,
                               std::optional<std::vector<float>>* out) const {
  out->reset();
  rocksdb::PinnableSlice record;
  Status s = db->Get(rocksdb::ReadOptions(), f_.semantic_vectors, ToSlice(id),
                     &record);
  if (s.IsNotFound()) return Status::OK();
  if (!s.ok()) return s;
  std::vector<float> vector;
  // One of another dimension is another embedder's: as good as none.
  if (DecodeVector(record, dimension, &vector)) *out = std::move(vector);
  return Status::OK();
}

// A null `old_id` is a key that had no object, a null `new_id` a key being removed. Moving key a
// from object X to Y deletes the entry Xa and writes Ya; the delete comes first, so equal ids
// would still leave the entry in place.
Status SemanticIndex::MoveKey(rocksdb::Transaction* txn, std::string_view key,
                              const std::string* old_id,
                              const std::string* new_id) const {
  if (!enabled()) return Status::OK();
  // The key's own lock orders every change to its entries.
  if (old_id != nullptr) {
    Status s =
        txn->DeleteUntracked(f_.semantic_keys, *old_id + std::string(key));
    if (!s.ok()) return s;
  }
  if (new_id != nullptr) {
    return txn->PutUntracked(f_.semantic_keys, *new_id + std::string(key),
                             Slice());
  }
  return Status::OK();
}

// Returns up to `limit` committed ids, in id order and not in order of arrival. Reading takes
// nothing off the queue: an id comes back on the next call until Index or Dequeue has committed.
Status SemanticIndex::Queued(rocksdb::DB* db, size_t limit,
                             std::vector<std::string>* ids) const {
  ids->clear();
  std::unique_ptr<rocksdb::Iterator> it(
      db->NewIterator(rocksdb::ReadOptions(), f_.semantic_queue));
  for (it->SeekToFirst(); it->Valid() && ids->size() < limit; it->Next()) {
    ids->push_back(it->key().ToString());
  }
  return it->status();
}

// Every kind of value gets a signature record, even one that cannot be searched, so that it counts
// as handled. Only a value with a signature gets band entries, and a vector if `unit` is given;
// for other values `unit` is ignored and `*vector_stored` stays false.
Status SemanticIndex::Index(rocksdb::Transaction* txn, std::string_view id,
                            std::string_view value,
                            const std::vector<float>* unit,
                            bool* vector_stored) const {
  if (vector_stored != nullptr) *vector_stored = false;
  const std::optional<minhash::Signature> signature = minhash::SignText(value);
  // Text without a word is as good as too small.
  const minhash::Indexable kind =
      signature ? minhash::Indexable::kText
      : minhash::Classify(value) == minhash::Indexable::kNotText
          ? minhash::Indexable::kNotText
          : minhash::Indexable::kTooSmall;
  std::string record(1, static_cast<char>(kind));
  if (signature) {
    record += minhash::Serialize(*signature);
    const minhash::Bands bands = minhash::BandsOf(*signature);
    for (int band = 0; band < minhash::kBands; ++band) {
      Status s = txn->PutUntracked(f_.semantic_bands,
                                   BandKey(band, bands[band], id), Slice());
      if (!s.ok()) return s;
    }
    if (unit != nullptr) {
      Status s = PutVector(txn, id, *unit);
      if (!s.ok()) return s;
      if (vector_stored != nullptr) *vector_stored = true;
    }
  }
  Status s = txn->PutUntracked(f_.semantic_signatures, ToSlice(id), record);
  if (!s.ok()) return s;
  return Dequeue(txn, id);
}

Status SemanticIndex::Dequeue(rocksdb::Transaction* txn,
                              std::string_view id) const {
  return txn->DeleteUntracked(f_.semantic_queue, ToSlice(id));
}

// No signature can mean no record, a failed read, or a record without one. `*kind` tells the last
// case apart: it is set before parsing and stays empty when no record could be read.
std::optional<minhash::Signature> SemanticIndex::SignatureOf(
    rocksdb::DB* db, std::string_view id,
    std::optional<minhash::Indexable>* kind) const {
  if (kind != nullptr) kind->reset();
  std::string record;
  if (!db->Get(rocksdb::ReadOptions(), f_.semantic_signatures, ToSlice(id),
               &record)
           .ok() ||
      record.empty()) {
    return std::nullopt;
  }
  if (kind != nullptr) {
    *kind = static_cast<minhash::Indexable>(static_cast<uint8_t>(record[0]));
  }
  minhash::Signature signature;
  if (!minhash::Parse(std::string_view(record).substr(1), &signature)) {
    return std::nullopt;
  }
  return signature;
}

size_t SemanticIndex::SignatureCache::IdHash::operator()(
    const ObjectIdBytes& id) const {
  // Reads sixteen bytes of the id. One half is multiplied before the two are joined, since a plain
  // xor would give 0 for every id whose halves are equal.
  uint64_t a = 0;
  uint64_t b = 0;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  return static_cast<size_t>((a ^ (b * 0x9e3779b97f4a7c15ull)) *
                             0xbf58476d1ce4e5b9ull);
}

// Only an object that shares at least one band bucket with `signature` is considered; the estimate
// over the full signatures then decides, and a score equal to `min_score` passes. Results come
// best first.
Status SemanticIndex::Candidates(rocksdb::DB* db,
                                 const minhash::Signature& signature,
                                 double min_score, size_t limit,
                                 std::string_view except,
                                 std::vector<Match>* out,
                                 SignatureCache* cache) const {
  out->clear();
  const minhash::Bands bands = minhash::BandsOf(signature);
  std::unordered_set<ObjectIdBytes, SignatureCache::IdHash> seen;
  ObjectIdBytes id_bytes;
  // Marking `except` as seen is enough to keep it out of the results; one of another length
  // excludes nothing.
  if (except.size() == kObjectIdBytes) {
    std::memcpy(id_bytes.data(), except.data(), kObjectIdBytes);
    seen.insert(id_bytes);
  }
  // One iterator for every band: the bands are in key order.
  std::unique_ptr<rocksdb::Iterator> own;
  rocksdb::Iterator* it = cache != nullptr ? cache->bands.get() : nullptr;
  if (it == nullptr) {
    rocksdb::ReadOptions read;
    read.prefix_same_as_start = true;  // one bucket per seek
    own.reset(db->NewIterator(read, f_.semantic_bands));
    it = own.get();
    // `it` stays valid, as only ownership moves. A kept iterator goes on showing the bands as they
    // were when it was made, so a long-lived cache does not see later entries.
    if (cache != nullptr) cache->bands = std::move(own);
  }
  for (int band = 0; band < minhash::kBands; ++band) {
    const std::string prefix = BandKey(band, bands[band], "");
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix);
         it->Next()) {
      if (it->key().size() != prefix.size() + kObjectIdBytes) continue;
      std::memcpy(id_bytes.data(), it->key().data() + prefix.size(),
                  kObjectIdBytes);
      // Similar objects meet in several bands; one found in three is read and scored once.
      if (!seen.insert(id_bytes).second) continue;
      const std::string_view id(id_bytes.data(), kObjectIdBytes);
      std::optional<minhash::Signature> read;
      const std::optional<minhash::Signature>* other = &read;
      if (cache == nullptr) {
        read = SignatureOf(db, id);
      } else {
        auto cached = cache->map.find(id_bytes);
        if (cached == cache->map.end()) {
          // A full cache is emptied whole before the insert, so `cached` is set anew after it. An
          // absent signature is cached too, which saves reading it again.
          if (cache->map.size() >= SignatureCache::kCachedSignatures) {
            cache->map.clear();
          }
          cached = cache->map.emplace(id_bytes, SignatureOf(db, id)).first;
        }
        other = &cached->second;
      }
      if (!*other) continue;  // removed since the band was read
      const double score = minhash::Estimate(signature, **other);
      if (score >= min_score) out->push_back({std::string(id), score});
    }
    if (!it->status().ok()) return it->status();
  }
  std::sort(out->begin(), out->end(), [](const Match& a, const Match& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  });
  // Cut only after sorting: with a limit of 2, scores 0.7, 0.9 and 0.8 leave 0.9 and 0.8.
  if (out->size() > limit) out->resize(limit);
  return Status::OK();
}

Status SemanticIndex::KeysOf(rocksdb::DB* db, std::string_view id, size_t limit,
                             std::vector<std::string>* keys) const {
  std::unique_ptr<rocksdb::Iterator> it(KeysIterator(db));
  return KeysOf(it.get(), id, limit, keys);
}

// The caller owns the iterator. It can serve many ids through the other KeysOf, all from the state
// the database had when it was made.
rocksdb::Iterator* SemanticIndex::KeysIterator(rocksdb::DB* db) const {
  return db->NewIterator(rocksdb::ReadOptions(), f_.semantic_keys);
}

Status SemanticIndex::KeysOf(rocksdb::Iterator* it, std::string_view id,
                             size_t limit,
                             std::vector<std::string>* keys) const {
  keys->clear();
  for (it->Seek(ToSlice(id));
       it->Valid() && it->key().starts_with(ToSlice(id)) &&
       keys->size() < limit;
       it->Next()) {
    // Entries are the id followed by the key, so cutting off the id leaves the user's key.
    keys->push_back(it->key().ToString().substr(id.size()));
  }
  return it->status();
}

// Counts by walking whole families, so the cost grows with the number of objects.
Status SemanticIndex::Count(rocksdb::DB* db, SemanticStatus* status) const {
  *status = SemanticStatus();
  status->signal = "minhash";
  // The indexer moves an id from the queue to the signatures in one
  // transaction; both counts come from one snapshot so an id is counted
  // exactly once while it runs.
  rocksdb::ManagedSnapshot snapshot(db);
  rocksdb::ReadOptions read;
  read.snapshot = snapshot.snapshot();
  {
    std::unique_ptr<rocksdb::Iterator> it(
        db->NewIterator(read, f_.semantic_queue));
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++status->pending;
    if (!it->status().ok()) return it->status();
  }
  {
    std::unique_ptr<rocksdb::Iterator> it(
        db->NewIterator(read, f_.semantic_vectors));
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++status->vectors;
    if (!it->status().ok()) return it->status();
  }
  std::unique_ptr<rocksdb::Iterator> it(
      db->NewIterator(read, f_.semantic_signatures));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const Slice record = it->value();
    // An empty record has no first byte to read, so 0xff takes its place.
    const auto kind = static_cast<minhash::Indexable>(
        record.empty() ? 0xff : static_cast<uint8_t>(record[0]));
    switch (kind) {
      case minhash::Indexable::kText:
        ++status->indexed;
        break;
      case minhash::Indexable::kTooSmall:
        ++status->too_small;
        break;
      case minhash::Indexable::kNotText:
        ++status->not_text;
        break;
    }
  }
  if (!it->status().ok()) return it->status();
  for (rocksdb::ColumnFamilyHandle* cf :
       {f_.semantic_queue, f_.semantic_signatures, f_.semantic_bands,
        f_.semantic_keys, f_.semantic_vectors}) {
    // Sizes are read outside the snapshot and cover table files and memtables, so they need not
    // match the counts exactly. A property that cannot be read adds nothing.
    uint64_t bytes = 0;
    if (db->GetIntProperty(cf, rocksdb::DB::Properties::kTotalSstFilesSize,
                           &bytes)) {
      status->index_bytes += bytes;
    }
    if (db->GetIntProperty(cf, rocksdb::DB::Properties::kCurSizeAllMemTables,
                           &bytes)) {
      status->index_bytes += bytes;
    }
  }
  return Status::OK();
}

}  // namespace lumarith::internal
