/*
 * Parses client requests piece by piece from a growable buffer and formats the replies. Received
 * bytes enter through WriteSpace and Commit, or through Append; Next then yields one command per
 * call until it needs more bytes or fails. The offsets keep the order begin_ <= pos_ <= end_: the
 * start of the current request, the parse position and the end of the received bytes. state_ and
 * pos_ survive between calls, so a request split over several reads resumes at the argument it had
 * reached. The Append functions add to the end of the caller's string, so replies can be built up
 * in sequence.
 */
#include "server/resp.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace lumarith::server {
namespace {

constexpr size_t kNpos = static_cast<size_t>(-1);
// "*<count>\r\n" and "$<length>\r\n" lines: a type byte, at most 20 digits
// and a sign, CRLF.
constexpr size_t kMaxHeaderLine = 32;
// The smallest argument a multibulk request can carry: "$0\r\n\r\n". Lets
// a declared argument count be weighed against the request size limit.
constexpr uint64_t kMinArgBytes = 6;
constexpr size_t kInitialBuffer = 16 * 1024;
// A buffer larger than this is given back once it is empty, so one large
// request does not pin its memory to the connection.
constexpr size_t kKeepBuffer = 1 << 20;
// The most space asked for ahead of a large payload's arrival.
constexpr size_t kMaxReadAhead = 1 << 20;

// Strict decimal: an optional '-', then digits without leading zeros.
bool ParseDecimal(const char* begin, const char* end, int64_t* out) {
  if (begin == end) return false;
  bool negative = false;
  if (*begin == '-') {
    negative = true;
    ++begin;
    if (begin == end) return false;
  }
  // "0" passes and "007" does not; "-0" passes too and yields 0.
  if (*begin == '0' && end - begin > 1) return false;
  uint64_t value = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tested before multiplying, so value cannot overflow. 9223372036854775807 is accepted; with a
    // last digit of 8 the bound drops to 922337203685477579, below the value so far, and the
    // number is refused. The same bound on the magnitude refuses INT64_MIN.
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendLine(std::string* out, char type, int64_t value) {
  char digits[24];
  // The longest int64_t takes 20 characters, so 24 are enough. to_chars writes no terminating NUL,
  // hence the append by range.
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out->push_back(type);
  out->append(digits, result.ptr);
  out->append("\r\n", 2);
}

}  // namespace

RequestReader::RequestReader(const ReaderLimits& limits) : limits_(limits) {}

// Returns the free tail of the buffer, at least one byte even when min_bytes is 0. The bytes may
// be moved or the buffer replaced on the way, so a pointer from an earlier call is stale
// afterwards.
std::pair<char*, size_t> RequestReader::WriteSpace(size_t min_bytes) {
  if (begin_ == end_) {
    // Nothing buffered: start over at the front, and drop a large buffer.
    begin_ = pos_ = end_ = 0;
    if (capacity_ > kKeepBuffer) {
      buffer_.reset();
      capacity_ = 0;
    }
  }
  size_t want = std::max<size_t>(min_bytes, 1);
  // Within a payload the missing length is known, so room for it is made at once instead of by
  // repeated growth. With a payload of 100 bytes and 30 of them here, 72 are asked for, CRLF
  // included. kMaxReadAhead caps this, so a declared length alone does not reserve its full size.
  if (state_ == State::kPayload) {
    const uint64_t have = end_ - pos_;
    const uint64_t need = payload_bytes_ + 2;
    if (need > have) {
      want = std::max<size_t>(want, static_cast<size_t>(std::min<uint64_t>(
                                        need - have, kMaxReadAhead)));
    }
  }
  // Consumed bytes at the front are reclaimed before growing is considered. The three offsets
  // shift together, and spans_ stays right because its offsets count from begin_.
  if (capacity_ - end_ < want && begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    pos_ -= begin_;
    end_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - end_ < want) {
    const size_t grown = std::max({capacity_ * 2, end_ + want, kInitialBuffer});
    // Plain new leaves the bytes uninitialized; make_unique would zero a large buffer that is
    // about to be overwritten.
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (end_ > 0) std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  return {buffer_.get() + end_, capacity_ - end_};
}

// The bytes must already be written to the space from the last WriteSpace and must not exceed its
// size; nothing is checked here.
void RequestReader::Commit(size_t bytes) { end_ += bytes; }

void RequestReader::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  const auto space = WriteSpace(bytes.size());
  std::memcpy(space.first, bytes.data(), bytes.size());
  Commit(bytes.size());
}

void RequestReader::Release() {
  // A returned command still occupies its bytes until the following Next moves begin_ past them,
  // so the buffer is kept until then.
  if (begin_ != end_ || returned_) return;
  buffer_.reset();
  capacity_ = 0;
  begin_ = pos_ = end_ = 0;
}

// Failure is final: Next keeps returning the same result, since after a framing error the start of
// the next request is unknown.
ReadResult RequestReader::Fail(ReadResult result, std::string message) {
  state_ = State::kFailed;
  error_ = std::move(message);
  failure_ = result;
  spans_.clear();
  args_.clear();
  inline_args_.clear();
  return result;
}

size_t RequestReader::FindLineEnd(size_t max_line, bool* too_long) const {
  *too_long = false;
  const size_t limit = std::min(end_, pos_ + max_line);
  const char* base = buffer_.get();
  // Both bytes of the CRLF must lie within the limit: with max_line 32 the CR is at pos_ + 30 at
  // the latest. A CR whose LF has not arrived yet is not a match.
  for (size_t i = pos_; i + 1 < limit; ++i) {
    if (base[i] == '\r' && base[i + 1] == '\n') return i;
  }
  if (end_ - pos_ >= max_line) *too_long = true;
  return kNpos;
}

ReadResult RequestReader::ReadInline(bool* skipped) {
  *skipped = false;
  const char* base = buffer_.get();
  // The newline itself counts toward max_inline_bytes.
  const size_t limit = std::min(end_, pos_ + limits_.max_inline_bytes);
  const void* newline = std::memchr(base + pos_, '\n', limit - pos_);
  if (newline == nullptr) {
    if (end_ - pos_ >= limits_.max_inline_bytes) {
      return Fail(ReadResult::kProtocolError, "too big inline request");
    }
    return ReadResult::kNeedMore;
  }
  const size_t nl = static_cast<const char*>(newline) - base;
  size_t line_end = nl;
  // The CR is optional, so "PING\n" works as well as "PING\r\n". The test against pos_ keeps a
  // bare "\n" from looking at the byte before the line.
  if (line_end > pos_ && base[line_end - 1] == '\r') --line_end;
  inline_args_.clear();
  if (!SplitInlineArgs(std::string_view(base + pos_, line_end - pos_),
                       &inline_args_)) {
    return Fail(ReadResult::kProtocolError, "unbalanced quotes in request");
  }
  if (inline_args_.size() > limits_.max_args) {
    return Fail(ReadResult::kTooBig, "request has " +
                                         std::to_string(inline_args_.size()) +
                                         " arguments; the limit is " +
                                         std::to_string(limits_.max_args));
  }
  pos_ = nl + 1;
  // Next goes by *skipped here and ignores the returned kNeedMore, so a command that follows the
  // empty line in the buffer is still found.
  if (inline_args_.empty()) {
    begin_ = pos_;  // an empty line: nothing to run
    *skipped = true;
    return ReadResult::kNeedMore;
  }
  // The arguments come from inline_args_ and not from the buffer, because removing quotes and
  // escapes can change the text.
  args_.assign(inline_args_.begin(), inline_args_.end());
  returned_ = true;
  return ReadResult::kCommand;
}

// Reads the number after the type byte at pos_. On false, *stop says whether to wait or to give
// up. pos_ is not moved in either case, so an incomplete line is scanned again from its start on
// the next call.
bool RequestReader::ReadLengthLine(const char* what, uint64_t* value,
                                   size_t* cr, ReadResult* stop) {
  bool too_long = false;
  *cr = FindLineEnd(kMaxHeaderLine, &too_long);
  if (*cr == kNpos) {
    *stop = too_long ? Fail(ReadResult::kProtocolError,
                            std::string("invalid ") + what)
                     : ReadResult::kNeedMore;
    return false;
  }
  const char* base = buffer_.get();
  int64_t parsed = 0;
  // Negative lengths such as "$-1" are refused: null values have no place in a request.
  if (!ParseDecimal(base + pos_ + 1, base + *cr, &parsed) || parsed < 0) {
    *stop = Fail(ReadResult::kProtocolError, std::string("invalid ") + what);
    return false;
  }
  *value = static_cast<uint64_t>(parsed);
  return true;
}

ReadResult RequestReader::Next() {
  if (state_ == State::kFailed) return failure_;
  // The previous command is let go here and not when it was returned, so its arguments stay in
  // place while the caller runs it.
  if (returned_) {
    begin_ = pos_;
    spans_.clear();
    args_.clear();
    inline_args_.clear();
    returned_ = false;
  }
  // Read once, since nothing in the loop moves the buffer; that happens in WriteSpace and Release.
  const char* base = buffer_.get();
  while (true) {
    switch (state_) {
      case State::kFailed:
        return failure_;
      case State::kStart: {
        if (pos_ == end_) return ReadResult::kNeedMore;
        if (base[pos_] != '*') {
          bool skipped = false;
          const ReadResult r = ReadInline(&skipped);
          if (skipped) continue;  // an empty line
          return r;
        }
        uint64_t args = 0;
        size_t cr = 0;
        ReadResult stop;
        if (!ReadLengthLine("multibulk length", &args, &cr, &stop)) {
          return stop;
        }
        pos_ = cr + 2;
        if (args == 0) {  // "*0": an empty request, skipped as Redis does
          begin_ = pos_;
          continue;
        }
        if (args > limits_.max_args) {
          return Fail(ReadResult::kTooBig,
                      "request has " + std::to_string(args) +
                          " arguments; the limit is " +
                          std::to_string(limits_.max_args));
        }
        // Dividing the room left avoids overflow in args * kMinArgBytes. With a limit of 1000
        // bytes, "*200\r\n" has a 6-byte header and leaves room for 994 / 6 = 165 arguments, so it
        // is refused before any payload arrives.
        const uint64_t header = pos_ - begin_;
        if (header > limits_.max_request_bytes ||
            args > (limits_.max_request_bytes - header) / kMinArgBytes) {
          return Fail(ReadResult::kTooBig,
                      "request of " + std::to_string(args) +
                          " arguments cannot fit in the largest request (" +
                          std::to_string(limits_.max_request_bytes) +
                          " bytes)");
        }
        args_left_ = args;
        state_ = State::kArgHeader;
        break;
      }
      case State::kArgHeader: {
        if (pos_ == end_) return ReadResult::kNeedMore;
        if (base[pos_] != '$') {
          const unsigned char c = static_cast<unsigned char>(base[pos_]);
          char shown[8];
          // Unprintable bytes are shown in hex, a line feed as 0x0a, which keeps control
          // characters out of the error text.
          if (c >= 0x20 && c < 0x7f) {
            std::snprintf(shown, sizeof shown, "'%c'", c);
          } else {
            std::snprintf(shown, sizeof shown, "0x%02x", c);
          }
          return Fail(ReadResult::kProtocolError,
                      std::string("expected '$', got ") + shown);
        }
        uint64_t payload = 0;
        size_t cr = 0;
        ReadResult stop;
        if (!ReadLengthLine("bulk length", &payload, &cr, &stop)) {
          return stop;
        }
        // What this request needs at the least: the bytes so far, this
        // payload with its CRLF, and the smallest form of the arguments
        // still to come.
        const uint64_t so_far = (cr + 2) - begin_;
        const uint64_t limit = limits_.max_request_bytes;
        const uint64_t rest = (args_left_ - 1) * kMinArgBytes;
        // The tests run in this order so that each subtraction is covered by the one before and
        // cannot wrap. With a limit of 100, "*2\r\n$80\r\n" gives 9 + 80 + 2 = 91 and 6 for the
        // last argument, which fits; "$84" gives 95, leaves 5 and is refused.
        if (payload > limit || so_far > limit - payload ||
            payload + so_far + 2 > limit ||
            rest > limit - (payload + so_far + 2)) {
          return Fail(ReadResult::kTooBig,
                      "request exceeds the largest request size (" +
                          std::to_string(limit) + " bytes)");
        }
        payload_bytes_ = payload;
        pos_ = cr + 2;
        state_ = State::kPayload;
        break;
      }
      case State::kPayload: {
        // Waits for the whole payload with its CRLF. The length alone marks the end, so a payload
        // may itself contain CRLF or NUL bytes.
        if (end_ - pos_ < payload_bytes_ + 2) return ReadResult::kNeedMore;
        const size_t tail = pos_ + static_cast<size_t>(payload_bytes_);
        if (base[tail] != '\r' || base[tail + 1] != '\n') {
          return Fail(ReadResult::kProtocolError,
                      "bulk payload not followed by CRLF");
        }
        // Kept as offsets, not pointers, because WriteSpace may move the buffer before the
        // remaining arguments arrive.
        spans_.emplace_back(pos_ - begin_, static_cast<size_t>(payload_bytes_));
        pos_ = tail + 2;
        if (--args_left_ > 0) {
          state_ = State::kArgHeader;
          break;
        }
        state_ = State::kStart;
        // The request is complete, so the offsets can now be turned into addresses in the buffer's
        // current place.
        args_.clear();
        args_.reserve(spans_.size());
        for (const auto& span : spans_) {
          args_.emplace_back(base + begin_ + span.first, span.second);
        }
        returned_ = true;
        return ReadResult::kCommand;
      }
    }
  }
}

// Each turn of the outer loop takes one argument, and the flags tell which quoting rules apply to
// the next character. False means an unclosed quote or text directly after a closing one, as in
// "a"b; out may then hold the arguments found before it.
bool SplitInlineArgs(std::string_view line, std::vector<std::string>* out) {
  out->clear();
  size_t i = 0;
  const size_t n = line.size();
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < n && is_space(line[i])) ++i;
    if (i == n) return true;
    std::string current;
    bool in_double = false;
    bool in_single = false;
    bool done = false;
    while (!done) {
      if (in_double) {
        if (i == n) return false;
        const char c = line[i];
        // "\x41" becomes 4 * 16 + 1 = 65, the letter A. Without two hex digits the x is an
        // ordinary escaped character, so "\xZZ" gives xZZ.
        if (c == '\\' && i + 3 < n && line[i + 1] == 'x' &&
            HexValue(line[i + 2]) >= 0 && HexValue(line[i + 3]) >= 0) {
          current.push_back(static_cast<char>(HexValue(line[i + 2]) * 16 +
                                              HexValue(line[i + 3])));
          i += 4;
        } else if (c == '\\' && i + 1 < n) {
          const char e = line[i + 1];
          switch (e) {
            case 'n':
              current.push_back('\n');
              break;
            case 'r':
              current.push_back('\r');
              break;
            case 't':
              current.push_back('\t');
              break;
            case 'b':
              current.push_back('\b');
              break;
            case 'a':
              current.push_back('\a');
              break;
            // Covers the escaped quote and backslash, which stand for themselves.
            default:
              current.push_back(e);
              break;
          }
          i += 2;
        } else if (c == '"') {
          // A closing quote must end the argument.
          if (i + 1 < n && !is_space(line[i + 1])) return false;
          ++i;
          done = true;
        } else {
          current.push_back(c);
          ++i;
        }
      } else if (in_single) {
        if (i == n) return false;
        const char c = line[i];
        // In single quotes \' is the one escape; other backslashes are kept as they are.
        if (c == '\\' && i + 1 < n && line[i + 1] == '\'') {
          current.push_back('\'');
          i += 2;
        } else if (c == '\'') {
          if (i + 1 < n && !is_space(line[i + 1])) return false;
          ++i;
          done = true;
        } else {
          current.push_back(c);
          ++i;
        }
      } else {
        if (i == n) {
          done = true;
          break;
        }
        const char c = line[i];
        // The space is left for the outer loop to skip.
        if (is_space(c)) {
          done = true;
        } else if (c == '"' && current.empty()) {
          // A quote opens a quoted part only at the start of an argument; in a"b it is an ordinary
          // character.
          in_double = true;
          ++i;
        } else if (c == '\'' && current.empty()) {
          in_single = true;
          ++i;
        } else {
          current.push_back(c);
          ++i;
        }
      }
    }
    // Pushed even when empty, so "" counts as an argument.
    out->push_back(std::move(current));
  }
}

