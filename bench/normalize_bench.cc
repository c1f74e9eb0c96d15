// Throughput of value normalization, the one per-byte cost Put adds before
// hashing. Inputs are generated deterministically so runs are comparable.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/normalize.h"
#include "lumarith/options.h"

namespace lumarith::internal {
namespace {

enum class Corpus {
  // English-like prose: mixed case, punctuation, occasional runs of
  // whitespace and line breaks; every byte below 0x80.
  kAsciiProse,
  // The same prose with about a tenth of its bytes in multi-byte sequences:
  // mostly Latin-1 accented letters, some fullwidth forms, ligatures,
  // fractions and superscripts, so every UNICODE path is taken.
  kMixed,
};

std::string MakeText(Corpus corpus, size_t size) {
  static const std::vector<std::string> kAsciiWords = {
      "the",     "store",  "keeps",  "one",    "copy",     "of",    "each",
      "value",   "and",    "points", "every",  "key",      "at",    "it",
      "when",    "two",    "values", "differ", "only",     "in",    "layout",
      "they",    "share",  "object", "Digest", "CONTENT",  "Alpha", "Beta",
      "release", "sweep",  "prune",  "cache",  "bytes",    "a",     "is",
      "with",    "before", "after",  "under",  "Lumarith",
  };
  static const std::vector<std::string> kNonAsciiWords = {
      "caf\xC3\xA9",             // café
      "na\xC3\xAFve",            // naïve
      "\xC3\x85ngstr\xC3\xB6m",  // Ångström
      "\xC3\x9C"
      "ber",  // Über
      "fa\xC3\xA7"
      "ade",  // façade
      "Stra\xC3\x9F"
      "e",                                     // Straße
      "\xC3\x89L\xC3\x89MENT",                 // ÉLÉMENT
      "\xEF\xAC\x81nance",                     // ﬁnance
      "\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3",  // ＡＢＣ
      "\xC2\xBD",                              // ½
      "x\xC2\xB2",                             // x²
      "H\xE2\x82\x82O",                        // H₂O
  };
  std::mt19937 rng(42);
  std::uniform_int_distribution<size_t> ascii_word(0, kAsciiWords.size() - 1);
  std::uniform_int_distribution<size_t> other_word(0,
                                                   kNonAsciiWords.size() - 1);
  std::uniform_int_distribution<int> percent(0, 99);

  std::string text;
  text.reserve(size + 32);
  while (text.size() < size) {
    // One word in five drawn from the non-ASCII list gives roughly 10% of
    // bytes at 0x80 or above.
    if (corpus == Corpus::kMixed && percent(rng) < 20) {
      text += kNonAsciiWords[other_word(rng)];
    } else {
      text += kAsciiWords[ascii_word(rng)];
    }
    const int p = percent(rng);
    if (p < 8) {
      text += ". ";
    } else if (p < 12) {
      text += ",  ";
    } else if (p < 14) {
      text += "\n\t";
    } else {
      text += ' ';
    }
  }
  text.resize(size);
  return text;
}

void BM_Normalize(benchmark::State& state, Corpus corpus,
                  NormalizationMode mode) {
  const std::string input =
      MakeText(corpus, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = Normalize(input, mode);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
}

// 1 KiB is a typical small value; 1 MiB is the default normalization limit.
BENCHMARK_CAPTURE(BM_Normalize, ascii_none, Corpus::kAsciiProse,
                  NormalizationMode::NONE)
    ->RangeMultiplier(1 << 10)
    ->Range(1 << 10, 1 << 20);
BENCHMARK_CAPTURE(BM_Normalize, ascii_whitespace, Corpus::kAsciiProse,
                  NormalizationMode::WHITESPACE)
    ->RangeMultiplier(1 << 10)
    ->Range(1 << 10, 1 << 20);
BENCHMARK_CAPTURE(BM_Normalize, ascii_ascii, Corpus::kAsciiProse,
                  NormalizationMode::ASCII)
    ->RangeMultiplier(1 << 10)
    ->Range(1 << 10, 1 << 20);
BENCHMARK_CAPTURE(BM_Normalize, ascii_unicode, Corpus::kAsciiProse,
                  NormalizationMode::UNICODE)
    ->RangeMultiplier(1 << 10)
    ->Range(1 << 10, 1 << 20);
BENCHMARK_CAPTURE(BM_Normalize, mixed_none, Corpus::kMixed,
                  NormalizationMode::NONE)
    ->RangeMultiplier(1 << 10)
    ->Range(1 << 10, 1 << 20);
BENCHMARK_CAPTURE(BM_Normalize, mixed_whitespace, Corpus::kMixed,
                  NormalizationMode::WHITESPACE)
    ->RangeMultiplier(1 << 10)
    ->Range(1 << 10, 1 << 20);
BENCHMARK_CAPTURE(BM_Normalize, mixed_ascii, Corpus::kMixed,
                  NormalizationMode::ASCII)
    ->RangeMultiplier(1 << 10)
    ->Range(1 << 10, 1 << 20);
BENCHMARK_CAPTURE(BM_Normalize, mixed_unicode, Corpus::kMixed,
                  NormalizationMode::UNICODE)
    ->RangeMultiplier(1 << 10)
    ->Range(1 << 10, 1 << 20);

}  // namespace
}  // namespace lumarith::internal
