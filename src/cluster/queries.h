// Statements and helpers more than one of the cluster store's files use.

#ifndef LUMARITH_CLUSTER_QUERIES_H_
#define LUMARITH_CLUSTER_QUERIES_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "cluster/pg.h"

namespace lumarith::cluster {

// Queues the deletion of the RADOS object `name` (of `size` bytes) for
// `due_us`; a deletion already queued keeps the later due time.
rocksdb::Status QueueGc(PgConnection* conn, const std::string& name,
                        uint64_t size, uint64_t due_us);
// The parameters of sql::kQueueGc, for a statement queued on a connection.
PgParams GcParams(std::string_view name, uint64_t size, uint64_t due_us);

// `now` plus a grace period of `seconds`, saturating.
uint64_t DueAfter(uint64_t now, uint64_t seconds);

}  // namespace lumarith::cluster

#endif  // LUMARITH_CLUSTER_QUERIES_H_
