// Content-defined chunking: the frozen cut rule, the chunk records, and
// chunked objects through every path that reads, writes or checks them.

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/chunker.h"
#include "core/coding.h"
#include "core/sha256.h"
#include "engine/test_support.h"
#include "local/families.h"
#include "local/internal/records.h"

namespace lumarith {
namespace {

using internal::ChunkEnds;
using internal::kChunkMaxBytes;
using internal::kChunkMinBytes;
using testing::FindingCount;
using testing::StoreTest;

// Writes two lowercase digits per byte, high half first, so byte 0xAF becomes "af". The loop
// variable is unsigned because a signed char above 0x7F would shift to a negative index into
// kDigits.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The same `n` and `seed` give the same bytes on any platform: the C++ standard fixes the output
// of mt19937_64, and no distribution is used. The pinned cut offsets rest on that. With one seed,
// a shorter result is a prefix of a longer one.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t r = gen();
    // The second condition drops the unused bytes of the last draw: for n = 100, the draw at i =
    // 96 fills offsets 96 to 99 and its upper four bytes are lost.
    for (size_t j = 0; j < 8 && i + j < n; ++j) {
      // Takes the low byte first by shifting, not by copying memory, so the result does not depend
      // on the machine's byte order.
      out[i + j] = static_cast<char>(r >> (8 * j));
    }
  }
  return out;
}

// The chunks of `data` as strings.
std::multiset<std::string> Chunks(const std::string& data) {
  // A multiset keeps repeated chunks. ChunkEnds gives exclusive end offsets, so a chunk starts
  // where the one before ended: ends 8343 and 14634 make a second chunk of 6291 bytes.
  std::multiset<std::string> out;
  size_t start = 0;
  for (size_t end : ChunkEnds(data)) {
    out.insert(data.substr(start, end - start));
    start = end;
  }
  return out;
}

TEST(ChunkerTest, GearTableIsFrozen) {
  std::string bytes;
  // The entries are hashed in a fixed byte order, so the digest is the same on little- and
  // big-endian hosts.
  for (uint64_t v : internal::kGearTable) internal::PutFixed64LE(&bytes, v);
  std::string digest;
  ASSERT_TRUE(internal::Sha256(bytes, &digest));
  EXPECT_EQ(Hex(digest),
            "8c36f83597137d806c438fa5945347e97513392a5d7ad84d37d67fc5c6879035");
}

// Changing any of these offsets changes which stored chunks new values
// share: that needs a new chunker version, not a new table here.
TEST(ChunkerTest, CutPointsAreFrozen) {
  // The offsets below hold for exactly this size and seed. The last one, 1048576, is the end of
  // the data, so the final chunk ends there whatever the cut rule says.
  const std::vector<size_t> ends = ChunkEnds(RandomBytes(1 << 20, 42));
  const std::vector<size_t> pinned = {
      8343,    14634,   24099,   34870,  44912,  56006,  58797,   71260,
      81695,   92911,   101864,  110649, 120702, 131164, 133289,  143300,
      151628,  160310,  164868,  173408, 180828, 192696, 202492,  211399,
      219710,  222511,  232062,  240603, 249431, 258255, 266615,  284071,
      289136,  300188,  309112,  318433, 326778, 334990, 345631,  354161,
      363022,  368928,  377581,  388427, 397282, 405811, 409431,  417795,
      421139,  429585,  439328,  443413, 454258, 463839, 473231,  481171,
      490880,  499483,  508871,  518567, 522080, 531853, 540325,  555271,
      568231,  572533,  584627,  593845, 602755, 611572, 620631,  631421,
      641127,  652212,  664999,  671994, 681181, 691437, 699856,  709088,
      719011,  729378,  742630,  745132, 754225, 764547, 780491,  789364,
      799015,  808852,  815431,  825225, 833739, 842511, 851831,  863603,
      871946,  881407,  889379,  894897, 905371, 914343, 925546,  935528,
      944312,  955032,  967179,  976453, 991170, 999658, 1008563, 1018284,
      1022724, 1032749, 1041755, 1048576};
  EXPECT_EQ(ends, pinned);
}

