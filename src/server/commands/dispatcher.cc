/*
 * Takes one request from its words to either a finished reply or a piece of work for another
 * thread. The checks run in a fixed order: the name is looked up, then authentication, word count,
 * an open MULTI block and the store's availability are tested, and the first that fails or takes
 * the request ends it. What remains runs at once with the session, or is packed with its own copy
 * of the words and no session.
 */
#include "server/commands/dispatcher.h"

#include <memory>
#include <string>
#include <utility>

#include "server/commands/registry.h"
#include "server/commands/transactions.h"
#include "server/commands/words.h"

namespace lumarith::server {
namespace {

// Every view of `args` copied, for work that outlives the request buffer.
struct OwnedArgs {
  // Views() points into these strings, so they must stay unchanged and alive while the views are
  // in use.
  std::vector<std::string> words;
  Args Views() const { return Args(words.begin(), words.end()); }
};

}  // namespace

// The context is kept by pointer, and offloaded work captures that pointer too, so it must outlive
// both.
Dispatcher::Dispatcher(ServerContext* context) : ctx_(context) {}

// Handlers and placement functions index args without checking, relying on the word count tested
// here first. args must hold at least the command name.
Outcome Dispatcher::Execute(const Args& args, Session* session,
                            std::string* out) {
  // Counted before the lookup, so unknown and refused commands count as well.
  Bump(session->info->commands, 1);
  Reply reply(out, session->proto, ctx_->stats, ctx_->recovery);
  Transaction& block = session->transaction;
  const CommandInfo* info = FindCommandInfo(args[0]);
  if (info == nullptr) {
    std::string message = "ERR unknown command '" + Shown(args[0]) +
                          "', with args beginning with:";
    // Quotes at most three arguments, which bounds the message for a request of many words.
    for (size_t i = 1; i < args.size() && i < 4; ++i) {
      message += " '" + Shown(args[i]) + "'";
    }
    reply.Error(message);
    // A refused command spoils the whole open block, so that EXEC does not run the rest without
    // it.
    if (block.active) {
      AbortBlock(&block, "unknown command '" + Shown(args[0]) + "'");
    }
    return {};
  }
  session->info->last_command.store(info->name, std::memory_order_relaxed);
  if (!session->authenticated && !info->before_auth) {
    reply.Error("NOAUTH Authentication required.");
    return {};
  }
  const size_t n = args.size();
  // Arity 2 accepts exactly two words; arity -3 accepts three or more.
  if ((info->arity > 0 && n != static_cast<size_t>(info->arity)) ||
      (info->arity < 0 && n < static_cast<size_t>(-info->arity))) {
    WrongArity(reply, info->name);
    if (block.active) {
      AbortBlock(&block, "wrong number of arguments for '" +
                             std::string(info->name) + "'");
    }
    return {};
  }
  // True means the block has dealt with the request and replied. This comes before the store
  // check, so queuing does not depend on the store being open.
  if (block.active && QueueInBlock(*info, args, ctx_->config->max_request_bytes,
                                   &block, reply)) {
    return {};
  }
  const bool uses_store = info->uses_store;
  if (uses_store && !Serving()) {
    reply.Error(ctx_->recovery->BusyText());
    return {};
  }
  Placement placement = info->placement;
  if (info->placement_for != nullptr) placement = info->placement_for(args);
  if (placement == Placement::kInline) {
    Outcome outcome;
    outcome.kind = info->handler(*ctx_, args, session, reply);
    return outcome;
  }
  // The work runs after this request's buffer is gone: it owns its words.
  auto owned = std::make_shared<OwnedArgs>();
  // Deep copies: the views in args point into the request buffer.
  owned->words.assign(args.begin(), args.end());
  ServerContext* ctx = ctx_;
  const int proto = session->proto;
  Outcome outcome;
  outcome.kind = Kind::kOffload;
  outcome.placement = placement;
  // Captures the protocol by value instead of the session, which belongs to the connection's
  // thread.
  outcome.work = [ctx, info, owned, proto, uses_store](std::string* reply_out) {
    Reply r(reply_out, proto, ctx->stats, ctx->recovery);
    // A reopen may have begun while the work waited for its thread.
    if (uses_store && ctx->recovery != nullptr && !ctx->recovery->Serving()) {
      r.Error(ctx->recovery->BusyText());
      return;
    }
    // An offloaded handler gets a null session and must not use it.
    info->handler(*ctx, owned->Views(), nullptr, r);
  };
  return outcome;
}

}  // namespace lumarith::server
