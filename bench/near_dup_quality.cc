// The near-duplicate signal measured on real text: MinHash signatures and
// LSH bands over every text file under several roots (for example the
// standard libraries of several Python versions, where a module across
// releases is a known near-duplicate), against exact Jaccard similarities
// of the same word 5-shingles.
//
//   near_dup_quality [--min-score S] ROOT ROOT...
//
// Reports the signing rate, the index's bytes per document, and:
//   precision: of the pairs reported (sharing a band, estimate >= S), the
//              share whose exact similarity is >= 0.5;
//   recall:    of the pairs of files at the same path under two roots, at
//              least 1 KiB each, with exact similarity >= 0.8, the share
//              reported.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/minhash.h"

namespace mh = lumarith::internal::minhash;
namespace fs = std::filesystem;

namespace {

struct Doc {
  std::string relative;  // path under its root
  size_t root = 0;
  size_t bytes = 0;
  mh::Signature signature;
  std::vector<uint64_t> shingles;  // sorted, distinct
};

double Jaccard(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  size_t common = 0, i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      ++common, ++i, ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  const size_t all = a.size() + b.size() - common;
  return all == 0 ? 1.0 : static_cast<double>(common) / all;
}

}  // namespace

int main(int argc, char** argv) {
  double min_score = 0.7;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--min-score" && i + 1 < argc) {
      min_score = std::atof(argv[++i]);
    } else {
      roots.push_back(arg);
    }
  }
  if (roots.empty()) {
    std::fprintf(stderr, "usage: near_dup_quality [--min-score S] ROOT...\n");
    return 2;
  }

  std::vector<Doc> docs;
  std::vector<std::string> texts;
  size_t not_text = 0, too_small = 0;
  for (size_t r = 0; r < roots.size(); ++r) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(
             roots[r], fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const auto size = it->file_size(ec);
      if (ec || size < 1024 || size > (4 << 20)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
      switch (mh::Classify(text)) {
        case mh::Indexable::kNotText:
          ++not_text;
          continue;
        case mh::Indexable::kTooSmall:
          ++too_small;
          continue;
        case mh::Indexable::kText:
          break;
      }
      Doc doc;
      doc.relative = fs::relative(it->path(), roots[r]).string();
      doc.root = r;
      doc.bytes = text.size();
      docs.push_back(std::move(doc));
      texts.push_back(std::move(text));
    }
  }

  // Signing alone, timed over every document.
  size_t total_bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (size_t d = 0; d < docs.size(); ++d) {
    mh::Sign(texts[d], &docs[d].signature);
    total_bytes += texts[d].size();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  for (size_t d = 0; d < docs.size(); ++d) {
    mh::ShingleHashes(texts[d], &docs[d].shingles);
    std::sort(docs[d].shingles.begin(), docs[d].shingles.end());
    docs[d].shingles.erase(
        std::unique(docs[d].shingles.begin(), docs[d].shingles.end()),
        docs[d].shingles.end());
  }

  // Candidates: pairs sharing a band.
  std::unordered_map<uint64_t, std::vector<uint32_t>> buckets;
  for (size_t d = 0; d < docs.size(); ++d) {
    const mh::Bands bands = mh::BandsOf(docs[d].signature);
    for (int b = 0; b < mh::kBands; ++b) {
      buckets[(static_cast<uint64_t>(b) << 32) | bands[b]].push_back(
          static_cast<uint32_t>(d));
    }
  }
  std::set<std::pair<uint32_t, uint32_t>> candidates;
  for (const auto& [bucket, members] : buckets) {
    for (size_t i = 0; i < members.size(); ++i) {
      for (size_t j = i + 1; j < members.size(); ++j) {
        candidates.emplace(members[i], members[j]);
      }
    }
  }
  std::set<std::pair<uint32_t, uint32_t>> reported;
  size_t reported_good = 0;
  for (const auto& [a, b] : candidates) {
    if (mh::Estimate(docs[a].signature, docs[b].signature) < min_score) {
      continue;
    }
    reported.emplace(a, b);
    reported_good += Jaccard(docs[a].shingles, docs[b].shingles) >= 0.5;
  }

  // Known near-duplicates: the same path under two roots.
  std::map<std::string, std::vector<uint32_t>> by_path;
  for (size_t d = 0; d < docs.size(); ++d) {
    by_path[docs[d].relative].push_back(static_cast<uint32_t>(d));
  }
  size_t known = 0, found = 0;
  for (const auto& [path, members] : by_path) {
    for (size_t i = 0; i < members.size(); ++i) {
      for (size_t j = i + 1; j < members.size(); ++j) {
        const uint32_t a = std::min(members[i], members[j]);
        const uint32_t b = std::max(members[i], members[j]);
        if (Jaccard(docs[a].shingles, docs[b].shingles) < 0.8) continue;
        ++known;
        found += reported.count({a, b});
      }
    }
  }

  std::printf(
      "roots %zu, text files of 1 KiB to 4 MiB: %zu (%.1f MiB); "
      "not text %zu, too small %zu\n",
      roots.size(), docs.size(), total_bytes / 1048576.0, not_text, too_small);
  std::printf("signing: %.0f documents/s, %.0f MB/s on one core\n",
              docs.size() / seconds, total_bytes / seconds / 1e6);
  std::printf("index entries per document: signature %d bytes, %d bands\n",
              mh::kSlots * 2, mh::kBands);
  std::printf("min_score %.2f: %zu candidate pairs, %zu reported\n", min_score,
              candidates.size(), reported.size());
  std::printf("precision (reported pairs with Jaccard >= 0.5): %.4f\n",
              reported.empty()
                  ? 1.0
                  : static_cast<double>(reported_good) / reported.size());
  std::printf(
      "recall (same-path pairs with Jaccard >= 0.8 reported): "
      "%zu of %zu = %.4f\n",
      found, known, known == 0 ? 1.0 : static_cast<double>(found) / known);
  return 0;
}
