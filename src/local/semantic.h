// The near-duplicate index of a store whose dedup mode is SEMANTIC: its
// records, how an object enters and leaves it, and its queries. Identity
// stays exact (the content digest decides which values share an object);
// similarity is only indexed and reported.
//
//   semantic_queue       id -> empty            objects made but not yet
//                                               indexed, in id order
//   semantic_signatures  id -> kind [signature] kind: minhash::Indexable as
//                                               one byte; for text, the
//                                               signature follows
//                                               (minhash::Serialize)
//   semantic_bands       band (1) bucket (4, big-endian) id (16) -> empty
//   semantic_keys        id (16) key -> empty   the keys naming each object
//   semantic_vectors     (vectors.h)            an embedder's vectors
//
// An object is queued in the transaction that creates it and indexed by
// the store's indexing thread in a transaction of its own: a put never
// waits for its signature, and a crash loses no indexing, since the queue
// is in the database. The transaction that removes an object takes all of
// its entries out. Every object is then either queued or has a signature
// record, never both; the checker holds the store to that.

#ifndef LUMARITH_LOCAL_SEMANTIC_H_
#define LUMARITH_LOCAL_SEMANTIC_H_

#include <rocksdb/db.h>
#include <rocksdb/status.h>
#include <rocksdb/utilities/transaction.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.h"
#include "core/minhash.h"
#include "local/families.h"
#include "lumarith/store.h"

namespace lumarith::internal {

// An object id as a value: kept whole, where a std::string of 16 bytes
// would allocate.
using ObjectIdBytes = std::array<char, kObjectIdBytes>;

class SemanticIndex {
 public:
  SemanticIndex() = default;
  explicit SemanticIndex(const Families& families) : f_(families) {}

  bool enabled() const { return f_.has_semantic(); }

  // In the transaction that creates object `id`.
  rocksdb::Status Queue(rocksdb::Transaction* txn, std::string_view id) const;

  // In the transaction that removes object `id`: its queue entry, its
  // signature and bands, its vector, and the keys recorded for it.
  rocksdb::Status Forget(rocksdb::Transaction* txn, std::string_view id) const;

  // In the transaction that points `key` at `new_id` (null: removes it)
  // away from `old_id` (null: it named nothing).
  rocksdb::Status MoveKey(rocksdb::Transaction* txn, std::string_view key,
                          const std::string* old_id,
                          const std::string* new_id) const;

  // The ids at the head of the queue, at most `limit`.
  rocksdb::Status Queued(rocksdb::DB* db, size_t limit,
                         std::vector<std::string>* ids) const;

  // Indexes object `id`, whose value is `value`, and takes it off the
  // queue; with `unit`, the embedder's vector of the value, stores it too
  // if the value is indexed as text, and says so in `*vector_stored`. The
  // caller's transaction has locked the object's metadata and found it
  // there.
  rocksdb::Status Index(rocksdb::Transaction* txn, std::string_view id,
                        std::string_view value,
                        const std::vector<float>* unit = nullptr,
                        bool* vector_stored = nullptr) const;

  // Stores the embedder's vector of object `id`, in the transaction that
  // indexes it (vectors.h has the record).
  rocksdb::Status PutVector(rocksdb::Transaction* txn, std::string_view id,
                            const std::vector<float>& unit) const;
  // The vector of object `id`, or nullopt: none, or one of another
  // dimension than `dimension`.
  rocksdb::Status VectorOf(rocksdb::DB* db, std::string_view id,
                           size_t dimension,
                           std::optional<std::vector<float>>* out) const;

  // Takes `id` off the queue without indexing it: its object is gone.
  rocksdb::Status Dequeue(rocksdb::Transaction* txn, std::string_view id) const;

  // The signature of object `id`, or nullopt (not text, not yet indexed,
  // or gone); `*kind` says which, when not null.
  std::optional<minhash::Signature> SignatureOf(
      rocksdb::DB* db, std::string_view id,
      std::optional<minhash::Indexable>* kind = nullptr) const;

  // The objects whose signatures share a band with `signature` and agree
  // with it on at least `min_score` of their slots, best first, at most
  // `limit`, leaving out `except` (an id, or empty).
  struct Match {
    std::string id;
    double score = 0;
  };
  // For a caller that asks about many objects: the signatures read by
  // earlier calls, so that the members of a large bucket are read once, not
  // once per member (bounded: emptied when it reaches kCachedSignatures),
  // and one iterator of the bands for every call, in a view no older than
  // the first call (what went since fails its signature read).
  class SignatureCache {
   public:
    static constexpr size_t kCachedSignatures = 1 << 16;
    struct IdHash {
      size_t operator()(const ObjectIdBytes& id) const;
    };
    std::unordered_map<ObjectIdBytes, std::optional<minhash::Signature>, IdHash>
        map;
    std::unique_ptr<rocksdb::Iterator> bands;
  };
  rocksdb::Status Candidates(rocksdb::DB* db,
                             const minhash::Signature& signature,
                             double min_score, size_t limit,
                             std::string_view except, std::vector<Match>* out,
                             SignatureCache* cache = nullptr) const;

  // The keys recorded for object `id`, in key order, at most `limit`.
  rocksdb::Status KeysOf(rocksdb::DB* db, std::string_view id, size_t limit,
                         std::vector<std::string>* keys) const;
  // The same through `it`, an iterator of KeysIterator, for many objects.
  rocksdb::Iterator* KeysIterator(rocksdb::DB* db) const;
  rocksdb::Status KeysOf(rocksdb::Iterator* it, std::string_view id,
                         size_t limit, std::vector<std::string>* keys) const;

  // What is indexed, for SemanticStatus.
  rocksdb::Status Count(rocksdb::DB* db, SemanticStatus* status) const;

 private:
  Families f_;
};

// What a listing of near-duplicates has worked out, kept from one page to
// the next: whether each object with near-duplicates that it looked at is
// a centre, with its neighbours, and the signatures it read.
struct NearDuplicateListing {
  struct Decision {
    bool centre = false;
    std::vector<SemanticIndex::Match> near;
  };
  // The page that kept it: the next page may go on with it.
  double min_score = 0;
  std::string cursor;
  std::unordered_map<std::string, Decision> decided;
  SemanticIndex::SignatureCache cache;
};

// The band and bucket that begin a band entry's key.
inline constexpr size_t kBandPrefixBytes = 5;

// The key of `id`'s entry in `band`'s `bucket`.
std::string BandKey(int band, uint32_t bucket, std::string_view id);

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_SEMANTIC_H_
