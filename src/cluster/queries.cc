/*
 * Builds the parameters for queuing a RADOS object's deletion and works out its due time; sizes
 * and times reach PostgreSQL as signed 64-bit integers.
 */
#include "cluster/queries.h"

#include "cluster/sql.h"
#include "core/ids.h"
#include "core/time.h"

namespace lumarith::cluster {

using rocksdb::Status;

Status QueueGc(PgConnection* conn, const std::string& name, uint64_t size,
               uint64_t due_us) {
  return conn->Exec(sql::kQueueGc, GcParams(name, size, due_us));
}

PgParams GcParams(std::string_view name, uint64_t size, uint64_t due_us) {
  PgParams params;
  params.Text(name)
      .Int64(static_cast<int64_t>(size))
      .Int64(static_cast<int64_t>(due_us));
  return params;
}

uint64_t DueAfter(uint64_t now, uint64_t seconds) {
  const uint64_t grace = internal::SecondsToMicros(seconds);
  // Stored as bigint: never past its range.
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // Compares by subtraction so that the sum cannot wrap: with now = kMax - 5 and a grace of 10, 10
  // > 5 gives kMax.
  return grace > kMax - (now > kMax ? kMax : now) ? kMax : now + grace;
}

}  // namespace lumarith::cluster
