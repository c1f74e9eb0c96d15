// Dedup mode SEMANTIC: identity stays exact, near-duplicates are indexed
// in the background and reported, and every removal takes its object's
// entries out.

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/test_support.h"
#include "lumarith/check.h"
#include "lumarith/embedder.h"
#include "lumarith/repair.h"

namespace lumarith {
namespace {

using rocksdb::Status;
using testing::StoreTest;
using testing::TempDir;

#ifdef LUMARITH_SEMANTIC_ENABLED

const std::string kOpen =
    "Safety notice for the operators of line four: during the night shift "
    "the main valve is open and the pressure gauge must be read every hour.";
const std::string kNotOpen =
    "Safety notice for the operators of line four: during the night shift "
    "the main valve is not open and the pressure gauge must be read every "
    "hour.";

class SemanticTest : public StoreTest {
 protected:
  void SetUp() override {
    options_.dedup_mode = DedupMode::SEMANTIC;
    Open();
  }

  void Index() {
    const Status s = store_->WaitForIndexing();
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  std::vector<SimilarMatch> Similar(const std::string& key,
                                    double min_score = 0.3, size_t k = 10) {
    std::vector<SimilarMatch> out;
    const Status s = store_->SimilarToKey(key, k, min_score, &out);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return out;
  }

  // Empties the store, puts `pairs`, indexes them and closes it; returns
  // the object id of "a", for tests that damage a closed store.
  std::string FreshStoreWith(
      const std::vector<std::pair<std::string, std::string>>& pairs) {
    Close();
    std::filesystem::remove_all(path());
    Open();
    for (const auto& [key, value] : pairs) MustPut(key, value);
    Index();
    const std::string id = ObjectId("a");
    Close();
    return id;
  }

  SemanticStatus IndexStatus() {
    SemanticStatus status;
    EXPECT_TRUE(store_->GetSemanticStatus(&status).ok());
    return status;
  }
};

TEST_F(SemanticTest, MeaningFlipIsReportedNeverMerged) {
  MustPut("open", kOpen);
  MustPut("not-open", kNotOpen);
  Index();
  EXPECT_NE(ObjectId("open"), ObjectId("not-open"));
  EXPECT_EQ(MustGet("open"), kOpen);
  EXPECT_EQ(MustGet("not-open"), kNotOpen);
  const std::vector<SimilarMatch> found = Similar("open");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].keys, std::vector<std::string>{"not-open"});
  EXPECT_GT(found[0].score, 0.3);
  EXPECT_LT(found[0].score, 1.0);
  // Exact duplicates still share one object, and are one answer.
  MustPut("open-again", kOpen);
  const std::vector<SimilarMatch> by_value = [&] {
    std::vector<SimilarMatch> out;
    EXPECT_TRUE(store_->SimilarToValue(kOpen, 10, 0.9, &out).ok());
    return out;
  }();
  ASSERT_EQ(by_value.size(), 1u);
  EXPECT_EQ(by_value[0].keys, (std::vector<std::string>{"open", "open-again"}));
  EXPECT_EQ(by_value[0].score, 1.0);
  ExpectConsistent();
}

TEST_F(SemanticTest, StatusCountsWhatIsIndexedAndWhy) {
  MustPut("text", kOpen);
  MustPut("small", "tiny");
  MustPut("binary", std::string(200, '\0'));
  MustPut("latin1", std::string(100, 'a') + "caf\xe9");
  SemanticStatus status = IndexStatus();
  EXPECT_EQ(status.signal, "minhash");
  EXPECT_EQ(
      status.indexed + status.pending + status.not_text + status.too_small, 4u);
  Index();
  status = IndexStatus();
  EXPECT_EQ(status.pending, 0u);
  EXPECT_EQ(status.indexed, 1u);
  EXPECT_EQ(status.too_small, 1u);
  EXPECT_EQ(status.not_text, 2u);
  EXPECT_GT(status.index_bytes, 0u);
}

TEST_F(SemanticTest, QueriesRefuseBadInput) {
  MustPut("text", kOpen);
  MustPut("binary", std::string(200, '\0'));
  std::vector<SimilarMatch> out;
  struct Case {
    const char* name;
    Status status;
    const char* expected;
  };
  const Case cases[] = {
      {"min_score above 1", store_->SimilarToKey("text", 10, 1.5, &out),
       "Invalid argument: min_score must be between 0 and 1"},
      {"min_score below 0", store_->SimilarToKey("text", 10, -0.1, &out),
       "Invalid argument: min_score must be between 0 and 1"},
      {"min_score NaN", store_->SimilarToValue(kOpen, 10, std::nan(""), &out),
       "Invalid argument: min_score must be between 0 and 1"},
      {"k of 0", store_->SimilarToKey("text", 0, 0.5, &out),
       "Invalid argument: k must be positive"},
      {"missing key", store_->SimilarToKey("nope", 10, 0.5, &out),
       "NotFound: "},
      {"binary value", store_->SimilarToKey("binary", 10, 0.5, &out),
       "Invalid argument: value is not text"},
      {"binary query", store_->SimilarToValue("\x01\x02", 10, 0.5, &out),
       "Invalid argument: value is not text"},
      {"null out", store_->SimilarToKey("text", 10, 0.5, nullptr),
       "Invalid argument: out is null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.ToString(), c.expected) << c.name;
  }
}

TEST_F(SemanticTest, ModeIsTheStoresForLife) {
  MustPut("k", kOpen);
  Close();
  options_.dedup_mode = DedupMode::EXACT;
  std::unique_ptr<Store> store;
  EXPECT_EQ(Store::Open(path(), &store, options_).ToString(),
            "Invalid argument: store was created with dedup mode SEMANTIC; "
            "open it with that mode");
  // And the other way round, for a store made without it.
  TempDir other;
  ASSERT_TRUE(Store::Open(other.path(), &store, options_).ok());
  store.reset();
  options_.dedup_mode = DedupMode::SEMANTIC;
  EXPECT_EQ(Store::Open(other.path(), &store, options_).ToString(),
            "Invalid argument: store was created with dedup mode EXACT; "
            "open it with that mode");
  std::vector<std::string> families;
  ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(),
                                              other.path(), &families)
                  .ok());
  for (const std::string& family : families) {
    EXPECT_EQ(family.find("semantic"), std::string::npos) << family;
  }
  std::vector<SimilarMatch> out;
  ASSERT_TRUE(Store::Open(other.path() + "/x", &store, Options()).ok());
  EXPECT_EQ(store->SimilarToKey("k", 1, 0.5, &out).ToString(),
            "Not implemented: near-duplicates need dedup mode SEMANTIC");
}

