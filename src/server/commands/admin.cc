// The server's own commands: INFO, COMMAND, CONFIG GET and SHUTDOWN.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "lumarith/health_stats.h"
#include "lumarith/store.h"
#include "server/commands/glob.h"
#include "server/commands/health.h"
#include "server/commands/info_text.h"
#include "server/commands/registry.h"
#include "server/commands/reply.h"
#include "server/commands/words.h"

namespace lumarith::server {
namespace {

// Answers the server's administrative commands from the server context and the command table. Each
// handler checks its words, appends its answer through the Reply, and returns a Kind that tells
// the caller whether to go on or to stop the server. The INFO handler gathers its whole text in a
// local string and sends it last, so a failed store call can still be answered with an error
// alone. It is also the one placed on the scan thread, while the others are registered as needing
// no store. The registration at the end joins the handlers to their names, arity and flags.
Kind Info(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  enum { kServer, kClients, kMemory, kStats, kKeyspace, kLumarith, kCount };
  static const char* const kSections[kCount] = {
      "server", "clients", "memory", "stats", "keyspace", "lumarith"};
  bool wanted[kCount] = {};
  if (args.size() == 1) {
    std::fill(std::begin(wanted), std::end(wanted), true);
  }
  for (size_t i = 1; i < args.size(); ++i) {
    // Section names match in any letter case, and an unknown one selects nothing, so INFO with
    // only unknown names returns an empty text. Since names only set flags, sections come out once
    // each and in fixed order: "INFO stats server" prints Server first.
    const std::string name = Lower(args[i]);
    if (name == "all" || name == "everything" || name == "default") {
      std::fill(std::begin(wanted), std::end(wanted), true);
    }
    for (int j = 0; j < kCount; ++j) {
      if (name == kSections[j]) wanted[j] = true;
    }
  }
  const ServerConfig& config = *ctx.config;
  const ServerStats& stats = *ctx.stats;
  // start_ms must come from the same clock as SteadyMillis: a negative difference would become a
  // huge number in the cast. Divisions round down, so 90,061,000 ms gives 90,061 seconds and 1
  // day.
  const uint64_t uptime =
      static_cast<uint64_t>(SteadyMillis() - ctx.start_ms) / 1000;
  std::string text;
  // Puts a blank line before every section but the first, judging by whether any text has been
  // written yet.
  auto section = [&text](const char* title) {
    if (!text.empty()) text.append("\r\n");
    text.append("# ");
    text.append(title);
    text.append("\r\n");
  };
  if (wanted[kServer]) {
    section("Server");
    // Clients that gate features on a Redis version read this one: the
    // commands here behave as Redis 7.0's do.
    InfoLine(&text, "redis_version", std::string("7.0.0"));
    InfoLine(&text, "lumarith_version", ctx.version);
    InfoLine(&text, "rocksdb_version", ctx.rocksdb_version);
    InfoLine(&text, "rocksdb_build", ctx.rocksdb_build);
    InfoLine(&text, "redis_mode", std::string("standalone"));
    InfoLine(&text, "arch_bits", uint64_t{sizeof(void*) * 8});
    InfoLine(&text, "process_id", static_cast<uint64_t>(getpid()));
    InfoLine(&text, "tcp_port", static_cast<uint64_t>(config.port));
    InfoLine(&text, "uptime_in_seconds", uptime);
    InfoLine(&text, "uptime_in_days", uptime / 86400);
    InfoLine(&text, "config_file", config.config_file);
    InfoLine(&text, "store", config.store_path);
    InfoLine(&text, "unixsocket", config.unix_path);
    InfoLine(&text, "listeners", ctx.listeners);
    InfoLine(&text, "io_threads", config.threads);
  }
  if (wanted[kClients]) {
    section("Clients");
    InfoLine(&text, "connected_clients", ctx.clients->Count());
    InfoLine(&text, "maxclients", config.maxclients);
    InfoLine(&text, "blocked_clients", uint64_t{0});
  }
  if (wanted[kMemory]) {
    // The process's resident set: the engine's write buffers and block
    // cache, the connections' buffers and everything else the server holds
    // in memory. Nothing here sets a bound on it (maxmemory is 0).
    const ProcessMemory memory = ReadProcessMemory();
    section("Memory");
    // One reading feeds all the figures, so the plain and human forms agree. used_memory and
    // used_memory_rss are the same number here.
    InfoLine(&text, "used_memory", memory.resident_bytes);
    InfoLine(&text, "used_memory_human", HumanBytes(memory.resident_bytes));
    InfoLine(&text, "used_memory_rss", memory.resident_bytes);
    InfoLine(&text, "used_memory_rss_human", HumanBytes(memory.resident_bytes));
    InfoLine(&text, "used_memory_peak", memory.peak_resident_bytes);
    InfoLine(&text, "used_memory_peak_human",
             HumanBytes(memory.peak_resident_bytes));
    InfoLine(&text, "used_memory_source", std::string("process_rss"));
    InfoLine(&text, "maxmemory", uint64_t{0});
    InfoLine(&text, "maxmemory_human", HumanBytes(0));
    InfoLine(&text, "maxmemory_policy", std::string("noeviction"));
  }
  if (wanted[kStats]) {
    section("Stats");
    InfoLine(&text, "total_connections_received",
             stats.connections_received.load());
    // Fetched once, so that the command count and both byte counts below come from the same call.
    const ClientRegistry::Totals totals = ctx.clients->GetTotals();
    InfoLine(&text, "total_commands_processed", totals.commands);
    InfoLine(&text, "rejected_connections", stats.rejected_connections.load());
    InfoLine(&text, "total_net_input_bytes", totals.net_input_bytes);
    InfoLine(&text, "total_net_output_bytes", totals.net_output_bytes);
    InfoLine(&text, "total_error_replies", stats.error_replies.load());
    InfoLine(&text, "protocol_errors", stats.protocol_errors.load());
    InfoLine(&text, "scan_cursors", ctx.cursors->size());
    // The context may have no recovery object; the two store lines are then left out.
    if (ctx.recovery != nullptr) {
      InfoLine(&text, "store_state", std::string(ctx.recovery->StateName()));
      InfoLine(&text, "store_reopens", ctx.recovery->reopens());
    }
  }
  // Health is fetched ahead of the Keyspace section, though its own section is printed after it,
  // so that one call can supply the key count to both.
  lumarith::HealthStats health;
  bool have_health = false;
  if (wanted[kLumarith]) {
    const rocksdb::Status s = ctx.store->GetHealth(&health);
    if (!s.ok()) {
      // The text built so far is dropped: the client gets this error as the single reply, even if
      // it also asked for sections that need no store.
      r.Status(s);
      return Kind::kDone;
    }
    have_health = true;
  }
  if (wanted[kKeyspace]) {
    uint64_t keys = health.total_keys;
    if (!have_health) {
      // Needed only when Keyspace was asked for without Lumarith; otherwise the count from health
      // is used.
      const rocksdb::Status s = ctx.store->CountKeys(&keys);
      if (!s.ok()) {
        r.Status(s);
        return Kind::kDone;
      }
    }
    section("Keyspace");
    // An empty store shows the section title with no db0 line. With three keys the line's value is
    // "keys=3,expires=0,avg_ttl=0".
    if (keys > 0) {
      InfoLine(&text, "db0",
               "keys=" + std::to_string(keys) + ",expires=0,avg_ttl=0");
    }
  }
  if (wanted[kLumarith]) {
    section("Lumarith");
    AppendHealthInfo(&text, health);
    InfoLine(&text, "total_store_bytes", ctx.store->GetTotalStoreBytes());
    uint64_t disk = 0;
    // A failure here only leaves out this line, unlike the health and key count failures, which
    // fail the whole command.
    if (ctx.store->GetDiskUsage(&disk).ok()) {
      InfoLine(&text, "disk_usage_bytes", disk);
    }
    InfoLine(&text, "normalization_mode",
             NormalizationModeName(config.options.normalization_mode));
    InfoLine(&text, "default_ttl_seconds", config.options.default_ttl_seconds);
    InfoLine(&text, "read_only", uint64_t{config.options.read_only ? 1u : 0u});
  }
  r.Bulk(text);
  return Kind::kDone;
}

// Writes one command's description as a ten-element array. Clients read it by position, so the
// empty arrays must stay to hold their places.
void CommandEntry(Reply& r, const CommandInfo& info) {
  std::vector<std::string> flags;
  std::string all = info.flags;
  size_t start = 0;
  // Splits the flags at commas and skips empty pieces: "a,,b" gives "a" at 0, nothing at 2, then
  // "b" at 3, where the missing comma is taken as the end of the string. An empty string gives no
  // flags.
  while (start < all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    if (comma > start) flags.push_back(all.substr(start, comma - start));
    start = comma + 1;
  }
  WriteArray(r, {
                    info.name, info.arity, ReplyValue::Simples(flags),
                    info.first_key, info.last_key, info.step,
                    ReplyValue::EmptyArray(),  // ACL categories
                    ReplyValue::EmptyArray(),  // tips
                    ReplyValue::EmptyArray(),  // key specifications
                    ReplyValue::EmptyArray(),  // subcommands
                });
}

Kind DescribeCommands(ServerContext&, const Args& args, Session*, Reply& r) {
  const auto& table = CommandTable();
  if (args.size() == 1) {
    // The header announces the number of elements before they are written, so each branch must
    // append exactly as many as it declares.
    r.Array(table.size());
    for (const auto& info : table) CommandEntry(r, info);
  } else if (Is(args[1], "COUNT") && args.size() == 2) {
    r.Integer(static_cast<int64_t>(table.size()));
  } else if (Is(args[1], "LIST") && args.size() == 2) {
    r.Array(table.size());
    for (const auto& info : table) r.Bulk(info.name);
  } else if (Is(args[1], "INFO")) {
    if (args.size() == 2) {
      r.Array(table.size());
      for (const auto& info : table) CommandEntry(r, info);
    } else {
      // One element per requested name, in request order and with repeats kept. An unknown name
      // gets a null, so two names, one of them unknown, still make an array of 2.
      r.Array(args.size() - 2);
      for (size_t i = 2; i < args.size(); ++i) {
        const CommandInfo* info = FindCommandInfo(args[i]);
        if (info == nullptr) {
          r.Null();
        } else {
          CommandEntry(r, *info);
        }
      }
    }
  } else if (Is(args[1], "DOCS")) {
    // Unknown names are dropped here rather than answered with null, so the matches are collected
    // first: the map's size must be known before its first pair is written.
    std::vector<const CommandInfo*> chosen;
    if (args.size() == 2) {
      for (const auto& info : table) chosen.push_back(&info);
    } else {
      for (size_t i = 2; i < args.size(); ++i) {
        if (const CommandInfo* info = FindCommandInfo(args[i])) {
          chosen.push_back(info);
        }
      }
    }
    r.Map(chosen.size());
    for (const CommandInfo* info : chosen) {
      r.Bulk(info->name);
      WriteMap(r, {
                      {"summary", info->summary},
                      {"since", "1.0.0"},
                      {"group", info->group},
                  });
    }
  } else {
    // COUNT and LIST with further words also end here, because their branches accept exactly two
    // arguments.
    r.Error("ERR unknown subcommand or wrong number of arguments for '" +
            std::string(args[1]) + "'. Try COMMAND HELP.");
  }
  return Kind::kDone;
}

Kind Config(ServerContext& ctx, const Args& args, Session*, Reply& r) {
  // args[1] is read without a size check, which relies on the arity of -2 (at least two words)
  // being enforced before the handler runs.
  if (!Is(args[1], "GET") || args.size() < 3) {
    r.Error(
        "ERR CONFIG: only CONFIG GET is supported; settings come from the "
        "command line and --config");
    return Kind::kDone;
  }
  const ServerConfig& c = *ctx.config;
  std::string binds;
  for (const std::string& b : c.bind) binds += (binds.empty() ? "" : " ") + b;
  // Names must be written in lower case, since patterns are lowered before they are matched. Some
  // values are fixed and others come from the configuration.
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"appendonly", "no"},
      {"bind", binds},
      {"databases", "1"},
      {"maxclients", std::to_string(c.maxclients)},
      {"port", std::to_string(c.port)},
      {"save", ""},
      {"timeout", std::to_string(c.idle_timeout_seconds)},
      {"unixsocket", c.unix_path},
      {"unixsocketperm", "600"},
      {"proto-max-bulk-len", std::to_string(c.max_request_bytes)},
  };
  std::vector<const std::pair<std::string, std::string>*> found;
  // Settings are the outer loop and the first matching pattern ends the inner one, so "CONFIG GET
  // max* maxclients" reports maxclients once. The order is the list's, not the request's.
  for (const auto& setting : settings) {
    for (size_t i = 2; i < args.size(); ++i) {
      if (GlobMatch(Lower(args[i]), setting.first)) {
        found.push_back(&setting);
        break;
      }
    }
  }
  // No match gives an empty map, not an error. The pointers in found stay good because the
  // settings list is not changed after it is built.
  r.Map(found.size());
  for (const auto* setting : found) {
    r.Bulk(setting->first);
    r.Bulk(setting->second);
  }
  return Kind::kDone;
}

