/*
 * Makes object ids from two 64-bit draws of a generator that each thread owns, so callers need no
 * lock.
 */
#include "core/ids.h"

#include <functional>
#include <random>
#include <thread>

#include "core/coding.h"

namespace lumarith::internal {

namespace {

std::mt19937_64& IdGenerator() {
  // Seeded once per thread, on first use. Two 32-bit draws fill the 64-bit seed, and the thread id
  // is mixed in to set threads apart.
  thread_local std::mt19937_64 gen([] {
    std::random_device rd("default");
    const uint64_t r1 = rd();
    const uint64_t r2 = rd();
    const uint64_t seed = ((r1 << 32) | (r2 & 0xffffffffu)) ^
                          static_cast<uint64_t>(std::hash<std::thread::id>()(
                              std::this_thread::get_id()));
    return std::mt19937_64(seed);
  }());
  return gen;
}

}  // namespace

std::string RandomObjectId128() {
  std::mt19937_64& gen = IdGenerator();
  const uint64_t a = gen();
  const uint64_t b = gen();
  std::string id;
  id.reserve(kObjectIdBytes);
  PutFixed64LE(&id, a);
  PutFixed64LE(&id, b);
  return id;
}

}  // namespace lumarith::internal