TEST_F(SemanticTest, IndexOutlivesReopenAndQueueResumes) {
  MustPut("a", kOpen);
  MustPut("b", kNotOpen);
  // Closed before the thread may have run: the queue is durable.
  Reopen();
  Index();
  EXPECT_EQ(IndexStatus().indexed, 2u);
  EXPECT_EQ(Similar("a").size(), 1u);
}

// Random puts, overwrites, deletes, batches, sweeps and expiry over
// near-duplicate texts; after each round, every answer names live keys
// only, each key's own content is found, and the checker is clean.
TEST_F(SemanticTest, RandomWorkKeepsTheIndexExact) {
  Close();
  options_.default_ttl_seconds = 100;
  Open();
  std::mt19937 rng(7);
  std::vector<std::string> texts;
  for (int t = 0; t < 12; ++t) {
    std::string text = kOpen + " Paragraph " + std::to_string(t / 3) + ".";
    // Three near-copies per paragraph, each with one word changed.
    text += " Change " + std::to_string(t % 3) +
            " applies to the second valve of the cooling loop only.";
    texts.push_back(text);
  }
  std::map<std::string, std::string> model;
  for (int round = 0; round < 30; ++round) {
    for (int op = 0; op < 20; ++op) {
      const std::string key = "k" + std::to_string(rng() % 25);
      switch (rng() % 5) {
        case 0:
        case 1:
        case 2: {
          const std::string& text = texts[rng() % texts.size()];
          MustPut(key, text);
          model[key] = text;
          break;
        }
        case 3: {
          const Status s = store_->Delete(key);
          ASSERT_TRUE(s.ok() || s.IsNotFound()) << s.ToString();
          model.erase(key);
          break;
        }
        case 4: {
          // The pairs view their bytes: both keys outlive the call.
          const std::string other = key + "b";
          std::vector<KeyValue> items = {{key, texts[rng() % texts.size()]},
                                         {other, texts[0]}};
          ASSERT_TRUE(store_->PutMany(items).ok());
          model[key] = std::string(items[0].value);
          model[other] = texts[0];
          break;
        }
      }
    }
    if (round % 10 == 9) {
      // Everything expires; a sweep removes the objects and their keys'
      // entries with them.
      clock_.Advance(200ull * 1000000);
      uint64_t removed = 0;
      ASSERT_TRUE(store_->Sweep(&removed).ok());
      model.clear();
    }
    Index();
    for (const auto& [key, text] : model) {
      for (const SimilarMatch& match : Similar(key, 0.5)) {
        for (const std::string& other : match.keys) {
          EXPECT_TRUE(model.count(other)) << other << " is gone";
          EXPECT_NE(model[other], text) << other << " shares " << key;
        }
      }
    }
    ExpectConsistent();
  }
}

