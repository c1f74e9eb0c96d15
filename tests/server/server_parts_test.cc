// The pieces of the server that decide something on their own: SCAN's
// cursor table and patterns, the check report's JSON, the password test.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/commands.h"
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

}  // namespace
}  // namespace lumarith::server
