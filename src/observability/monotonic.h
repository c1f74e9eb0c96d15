#ifndef LUMARITH_OBSERVABILITY_MONOTONIC_H_
#define LUMARITH_OBSERVABILITY_MONOTONIC_H_

#include <chrono>
#include <cstdint>

namespace lumarith::internal {

// Steady-clock reading in whole microseconds (nanoseconds truncated). Every
// reported duration is the difference of two such readings.
inline int64_t MonotonicMicros() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000;
}

}  // namespace lumarith::internal

#endif  // LUMARITH_OBSERVABILITY_MONOTONIC_H_