TEST(ChunkerTest, ChunkLengthsStayWithinBounds) {
  // The inputs cover varied data, data with no variation at all, a value of exactly the minimum
  // length and an empty one.
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"random", RandomBytes(3 << 20, 7)},
      {"zeros", std::string(1 << 20, '\0')},
      {"short", RandomBytes(kChunkMinBytes, 1)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const std::vector<size_t> ends = ChunkEnds(c.data);
    size_t start = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      // Unsigned on purpose or not, an end that went backwards would wrap to a huge length here
      // and fail the upper bound.
      const size_t length = ends[i] - start;
      EXPECT_LE(length, kChunkMaxBytes) << c.name;
      // The last chunk takes whatever is left and may be shorter than the minimum, so it is held
      // to the upper bound alone.
      if (i + 1 < ends.size()) {
        EXPECT_GE(length, kChunkMinBytes) << c.name;
      }
      start = ends[i];
    }
    // The chunks must cover the data with no tail left over. For the empty input, `start` stays 0
    // when there are no ends, which equals the size.
    EXPECT_EQ(start, c.data.size()) << c.name;
  }
}

// An edit changes only the chunks around it.
TEST(ChunkerTest, EditsChangeFewChunks) {
  const std::string base = RandomBytes(1 << 20, 3);
  // Computed once: each edit below is applied to the untouched base, so edits do not pile up over
  // the rounds.
  const std::multiset<std::string> before = Chunks(base);
  std::mt19937_64 gen(11);
  for (int round = 0; round < 20; ++round) {
    // Keeps the deletion inside the data: the largest `at` is 1048576 - 201 = 1048375, and at +
    // 100 is still within the string.
    const size_t at = gen() % (base.size() - 200);
    const struct {
      const char* name;
      std::string edited;
      size_t allowed;
    } cases[] = {
        {"insert 1 byte", base.substr(0, at) + "x" + base.substr(at), 2},
        // A deletion that spans a cut point touches the chunks on both
        // sides of it and the one it runs into.
        {"delete 100 bytes", base.substr(0, at) + base.substr(at + 100), 3},
        {"append 4 KiB", base + RandomBytes(4096, round), 2},
    };
    for (const auto& c : cases) {
      size_t changed = 0;
      // Counts the chunks of the edited data whose content occurs nowhere in the base. These are
      // the ones a store holding the base would have to add; base chunks that disappeared are not
      // counted.
      for (const std::string& chunk : Chunks(c.edited)) {
        if (before.count(chunk) == 0) ++changed;
      }
      EXPECT_LE(changed, c.allowed) << c.name << " at " << at;
    }
  }
}

TEST(ChunkListTest, GoldenBytes) {
  internal::ChunkList list;
  // The version and the odd size are chosen so that field order and byte order show in the bytes:
  // 0x01020304 must come out as 04 03 02 01.
  list.chunker_version = 1;
  list.chunks = {{std::string(32, 'a'), 0x01020304u},
                 {std::string(32, 'b'), 5}};
  const std::string bytes = list.Serialize();
  // A header of two one-byte fields and a four-byte little-endian count, then 32 bytes and a
  // four-byte size per chunk: 6 + 2 * 36 = 78 bytes. The explicit lengths are needed because the
  // literals contain zero bytes, at which a plain C string would end.
  std::string want = std::string("\x01\x01\x02\x00\x00\x00", 6) +
                     std::string(32, 'a') + std::string("\x04\x03\x02\x01", 4) +
                     std::string(32, 'b') + std::string("\x05\x00\x00\x00", 4);
  EXPECT_EQ(bytes, want);
  internal::ChunkList back;
  ASSERT_TRUE(internal::ChunkList::Deserialize(bytes, &back));
  EXPECT_EQ(back.chunker_version, 1);
  ASSERT_EQ(back.chunks.size(), 2u);
  EXPECT_EQ(back.chunks[0].size, 0x01020304u);
  EXPECT_EQ(back.total_bytes(), 0x01020304u + 5);
  // Truncated, padded, or of another version: refused.
  for (const std::string& bad :
       {bytes.substr(0, bytes.size() - 1), bytes + "x",
        std::string("\x02") + bytes.substr(1), std::string()}) {
    EXPECT_FALSE(internal::ChunkList::Deserialize(bad, &back));
  }
  // The number becomes a single raw byte after the 32-byte digest, not decimal text.
  EXPECT_EQ(internal::MakeChunkCountKey(std::string(32, 'c'), 7),
            std::string(32, 'c') + "\x07");
}

