// The embedding hook of dedup mode SEMANTIC.
//
// A caller may place an Embedder in Options (with dedup_mode SEMANTIC):
// the store then also keeps one vector per text object, from the
// embedder, and answers similarity queries by the cosine of those vectors
// instead of by MinHash. Identity stays exact either way: vectors only
// rank near-duplicates, they never merge values.
//
// A put never waits for the embedder: the store's indexing thread calls
// it for queued objects, a batch of texts at a time. SimilarToValue calls
// it on the caller's thread for the value asked about, and SimilarToKey
// for an object not indexed yet. Calls may therefore come from several
// threads at once. The engine does not catch exceptions thrown by an
// embedder; failures are reported as a Status.

#ifndef LUMARITH_EMBEDDER_H_
#define LUMARITH_EMBEDDER_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace rocksdb {
class Status;
}  // namespace rocksdb

namespace lumarith {

// Vectors may have at most this many dimensions.
inline constexpr size_t kMaxEmbeddingDimension = 4096;

class Embedder {
 public:
  virtual ~Embedder() = default;

  // The length of every vector Embed returns: between 1 and
  // kMaxEmbeddingDimension, the same for the embedder's whole life.
  virtual size_t Dimension() const = 0;

  // Sets `*vectors` to one vector of Dimension() finite floats per text, in
  // the order of `texts`. Each text is valid UTF-8. The vectors need not be
  // of unit length: the store scales them. A failure leaves the texts'
  // objects without vectors: the indexing thread tries the batch once more
  // text by text, then indexes any text it still could not embed by MinHash
  // alone, and tries it once more after the next open.
  virtual rocksdb::Status Embed(const std::vector<std::string_view>& texts,
                                std::vector<std::vector<float>>* vectors) = 0;
};

}  // namespace lumarith

#endif  // LUMARITH_EMBEDDER_H_
