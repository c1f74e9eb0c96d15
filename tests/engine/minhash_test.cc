// MinHash signatures and LSH bands of text: what is indexed, what a
// signature ignores, its layout on disk, and its estimates against exact
// Jaccard similarities computed here from shingles spelled out as strings.

#include "core/minhash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace lumarith::internal::minhash {
namespace {

// The reference: words and 5-shingles as strings, and the exact Jaccard
// similarity of two documents' shingle sets.
std::set<std::string> ReferenceShingles(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (unsigned char c : text) {
    // Bytes from 0x80 up count as word characters, which keeps a multi-byte UTF-8 character inside
    // its word instead of splitting it.
    if (std::isalnum(c) || c >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  // A text that ends in a word has no separator to flush it, so the last word is added here.
  if (!word.empty()) words.push_back(word);
  std::set<std::string> shingles;
  // Seven words give 7 - 4 = 3 shingles. With fewer than five words there is one shingle holding
  // all of them, and the loop condition stops a text without words from adding an empty one.
  const size_t n = words.size() < 5 ? 1 : words.size() - 4;
  for (size_t i = 0; i < n && !words.empty(); ++i) {
    std::string shingle;
    for (size_t w = i; w < std::min(words.size(), i + 5); ++w) {
      // The space after each word keeps boundaries distinct, so "ab c" and "a bc" give different
      // shingles.
      shingle += words[w] + " ";
    }
    shingles.insert(shingle);
  }
  return shingles;
}

double ExactJaccard(const std::string& a, const std::string& b) {
  const std::set<std::string> sa = ReferenceShingles(a);
  const std::set<std::string> sb = ReferenceShingles(b);
  size_t common = 0;
  for (const std::string& s : sa) common += sb.count(s);
  // The union is both sizes less the part counted twice: two sets of 10 sharing 8 give 8 / 12,
  // about 0.67. Two empty sets count as identical, which also avoids dividing by zero.
  const size_t all = sa.size() + sb.size() - common;
  return all == 0 ? 1.0 : static_cast<double>(common) / all;
}

Signature MustSign(const std::string& text) {
  Signature signature;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(Sign(text, &signature)) << text;
  return signature;
}

TEST(MinHashTest, WhatIsIndexed) {
  // Long enough to pass the size minimum by itself, so in the cases built on it the added bytes
  // alone decide the result.
  const std::string prose(100, 'a');
  struct Case {
    const char* name;
    std::string value;
    Indexable expected;
  };
  // Size is not enough: 200 dashes hold no word and rank as too small. The search for NUL covers
  // just the first kTextProbeBytes, while the UTF-8 check rejects a character cut off at the end
  // of the value. The early NUL needs an explicit length, or the string would stop at it.
  const Case cases[] = {
      {"empty", "", Indexable::kTooSmall},
      {"below the minimum", std::string(kMinTextBytes - 1, 'a'),
       Indexable::kTooSmall},
      {"at the minimum", std::string(kMinTextBytes, 'a'), Indexable::kText},
      {"no word at all", std::string(200, '-'), Indexable::kTooSmall},
      {"NUL early", std::string("a\0b", 3) + prose, Indexable::kNotText},
      {"NUL after the probe", std::string(kTextProbeBytes, 'a') + '\0' + "b",
       Indexable::kText},
      {"two-byte UTF-8", prose + "caf\xc3\xa9", Indexable::kText},
      {"four-byte UTF-8", prose + "\xf0\x9f\x98\x80", Indexable::kText},
      {"cut in the middle of a character", prose + "\xe2\x82",
       Indexable::kNotText},
      {"stray continuation byte", prose + "\x80", Indexable::kNotText},
      {"overlong slash", prose + "\xc0\xaf", Indexable::kNotText},
      {"surrogate", prose + "\xed\xa0\x80", Indexable::kNotText},
      {"past U+10FFFF", prose + "\xf4\x90\x80\x80", Indexable::kNotText},
      {"Latin-1, not UTF-8", prose + "caf\xe9 au lait", Indexable::kNotText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Classify(c.value), c.expected) << c.name;
  }
  Signature unused;
  // Without a word there is no shingle to hash, so signing reports failure. A single word still
  // makes one short shingle and can be signed.
  EXPECT_FALSE(Sign("  ... ,, --  ", &unused));
  EXPECT_TRUE(Sign("one", &unused));
}

TEST(MinHashTest, SignatureIgnoresCaseSpacingAndPunctuation) {
  const std::string base =
      "The quick brown fox jumps over the lazy dog, then sleeps in the sun "
      "until the farmer comes home with bread and cheese for supper.";
  // Each variant has the words of the base text in the same order and differs in case, line
  // breaks, quotes or other punctuation, so the signatures must be equal and not merely close.
  const std::string same[] = {
      "the QUICK brown fox jumps over the lazy dog then sleeps in the sun "
      "until the farmer comes home with bread and cheese for supper",
      "The quick\n\tbrown fox -- jumps over the lazy dog;\n\nthen sleeps in "
      "the sun\nuntil the farmer comes home with bread and cheese for "
      "supper!!!",
      "\"The quick brown fox jumps over the lazy dog\" (then sleeps in the "
      "sun) until the farmer comes home with bread and cheese for supper...",
  };
  for (const std::string& text : same) {
    EXPECT_EQ(MustSign(text), MustSign(base)) << text;
  }
  // Word order is part of a shingle.
  EXPECT_LT(Estimate(MustSign("cheese and bread dog lazy the over jumps fox "
                              "brown quick the sun the in sleeps"),
                     MustSign(base)),
            0.2);
}

TEST(MinHashTest, LayoutOnDisk) {
  const Signature s = MustSign(
      "Stored signatures and bands are read back by later builds, so the "
      "words, the hashes and the slots never change once written.");
  // Golden: a change here makes every stored index wrong.
  EXPECT_EQ(s[0], 31166);
  EXPECT_EQ(s[1], 63996);
  // Pinned apart from the slots, because bands are hashed from them: unchanged slots with a
  // different band hash would still miss every stored band.
  EXPECT_EQ(BandsOf(s)[0], 1830453978u);
  const std::string bytes = Serialize(s);
  ASSERT_EQ(bytes.size(), size_t{kSlots} * 2);
  // Each slot takes two bytes, low byte first, whatever the byte order of the machine. The first
  // slot, 31166 or 0x79BE, is stored as BE 79.
  EXPECT_EQ(static_cast<unsigned char>(bytes[0]), s[0] & 0xff);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), s[0] >> 8);
  Signature back;
  ASSERT_TRUE(Parse(bytes, &back));
  EXPECT_EQ(back, s);
  // Parsing demands the exact length, so a value one byte short or one byte long is refused.
  EXPECT_FALSE(Parse(bytes.substr(1), &back));
  EXPECT_FALSE(Parse(bytes + "x", &back));
}

// Documents of random words; each pair is an original and an edited copy
// whose share of replaced words sweeps from none to all.
TEST(MinHashTest, EstimatesTrackExactJaccard) {
  // The fixed seed makes a failing run repeatable. All draws share this generator, so adding or
  // reordering one changes every document after it.
  std::mt19937_64 rng(20261216);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    // Words are 2 to 9 letters long, all lower case, so splitting the joined text gives back the
    // same words.
    const int len = 2 + static_cast<int>(rng() % 8);
    for (int c = 0; c < len; ++c) w.push_back('a' + rng() % 26);
    vocabulary.push_back(w);
  }
  auto words = [&](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(vocabulary[rng() % 5000]);
    return out;
  };
  auto join = [](const std::vector<std::string>& w) {
    std::string s;
    for (const std::string& x : w) s += x + " ";
    return s;
  };
  int pairs = 0, beyond_three_sigma = 0, bands_missed_high = 0, high = 0;
  double total_error = 0;
  for (int trial = 0; trial < 400; ++trial) {
    const int n = 20 + static_cast<int>(rng() % 800);
    std::vector<std::string> a = words(n);
    std::vector<std::string> b = a;
    const double edit = (trial % 20) / 20.0;
    for (std::string& w : b) {
      // The chance of replacing a word runs from 0 to 0.19. A word sits in up to five shingles, so
      // at 0.19 about 0.81^5, or 35 percent, of the shingles survive, for a similarity near 0.35 /
      // 1.65 = 0.21.
      if (std::uniform_real_distribution<double>(0, 1)(rng) < edit / 5) {
        w = vocabulary[rng() % 5000];
      }
    }
    const std::string ta = join(a), tb = join(b);
    const double exact = ExactJaccard(ta, tb);
    const Signature sa = MustSign(ta), sb = MustSign(tb);
    const double estimate = Estimate(sa, sb);
    // Each slot agrees with a probability equal to the exact similarity, so the estimate is a mean
    // over kSlots trials and this is its standard deviation. It is widest at 0.5 and zero at 0 and
    // 1.
    const double sigma = std::sqrt(exact * (1 - exact) / kSlots);
    ++pairs;
    total_error += std::fabs(estimate - exact);
    // The extra 1 / kSlots allows for the estimate moving in steps of one slot, which matters near
    // 0 and 1 where sigma vanishes.
    if (std::fabs(estimate - exact) > 3 * sigma + 1.0 / kSlots) {
      ++beyond_three_sigma;
    }
    // One equal band is enough for a lookup to find a document, so very similar pairs must share
    // at least one. Replacement rates of 0, 0.01 and 0.02 tend to land here, about 3 trials in 20.
    if (exact >= 0.8) {
      ++high;
      const Bands ba = BandsOf(sa), bb = BandsOf(sb);
      bool shared = false;
      for (int band = 0; band < kBands; ++band) shared |= ba[band] == bb[band];
      bands_missed_high += !shared;
    }
  }
  EXPECT_LT(total_error / pairs, 0.05);
  // Allows 8 of the 400 pairs to stray, as some will by chance even when the hashing is right.
  EXPECT_LE(beyond_three_sigma, pairs / 50) << "of " << pairs;
  // Keeps the last check from passing for want of similar pairs.
  ASSERT_GT(high, 20);
  EXPECT_EQ(bands_missed_high, 0) << "of " << high;
}

}  // namespace
}  // namespace lumarith::internal::minhash