// Memory for assembled values: a string, or none at all.
struct StringBuffer : ValueBuffer {
  explicit StringBuffer(bool refuse = false) : refuse(refuse) {}
  // The memory belongs to `bytes`, so the pointer holds only until that string is next resized or
  // destroyed. A refused request is counted too, since the count goes up before the refusal.
  char* Allocate(size_t size) override {
    ++calls;
    if (refuse) return nullptr;
    bytes.resize(size);
    return bytes.data();
  }
  const bool refuse;
  // Tells a test where the value went: nonzero means it was asked for here, zero means it is in
  // the pinned slice.
  int calls = 0;
  std::string bytes;
};

// Opens a store with chunking on from 16 KiB. Tests that need another setting change `options_`
// and reopen, since the threshold is passed in when the store is opened.
class ChunkStoreTest : public StoreTest {
 protected:
  static constexpr uint64_t kThreshold = 16 << 10;

  void SetUp() override {
    options_.chunk_min_value_bytes = kThreshold;
    Open();
  }

  ObjectInfo Info(const std::string& key) {
    ObjectInfo info;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. On failure the caller gets the ObjectInfo as the failed call left
    // it.
    EXPECT_TRUE(store_->GetObjectInfo(key, &info).ok()) << key;
    return info;
  }
  uint64_t Count(std::string_view family) {
    return testing::RawCount(path(), std::string(family));
  }
};

TEST_F(ChunkStoreTest, RoundTripsAtTheEdges) {
  // With a threshold of 1 even values below the minimum chunk size are chunked; with 16384 the
  // boundary falls between 16383, stored whole, and 16384, chunked.
  for (uint64_t threshold : {uint64_t{1}, kThreshold}) {
    options_.chunk_min_value_bytes = threshold;
    // The directory is kept, so objects written under the first threshold are still there in the
    // second pass. The threshold in the key keeps the two sets apart.
    Reopen();
    const size_t sizes[] = {0,
                            kChunkMinBytes - 1,
                            kChunkMinBytes,
                            kChunkMaxBytes,
                            kChunkMaxBytes + 1,
                            kThreshold - 1,
                            kThreshold,
                            3 * kChunkMaxBytes + 7};
    for (size_t size : sizes) {
      const std::string key =
          std::to_string(threshold) + "/" + std::to_string(size);
      // The seed varies with size and threshold. With one seed for all, the shorter values would
      // be prefixes of the longer ones and share their leading chunks.
      const std::string value = RandomBytes(size, size * 31 + threshold);
      MustPut(key, value);
      EXPECT_EQ(MustGet(key), value) << key;
      EXPECT_EQ(Info(key).chunked, size != 0 && size >= threshold) << key;
      std::vector<std::string> values;
      std::vector<rocksdb::Status> statuses;
      // The call's own status covers the batch as a whole; the result for a key is in `statuses`,
      // so both are checked.
      ASSERT_TRUE(store_->GetMany({key}, &values, &statuses).ok());
      ASSERT_TRUE(statuses[0].ok()) << key;
      EXPECT_EQ(values[0], value) << key;
      // Assembled in the caller's memory when chunked, pinned otherwise.
      StringBuffer pieces;
      rocksdb::PinnableSlice pinned;
      ASSERT_TRUE(store_->GetPinnedOrAssembled(key, &pinned, &pieces).ok());
      // One request for the whole value, even where it spans several chunks.
      EXPECT_EQ(pieces.calls, Info(key).chunked ? 1 : 0) << key;
      EXPECT_EQ(pieces.calls != 0 ? pieces.bytes : pinned.ToString(), value)
          << key;
      StringBuffer none(/*refuse=*/true);
      const rocksdb::Status s =
          store_->GetPinnedOrAssembled(key, &pinned, &none);
      // A refusal matters only to a chunked value. One stored whole is pinned without asking for
      // memory, so the same call succeeds.
      if (Info(key).chunked) {
        EXPECT_EQ(s.ToString(), "Operation aborted: no memory for the value");
      } else {
        EXPECT_TRUE(s.ok()) << key << ": " << s.ToString();
      }
    }
  }
  ExpectConsistent();
}

