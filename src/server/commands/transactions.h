// What the dispatcher asks of MULTI blocks while one is open.

#ifndef LUMARITH_SERVER_COMMANDS_TRANSACTIONS_H_
#define LUMARITH_SERVER_COMMANDS_TRANSACTIONS_H_

#include <cstdint>
#include <string>

#include "server/commands/dispatcher.h"
#include "server/commands/registry.h"
#include "server/commands/reply.h"

namespace lumarith::server {

// Marks the block to be discarded at EXEC, keeping the first reason.
void AbortBlock(Transaction* block, std::string reason);

// Takes a request that arrived while `block` is open, by the command's
// role in a block: refuses it (discarding the block at EXEC), or queues it
// and answers QUEUED; true once answered. False for a command that runs
// now, as outside a block. `max_block_bytes` bounds the queued words.
bool QueueInBlock(const CommandInfo& info, const Args& args,
                  uint64_t max_block_bytes, Transaction* block, Reply& reply);

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_COMMANDS_TRANSACTIONS_H_
