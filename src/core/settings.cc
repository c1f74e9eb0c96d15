/*
 * Builds the error for a store opened under another normalization mode than it was created with,
 * spelling both modes by name.
 */
#include "core/settings.h"

#include <string>

#include "lumarith/options.h"

namespace lumarith::internal {

using rocksdb::Status;

namespace {

std::string ModeName(int32_t mode) {
  switch (static_cast<NormalizationMode>(mode)) {
    case NormalizationMode::NONE:
      return "NONE";
    case NormalizationMode::WHITESPACE:
      return "WHITESPACE";
    case NormalizationMode::ASCII:
      return "ASCII";
    case NormalizationMode::UNICODE:
      return "UNICODE";
  }
  // A number matching no case above is still reported, as its digits.
  return "mode " + std::to_string(mode);
}

}  // namespace

// Only formats the message: the modes are not compared here, so equal ones would also yield an
// error.
Status NormalizationModeMismatch(int32_t recorded, int32_t wanted) {
  return Status::InvalidArgument(
      "the store was created with normalization "
      "mode " +
          ModeName(recorded) + ", not " + ModeName(wanted),
      "its digests only identify content under "
      "that mode");
}

}  // namespace lumarith::internal
