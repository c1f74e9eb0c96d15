// Time for every backend: the wall clock every stored time and every age
// computed against "now" comes from, and the arithmetic on durations.

#ifndef LUMARITH_CORE_TIME_H_
#define LUMARITH_CORE_TIME_H_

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

// A duration setting in microseconds, saturating: a limit too large to
// express means "never", not a wrapped small one.
inline uint64_t SecondsToMicros(uint64_t seconds) {
  constexpr uint64_t kMicrosPerSecond = 1000000;
  return seconds > UINT64_MAX / kMicrosPerSecond ? UINT64_MAX
                                                 : seconds * kMicrosPerSecond;
}

// Elapsed time from `then` to `now`; a clock set back counts as no time.
inline uint64_t ElapsedMicros(uint64_t now, uint64_t then) {
  return now > then ? now - then : 0;
}

}  // namespace lumarith::internal

#endif  // LUMARITH_CORE_TIME_H_
