/*
 * Exercises an incremental parser of client requests and the functions that append encoded replies
 * to a string. Parser tests push bytes in with Append and pull results with Next until it asks for
 * more input or fails; two helpers turn that exchange into a list of strings that can be compared
 * with expected ones. The golden table runs through these helpers under many splits of the same
 * bytes, while the limit, memory and failure tests set their own bounds or drive the reader
 * directly. The reply test needs no reader and compares exact bytes.
 */
#include "server/resp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumarith::server {
namespace {

// What a reader yields for a whole input: each request as its words joined
// by '|', then "need-more", "protocol: <message>" or "toobig".
std::vector<std::string> Drain(RequestReader* reader) {
  std::vector<std::string> out;
  while (true) {
    const ReadResult r = reader->Next();
    if (r == ReadResult::kCommand) {
      std::string joined;
      for (size_t i = 0; i < reader->args().size(); ++i) {
        if (i > 0) joined += "|";
        // Copies the argument out, because what args() returns is only good until the following
        // Next call.
        joined += std::string(reader->args()[i]);
      }
      out.push_back(joined);
      continue;
    }
    // Running out of input is not recorded, so a caller sees an empty list when no request has
    // completed yet.
    if (r == ReadResult::kNeedMore) return out;
    out.push_back(r == ReadResult::kTooBig ? "toobig"
                                           : "protocol: " + reader->error());
    return out;
  }
}

// Feeds `input` in pieces of `piece` bytes, draining after each.
std::vector<std::string> Read(const std::string& input, size_t piece,
                              const ReaderLimits& limits = ReaderLimits()) {
  RequestReader reader(limits);
  std::vector<std::string> out;
  // The piece size must be above zero or the loop would not advance. The last piece may be
  // shorter, since substr stops at the end of the input.
  for (size_t at = 0; at < input.size(); at += piece) {
    reader.Append(input.substr(at, piece));
    for (std::string& one : Drain(&reader)) {
      // A failure is told from a request by its text alone, so test inputs must not hold a request
      // that reads as "toobig" or starts with "protocol:". Stopping here matters because a failed
      // reader reports its failure again on the next drain, which would add a second entry.
      const bool failed = one == "toobig" || one.rfind("protocol:", 0) == 0;
      out.push_back(std::move(one));
      if (failed) return out;
    }
  }
  return out;
}

struct Golden {
  const char* name;
  // A std::string with its own length, since some inputs hold zero bytes that would cut a C string
  // short.
  std::string input;
  std::vector<std::string> expected;
};

const std::vector<Golden>& Goldens() {
  // Built on the first call and kept, so references to rows stay valid. A failure can only be the
  // last expected entry. Lengths in the frames are counted by hand: in "payload holding a frame",
  // $9 covers *1, CRLF, $1, CRLF and x, which is 4 + 4 + 1 bytes, so the inner frame must come
  // back as data.
  static const std::vector<Golden> goldens = {
      {"one", "*1\r\n$4\r\nPING\r\n", {"PING"}},
      {"two args", "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n", {"GET|k"}},
      {"pipelined",
       "*1\r\n$4\r\nPING\r\n*3\r\n$3\r\nSET\r\n$1\r\na\r\n$1\r\nb\r\n",
       {"PING", "SET|a|b"}},
      {"empty bulk", "*2\r\n$3\r\nGET\r\n$0\r\n\r\n", {"GET|"}},
      {"binary payload",
       std::string("*2\r\n$3\r\nGET\r\n$4\r\n\r\n\0*\r\n", 23),
       {std::string("GET|\r\n\0*", 8)}},
      {"payload holding a frame",
       "*2\r\n$3\r\nGET\r\n$9\r\n*1\r\n$1\r\nx\r\n",
       {"GET|*1\r\n$1\r\nx"}},
      {"zero count skipped", "*0\r\n*1\r\n$4\r\nPING\r\n", {"PING"}},
      {"inline", "PING\r\n", {"PING"}},
      {"inline with LF only", "SET a b\n", {"SET|a|b"}},
      {"inline blank lines skipped", "\r\n\n  \r\nPING\r\n", {"PING"}},
      {"inline quotes", "SET \"a b\" 'c d'\r\n", {"SET|a b|c d"}},
      {"inline escapes", "SET \"\\x41\\n\" x\r\n", {"SET|A\n|x"}},
      {"inline unbalanced",
       "SET \"a\r\n",
       {"protocol: unbalanced quotes in request"}},
      {"inline quote glued",
       "SET \"a\"b\r\n",
       {"protocol: unbalanced quotes in request"}},
      {"negative count", "*-1\r\n", {"protocol: invalid multibulk length"}},
      {"count not a number", "*x\r\n", {"protocol: invalid multibulk length"}},
      {"count with plus", "*+1\r\n", {"protocol: invalid multibulk length"}},
      {"count leading zero",
       "*01\r\n$4\r\nPING\r\n",
       {"protocol: invalid multibulk length"}},
      {"count line too long",
       "*" + std::string(40, '1') + "\r\n",
       {"protocol: invalid multibulk length"}},
      {"count without CR",
       "*1\n$4\r\nPING\r\n",
       {"protocol: invalid multibulk length"}},
      {"unknown type byte",
       "*1\r\n%4\r\nPING\r\n",
       {"protocol: expected '$', got '%'"}},
      {"control type byte",
       std::string("*1\r\n\x01", 5),
       {"protocol: expected '$', got 0x01"}},
      {"negative bulk", "*1\r\n$-1\r\n", {"protocol: invalid bulk length"}},
      {"bulk not a number",
       "*1\r\n$1x\r\nP\r\n",
       {"protocol: invalid bulk length"}},
      {"bulk overflow",
       "*1\r\n$99999999999999999999\r\n",
       {"protocol: invalid bulk length"}},
      {"payload without CRLF",
       "*1\r\n$4\r\nPINGxx",
       {"protocol: bulk payload not followed by CRLF"}},
      {"huge bulk", "*1\r\n$1000000000\r\n", {"toobig"}},
      {"huge count", "*1000000000\r\n", {"toobig"}},
      {"good then bad",
       "*1\r\n$4\r\nPING\r\n*1\r\n$-5\r\n",
       {"PING", "protocol: invalid bulk length"}},
  };
  return goldens;
}

// The parameter is an index into the table, so the row's name has to be added to failure messages
// separately.
class GoldenTest : public ::testing::TestWithParam<size_t> {};

// Every golden input gives the same result whole, split in two at every
// byte, and byte by byte: parsing resumes correctly wherever input stops.
TEST_P(GoldenTest, SameResultInAnyPieces) {
  ReaderLimits limits;
  // With 1 MiB as the bound, the rows announcing a billion bytes or a billion arguments are too
  // big whatever the default limits are.
  limits.max_request_bytes = 1 << 20;
  const Golden& g = Goldens()[GetParam()];
  SCOPED_TRACE(g.name);
  EXPECT_EQ(Read(g.input, g.input.size(), limits), g.expected);
  EXPECT_EQ(Read(g.input, 1, limits), g.expected);
  // Cuts run from 1 to size - 1, so both parts are non-empty; the uncut input was covered above.
  for (size_t cut = 1; cut < g.input.size(); ++cut) {
    RequestReader reader(limits);
    reader.Append(g.input.substr(0, cut));
    std::vector<std::string> got = Drain(&reader);
    // The first part may already hold the error, as when "good then bad" is cut just before its
    // final byte or earlier in a row that fails at its type byte. The rest is then withheld, or
    // the repeated failure would be listed twice.
    const bool failed = !got.empty() && (got.back() == "toobig" ||
                                         got.back().rfind("protocol:", 0) == 0);
    if (!failed) {
      reader.Append(g.input.substr(cut));
      for (std::string& one : Drain(&reader)) got.push_back(std::move(one));
    }
    EXPECT_EQ(got, g.expected) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(All, GoldenTest,
                         ::testing::Range<size_t>(0, Goldens().size()));

// The request limit counts the whole frame, and a request exactly at it
// passes; one byte more is refused from its header alone.
TEST(ReaderLimitsTest, RequestSizeBoundary) {
  // The frame is 30 bytes: 4 for the count, 9 for SET with its header, 5 for the $10 header and 12
  // for the payload with its CRLF. The first 18 bytes therefore suffice to compute the full size
  // and refuse it at a limit of 29.
  const std::string frame = "*2\r\n$3\r\nSET\r\n$10\r\n0123456789\r\n";
  ReaderLimits limits;
  limits.max_request_bytes = frame.size();
  EXPECT_EQ(Read(frame, frame.size(), limits),
            std::vector<std::string>{"SET|0123456789"});
  limits.max_request_bytes = frame.size() - 1;
  // Only up to the bulk header: the payload never has to arrive.
  EXPECT_EQ(Read(frame.substr(0, 19), 19, limits),
            std::vector<std::string>{"toobig"});
}

TEST(ReaderLimitsTest, ArgumentCountAndInlineLength) {
  ReaderLimits limits;
  // The bound is inclusive and applies to both request forms: three words pass, four do not.
  limits.max_args = 3;
  EXPECT_EQ(Read("*4\r\n", 4, limits), std::vector<std::string>{"toobig"});
  EXPECT_EQ(Read("A B C D\r\n", 9, limits), std::vector<std::string>{"toobig"});
  EXPECT_EQ(Read("A B C\r\n", 7, limits), std::vector<std::string>{"A|B|C"});
  // Declared arguments that cannot fit in the request size, at 6 bytes
  // each at the least.
  limits.max_args = 1000;
  // The smallest argument is an empty bulk, $0 and two CRLFs, 6 bytes. Eleven of them need 66,
  // over 64. In the second case 9 header bytes plus 52 for the payload and its CRLF make 61, which
  // fits, but two more arguments need at least 12.
  limits.max_request_bytes = 64;
  EXPECT_EQ(Read("*11\r\n", 5, limits), std::vector<std::string>{"toobig"});
  // A bulk whose own size fits but leaves no room for the arguments after.
  EXPECT_EQ(Read("*3\r\n$50\r\n", 9, limits),
            std::vector<std::string>{"toobig"});

  // Sixteen bytes with no line end are refused as a protocol error, not as "toobig". The 14-byte
  // line below passes even byte by byte, as its LF arrives before the bound is reached.
  limits.max_inline_bytes = 16;
  EXPECT_EQ(Read(std::string(16, 'A'), 16, limits),
            std::vector<std::string>{"protocol: too big inline request"});
  EXPECT_EQ(Read("PING " + std::string(8, 'x') + "\n", 1, limits),
            std::vector<std::string>{"PING|xxxxxxxx"});
}

// A declared length is never allocated ahead: a client that announces a
// large value and sends little of it holds little memory.
TEST(ReaderMemoryTest, BufferFollowsArrivedBytes) {
  // Braces are needed here: with ReaderLimits() in their place the line would declare a function.
  RequestReader reader(ReaderLimits{});
  reader.Append("*2\r\n$3\r\nSET\r\n$400000000\r\n");
  EXPECT_EQ(reader.Next(), ReadResult::kNeedMore);
  reader.Append(std::string(1000, 'x'));
  EXPECT_EQ(reader.Next(), ReadResult::kNeedMore);
  const auto space = reader.WriteSpace(4096);
  // The bound of 4 MiB is about a hundredth of the 400000000 bytes announced, so reserving the
  // declared length would fail here.
  EXPECT_LE(reader.capacity(), size_t{4} << 20);
  EXPECT_GE(space.second, size_t{4096});
}

// After a large request is consumed, the buffer is given back instead of
// staying with the connection.
TEST(ReaderMemoryTest, LargeBufferReleasedWhenEmpty) {
  RequestReader reader(ReaderLimits{});
  const std::string value(8 << 20, 'v');
  reader.Append("*2\r\n$3\r\nGET\r\n$" + std::to_string(value.size()) + "\r\n" +
                value + "\r\n");
  ASSERT_EQ(reader.Next(), ReadResult::kCommand);
  EXPECT_EQ(reader.args()[1].size(), value.size());
  // This Next ends the life of the previous arguments, so it has to come before their memory can
  // be given back.
  ASSERT_EQ(reader.Next(), ReadResult::kNeedMore);
  // Called for its effect on the buffer; the returned space is not used.
  reader.WriteSpace(4096);
  EXPECT_LT(reader.capacity(), size_t{1} << 20);
}

// Arguments stay valid until the next Next, also when the buffer grows in
// between requests of one pipeline.
TEST(ReaderMemoryTest, PipelineAcrossBufferMoves) {
  RequestReader reader(ReaderLimits{});
  std::vector<std::string> got;
  for (int i = 0; i < 2000; ++i) {
    const std::string key = "key" + std::to_string(i);
    reader.Append("*2\r\n$3\r\nGET\r\n$" + std::to_string(key.size()) + "\r\n" +
                  key + "\r\n");
    // Read only every third request so the buffer holds several.
    if (i % 3 == 0) {
      while (reader.Next() == ReadResult::kCommand) {
        got.emplace_back(reader.args()[1]);
      }
    }
  }
  // The last drain inside the loop is at i = 1998, so the request for key1999 is still waiting
  // here.
  while (reader.Next() == ReadResult::kCommand)
    got.emplace_back(reader.args()[1]);
  // Must stop the test on a mismatch, since the loop below indexes got up to 1999.
  ASSERT_EQ(got.size(), 2000u);
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(got[i], "key" + std::to_string(i));
}

TEST(ReaderStateTest, FailureIsFinal) {
  RequestReader reader(ReaderLimits{});
  reader.Append("*1\r\n$-2\r\n");
  EXPECT_EQ(reader.Next(), ReadResult::kProtocolError);
  // A frame that would parse on its own, which shows that the error persists and is not caused by
  // the new bytes.
  reader.Append("*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(reader.Next(), ReadResult::kProtocolError);
}

TEST(ReplyTest, Encodings) {
  // Each row calls its lambda on the spot, so got already holds the encoded bytes.
  const struct {
    std::string got;
    std::string want;
  } cases[] = {
      {[] {
         std::string s;
         AppendSimple(&s, "OK");
         return s;
       }(),
       "+OK\r\n"},
      {[] {
         std::string s;
         // Each CR and each LF turns into one space, hence two spaces after a. A line break left
         // in the text would end the error reply early.
         AppendError(&s, "ERR a\r\nb\nc");
         return s;
       }(),
       "-ERR a  b c\r\n"},
      {[] {
         std::string s;
         AppendInteger(&s, -42);
         return s;
       }(),
       ":-42\r\n"},
      {[] {
         std::string s;
         AppendBulk(&s, std::string("a\0b", 3));
         return s;
       }(),
       std::string("$3\r\na\0b\r\n", 9)},
      {[] {
         std::string s;
         AppendBulk(&s, "");
         return s;
       }(),
       "$0\r\n\r\n"},
      {[] {
         std::string s;
         // The last argument is the protocol version, and null has a different form in each.
         AppendNull(&s, 2);
         return s;
       }(),
       "$-1\r\n"},
      {[] {
         std::string s;
         AppendNull(&s, 3);
         return s;
       }(),
       "_\r\n"},
      {[] {
         std::string s;
         AppendArrayHeader(&s, 3);
         return s;
       }(),
       "*3\r\n"},
      {[] {
         std::string s;
         // Two pairs under version 2 become a flat array of 4 elements; version 3 keeps the pair
         // count, %2.
         AppendMapHeader(&s, 2, 2);
         return s;
       }(),
       "*4\r\n"},
      {[] {
         std::string s;
         AppendMapHeader(&s, 2, 3);
         return s;
       }(),
       "%2\r\n"},
      {[] {
         std::string s;
         AppendDouble(&s, 1.5, 3);
         return s;
       }(),
       ",1.5\r\n"},
      {[] {
         std::string s;
         // Version 2 sends a double as a bulk string, so the length 3 counts the characters of
         // 1.5.
         AppendDouble(&s, 1.5, 2);
         return s;
       }(),
       "$3\r\n1.5\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace lumarith::server
