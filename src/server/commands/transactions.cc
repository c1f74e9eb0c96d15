// MULTI blocks: writes queued until EXEC and applied in one engine
// transaction, all or nothing.

#include "server/commands/transactions.h"

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumarith/store.h"
#include "server/commands/registry.h"
#include "server/commands/reply.h"
#include "server/commands/words.h"

namespace lumarith::server {
namespace {

// The commands a block may hold, for the refusal of the others.
constexpr const char* kBlockCommands =
    "SET, MSET, DEL, UNLINK, LUM.DELETE, PING, ECHO and SELECT";

// A nested MULTI gets an error, but the open block stays as it was and is not aborted.
Kind Multi(ServerContext&, const Args&, Session* s, Reply& r) {
  if (s->transaction.active) {
    r.Error("ERR MULTI calls can not be nested");
    return Kind::kDone;
  }
  // The fresh Transaction clears what an earlier block left behind. It must come before `active`
  // is set, or it would wipe the flag.
  s->transaction = Transaction();
  s->transaction.active = true;
  r.Ok();
  return Kind::kDone;
}

// Only `active` is tested, so an aborted block can be dropped this way too.
Kind Discard(ServerContext&, const Args&, Session* s, Reply& r) {
  if (!s->transaction.active) {
    r.Error("ERR DISCARD without MULTI");
    return Kind::kDone;
  }
  s->transaction = Transaction();
  r.Ok();
  return Kind::kDone;
}

Kind Watch(ServerContext&, const Args&, Session*, Reply& r) {
  r.Error(
      "ERR WATCH is not supported: a MULTI block's writes are applied "
      "atomically, but keys cannot be watched for changes before it");
  return Kind::kDone;
}

// Nothing is ever watched, so there is nothing to forget.
Kind Unwatch(ServerContext&, const Args&, Session*, Reply& r) {
  r.Ok();
  return Kind::kDone;
}

// Checks a command while queuing it: what its own handler would refuse
// before touching the store. Returns the error, or "".
std::string QueuingError(const CommandInfo& info, const Args& args) {
  // Exec takes only words[1] and words[2] of a SET, so further words would be lost without notice
  // if they were queued.
  if (info.handler == Set && args.size() > 3) {
    return "ERR SET takes only a key and a value here";
  }
  // The size includes the command's name, so complete pairs give an odd number: `MSET a 1 b 2` has
  // five words. `MSET a 1 b` has four and leaves a key without a value.
  if (info.handler == MSet && args.size() % 2 != 1) {
    return "ERR wrong number of arguments for 'mset' command";
  }
  return "";
}

// The replies of a block of writes, after WriteMany applied `ops`; each
// command's ops are [spans[i].first, spans[i].second).
void WriteReplies(ServerContext& ctx, Session* s, const Transaction& block,
                  const std::vector<const CommandInfo*>& infos,
                  const std::vector<std::pair<size_t, size_t>>& spans,
                  const std::vector<bool>& existed, Reply& r) {
  // The queue, `infos` and `spans` run in parallel, one entry per command. Each branch below must
  // write exactly one reply to match this header.
  r.Array(block.queued.size());
  for (size_t i = 0; i < block.queued.size(); ++i) {
    const Handler h = infos[i]->handler;
    if (h == Set || h == MSet) {
      r.Ok();
    } else if (h == Del) {
      int64_t deleted = 0;
      // Counts the keys that existed: if `DEL a b` has the span [1, 3) and only existed[1] is
      // true, the answer is 1.
      for (size_t op = spans[i].first; op < spans[i].second; ++op) {
        deleted += existed[op] ? 1 : 0;
      }
      r.Integer(deleted);
    } else if (h == LumDelete) {
      if (existed[spans[i].first]) {
        r.Ok();
      } else {
        r.Status(rocksdb::Status::NotFound());
      }
    } else {
      // Commands without ops, such as PING, run through their own handler now. The Kind it returns
      // is ignored, so its reply must be complete when it returns.
      const Args words(block.queued[i].begin(), block.queued[i].end());
      h(ctx, words, s, r);
    }
  }
}

Kind Exec(ServerContext& ctx, const Args&, Session* s, Reply& r) {
  if (!s->transaction.active) {
    r.Error("ERR EXEC without MULTI");
    return Kind::kDone;
  }
  // The block is taken out and the session reset before anything can fail, so the session has left
  // MULTI whatever the outcome. The reset is needed because moving from a bool leaves it as it
  // was, and `active` would stay true.
  const Transaction block = std::move(s->transaction);
  s->transaction = Transaction();
  if (block.aborted) {
    r.Error("EXECABORT Transaction discarded because of previous errors: " +
            block.abort_reason);
    return Kind::kDone;
  }
  std::vector<const CommandInfo*> infos;
  std::vector<lumarith::WriteOp> ops;
  std::vector<std::pair<size_t, size_t>> spans;
  for (const std::vector<std::string>& words : block.queued) {
    const CommandInfo* info = FindCommandInfo(words[0]);
    infos.push_back(info);
    // Each command's ops form a half-open range. `SET a 1`, `PING`, `DEL a b` give [0, 1), [1, 1)
    // and [1, 3), so a command without writes has an empty range.
    const size_t first = ops.size();
    const Handler h = info->handler;
    if (h == Set) {
      ops.push_back(lumarith::WriteOp::Put(words[1], words[2]));
    } else if (h == MSet) {
      for (size_t i = 1; i + 1 < words.size(); i += 2) {
        ops.push_back(lumarith::WriteOp::Put(words[i], words[i + 1]));
      }
    } else if (h == Del || h == LumDelete) {
      for (size_t i = 1; i < words.size(); ++i) {
        ops.push_back(lumarith::WriteOp::Delete(words[i]));
      }
    }
    spans.emplace_back(first, ops.size());
  }
  std::vector<bool> existed;
  // A block without writes never reaches the store, so it is answered even while the store is not
  // serving.
  if (!ops.empty()) {
    // EXEC is registered with WithoutStore(), so it has to look for itself whether the store can
    // be used.
    if (ctx.recovery != nullptr && !ctx.recovery->Serving()) {
      r.Error(ctx.recovery->BusyText());
      return Kind::kDone;
    }
    const rocksdb::Status status = ctx.store->WriteMany(ops, &existed);
    // Tested ahead of the general failure below, so that this case gets its own EXECABORT text.
    if (status.IsNotSupported()) {
      r.Error(
          "EXECABORT Transaction discarded: this store cannot apply a "
          "block's writes in one transaction (" +
          status.ToString() + "); nothing was applied");
      return Kind::kDone;
    }
    if (!status.ok()) {
      r.Status(status);  // nothing was applied
      return Kind::kDone;
    }
  }
  WriteReplies(ctx, s, block, infos, spans, existed, r);
  return Kind::kDone;
}

}  // namespace

// Leaves `active` alone: the block stays open until EXEC reports the reason or DISCARD drops it.
// The first reason is kept, so it must be stored before `aborted` is set. The queued words are
// dropped at once.
void AbortBlock(Transaction* block, std::string reason) {
  if (!block->aborted) block->abort_reason = std::move(reason);
  block->aborted = true;
  block->queued.clear();
  block->bytes = 0;
}

// Returns true when the command has been answered here, queued or refused, and false when the
// caller should run it now.
bool QueueInBlock(const CommandInfo& info, const Args& args,
                  uint64_t max_block_bytes, Transaction* block, Reply& reply) {
  const InBlock role = info.in_block;
  if (role == InBlock::kRefused) {
    const std::string name = Upper(info.name);
    reply.Error("ERR " + name + " cannot be queued: a MULTI block holds only " +
                kBlockCommands +
                ", since its writes are applied in one transaction and "
                "nothing else runs at that point in time with them");
    AbortBlock(block, name + " cannot run inside MULTI");
    return true;
  }
  if (role == InBlock::kImmediate) return false;
  if (std::string error = QueuingError(info, args); !error.empty()) {
    reply.Error(error);
    // QueuingError's messages must keep their four-byte prefix, or this cuts into the text.
    AbortBlock(block, error.substr(4));  // without "ERR "
    return true;
  }
  uint64_t bytes = 0;
  for (std::string_view word : args) bytes += word.size();
  // An aborted block still answers QUEUED but stores nothing more, so it cannot grow.
  if (!block->aborted) {
    // The names count too: `SET k abc` adds 7 bytes. A block that lands exactly on the limit is
    // accepted.
    if (block->bytes + bytes > max_block_bytes) {
      reply.Error("ERR the MULTI block holds more than " +
                  std::to_string(max_block_bytes) +
                  " bytes (--max-request-bytes)");
      AbortBlock(block, "the block is too large");
      return true;
    }
    block->bytes += bytes;
    // The words are copied into strings of their own, since they must last until EXEC.
    block->queued.emplace_back(args.begin(), args.end());
  }
  reply.Simple("QUEUED");
  return true;
}

// If EXEC or DISCARD were queued like a write, an open block could not be ended, so kImmediate is
// essential for them.
void AddTransactionCommands(std::vector<CommandInfo>* table) {
  // Each runs when received, in a block or not, and calls the store only
  // through EXEC's writes.
  static constexpr CommandInfo kCommands[] = {
      Command("multi", Multi)
          .Arity(1)
          .WithoutStore()
          .InMulti(InBlock::kImmediate)
          .Flags("fast")
          .Group("transactions")
          .Summary("Starts a block of writes applied at EXEC, all or nothing"),
      Command("exec", Exec)
          .Arity(1)
          .WithoutStore()
          .InMulti(InBlock::kImmediate)
          .Flags("write")
          .Group("transactions")
          .Summary("Applies the block's writes in one transaction"),
      Command("discard", Discard)
          .Arity(1)
          .WithoutStore()
          .InMulti(InBlock::kImmediate)
          .Flags("fast")
          .Group("transactions")
          .Summary("Drops the block"),
      Command("watch", Watch)
          .Arity(-2)
          .WithoutStore()
          .InMulti(InBlock::kImmediate)
          .Flags("fast")
          .Group("transactions")
          .Summary("Refused: keys cannot be watched"),
      Command("unwatch", Unwatch)
          .Arity(1)
          .WithoutStore()
          .InMulti(InBlock::kImmediate)
          .Flags("fast")
          .Group("transactions")
          .Summary("OK: nothing is ever watched"),
  };
  table->insert(table->end(), std::begin(kCommands), std::end(kCommands));
}

}  // namespace lumarith::server
