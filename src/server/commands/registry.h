// The command table: what COMMAND lists and the dispatcher runs. Each
// family's file ends with its commands' entries, after their handlers,
// every entry built with named setters from Command(name, handler): a
// field left out keeps the default written here.

#ifndef LUMARITH_SERVER_COMMANDS_REGISTRY_H_
#define LUMARITH_SERVER_COMMANDS_REGISTRY_H_

#include <string_view>
#include <vector>

#include "server/commands/dispatcher.h"
#include "server/commands/reply.h"

namespace lumarith::server {

using Kind = Outcome::Kind;
using Handler = Kind (*)(ServerContext& ctx, const Args& args, Session* session,
                         Reply& reply);

// What a command is inside a MULTI block. A block's writes are applied in
// one engine transaction (WriteMany), all or nothing, and no other
// client's writes fall between them. A read could not see the store at
// that same point in time, so reads, scans and maintenance refuse the
// block instead.
enum class InBlock {
  kWrite,      // queued, applied with the block's other writes
  kPlain,      // queued, answered at EXEC without the store
  kImmediate,  // runs when received, in a block or not
  kRefused,    // refuses the block
};

struct CommandInfo {
  const char* name = "";  // lower case, as COMMAND lists it
  Handler handler = nullptr;
  // Redis's arity: N means exactly N words, -N at least N.
  int arity = 0;
  Placement placement = Placement::kInline;
  // Overrides `placement` for requests whose size is only known from
  // their arguments (listings without a small limit); may be null.
  Placement (*placement_for)(const Args& args) = nullptr;
  bool before_auth = false;  // allowed before authentication
  // Calls the store, and so waits out a reopen (EXEC looks for itself: a
  // block may hold no writes).
  bool uses_store = true;
  InBlock in_block = InBlock::kRefused;
  const char* flags = "";  // COMMAND's, comma-separated
  int first_key = 0;
  int last_key = 0;
  int step = 0;
  const char* group = "";
  const char* summary = "";

  constexpr CommandInfo Arity(int n) const {
    CommandInfo c = *this;
    c.arity = n;
    return c;
  }
  constexpr CommandInfo On(Placement where) const {
    CommandInfo c = *this;
    c.placement = where;
    return c;
  }
  constexpr CommandInfo PlacedBy(Placement (*choose)(const Args&)) const {
    CommandInfo c = *this;
    c.placement_for = choose;
    return c;
  }
  constexpr CommandInfo BeforeAuth() const {
    CommandInfo c = *this;
    c.before_auth = true;
    return c;
  }
  constexpr CommandInfo WithoutStore() const {
    CommandInfo c = *this;
    c.uses_store = false;
    return c;
  }
  constexpr CommandInfo InMulti(InBlock role) const {
    CommandInfo c = *this;
    c.in_block = role;
    return c;
  }
  constexpr CommandInfo Flags(const char* text) const {
    CommandInfo c = *this;
    c.flags = text;
    return c;
  }
  constexpr CommandInfo Keys(int first, int last, int step_by) const {
    CommandInfo c = *this;
    c.first_key = first;
    c.last_key = last;
    c.step = step_by;
    return c;
  }
  constexpr CommandInfo Group(const char* name_of_group) const {
    CommandInfo c = *this;
    c.group = name_of_group;
    return c;
  }
  constexpr CommandInfo Summary(const char* text) const {
    CommandInfo c = *this;
    c.summary = text;
    return c;
  }
};

constexpr CommandInfo Command(const char* name, Handler handler) {
  CommandInfo c;
  c.name = name;
  c.handler = handler;
  return c;
}

// Every command, in the order COMMAND lists them.
const std::vector<CommandInfo>& CommandTable();
// A command by name in any case, or null.
const CommandInfo* FindCommandInfo(std::string_view name);

// The families, each appending its commands to the table.
void AddConnectionCommands(std::vector<CommandInfo>* table);
void AddKeyCommands(std::vector<CommandInfo>* table);
void AddAdminCommands(std::vector<CommandInfo>* table);
void AddLumCommands(std::vector<CommandInfo>* table);
void AddTransactionCommands(std::vector<CommandInfo>* table);

// The writes a MULTI block applies itself, in one WriteMany, rather than
// through their handlers.
Kind Set(ServerContext& ctx, const Args& args, Session*, Reply& r);
Kind MSet(ServerContext& ctx, const Args& args, Session*, Reply& r);
Kind Del(ServerContext& ctx, const Args& args, Session*, Reply& r);
Kind LumDelete(ServerContext& ctx, const Args& args, Session*, Reply& r);

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_COMMANDS_REGISTRY_H_
