// The engine's wall clock, for every backend: every stored time and every
// age computed against "now" comes from here.

#ifndef LUMARITH_ENGINE_WALL_CLOCK_H_
#define LUMARITH_ENGINE_WALL_CLOCK_H_

#include <chrono>
#include <cstdint>

#include "lumarith/options.h"

namespace lumarith::internal {

// Options::clock if one was given, else the system real-time clock, in
// microseconds since the Unix epoch.
inline uint64_t WallClockMicros(const Options& options) {
  if (options.clock != nullptr) return options.clock->WallClockMicros();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count() /
      1000);
}

}  // namespace lumarith::internal

#endif  // LUMARITH_ENGINE_WALL_CLOCK_H_