TEST_F(ChunkStoreTest, NearIdenticalValuesShareChunks) {
  const std::string base = RandomBytes(256 << 10, 5);
  std::string edited = base;
  // Replaces 100 bytes with 100 others, so both values keep the same length and the object bytes
  // below are exactly twice the base.
  edited.replace(100000, 100, RandomBytes(100, 6));
  MustPut("a", base);
  MustPut("b", edited);
  HealthStats health;
  ASSERT_TRUE(store_->GetHealth(&health).ok());
  EXPECT_EQ(health.chunked_objects, 2u);
  EXPECT_EQ(health.chunked_object_bytes, 2 * base.size());
  // The second value may add the few chunks around its edit, bounded here by three of the largest
  // size. Without sharing, the total would be near twice the base.
  EXPECT_LT(health.chunk_bytes, base.size() + 3 * kChunkMaxBytes);
  EXPECT_EQ(health.chunk_saved_bytes,
            health.chunked_object_bytes - health.chunk_bytes);
  EXPECT_EQ(MustGet("b"), edited);
  ExpectConsistent();

  // Releasing one object keeps the chunks the other still names.
  ASSERT_TRUE(store_->Delete("a").ok());
  EXPECT_EQ(MustGet("b"), edited);
  ExpectConsistent();
  ASSERT_TRUE(store_->Delete("b").ok());
  Close();
  // Deletes alone must empty these families; no sweep is run. A chunk or a count left behind would
  // mean a reference was not given back.
  for (std::string_view family : internal::kChunkFamilyNames) {
    EXPECT_EQ(Count(family), 0u) << family;
  }
}

TEST_F(ChunkStoreTest, ChunkedObjectsReadWithChunkingOff) {
  const std::string big = RandomBytes(100 << 10, 9);
  MustPut("big", big);
  MustPut("small", "small");
  // Zero turns chunking off for new values; reading and releasing existing chunks must not depend
  // on it.
  options_.chunk_min_value_bytes = 0;
  Reopen();
  EXPECT_EQ(MustGet("big"), big);
  EXPECT_TRUE(Info("big").chunked);
  // New values are stored whole; the chunked object is still released.
  MustPut("big2", big + "x");
  EXPECT_FALSE(Info("big2").chunked);
  ASSERT_TRUE(store_->Delete("big").ok());
  ExpectConsistent();
  Close();
  // "big2" is still in the store, but whole, so nothing may remain among the chunks.
  EXPECT_EQ(Count("lumarith_chunk_store"), 0u);
}

