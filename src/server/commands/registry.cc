/*
 * Builds the command table once, on first use, and an index by upper-case name whose pointers lead
 * into it.
 */
#include "server/commands/registry.h"

#include <string>
#include <unordered_map>

#include "server/commands/words.h"

namespace lumarith::server {

const std::vector<CommandInfo>& CommandTable() {
  // The vector must not change after this: FindCommandInfo keeps pointers to its elements, and
  // growth would move them. Neither is ever freed.
  static const std::vector<CommandInfo>* const table = [] {
    auto* commands = new std::vector<CommandInfo>;
    AddConnectionCommands(commands);
    AddKeyCommands(commands);
    AddAdminCommands(commands);
    AddLumCommands(commands);
    AddTransactionCommands(commands);
    return commands;
  }();
  return *table;
}

const CommandInfo* FindCommandInfo(std::string_view name) {
  static const auto* table = [] {
    auto* map = new std::unordered_map<std::string, const CommandInfo*>;
    for (const auto& info : CommandTable()) {
      map->emplace(Upper(info.name), &info);
    }
    return map;
  }();
  if (name.size() > 32) return nullptr;
  const auto it = table->find(Upper(name));
  return it == table->end() ? nullptr : it->second;
}

}  // namespace lumarith::server