// Accepts the listed words in any number and order, but none changes what happens. All are checked
// before anything else, so one bad word gets an error and the server keeps running. On success
// nothing is appended to the reply, as kShutdown closes without one.
Kind Shutdown(ServerContext&, const Args& args, Session*, Reply& r) {
  for (size_t i = 1; i < args.size(); ++i) {
    if (!Is(args[i], "NOSAVE") && !Is(args[i], "SAVE") && !Is(args[i], "NOW") &&
        !Is(args[i], "FORCE")) {
      r.Error("ERR syntax error");
      return Kind::kDone;
    }
  }
  return Kind::kShutdown;
}

}  // namespace

void AddAdminCommands(std::vector<CommandInfo>* table) {
  static constexpr CommandInfo kCommands[] = {
      Command("info", Info)
          .Arity(-1)
          .On(Placement::kScan)
          .Flags("loading")
          .Group("server")
          .Summary(
              "Sections server, clients, memory, stats, keyspace, lumarith"),
      Command("command", DescribeCommands)
          .Arity(-1)
          .WithoutStore()
          .Flags("loading")
          .Group("server")
          .Summary("COMMAND, COUNT, LIST, INFO, DOCS"),
      Command("config", Config)
          .Arity(-2)
          .WithoutStore()
          .Flags("loading")
          .Group("server")
          .Summary("CONFIG GET: the server's settings, read-only"),
      Command("shutdown", Shutdown)
          .Arity(-1)
          .WithoutStore()
          .Flags("loading")
          .Group("server")
          .Summary("Closes the store and stops the server"),
  };
  // Copies the entries to the end of the table, leaving those already in it as they are.
  table->insert(table->end(), std::begin(kCommands), std::end(kCommands));
}

}  // namespace lumarith::server