TEST(ChunkFamiliesTest, OnlyAStoreOpenedWithChunkingHasThem) {
  for (uint64_t threshold : {uint64_t{0}, uint64_t{16384}}) {
    testing::TempDir dir;
    Options options;
    options.chunk_min_value_bytes = threshold;
    {
      std::unique_ptr<Store> store;
      ASSERT_TRUE(Store::Open(dir.path(), &store, options).ok());
      // One byte is far below the threshold of 16384, so the additional families come from opening
      // with chunking on, not from a chunked value. The scope ends before the raw open below
      // because RocksDB lets one read-write instance hold a directory.
      ASSERT_TRUE(store->Put("k", "v").ok());
    }
    std::vector<std::string> names;
    ASSERT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(),
                                                dir.path(), &names)
                    .ok());
    EXPECT_EQ(names.size(), threshold == 0 ? 7u : 10u);
    // A build that knows only the first seven families cannot open it.
    rocksdb::DBOptions db_options;
    std::vector<rocksdb::ColumnFamilyDescriptor> seven;
    seven.emplace_back(rocksdb::kDefaultColumnFamilyName,
                       rocksdb::ColumnFamilyOptions());
    for (std::string_view name : internal::kFamilyNames) {
      seven.emplace_back(std::string(name), rocksdb::ColumnFamilyOptions());
    }
    std::vector<rocksdb::ColumnFamilyHandle*> handles;
    rocksdb::DB* db = nullptr;
    rocksdb::Status s =
        rocksdb::DB::Open(db_options, dir.path(), seven, &handles, &db);
    // RocksDB refuses a read-write open that does not list every family present, and reports it as
    // an invalid argument.
    EXPECT_EQ(s.ok(), threshold == 0) << s.ToString();
    if (s.ok()) {
      // Family handles must be deleted before the database they belong to.
      for (auto* h : handles) delete h;
      delete db;
    } else {
      EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
    }
  }
}

// The checker finds each kind of damage to the chunk records.
TEST_F(ChunkStoreTest, CheckerFindsChunkDamage) {
  const std::string value = RandomBytes(64 << 10, 13);
  MustPut("k", value);
  Close();
  const std::vector<std::string> chunks =
      testing::RawKeys(path(), "lumarith_chunk_store");
  const std::vector<std::string> counts =
      testing::RawKeys(path(), "lumarith_chunk_refcount");
  // Guards the indexing below and makes sure the value really was split.
  ASSERT_GE(chunks.size(), 2u);
  // Each case makes one raw change to a record and names the finding it must lead to.
  const struct {
    const char* kind;
    std::string family;
    std::string key;
    std::optional<std::string> value;  // empty: delete
  } cases[] = {
      {"chunk_digest_mismatch", "lumarith_chunk_store", chunks[0], "junk"},
      {"chunk_missing", "lumarith_chunk_store", chunks[0], std::nullopt},
      {"stray_chunk", "lumarith_chunk_store", std::string(32, 'z'), "z"},
      {"chunk_count_mismatch", "lumarith_chunk_refcount", counts[0],
       internal::EncodeRefcount(5)},
      {"chunk_count_mismatch", "lumarith_chunk_refcount", counts[0],
       std::nullopt},
      {"chunk_count_malformed", "lumarith_chunk_refcount", counts[0], "x"},
  };
  for (const auto& c : cases) {
    // A new checkpoint per case, so that damage from one case cannot cause or hide the finding of
    // another.
    testing::TempDir copy;
    {
      // The fixture's store was closed above, which lets this one open the same directory. It is
      // closed again before the copy is altered.
      std::unique_ptr<Store> store;
      ASSERT_TRUE(Store::Open(path(), &store, options_).ok());
      ASSERT_TRUE(store->Checkpoint(copy.path() + "/s").ok());
    }
    const std::string where = copy.path() + "/s";
    ASSERT_TRUE((c.value ? testing::RawPut(where, c.family, c.key, *c.value)
                         : testing::RawDelete(where, c.family, c.key))
                    .ok());
    CheckReport report;
    ASSERT_TRUE(CheckStore(where, options_, &report).ok());
    // At least one, since a single damaged record may be reported more than once or under other
    // kinds as well.
    EXPECT_GE(FindingCount(report, c.kind), 1u) << c.kind;
    EXPECT_FALSE(report.ok()) << c.kind;
  }
}

