/*
 * Pins the exact bytes of the stored records and of the hashing and integer coding beneath them.
 * The golden cases build the expected bytes by hand, so a change of field order, width or byte
 * order fails here even when writer and reader still agree with each other. Other cases feed the
 * readers input of the wrong length or form: object metadata falls back to a bare digest, while
 * settings and counts are refused.
 */
#include "local/internal/records.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/coding.h"
#include "core/crc32c.h"
#include "core/sha256.h"

namespace lumarith::internal {
namespace {

// Zero bytes are kept, where a string literal would end at the first one. Each value must fit in a
// byte, since the cast keeps just the low eight bits.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte of 0x80 or more would give a negative
  // index into kDigits. The byte 0xAB becomes "ab".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Known answers (FIPS 180-2 examples); each is computed twice so that the
// per-thread context is shown to reset between digests.
TEST(Sha256Test, KnownAnswers) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      // The old text shows that a digest replaces the output and is not appended to it.
      std::string digest = "left alone on failure only";
      ASSERT_TRUE(Sha256(c.input, &digest));
      EXPECT_EQ(Hex(digest), c.hex) << c.input.size() << " bytes";
    }
  }
}

// The check value of CRC-32C, and a value checked in two pieces.
TEST(Crc32cTest, KnownAnswerAndPieces) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c(""), 0u);
  const std::string value(100000, 'v');
  // The second argument carries the checksum of the first 777 bytes into the remaining 99223. The
  // odd split makes the second piece start at an uneven offset.
  EXPECT_EQ(Crc32c(std::string_view(value).substr(777),
                   Crc32c(std::string_view(value).substr(0, 777))),
            Crc32c(value));
}

