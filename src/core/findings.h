// What both checkers (the local store's and the cluster store's) share: the
// tally of findings and how a finding names an id, a digest or a key.

#ifndef LUMARITH_CORE_FINDINGS_H_
#define LUMARITH_CORE_FINDINGS_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coding.h"
#include "lumarith/check.h"

namespace lumarith::internal {

// A finding kind and whether it is damage (CheckFinding::corruption).
using FindingKind = std::pair<std::string_view, bool>;

// Counts the findings of one check, keeping the first few samples of each
// kind, and reports them in the order of the checker's table of kinds.
class Findings {
 public:
  static constexpr size_t kMaxSamples = 5;

  // `kinds` lists every kind the checker reports, in report order; it must
  // outlive this object.
  template <size_t N>
  explicit Findings(const FindingKind (&kinds)[N]) : kinds_(kinds), n_(N) {}

  void Add(std::string_view kind, std::string_view sample) {
    CheckFinding& f = by_kind_[kind];
    ++f.count;
    if (f.samples.size() < kMaxSamples) f.samples.emplace_back(sample);
  }

  // The findings, in table order; a kind never added is left out.
  std::vector<CheckFinding> Take() {
    std::vector<CheckFinding> out;
    for (size_t i = 0; i < n_; ++i) {
      const auto& [kind, corruption] = kinds_[i];
      auto it = by_kind_.find(kind);
      if (it == by_kind_.end()) continue;
      it->second.kind = std::string(kind);
      it->second.corruption = corruption;
      out.push_back(std::move(it->second));
    }
    return out;
  }

 private:
  const FindingKind* kinds_;
  size_t n_;
  std::map<std::string_view, CheckFinding> by_kind_;
};

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_FINDINGS_H_
