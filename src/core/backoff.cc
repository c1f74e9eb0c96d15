#include "core/backoff.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <random>

#include "observability/names.h"

namespace lumarith::internal {

namespace {

std::mt19937_64& JitterGenerator() {
  thread_local std::mt19937_64 gen([] {
    std::random_device rd("default");
    return std::mt19937_64(rd());
  }());
  return gen;
}

// min(cap, base * 2^n) without overflow for any n.
uint64_t ExponentialDelay(uint64_t base, uint64_t cap, int n) {
  if (base == 0) return 0;
  if (base >= cap) return cap;
  uint64_t d = base;
  for (int i = 0; i < n; ++i) {
    if (d > cap / 2) return cap;
    d *= 2;
  }
  return d < cap ? d : cap;
}

void SleepMicros(uint64_t micros) {
  timespec request;
  request.tv_sec = static_cast<time_t>(micros / 1000000);
  request.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
  timespec remaining;
  while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
    request = remaining;
  }
}

}  // namespace

uint64_t BackoffDelayMicros(const Options& options, int attempt) {
  const uint64_t d = ExponentialDelay(options.retry_base_delay_us,
                                      options.retry_max_delay_us, attempt);
  // Drawn on every call, also when d is 0, so the generator's sequence does
  // not depend on the delays.
  const uint64_t x = JitterGenerator()();
  double u = static_cast<double>(x) * 0x1p-64;
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  const double f = options.retry_jitter_factor;
  const double lo = 1.0 - f / 2.0;
  const double hi = 1.0 + f / 2.0;
  const double product = (lo + (hi - lo) * u) * static_cast<double>(d);
  // Whatever the factor (huge, infinite or NaN), the sleep ends: the delay
  // is held to [0, retry_max_delay_us]. NaN fails the first test.
  const uint64_t cap = options.retry_max_delay_us;
  uint64_t delay = 0;
  if (product > 0) {
    delay = product >= static_cast<double>(cap)
                ? cap
                : static_cast<uint64_t>(product);
  }
  return delay;
}

void BackoffSleep(const Options& options, int attempt, MetricsSink* metrics,
                  Span* span) {
  const uint64_t delay = BackoffDelayMicros(options, attempt);
  if (delay > 0) SleepMicros(delay);
  if (metrics != nullptr) {
    metrics->Histogram(names::kTxnBackoffUs, static_cast<int64_t>(delay));
  }
  if (span != nullptr) {
    span->SetAttribute(names::kAttrBackoffUs, static_cast<int64_t>(delay));
  }
}

}  // namespace lumarith::internal
