// ObjectMeta: every byte string deserializes, and what serializes comes back
// unchanged, value-file trailer included.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "local/internal/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using lumarith::internal::ObjectMeta;
  const std::string input(reinterpret_cast<const char*>(data), size);
  ObjectMeta meta;
  if (!ObjectMeta::Deserialize(input, &meta)) abort();
  // A framed record round-trips byte for byte; anything else is taken as a
  // bare digest without times.
  bool framed = false;
  if (size >= 28) {
    const uint32_t len = static_cast<uint32_t>(data[0]) |
                         static_cast<uint32_t>(data[1]) << 8 |
                         static_cast<uint32_t>(data[2]) << 16 |
                         static_cast<uint32_t>(data[3]) << 24;
    // Without a trailer, or with the value-file trailer: its tag, then the
    // CRC32C.
    framed = static_cast<uint32_t>(len + 28u) == size ||
             (uint64_t{len} + 33 == size && data[len + 28] == 1);
  }
  if (framed ? meta.Serialize() != input
             : meta.digest != input || meta.has_times()) {
    abort();
  }
  ObjectMeta again;
  if (!ObjectMeta::Deserialize(meta.Serialize(), &again)) abort();
  if (again.digest != meta.digest ||
      again.created_at_us != meta.created_at_us ||
      again.last_access_us != meta.last_access_us ||
      again.size_bytes != meta.size_bytes ||
      again.file.has_value() != meta.file.has_value() ||
      (meta.file && again.file->crc32c != meta.file->crc32c)) {
    abort();
  }
  return 0;
}
