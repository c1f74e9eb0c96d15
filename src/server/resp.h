// RESP (the Redis protocol) for the server: an incremental reader of
// requests and the writers of replies. Plain code with no I/O, so that the
// reader, which parses outside input, can be tested and fuzzed alone.

#ifndef LUMARITH_SERVER_RESP_H_
#define LUMARITH_SERVER_RESP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumarith::server {

struct ReaderLimits {
  // Largest request, counted as the bytes of its whole frame. A request
  // that declares more is refused as soon as its header says so, before
  // any of its payload is buffered.
  uint64_t max_request_bytes = uint64_t{512} << 20;
  // Most arguments in one request.
  uint64_t max_args = uint64_t{1} << 22;
  // Longest inline command line (a request that does not start with '*').
  size_t max_inline_bytes = 64 * 1024;
};

enum class ReadResult {
  kNeedMore,       // no complete request buffered yet
  kCommand,        // args() holds the next request
  kProtocolError,  // malformed input; error() says what; the stream is dead
  kTooBig,         // over a limit; error() says which; the stream is dead
};

// Reads requests from a byte stream received in pieces of any size. Bytes
// are written into the space WriteSpace hands out and committed; Next then
// yields one request at a time. Both multibulk requests ("*2\r\n$3\r\nGET
// ...") and inline command lines ("PING\r\n") are read.
//
// Memory: the buffer holds the request being read plus what was received
// after it, so it grows with the bytes that actually arrived, never with a
// declared length; a declared length over the limits is refused at once.
// Parsing resumes where it stopped: a large payload arriving in small
// pieces is not scanned again for each piece.
//
// After kProtocolError or kTooBig the reader stays in that state.
class RequestReader {
 public:
  explicit RequestReader(const ReaderLimits& limits);

  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Writable space of at least `min_bytes` (more when the request being
  // read is known to need more) at the end of the buffer; receive into it,
  // then Commit what was received. Moves buffered bytes, so the views
  // args() returned before are invalid afterwards.
  std::pair<char*, size_t> WriteSpace(size_t min_bytes);
  void Commit(size_t bytes);

  // WriteSpace, copy and Commit in one.
  void Append(std::string_view bytes);

  // Parses the next request. After kCommand, args() holds its arguments
  // until the next call of Next, WriteSpace or Append.
  ReadResult Next();
  const std::vector<std::string_view>& args() const { return args_; }
  const std::string& error() const { return error_; }

  // Bytes received and not yet returned as a request.
  size_t buffered() const { return end_ - begin_; }
  // Capacity of the buffer, for memory accounting.
  size_t capacity() const { return capacity_; }
  // Frees the buffer when it holds nothing, so that idle connections keep
  // no large buffer. Call only while no read into WriteSpace is pending.
  void Release();

 private:
  enum class State { kStart, kArgHeader, kPayload, kFailed };

  ReadResult Fail(ReadResult result, std::string message);
  // Reads an inline command line; `*skipped` when it was empty.
  ReadResult ReadInline(bool* skipped);
  // Finds "\r\n" in [pos_, end_) within `max_line` bytes. Returns the
  // offset of '\r', or npos when more input is needed; sets `*too_long`
  // when the line cannot end within the limit.
  size_t FindLineEnd(size_t max_line, bool* too_long) const;
  // Reads the header line at pos_, a type byte and a decimal count or
  // length ("*3\r\n", "$5\r\n"): true with `*value` and the offset of
  // its '\r' in `*cr` once the line is whole and valid. Otherwise false
  // with what Next returns in `*stop`: kNeedMore while the line may still
  // complete, or a protocol error "invalid <what>".
  bool ReadLengthLine(const char* what, uint64_t* value, size_t* cr,
                      ReadResult* stop);

  ReaderLimits limits_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;  // first byte of the request being read
  size_t pos_ = 0;    // parse position within it
  size_t end_ = 0;    // end of the received bytes

  State state_ = State::kStart;
  ReadResult failure_ = ReadResult::kNeedMore;  // once state_ is kFailed
  uint64_t args_left_ = 0;
  uint64_t payload_bytes_ = 0;  // of the current bulk, without its CRLF
  bool returned_ = false;       // the last Next returned kCommand
  // Arguments as (offset from begin_, length), so that moving the buffer
  // keeps them valid.
  std::vector<std::pair<size_t, size_t>> spans_;
  std::vector<std::string> inline_args_;
  std::vector<std::string_view> args_;
  std::string error_;
};

// Splits an inline command line as Redis does: arguments separated by
// spaces or tabs, "double quotes" with \n \r \t \b \a \\ \" and \xHH
// escapes, 'single quotes' with \'. Returns false for unbalanced quotes.
bool SplitInlineArgs(std::string_view line, std::vector<std::string>* out);

// Writers of replies. `proto` is the client's protocol, 2 or 3.
void AppendSimple(std::string* out, std::string_view text);
// `text` is "PREFIX message"; CR and LF in it become spaces, so that any
// message (an engine status naming a key, say) stays one line.
void AppendError(std::string* out, std::string_view text);
void AppendInteger(std::string* out, int64_t value);
void AppendBulk(std::string* out, std::string_view bytes);
// Appends a bulk string of `size` bytes whose bytes the caller writes, at
// the returned position, before `out` changes again.
char* AppendBulkSpace(std::string* out, size_t size);
void AppendNull(std::string* out, int proto);
void AppendArrayHeader(std::string* out, size_t count);
// A map of `pairs` entries; under RESP2 a flat array of 2 * pairs.
void AppendMapHeader(std::string* out, size_t pairs, int proto);
// A double; under RESP2 a bulk string of its decimal form.
void AppendDouble(std::string* out, double value, int proto);

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_RESP_H_
