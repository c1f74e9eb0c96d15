// The pieces of the server that decide something on their own: SCAN's
// cursor table and patterns, the check report's JSON, the password test,
// the health figures' reply bytes.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/commands/glob.h"
#include "server/commands/health.h"
#include "server/commands/json.h"
#include "server/commands/reply.h"
#include "server/commands/words.h"
#include "server/state.h"

namespace lumarith::server {
namespace {

using std::chrono::milliseconds;

TEST(ScanCursorsTest, StepsStayValidUntilEvictedOrExpired) {
  ScanCursors cursors(3, 1 << 20, milliseconds(1000), 100);
  const uint64_t a = cursors.Add({"p", "k1"}, 0);
  const uint64_t b = cursors.Add({"p", "k2"}, 10);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  ScanCursors::Position pos;
  // An earlier step can be repeated.
  ASSERT_TRUE(cursors.Find(a, &pos, 20));
  EXPECT_EQ(pos.last_key, "k1");
  ASSERT_TRUE(cursors.Find(b, &pos, 20));
  EXPECT_EQ(pos.last_key, "k2");
  EXPECT_FALSE(cursors.Find(12345, &pos, 20));
  // Past its time to live.
  EXPECT_FALSE(cursors.Find(a, &pos, 1001));
  // Beyond the entry bound the oldest goes.
  cursors.Add({"p", "k3"}, 30);
  cursors.Add({"p", "k4"}, 40);
  EXPECT_EQ(cursors.size(), 3u);
  EXPECT_FALSE(cursors.Find(a, &pos, 50));
  EXPECT_TRUE(cursors.Find(b, &pos, 50));
}

TEST(ScanCursorsTest, BoundedInBytes) {
  ScanCursors cursors(1000, 100, milliseconds(100000), 1);
  const uint64_t first = cursors.Add({"", std::string(60, 'a')}, 0);
  const uint64_t second = cursors.Add({"", std::string(60, 'b')}, 0);
  ScanCursors::Position pos;
  EXPECT_FALSE(cursors.Find(first, &pos, 0));
  EXPECT_TRUE(cursors.Find(second, &pos, 0));
  // The newest stays even when it alone is over the bound.
  const uint64_t big = cursors.Add({"", std::string(500, 'c')}, 0);
  EXPECT_TRUE(cursors.Find(big, &pos, 0));
  EXPECT_EQ(cursors.size(), 1u);
}

TEST(PatternPrefixTest, Table) {
  const struct {
    const char* pattern;
    bool ok;
    const char* prefix;
    bool exact;
  } cases[] = {
      {"*", true, "", false},           {"user:*", true, "user:", false},
      {"user:1", true, "user:1", true}, {"", true, "", true},
      {"a\\*b*", true, "a*b", false},   {"a\\?", true, "a?", true},
      {"*a", false, "", false},         {"a*b", false, "", false},
      {"a**", false, "", false},        {"a?*", false, "", false},
      {"[ab]*", false, "", false},      {"a\\", false, "", false},
  };
  for (const auto& c : cases) {
    std::string prefix;
    bool exact = false;
    const bool ok = PatternPrefix(c.pattern, &prefix, &exact);
    EXPECT_EQ(ok, c.ok) << c.pattern;
    if (ok && c.ok) {
      EXPECT_EQ(prefix, c.prefix) << c.pattern;
      EXPECT_EQ(exact, c.exact) << c.pattern;
    }
  }
}

TEST(JsonStringTest, EscapesAndBackslashReplace) {
  EXPECT_EQ(JsonString("plain"), "\"plain\"");
  EXPECT_EQ(JsonString("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
  EXPECT_EQ(JsonString("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // Bytes that are not UTF-8 read as the text \xNN, as Python's
  // backslashreplace writes them.
  EXPECT_EQ(JsonString("\xff"
                       "a"),
            "\"\\\\xffa\"");
  EXPECT_EQ(JsonString("\xc3"), "\"\\\\xc3\"");             // truncated
  EXPECT_EQ(JsonString("\xc0\xaf"), "\"\\\\xc0\\\\xaf\"");  // overlong
  EXPECT_EQ(JsonString("\xed\xa0\x80"),
            "\"\\\\xed\\\\xa0\\\\x80\"");  // a surrogate
}

TEST(ConstantTimeEqualsTest, Table) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEquals("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEquals("", "x"));
  EXPECT_FALSE(ConstantTimeEquals(std::string("a\0", 2), "a"));
}

TEST(HumanBytesTest, RedisUnits) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.00K"},
      {1536, "1.50K"},
      {uint64_t{5} << 20, "5.00M"},
      {(uint64_t{3} << 30) + (uint64_t{1} << 29), "3.50G"},
      {UINT64_MAX, "16.00E"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanBytes(c.bytes), c.text) << c.bytes;
}

// Every figure with a value of its own, so that a figure written from the
// wrong member, in the wrong place or of the wrong kind shows in the bytes.
HealthStats FixedHealth() {
  HealthStats h;
  h.total_keys = 7;
  h.total_objects = 4;
  h.total_bytes = 1234;
  h.expired_objects = 1;
  h.orphaned_objects = 2;
  h.oldest_object_age_s = 3600;
  h.newest_access_age_s = 5;
  h.dedup_ratio = 2.0 / 3.0;
  h.chunked_objects = 1;
  h.chunked_object_bytes = 65536;
  h.chunks = 3;
  h.chunk_bytes = 49152;
  h.chunk_saved_bytes = 16384;
  return h;
}

// LUM.HEALTH's bytes: the map's size must be the number of entries that
// follow, or every later reply on the connection is misread.
TEST(HealthReplyTest, GoldenBytes) {
  const std::string before_ratio =
      "$10\r\ntotal_keys\r\n:7\r\n"
      "$13\r\ntotal_objects\r\n:4\r\n"
      "$11\r\ntotal_bytes\r\n:1234\r\n"
      "$15\r\nexpired_objects\r\n:1\r\n"
      "$16\r\norphaned_objects\r\n:2\r\n"
      "$19\r\noldest_object_age_s\r\n:3600\r\n"
      "$19\r\nnewest_access_age_s\r\n:5\r\n"
      "$11\r\ndedup_ratio\r\n";
  const std::string after_ratio =
      "$15\r\nchunked_objects\r\n:1\r\n"
      "$20\r\nchunked_object_bytes\r\n:65536\r\n"
      "$6\r\nchunks\r\n:3\r\n"
      "$11\r\nchunk_bytes\r\n:49152\r\n"
      "$17\r\nchunk_saved_bytes\r\n:16384\r\n";
  const struct {
    int proto;
    const char* header;
    const char* ratio;
  } cases[] = {
      {2, "*26\r\n", "$19\r\n0.66666666666666663\r\n"},
      {3, "%13\r\n", ",0.66666666666666663\r\n"},
  };
  for (const auto& c : cases) {
    ServerStats stats;
    std::string out;
    Reply reply(&out, c.proto, &stats);
    HealthReply(reply, FixedHealth());
    EXPECT_EQ(out, c.header + before_ratio + c.ratio + after_ratio)
        << "RESP" << c.proto;
  }
}

// INFO's Lumarith section shows the figures it always has, the ratio to
// four decimals, and not the chunk figures.
TEST(HealthReplyTest, InfoLinesGolden) {
  std::string text;
  AppendHealthInfo(&text, FixedHealth());
  EXPECT_EQ(text,
            "total_keys:7\r\n"
            "total_objects:4\r\n"
            "total_bytes:1234\r\n"
            "expired_objects:1\r\n"
            "orphaned_objects:2\r\n"
            "oldest_object_age_s:3600\r\n"
            "newest_access_age_s:5\r\n"
            "dedup_ratio:0.6667\r\n");
}

// Replies written from lists: each kind of element, and headers that count
// what follows. A bool must be an integer, not a double.
TEST(ReplyListTest, EveryKindOfElement) {
  const std::vector<std::string> words = {"a", "bc"};
  const std::vector<std::string> none;
  const struct {
    int proto;
    const char* array;
    const char* map;
  } cases[] = {
      {2,
       "*8\r\n$3\r\nkey\r\n:-3\r\n:1\r\n$3\r\n0.5\r\n*2\r\n$1\r\na\r\n$"
       "2\r\nbc\r\n"
       "*2\r\n+a\r\n+bc\r\n*0\r\n*0\r\n",
       "*4\r\n$1\r\nn\r\n:7\r\n$1\r\ne\r\n*0\r\n"},
      {3,
       "*8\r\n$3\r\nkey\r\n:-3\r\n:1\r\n,0.5\r\n*2\r\n$1\r\na\r\n$2\r\nbc\r\n"
       "*2\r\n+a\r\n+bc\r\n*0\r\n*0\r\n",
       "%2\r\n$1\r\nn\r\n:7\r\n$1\r\ne\r\n*0\r\n"},
  };
  for (const auto& c : cases) {
    ServerStats stats;
    std::string out;
    Reply reply(&out, c.proto, &stats);
    WriteArray(reply, {"key", -3, true, 0.5, ReplyValue::Bulks(words),
                       ReplyValue::Simples(words), ReplyValue::Bulks(none),
                       ReplyValue::EmptyArray()});
    EXPECT_EQ(out, c.array) << "RESP" << c.proto;
    out.clear();
    WriteMap(reply, {{"n", uint64_t{7}}, {"e", ReplyValue::EmptyArray()}});
    EXPECT_EQ(out, c.map) << "RESP" << c.proto;
  }
}

}  // namespace
}  // namespace lumarith::server
