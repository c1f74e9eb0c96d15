// Values straight into the reply, for GET and LUM.GET.

#ifndef LUMARITH_SERVER_COMMANDS_BULK_VALUE_H_
#define LUMARITH_SERVER_COMMANDS_BULK_VALUE_H_

#include <rocksdb/status.h>

#include <string_view>

#include "server/commands/dispatcher.h"
#include "server/commands/reply.h"

namespace lumarith::server {

// Appends the value of `key` as a bulk string: copied into the reply
// straight from the memory the store read it into, or assembled there from
// its chunks; only a value the store copies whole lands in a buffer first.
// Appends nothing unless the read succeeds, and returns its status.
rocksdb::Status BulkValue(ServerContext& ctx, std::string_view key, Reply& r);

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_COMMANDS_BULK_VALUE_H_
