/*
 * Gives Gauge an empty body, so its reports are dropped, and reads time from MonotonicMicros.
 */
#include "lumarith/hooks.h"

#include "lumarith/options.h"
#include "observability/monotonic.h"

namespace lumarith {

void MetricsSink::Gauge(std::string_view /*name*/, double /*value*/) {}

uint64_t Clock::MonotonicMicros() {
  return static_cast<uint64_t>(internal::MonotonicMicros());
}

}  // namespace lumarith
