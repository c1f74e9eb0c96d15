// The request reader: any bytes, received in any pieces, give the same
// requests as the same bytes received whole, stay within the limits, and
// never crash or read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/resp.h"

namespace {

using lumarith::server::ReaderLimits;
using lumarith::server::ReadResult;
using lumarith::server::RequestReader;

struct Outcome {
  std::vector<std::vector<std::string>> requests;
  ReadResult last = ReadResult::kNeedMore;
};

// Reads `input` in pieces whose sizes come from `sizes` (cycled).
Outcome ReadAll(const ReaderLimits& limits, const std::string& input,
                const std::string& sizes) {
  RequestReader reader(limits);
  Outcome out;
  size_t at = 0;
  size_t turn = 0;
  while (at < input.size()) {
    size_t piece = input.size() - at;
    if (!sizes.empty()) {
      piece = 1 + static_cast<unsigned char>(sizes[turn++ % sizes.size()]);
    }
    piece = std::min(piece, input.size() - at);
    // Received through WriteSpace as a socket read would be.
    const auto space = reader.WriteSpace(piece);
    if (space.second < piece) abort();
    std::copy(input.data() + at, input.data() + at + piece, space.first);
    reader.Commit(piece);
    at += piece;
    while (true) {
      const ReadResult r = reader.Next();
      if (r != ReadResult::kCommand) {
        out.last = r;
        if (r != ReadResult::kNeedMore) return out;
        break;
      }
      uint64_t bytes = 0;
      std::vector<std::string> words;
      for (std::string_view arg : reader.args()) {
        bytes += arg.size();
        words.emplace_back(arg);
      }
      if (words.empty() || words.size() > limits.max_args ||
          bytes > limits.max_request_bytes) {
        abort();
      }
      out.requests.push_back(std::move(words));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte chooses the limits, the next up to 8 the piece sizes.
  ReaderLimits limits;
  limits.max_request_bytes = 64 + (data[0] & 0x3f) * 16;
  limits.max_args = 1 + (data[0] >> 6) * 8;
  limits.max_inline_bytes = 32 + (data[0] & 0x0f) * 8;
  const size_t n_sizes = std::min<size_t>(data[1] & 7, size - 2);
  const std::string sizes(reinterpret_cast<const char*>(data) + 2, n_sizes);
  const std::string input(reinterpret_cast<const char*>(data) + 2 + n_sizes,
                          size - 2 - n_sizes);
  const Outcome whole = ReadAll(limits, input, "");
  const Outcome pieces = ReadAll(limits, input, sizes.empty() ? "\x00" : sizes);
  if (whole.requests != pieces.requests || whole.last != pieces.last) abort();
  return 0;
}