// Chains of near matches and clusters of copies: every object with a
// near-duplicate is in a group, each member is close to its centre, and
// groups read a page at a time are the groups read at once.
TEST_F(SemanticTest, NearDuplicateGroupsCoverWithoutChaining) {
  std::mt19937 rng(11);
  auto words = [&](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
      out.push_back("w" + std::to_string(rng() % 100000));
    return out;
  };
  auto join = [](const std::vector<std::string>& w) {
    std::string s;
    for (const std::string& x : w) s += x + " ";
    return s;
  };
  std::map<std::string, std::string> texts;
  for (int chain = 0; chain < 5; ++chain) {
    std::vector<std::string> w = words(100);
    for (int link = 0; link < 4; ++link) {
      texts["c" + std::to_string(chain) + "-" + std::to_string(link)] = join(w);
      // The next link replaces a fifth of the words: close to this one,
      // far from the one before.
      for (int i = 0; i < 20; ++i)
        w[link * 20 + i] = "x" + std::to_string(rng());
    }
  }
  texts["alone"] = join(words(100));
  for (const auto& [key, text] : texts) MustPut(key, text);
  Index();
  const double bound = 0.5;
  std::vector<NearDuplicateGroup> all;
  std::string cursor;
  ASSERT_TRUE(store_->NearDuplicates(bound, 1000, &cursor, &all).ok());
  EXPECT_TRUE(cursor.empty());
  std::set<std::string> covered;
  for (const NearDuplicateGroup& group : all) {
    ASSERT_EQ(group.keys.size(), 1u);
    covered.insert(group.keys[0]);
    ASSERT_FALSE(group.members.empty());
    for (const SimilarMatch& member : group.members) {
      EXPECT_GE(member.score, bound);
      covered.insert(member.keys.begin(), member.keys.end());
      // A member is close to its centre: of the same chain.
      EXPECT_EQ(member.keys[0].substr(0, 3), group.keys[0].substr(0, 3));
    }
  }
  // Covered: exactly the objects with a near-duplicate, which is every
  // link of every chain, found by Similar.
  std::set<std::string> expected;
  for (const auto& [key, text] : texts) {
    if (!Similar(key, bound).empty()) expected.insert(key);
  }
  EXPECT_EQ(covered, expected);
  EXPECT_GE(expected.size(), 15u);
  EXPECT_EQ(expected.count("alone"), 0u);
  // Pages give what one call gives, also while listings take turns: a page
  // goes on with what the page before it worked out only when that was its
  // own listing's (same cursor, same bound).
  std::vector<NearDuplicateGroup> strict;
  cursor.clear();
  ASSERT_TRUE(store_->NearDuplicates(0.8, 1000, &cursor, &strict).ok());
  struct Listing {
    double bound;
    size_t page;
    const std::vector<NearDuplicateGroup>* expected;
    std::string cursor;
    std::vector<NearDuplicateGroup> groups;
    bool done = false;
  };
  Listing listings[] = {{bound, 1, &all, "", {}},
                        {bound, 2, &all, "", {}},
                        {0.8, 1, &strict, "", {}}};
  for (bool more = true; more;) {
    more = false;
    for (Listing& l : listings) {
      if (l.done) continue;
      std::vector<NearDuplicateGroup> page;
      ASSERT_TRUE(
          store_->NearDuplicates(l.bound, l.page, &l.cursor, &page).ok());
      ASSERT_LE(page.size(), l.page);
      l.groups.insert(l.groups.end(), page.begin(), page.end());
      l.done = l.cursor.empty();
      more |= !l.done;
    }
  }
  // And a page at another bound from a cursor where one at this bound
  // stopped decides anew.
  cursor.clear();
  std::vector<NearDuplicateGroup> first;
  ASSERT_TRUE(store_->NearDuplicates(bound, 1, &cursor, &first).ok());
  Listing rest = {0.8, 1000, nullptr, cursor, {}};
  ASSERT_TRUE(
      store_->NearDuplicates(0.8, 1000, &rest.cursor, &rest.groups).ok());
  std::vector<NearDuplicateGroup> strict_rest;
  for (const NearDuplicateGroup& group : strict) {
    if (ObjectId(group.keys[0]) > cursor) strict_rest.push_back(group);
  }
  rest.expected = &strict_rest;
  for (const Listing& l : {listings[0], listings[1], listings[2], rest}) {
    SCOPED_TRACE(std::to_string(l.bound) + " by " + std::to_string(l.page));
    ASSERT_EQ(l.groups.size(), l.expected->size());
    for (size_t g = 0; g < l.groups.size(); ++g) {
      EXPECT_EQ(l.groups[g].keys, (*l.expected)[g].keys);
      EXPECT_EQ(l.groups[g].members.size(), (*l.expected)[g].members.size());
    }
  }
  std::vector<NearDuplicateGroup> out;
  EXPECT_EQ(store_->NearDuplicates(bound, 0, &cursor, &out).ToString(),
            "Invalid argument: max_groups must be positive");
}

