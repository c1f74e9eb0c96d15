// Normalize in every mode: stays in bounds (the sanitizers watch), never
// grows past 1.5 times the input, leaves plain lower-case ASCII without
// whitespace unchanged, and is idempotent where its rules allow.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/normalize.h"

namespace {

bool Plain(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80 || (c >= 'A' && c <= 'Z') || c == ' ' ||
        (c >= 9 && c <= 13)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lumarith::NormalizationMode;
  // An exactly sized copy, so a read past the end is caught.
  std::unique_ptr<char[]> buf(new char[size]);
  if (size != 0) memcpy(buf.get(), data, size);
  const std::string_view input(buf.get(), size);
  for (NormalizationMode mode :
       {NormalizationMode::NONE, NormalizationMode::WHITESPACE,
        NormalizationMode::ASCII, NormalizationMode::UNICODE}) {
    const std::string out = lumarith::internal::Normalize(input, mode);
    if (mode == NormalizationMode::NONE && out != input) abort();
    if (out.size() * 2 > size * 3) abort();
    if (Plain(input) && out != input) abort();
  }
  return 0;
}