// The text goes out unchanged and so must hold no CR or LF, which would end the reply early.
void AppendSimple(std::string* out, std::string_view text) {
  out->push_back('+');
  out->append(text);
  out->append("\r\n", 2);
}

void AppendError(std::string* out, std::string_view text) {
  out->push_back('-');
  const size_t start = out->size();
  out->append(text);
  // A line break inside the message would end the reply early and make the rest read as another
  // reply, so it becomes a space.
  for (size_t i = start; i < out->size(); ++i) {
    char& c = (*out)[i];
    if (c == '\r' || c == '\n') c = ' ';
  }
  out->append("\r\n", 2);
}

void AppendInteger(std::string* out, int64_t value) {
  AppendLine(out, ':', value);
}

void AppendBulk(std::string* out, std::string_view bytes) {
  AppendLine(out, '$', static_cast<int64_t>(bytes.size()));
  // As AppendBulkSpace: the trailer's room comes with the value's.
  out->reserve(out->size() + bytes.size() + 2);
  out->append(bytes);
  out->append("\r\n", 2);
}

// Lets the caller write a value straight into the reply. The caller must fill exactly `size` bytes
// before `out` changes again, as growth can move the string and leave the pointer stale.
char* AppendBulkSpace(std::string* out, size_t size) {
  AppendLine(out, '$', static_cast<int64_t>(size));
  const size_t at = out->size();
  // Room for the trailer too: growing for it after the value would copy
  // the whole value once more.
  out->reserve(at + size + 2);
  out->resize(at + size);
  out->append("\r\n", 2);
  return out->data() + at;
}

