// The vectors of a SEMANTIC store opened with an embedder: their record,
// and the HNSW graph that finds the nearest of them.
//
//   semantic_vectors  id (16) -> float32 x dimension, little-endian, of
//                                unit length
//
// The graph lives in memory only: open builds it from the family, and the
// indexing thread adds each vector it stores. The transaction that removes
// an object takes its record out (SemanticIndex::Forget) and leaves the
// graph alone; a search confirms each answer against the family and tells
// the graph to forget what is gone. So the graph never has to follow
// commits, and the family alone is the truth it can be rebuilt from.

#ifndef LUMARITH_LOCAL_VECTORS_H_
#define LUMARITH_LOCAL_VECTORS_H_

#include <rocksdb/slice.h>
#include <rocksdb/status.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumarith::internal {

// Scales `v` to unit length; false when it has no direction (all zeros) or
// a value that is not finite.
bool ToUnitLength(std::vector<float>* v);

std::string EncodeVector(const std::vector<float>& unit);
// False when `record` is not `dimension` finite floats.
bool DecodeVector(rocksdb::Slice record, size_t dimension,
                  std::vector<float>* out);

// Cosine of two unit vectors, below 0 taken as 0.
double CosineScore(const std::vector<float>& a, const std::vector<float>& b);

class VectorIndex {
 public:
  explicit VectorIndex(size_t dimension);
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  size_t dimension() const { return dimension_; }

  // Adds or replaces the unit vector of object `id`.
  rocksdb::Status Add(const std::string& id, const std::vector<float>& unit);

  // The about `k` nearest ids to `unit`, with their cosine scores (below 0
  // taken as 0), best first. Approximate, as HNSW is.
  struct Near {
    std::string id;
    double score = 0;
  };
  rocksdb::Status Search(const std::vector<float>& unit, size_t k,
                         std::vector<Near>* out) const;

  // Leaves `id` out of later searches; nothing if it is not there.
  void Forget(const std::string& id);

  size_t size() const;

 private:
  struct Graph;
  const size_t dimension_;
  mutable std::mutex mu_;  // hnswlib's search counters are not atomic
  std::unique_ptr<Graph> graph_;
  std::vector<std::string> ids_;  // by label
  std::unordered_map<std::string, size_t> labels_;
};

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_VECTORS_H_