TEST(CodingTest, GoldenBytes) {
  std::string s;
  PutFixed32LE(&s, 0x01020304u);
  PutFixed64LE(&s, 0x0102030405060708ull);
  PutFixed64BE(&s, 0x0102030405060708ull);
  EXPECT_EQ(
      s, Bytes({4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
  // The three values lie at offsets 0, 4 and 12 of one 20-byte string. A decoder reads from the
  // front of its view and ignores the bytes that follow.
  EXPECT_EQ(DecodeFixed32LE(s), 0x01020304u);
  EXPECT_EQ(DecodeFixed64LE(std::string_view(s).substr(4)),
            0x0102030405060708ull);
  EXPECT_EQ(DecodeFixed64BE(std::string_view(s).substr(12)),
            0x0102030405060708ull);
  // High bytes must not sign-extend.
  std::string high;
  // If the low byte 0xFF were widened as a signed char, it would set all the bits above it, and
  // the zero bytes in the middle would be lost.
  PutFixed64LE(&high, 0xFF000000000000FFull);
  EXPECT_EQ(DecodeFixed64LE(high), 0xFF000000000000FFull);
}

TEST(ObjectMetaTest, SerializeGolden) {
  ObjectMeta meta;
  meta.digest = std::string(32, '\xAB');
  meta.created_at_us = 1;
  meta.last_access_us = 2;
  meta.size_bytes = 3;
  // The record is a 4-byte length, the digest and three 8-byte numbers, all little-endian: 4 + 32
  // + 24 = 60 bytes.
  std::string expected = Bytes({0x20, 0, 0, 0}) + std::string(32, '\xAB') +
                         Bytes({1, 0, 0, 0, 0, 0, 0, 0}) +
                         Bytes({2, 0, 0, 0, 0, 0, 0, 0}) +
                         Bytes({3, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(meta.Serialize().size(), 60u);
  EXPECT_EQ(meta.Serialize(), expected);

  ObjectMeta back;
  ASSERT_TRUE(ObjectMeta::Deserialize(expected, &back));
  EXPECT_EQ(back.digest, meta.digest);
  EXPECT_EQ(back.created_at_us, 1u);
  EXPECT_EQ(back.last_access_us, 2u);
  EXPECT_EQ(back.size_bytes, 3u);
}

// An object in a value file: the same record, then the tag and the CRC32C.
TEST(ObjectMetaTest, FileTrailerGolden) {
  ObjectMeta meta;
  meta.digest = std::string(32, '\xAB');
  meta.created_at_us = 1;
  meta.last_access_us = 2;
  meta.size_bytes = 3;
  meta.file = ValueFileRef{0x0A0B0C0Du};
  const std::string framed = Bytes({0x20, 0, 0, 0}) + std::string(32, '\xAB') +
                             Bytes({1, 0, 0, 0, 0, 0, 0, 0}) +
                             Bytes({2, 0, 0, 0, 0, 0, 0, 0}) +
                             Bytes({3, 0, 0, 0, 0, 0, 0, 0});
  // The trailer adds five bytes, 65 in all: the tag 1, then the checksum with its low byte first,
  // so 0x0A0B0C0D is stored as 0D 0C 0B 0A.
  const std::string expected = framed + Bytes({1, 0x0D, 0x0C, 0x0B, 0x0A});
  EXPECT_EQ(meta.Serialize(), expected);

  ObjectMeta back;
  ASSERT_TRUE(ObjectMeta::Deserialize(expected, &back));
  EXPECT_EQ(back.digest, meta.digest);
  EXPECT_EQ(back.size_bytes, 3u);
  ASSERT_TRUE(back.file.has_value());
  EXPECT_EQ(back.file->crc32c, 0x0A0B0C0Du);
  // ReadMetaTimes and ReadMetaFile work on the serialized bytes, so they have to agree with
  // Deserialize on where the fields lie and on when a trailer is present.
  EXPECT_EQ(ReadMetaTimes(expected).last_access_us, 2u);
  ASSERT_TRUE(ReadMetaFile(expected).has_value());
  EXPECT_FALSE(ReadMetaFile(framed).has_value());
  // back still holds the file reference of the parse before, so a record without a trailer has to
  // clear it.
  ASSERT_TRUE(ObjectMeta::Deserialize(framed, &back));
  EXPECT_FALSE(back.file.has_value());

  // Another tag is no trailer: the whole record is a bare digest.
  const std::string other_tag = framed + Bytes({2, 0x0D, 0x0C, 0x0B, 0x0A});
  ASSERT_TRUE(ObjectMeta::Deserialize(other_tag, &back));
  EXPECT_EQ(back.digest, other_tag);
  EXPECT_FALSE(back.file.has_value());
  EXPECT_FALSE(IsFramedObjectMeta(other_tag));
}

// For a bare digest the expected digest is the whole input and the three numbers are zero.
struct DeserializeCase {
  const char* name;
  std::string input;
  std::string digest;
  uint64_t created, accessed, size;
};

TEST(ObjectMetaTest, DeserializeAcceptsEveryByteString) {
  const std::string numbers = Bytes({9, 0, 0, 0, 0, 0, 0, 0}) +
                              Bytes({8, 0, 0, 0, 0, 0, 0, 0}) +
                              Bytes({7, 0, 0, 0, 0, 0, 0, 0});
  // A framed record without a trailer is 28 bytes plus the digest length. These 60 bytes would fit
  // a length of 32, but the length field says 33, which needs 61.
  std::string len33 = Bytes({33, 0, 0, 0}) + std::string(56, 'x');
  // These are 4 + 23 + 5 = 32 bytes with the tag value 1 at offset 27. In 32 bits, 28 + (2^32 - 1)
  // wraps to 27, so a length sum done in that width would find a tag there and take this for a
  // file record.
  std::string wrapped = Bytes({0xff, 0xff, 0xff, 0xff}) + std::string(23, 0) +
                        Bytes({1, 0, 0, 0, 12});
  const DeserializeCase cases[] = {
      {"27 bytes: bare digest", std::string(27, 'q'), std::string(27, 'q'), 0,
       0, 0},
      {"28 bytes, zero length: empty digest", Bytes({0, 0, 0, 0}) + numbers, "",
       9, 8, 7},
      {"60 bytes whose length reads 33: bare digest", len33, len33, 0, 0, 0},
      // 2^32 - 1 + 33 wraps to 32 in 32 bits: no trailer either.
      {"32 bytes whose length reads 2^32-1, a file tag at 27: bare digest",
       wrapped, wrapped, 0, 0, 0},
      {"empty input", "", "", 0, 0, 0},
  };
  for (const DeserializeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectMeta meta;
    meta.created_at_us = 42;  // must be overwritten
    ASSERT_TRUE(ObjectMeta::Deserialize(c.input, &meta));
    EXPECT_EQ(meta.digest, c.digest);
    EXPECT_EQ(meta.created_at_us, c.created);
    EXPECT_EQ(meta.last_access_us, c.accessed);
    EXPECT_EQ(meta.size_bytes, c.size);
  }
  // A null output gives false. The rows above show that odd bytes alone do not.
  EXPECT_FALSE(ObjectMeta::Deserialize("anything", nullptr));
}

TEST(LRUKeyTest, GoldenAndTimeOrder) {
  // The time is big-endian here, unlike the numbers inside the records, and the id follows without
  // a separator. In little-endian form 256 would start with a zero byte and sort before 255.
  EXPECT_EQ(MakeLRUKey(0x0102030405060708ull, "ID"),
            Bytes({1, 2, 3, 4, 5, 6, 7, 8}) + "ID");
  // Bytewise order of keys is time order, across byte boundaries too.
  const uint64_t times[] = {0,          1,         255,        256,
                            65535,      65536,     1ull << 32, (1ull << 32) + 1,
                            1ull << 56, UINT64_MAX};
  for (size_t i = 1; i < std::size(times); ++i) {
    // The earlier time gets the larger id, so the comparison holds only if the time decides before
    // the id does.
    EXPECT_LT(MakeLRUKey(times[i - 1], "zzzz"), MakeLRUKey(times[i], "aaaa"))
        << times[i - 1] << " vs " << times[i];
  }
}

TEST(SettingsRecordTest, GoldenBytesAndRefusals) {
  SettingsRecord record;
  record.normalization_mode = 2;
  record.default_ttl_seconds = 0x0102030405060708ull;
  // A version byte, the mode in 4 little-endian bytes and the TTL in 8 make 13 bytes.
  const std::string golden = Bytes({1, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1});
  EXPECT_EQ(record.Serialize(), golden);
  SettingsRecord read;
  ASSERT_TRUE(SettingsRecord::Deserialize(golden, &read));
  EXPECT_EQ(read.normalization_mode, 2);
  EXPECT_EQ(read.default_ttl_seconds, 0x0102030405060708ull);
  EXPECT_FALSE(read.chunk_families);

  // A store with the chunk families: the same fields under version 2.
  record.chunk_families = true;
  const std::string chunked = Bytes({2, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1});
  EXPECT_EQ(record.Serialize(), chunked);
  ASSERT_TRUE(SettingsRecord::Deserialize(chunked, &read));
  EXPECT_TRUE(read.chunk_families);
  EXPECT_EQ(read.normalization_mode, 2);

  // A store with value files: version 3 and a byte of flags, chunks or not.
  record.value_files = true;
  // The last byte has one bit for each feature: 1 for chunk families, 2 for value files and 4 for
  // semantic, so 3 means the first two. Under version 3 the chunk families are told by their bit
  // and no longer by the version.
  const std::string files = Bytes({3, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 3});
  EXPECT_EQ(record.Serialize(), files);
  record.chunk_families = false;
  EXPECT_EQ(record.Serialize(),
            Bytes({3, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 2}));
  ASSERT_TRUE(SettingsRecord::Deserialize(files, &read));
  EXPECT_TRUE(read.value_files);
  EXPECT_TRUE(read.chunk_families);
  EXPECT_EQ(read.default_ttl_seconds, 0x0102030405060708ull);

  // A SEMANTIC store: version 3 with its flag, with or without the others.
  record.value_files = false;
  // chunk_families is still false from the step before, so the flag byte is 4 alone.
  record.semantic = true;
  const std::string semantic =
      Bytes({3, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 4});
  EXPECT_EQ(record.Serialize(), semantic);
  ASSERT_TRUE(SettingsRecord::Deserialize(semantic, &read));
  EXPECT_TRUE(read.semantic);
  // read had value_files set by the parse before, so this shows that a parse also clears flags.
  EXPECT_FALSE(read.value_files);
  ASSERT_TRUE(SettingsRecord::Deserialize(
      Bytes({3, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 7}), &read));
  EXPECT_TRUE(read.semantic && read.value_files && read.chunk_families);

  // Another version, a short or long record, a flag this build does not
  // know: refused, output untouched.
  const std::string refused[] = {
      Bytes({3, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}),
      Bytes({3, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 8}),
      Bytes({4, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 2}),
      Bytes({0, 2, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}),
      golden.substr(0, 12),
      golden + "x",
      "",
  };
  // The length must suit the version: 13 bytes for versions 1 and 2, 14 for version 3. That is why
  // the golden record with one more byte is refused, although 14 bytes would be right under
  // version 3.
  for (const std::string& bytes : refused) {
    SettingsRecord untouched;
    // 42 marks the output, so a reader that stored fields before it had finished checking would be
    // caught.
    untouched.default_ttl_seconds = 42;
    EXPECT_FALSE(SettingsRecord::Deserialize(bytes, &untouched));
    EXPECT_EQ(untouched.default_ttl_seconds, 42u);
  }
}

TEST(ObjectIdTest, FreshIdsDiffer) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    std::string id = RandomObjectId128();
    ASSERT_EQ(id.size(), kObjectIdBytes);
    // The set drops duplicates, so one repeated id would leave fewer than 1000 entries.
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

// A count has no tag or version, so its length of 8 bytes is the only thing that can be checked.
// AdjustCount answers a value of 7 or 9 bytes with Corruption.
TEST(RefcountTest, EncodingAndLengthCheck) {
  EXPECT_EQ(EncodeRefcount(5), Bytes({5, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(DecodeRefcount(Bytes({5, 0, 0, 0, 0, 0, 0, 0})), 5u);
  EXPECT_FALSE(DecodeRefcount(std::string(7, '\0')).has_value());
  EXPECT_FALSE(DecodeRefcount(std::string(9, '\0')).has_value());
}

}  // namespace
}  // namespace lumarith::internal