void AppendNull(std::string* out, int proto) {
  if (proto >= 3) {
    out->append("_\r\n", 3);
  } else {
    out->append("$-1\r\n", 5);
  }
}

// The caller must append exactly `count` elements after this.
void AppendArrayHeader(std::string* out, size_t count) {
  AppendLine(out, '*', static_cast<int64_t>(count));
}

void AppendMapHeader(std::string* out, size_t pairs, int proto) {
  if (proto >= 3) {
    AppendLine(out, '%', static_cast<int64_t>(pairs));
  } else {
    // Protocol 2 has no map type, so 3 pairs are announced as "*6" instead of "%3". Keys and
    // values follow alternately in both forms.
    AppendLine(out, '*', static_cast<int64_t>(pairs * 2));
  }
}

void AppendDouble(std::string* out, double value, int proto) {
  char text[40];
  // Handled apart from %g, which may print a NaN with a sign.
  if (std::isnan(value)) {
    std::snprintf(text, sizeof text, "nan");
  } else if (std::isinf(value)) {
    std::snprintf(text, sizeof text, value > 0 ? "inf" : "-inf");
  } else {
    // 17 significant digits let a double be read back exactly; 0.1 comes out as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
  }
  if (proto >= 3) {
    out->push_back(',');
    out->append(text);
    out->append("\r\n", 2);
  } else {
    AppendBulk(out, text);
  }
}

}  // namespace lumarith::server