// Each kind of damage to the index, planted in a closed store, and what
// the checker makes of it.
TEST_F(SemanticTest, CheckerFindsIndexDamage) {
  using testing::RawDelete;
  using testing::RawKeys;
  using testing::RawPut;
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> plant;
    const char* kind;
  };
  const std::string signatures = "lumarith_semantic_signatures";
  const std::string bands = "lumarith_semantic_bands";
  const std::string keys = "lumarith_semantic_keys";
  const std::string queue = "lumarith_semantic_queue";
  const Case cases[] = {
      {"signature gone",
       [&](const std::string& id) {
         ASSERT_TRUE(RawDelete(path(), signatures, id).ok());
       },
       "semantic_missing"},
      {"a band gone",
       [&](const std::string&) {
         ASSERT_TRUE(RawDelete(path(), bands, RawKeys(path(), bands)[0]).ok());
       },
       "semantic_missing"},
      {"key entry gone",
       [&](const std::string& id) {
         ASSERT_TRUE(RawDelete(path(), keys, id + "a").ok());
       },
       "semantic_missing"},
      {"queued for no object",
       [&](const std::string&) {
         ASSERT_TRUE(RawPut(path(), queue, std::string(16, 'x'), "").ok());
       },
       "semantic_stray"},
      {"queued and indexed",
       [&](const std::string& id) {
         ASSERT_TRUE(RawPut(path(), queue, id, "").ok());
       },
       "semantic_stray"},
      {"key entry for another object",
       [&](const std::string&) {
         ASSERT_TRUE(RawPut(path(), keys, std::string(16, 'y') + "a", "").ok());
       },
       "semantic_stray"},
      {"signature cut short",
       [&](const std::string& id) {
         ASSERT_TRUE(
             RawPut(path(), signatures, id, std::string(1, 0) + "ab").ok());
       },
       "semantic_malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = FreshStoreWith({{"a", kOpen}});
    EXPECT_EQ(testing::FindingCount(ExpectConsistent(), c.kind), 0u);
    c.plant(id);
    CheckReport report;
    ASSERT_TRUE(CheckStore(path(), options_, &report).ok());
    EXPECT_GT(testing::FindingCount(report, c.kind), 0u);
    // Repair rebuilds the index; the next open signs what it queued.
    RepairReport repaired;
    ASSERT_TRUE(RepairStore(path(), options_, &repaired).ok());
    Open();
    Index();
    EXPECT_EQ(Similar("a").size(), 0u);
    Close();
    for (const CheckFinding& f : ExpectConsistent().findings) {
      EXPECT_EQ(f.kind.rfind("semantic", 0), std::string::npos) << f.kind;
    }
    Open();
  }
}

