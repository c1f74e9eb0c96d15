/*
 * Turns embeddings into unit vectors, stores them as raw float records, and finds the nearest
 * through an in-memory HNSW graph. Scaling to unit length comes first, since both the score and
 * the graph's distance read a dot product as a cosine. The graph knows vectors by number: ids_
 * leads from a label to its id and labels_ from an id to its current label, both changed under mu_
 * together with the graph. Without LUMARITH_SEMANTIC_ENABLED the index is a stub whose Add and
 * Search answer NotSupported.
 */
#include "local/vectors.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#ifdef LUMARITH_SEMANTIC_ENABLED
#include <hnswlib/hnswlib.h>
#endif

namespace lumarith::internal {

using rocksdb::Status;

namespace {

// HNSW's parameters: hnswlib's defaults for links per node, and a search
// list wide enough for near-duplicate recall at the sizes we answer.
constexpr size_t kLinks = 16;
constexpr size_t kConstructionWidth = 200;
// hnswlib searches with the larger of this and k, so k = 150 widens the list to 150.
constexpr size_t kSearchWidth = 100;
constexpr size_t kInitialCapacity = 1024;

}  // namespace

// Sums the squares in double, so a float such as 1e30 does not overflow; {3, 4} has norm 5 and
// becomes {0.6, 0.8}. On false `v` is unchanged.
bool ToUnitLength(std::vector<float>* v) {
  double norm = 0;
  for (float x : *v) {
    if (!std::isfinite(x)) return false;
    norm += static_cast<double>(x) * x;
  }
  norm = std::sqrt(norm);
  if (!(norm > 0) || !std::isfinite(norm)) return false;
  for (float& x : *v) x = static_cast<float>(x / norm);
  return true;
}

std::string EncodeVector(const std::vector<float>& unit) {
  // Little-endian floats, as every target we build for stores them.
  static_assert(sizeof(float) == 4, "float32");
  std::string out(unit.size() * 4, '\0');
  std::memcpy(out.data(), unit.data(), out.size());
  return out;
}

bool DecodeVector(rocksdb::Slice record, size_t dimension,
                  std::vector<float>* out) {
  // Without the zero check an empty record would pass for dimension 0.
  if (dimension == 0 || record.size() != dimension * 4) return false;
  out->resize(dimension);
  std::memcpy(out->data(), record.data(), record.size());
  for (float x : *out) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// A plain dot product, a cosine only for unit vectors; the upper clamp takes off rounding such as
// 1.0000001.
double CosineScore(const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
  }
  return std::clamp(dot, 0.0, 1.0);
}

#ifdef LUMARITH_SEMANTIC_ENABLED

struct VectorIndex::Graph {
  explicit Graph(size_t dimension)
      : space(dimension),
        hnsw(&space, kInitialCapacity, kLinks, kConstructionWidth) {
    hnsw.setEf(kSearchWidth);
  }
  // Declared before hnsw, which is built with its address and so must be constructed after it and
  // destroyed before it.
  hnswlib::InnerProductSpace space;
  hnswlib::HierarchicalNSW<float> hnsw;
};

VectorIndex::VectorIndex(size_t dimension)
    : dimension_(dimension), graph_(std::make_unique<Graph>(dimension)) {}

VectorIndex::~VectorIndex() = default;

Status VectorIndex::Add(const std::string& id, const std::vector<float>& unit) {
  if (unit.size() != dimension_) {
    return Status::InvalidArgument("vector of the wrong dimension");
  }
  std::lock_guard<std::mutex> lock(mu_);
  // hnswlib reports a failed allocation and damage by throwing.
  try {
    auto found = labels_.find(id);
    // A new id takes the next label; a known one keeps its label, and addPoint then replaces the
    // vector there.
    size_t label = ids_.size();
    if (found != labels_.end()) {
      label = found->second;
    } else {
      hnswlib::HierarchicalNSW<float>& hnsw = graph_->hnsw;
      // A plain count in older hnswlib, an atomic one in newer.
      const size_t count = hnsw.cur_element_count;
      // Forgotten points still count here, so capacity doubles (1024, 2048, 4096) by labels given
      // out, not by live ids.
      if (count >= hnsw.max_elements_) {
        hnsw.resizeIndex(hnsw.max_elements_ * 2);
      }
    }
    graph_->hnsw.addPoint(unit.data(), label);
    if (found == labels_.end()) {
      ids_.push_back(id);
      labels_.emplace(id, label);
    }
  } catch (const std::exception& e) {
    return Status::Aborted("vector index: ", e.what());
  }
  return Status::OK();
}

Status VectorIndex::Search(const std::vector<float>& unit, size_t k,
                           std::vector<Near>* out) const {
  out->clear();
  if (unit.size() != dimension_) {
    return Status::InvalidArgument("vector of the wrong dimension");
  }
  std::lock_guard<std::mutex> lock(mu_);
  try {
    auto found = graph_->hnsw.searchKnn(unit.data(), k);
    out->resize(found.size());
    // The queue gives the farthest first; inner-product distance is
    // 1 - cosine.
    for (size_t i = found.size(); i-- > 0; found.pop()) {
      // Filled from the back: three results go to places 2, 1, 0, which puts the best first.
      Near& near = (*out)[i];
      near.id = ids_[found.top().second];
      // Distance 0.2 scores 0.8; distance 1.3 gives -0.3 and scores 0.
      near.score = std::clamp(1.0 - found.top().first, 0.0, 1.0);
    }
  } catch (const std::exception& e) {
    out->clear();
    return Status::Aborted("vector index: ", e.what());
  }
  return Status::OK();
}

void VectorIndex::Forget(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = labels_.find(id);
  if (found == labels_.end()) return;
  try {
    graph_->hnsw.markDelete(found->second);
  } catch (const std::exception&) {
    // Already left out: nothing more to do.
  }
  // ids_ keeps its entry, since labels are positions in it; the same id added again gets a new
  // label.
  labels_.erase(found);
}

size_t VectorIndex::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return labels_.size();
}

#else  // builds without the mode never make one

// Empty but complete, so the unique_ptr to it can be destroyed.
struct VectorIndex::Graph {};
VectorIndex::VectorIndex(size_t dimension) : dimension_(dimension) {}
VectorIndex::~VectorIndex() = default;
Status VectorIndex::Add(const std::string&, const std::vector<float>&) {
  return Status::NotSupported("no vector index in this build");
}
Status VectorIndex::Search(const std::vector<float>&, size_t,
                           std::vector<Near>* out) const {
  out->clear();
  return Status::NotSupported("no vector index in this build");
}
void VectorIndex::Forget(const std::string&) {}
size_t VectorIndex::size() const { return 0; }

#endif

}  // namespace lumarith::internal