// Random puts, overwrites, deletes and sweeps of values built from a small
// pool of blocks, so that chunks are shared within and across values; the
// checker verifies chunk counts against the references after every step.
TEST_F(ChunkStoreTest, ModelWithSharedChunks) {
  std::vector<std::string> blocks;
  // A block is 12288 bytes, below the threshold of 16384: a value of one block is stored whole,
  // and one of two or more is chunked unless it is cut short below.
  for (int i = 0; i < 6; ++i) blocks.push_back(RandomBytes(12 << 10, 100 + i));
  blocks.push_back(std::string(12 << 10, '\0'));
  std::mt19937_64 gen(17);
  std::map<std::string, std::string> model;
  // The second pass goes on with the store and model of the first, so objects written with
  // `enable_gc` off are later overwritten and deleted with it on.
  for (int gc = 0; gc < 2; ++gc) {
    options_.enable_gc = gc == 1;
    Reopen();
    for (int step = 0; step < 120; ++step) {
      const std::string key = "k" + std::to_string(gen() % 12);
      const int op = static_cast<int>(gen() % 10);
      if (op < 6) {
        std::string value;
        const int n = 1 + static_cast<int>(gen() % 5);
        for (int i = 0; i < n; ++i) value += blocks[gen() % blocks.size()];
        // Cuts about a third of the values at a random length, which moves block ends off their
        // usual places and can take a value below the threshold or to empty.
        if (gen() % 3 == 0) value.resize(gen() % value.size());
        MustPut(key, value);
        model[key] = value;
      } else if (op < 9) {
        const rocksdb::Status s = store_->Delete(key);
        // The delete must succeed exactly when the model held the key; the same expression removes
        // it from the model.
        EXPECT_EQ(s.ok(), model.erase(key) == 1) << s.ToString();
      } else {
        uint64_t swept = 0;
        // The model is left as it is: a sweep must not take anything a key still reaches.
        ASSERT_TRUE(store_->Sweep(&swept).ok());
      }
      if (step % 10 == 0 || op == 9) ExpectConsistent();
    }
    for (const auto& [key, value] : model) EXPECT_EQ(MustGet(key), value);
    ExpectConsistent();
  }
}