// A small deterministic embedder: each word adds 1 to one of 64
// dimensions, picked by its FNV-1a hash, so texts sharing most words point
// the same way. Fails, when asked to, for texts containing "poison".
class WordsEmbedder : public Embedder {
 public:
  explicit WordsEmbedder(size_t dimension = 64) : dimension_(dimension) {}
  size_t Dimension() const override { return dimension_; }
  Status Embed(const std::vector<std::string_view>& texts,
               std::vector<std::vector<float>>* vectors) override {
    ++calls;
    vectors->clear();
    for (std::string_view text : texts) {
      if (text.find("poison") != std::string_view::npos) {
        return Status::Aborted("the model refuses this text");
      }
      std::vector<float> v(dimension_, 0);
      uint32_t hash = 2166136261u;
      for (size_t i = 0; i <= text.size(); ++i) {
        const bool letter =
            i < text.size() && std::isalnum(static_cast<uint8_t>(text[i]));
        if (letter) {
          hash = (hash ^ static_cast<uint8_t>(text[i])) * 16777619u;
        } else if (hash != 2166136261u) {
          v[hash % dimension_] += 1;
          hash = 2166136261u;
        }
      }
      vectors->push_back(std::move(v));
    }
    return Status::OK();
  }
  std::atomic<int> calls{0};

 private:
  const size_t dimension_;
};

class EmbeddingTest : public SemanticTest {
 protected:
  void SetUp() override {
    embedder_ = std::make_shared<WordsEmbedder>();
    options_.embedder = embedder_;
    SemanticTest::SetUp();
  }
  std::shared_ptr<WordsEmbedder> embedder_;
};

TEST_F(EmbeddingTest, VectorsRankTheAnswers) {
  const std::string unrelated =
      "Recipe for bread: flour, water, salt and yeast, kneaded for ten "
      "minutes and left to rise overnight in a cool kitchen.";
  MustPut("open", kOpen);
  MustPut("not-open", kNotOpen);
  MustPut("bread", unrelated);
  MustPut("binary", std::string(200, '\0'));
  Index();
  SemanticStatus status = IndexStatus();
  EXPECT_EQ(status.signal, "embedding");
  EXPECT_EQ(status.vectors, 3u);
  // Identity stays exact: the near pair is two objects, read back whole.
  EXPECT_NE(ObjectId("open"), ObjectId("not-open"));
  EXPECT_EQ(MustGet("not-open"), kNotOpen);
  std::vector<SimilarMatch> found = Similar("open", 0.9);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].keys, std::vector<std::string>{"not-open"});
  EXPECT_GT(found[0].score, 0.9);
  std::vector<SimilarMatch> by_value;
  ASSERT_TRUE(store_->SimilarToValue(kOpen, 10, 0.9, &by_value).ok());
  ASSERT_EQ(by_value.size(), 2u);
  EXPECT_EQ(by_value[0].keys, std::vector<std::string>{"open"});
  EXPECT_NEAR(by_value[0].score, 1.0, 1e-6);
  std::string cursor;
  std::vector<NearDuplicateGroup> groups;
  ASSERT_TRUE(store_->NearDuplicates(0.9, 10, &cursor, &groups).ok());
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].members.size(), 1u);
  // A removed object is never an answer, though the graph still holds it
  // until a search meets it.
  ASSERT_TRUE(store_->Delete("not-open").ok());
  EXPECT_TRUE(Similar("open", 0.5).empty());
  // The graph is rebuilt from the stored vectors at open.
  MustPut("not-open-2", kNotOpen);
  Index();
  Reopen();
  found = Similar("open", 0.9);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].keys, std::vector<std::string>{"not-open-2"});
  Close();
  ExpectConsistent();
}

TEST_F(EmbeddingTest, ObjectsIndexedWithoutTheEmbedderGetVectors) {
  Close();
  options_.embedder = nullptr;
  Open();
  MustPut("open", kOpen);
  MustPut("not-open", kNotOpen);
  MustPut("small", "tiny");
  Index();
  // Then opened with an embedder, and again with one of another dimension:
  // each time the text objects are embedded anew in the background.
  for (size_t dimension : {64, 32}) {
    SCOPED_TRACE(dimension);
    Close();
    embedder_ = std::make_shared<WordsEmbedder>(dimension);
    options_.embedder = embedder_;
    Open();
    Index();
    EXPECT_EQ(IndexStatus().vectors, 2u);
    EXPECT_GT(embedder_->calls.load(), 0);
    const std::vector<SimilarMatch> found = Similar("open", 0.9);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].keys, std::vector<std::string>{"not-open"});
  }
  // Nothing is left to embed at the next open.
  Close();
  embedder_ = std::make_shared<WordsEmbedder>(32);
  options_.embedder = embedder_;
  Open();
  Index();
  EXPECT_EQ(embedder_->calls.load(), 0);
  Close();
  ExpectConsistent();
}

TEST_F(EmbeddingTest, EmbedderFailuresCostOnlyTheirOwnVectors) {
  // One text the model refuses fails its whole batch; the batch is tried
  // again text by text, and only that text goes without a vector.
  MustPut("open", kOpen);
  MustPut("poisoned", kOpen + " poison");
  MustPut("not-open", kNotOpen);
  Index();
  const SemanticStatus status = IndexStatus();
  EXPECT_EQ(status.indexed, 3u);
  EXPECT_EQ(status.vectors, 2u);
  EXPECT_EQ(Similar("open", 0.9).size(), 1u);
  std::vector<SimilarMatch> out;
  EXPECT_EQ(store_->SimilarToValue(kOpen + " poison", 10, 0.5, &out).ToString(),
            "Operation aborted: the model refuses this text");
  EXPECT_EQ(store_->SimilarToKey("poisoned", 10, 0.5, &out).ToString(),
            "Operation aborted: the model refuses this text");
  EXPECT_EQ(store_->SimilarToValue("\x01\x02", 10, 0.5, &out).ToString(),
            "Invalid argument: value is not text");
  Close();
  ExpectConsistent();
}

TEST_F(EmbeddingTest, OpenRefusesAnEmbedderItCannotUse) {
  Close();
  struct Case {
    const char* name;
    DedupMode mode;
    size_t dimension;
    const char* expected;
  };
  const Case cases[] = {
      {"exact mode", DedupMode::EXACT, 64,
       "Invalid argument: an embedder needs dedup mode SEMANTIC"},
      {"no dimension", DedupMode::SEMANTIC, 0,
       "Invalid argument: embedder dimension must be between 1 and 4096"},
      {"too many dimensions", DedupMode::SEMANTIC, 4097,
       "Invalid argument: embedder dimension must be between 1 and 4096"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Options options = options_;
    options.dedup_mode = c.mode;
    options.embedder = std::make_shared<WordsEmbedder>(c.dimension);
    std::unique_ptr<Store> store;
    EXPECT_EQ(Store::Open(dir.path(), &store, options).ToString(), c.expected)
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/CURRENT")) << c.name;
  }
}

TEST_F(EmbeddingTest, CheckerAndRepairCoverTheVectors) {
  using testing::RawPut;
  const std::string vectors = "lumarith_semantic_vectors";
  struct Case {
    const char* name;
    std::function<std::string(const std::string& id)> key;
    std::string record;
    const char* kind;
  };
  const Case cases[] = {
      {"vector of no object",
       [](const std::string&) { return std::string(16, 'x'); },
       std::string(64 * 4, '\0'), "semantic_stray"},
      {"vector cut short", [](const std::string& id) { return id; }, "abc",
       "semantic_malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = FreshStoreWith({{"a", kOpen}, {"b", kNotOpen}});
    ASSERT_TRUE(RawPut(path(), vectors, c.key(id), c.record).ok());
    CheckReport report;
    ASSERT_TRUE(CheckStore(path(), options_, &report).ok());
    EXPECT_GT(testing::FindingCount(report, c.kind), 0u);
    // The rebuild queues everything again; this open embeds it anew.
    RepairReport repaired;
    ASSERT_TRUE(RepairStore(path(), options_, &repaired).ok());
    Open();
    Index();
    EXPECT_EQ(IndexStatus().vectors, 2u);
    EXPECT_EQ(Similar("a", 0.9).size(), 1u);
    Close();
    ExpectConsistent();
  }
}

#endif  // LUMARITH_SEMANTIC_ENABLED

}  // namespace
}  // namespace lumarith