// Threads put and delete values that share chunks (a run of zeros in every
// one of them): no call fails, and the store agrees with each thread's keys.
TEST_F(ChunkStoreTest, ConcurrentWritersSharingChunks) {
  constexpr int kThreads = 8;
  constexpr int kSteps = 40;
  const std::string zeros(32 << 10, '\0');
  std::vector<std::string> shared;
  for (int i = 0; i < 4; ++i) shared.push_back(RandomBytes(16 << 10, 200 + i));
  // One model per thread, and keys carry the thread's number, so no lock is needed and the final
  // content of a key depends on one thread alone.
  std::vector<std::map<std::string, std::string>> models(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 gen(300 + t);
      for (int step = 0; step < kSteps; ++step) {
        const std::string key =
            "t" + std::to_string(t) + "/" + std::to_string(gen() % 5);
        if (gen() % 4 == 0) {
          rocksdb::Status s = store_->Delete(key);
          // Not found is expected, as the key may never have been written or may already be
          // deleted.
          if (!s.ok() && !s.IsNotFound()) ++failures;
          models[t].erase(key);
          continue;
        }
        // 32768 + 16384 + 3000 + 32768 = 84920 bytes, well above the threshold. The random middle
        // makes the objects differ while their zero runs make the threads compete for the same
        // chunk counts.
        std::string value = zeros + shared[gen() % shared.size()] +
                            RandomBytes(3000, gen()) + zeros;
        rocksdb::Status s = store_->Put(key, value);
        if (!s.ok()) {
          ++failures;
          continue;
        }
        // Recorded after the put succeeded, so a failed put leaves the model at the previous
        // value.
        models[t][key] = std::move(value);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& model : models) {
    for (const auto& [key, value] : model) EXPECT_EQ(MustGet(key), value);
  }
  ExpectConsistent();
}

// Readers of keys that writers overwrite and delete meanwhile: a read sees
// the value before or after, or none, and never a chunk list whose chunks a
// removal has already released.
TEST_F(ChunkStoreTest, ReadsRacingRemovalsSeeWholeValues) {
  const std::string base = RandomBytes(96 << 10, 11);
  std::vector<std::string> values;
  for (int i = 0; i < 6; ++i) {
    std::string v = base;
    // Changes 64 bytes at 10000, 20000 and so on up to 60000, all within the 98304 bytes. The six
    // values share most chunks, so removing one releases some chunks while others stay in use.
    v.replace(10000 * (i + 1), 64, RandomBytes(64, 12 + i));
    values.push_back(std::move(v));
  }
  const std::set<std::string> known(values.begin(), values.end());
  constexpr int kKeys = 3;
  // Must equal the number of writer threads started below; the readers run until it reaches zero.
  std::atomic<int> writers_left{2};
  std::atomic<int> bad{0};
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 gen(500 + t);
      for (int step = 0; step < 300; ++step) {
        const std::string key = "k" + std::to_string(gen() % kKeys);
        rocksdb::Status s = gen() % 3 == 0
                                ? store_->Delete(key)
                                : store_->Put(key, values[gen() % 6]);
        if (!s.ok() && !s.IsNotFound()) ++bad;
      }
      --writers_left;
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 gen(600 + r);
      // Accepts a missing key or one of the six values in full; a mix of two values counts as bad.
      // Each reader writes its own slot of `errors`, read after the join. A wrong value read with
      // a good status leaves "OK" there.
      auto judge = [&](const rocksdb::Status& s, const std::string& v) {
        if (s.IsNotFound() || (s.ok() && known.count(v) != 0)) return;
        ++bad;
        errors[r] = s.ToString();
      };
      while (writers_left.load() > 0) {
        const std::string key = "k" + std::to_string(gen() % kKeys);
        std::string v;
        judge(store_->Get(key, &v), v);
        // New for each read, so that `calls` tells whether this read was assembled or pinned.
        StringBuffer pieces;
        rocksdb::PinnableSlice pinned;
        rocksdb::Status s = store_->GetPinnedOrAssembled(key, &pinned, &pieces);
        judge(s, pieces.calls != 0 ? pieces.bytes : pinned.ToString());
        std::vector<std::string> many;
        std::vector<rocksdb::Status> statuses;
        ASSERT_TRUE(store_->GetMany({key}, &many, &statuses).ok());
        judge(statuses[0], many[0]);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0) << errors[0] << " " << errors[1];
  ExpectConsistent();
}

TEST_F(ChunkStoreTest, PutManyChunksNewObjects) {
  const std::string a = RandomBytes(80 << 10, 21);
  // Begins with all of `a`, so the two share their leading chunks inside one batch, while "c"
  // repeats the content of "a" outright. References must add up across entries of the same batch.
  const std::string b = a + RandomBytes(5000, 22);
  ASSERT_TRUE(store_->PutMany({{"a", a}, {"b", b}, {"c", a}, {"s", "x"}}).ok());
  EXPECT_TRUE(Info("a").chunked);
  EXPECT_TRUE(Info("b").chunked);
  EXPECT_FALSE(Info("s").chunked);
  EXPECT_EQ(MustGet("b"), b);
  EXPECT_EQ(MustGet("c"), a);
  // Overwriting in one batch releases the old objects' chunks.
  ASSERT_TRUE(store_->PutMany({{"a", b}, {"c", "y"}}).ok());
  // Now "a" and "b" hold the longer value and no key holds the shorter one. The chunks the two had
  // in common must survive its release.
  ExpectConsistent();
  uint64_t deleted = 0;
  ASSERT_TRUE(store_->DeleteMany({"a", "b", "c", "s"}, &deleted).ok());
  ExpectConsistent();
  Close();
  EXPECT_EQ(Count("lumarith_chunk_store"), 0u);
  EXPECT_EQ(Count("lumarith_chunk_refcount"), 0u);
}

}  // namespace
}  // namespace lumarith
