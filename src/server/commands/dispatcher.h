// The server's commands: the Redis subset and the LUM.* commands of
// PROTOCOL.md, run against the store. No I/O here: a command appends its
// reply to a string, or hands back work for another thread. Each family of
// commands is a file of this directory (registry.h lists them).

#ifndef LUMARITH_SERVER_COMMANDS_DISPATCHER_H_
#define LUMARITH_SERVER_COMMANDS_DISPATCHER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/commands/reply.h"
#include "server/config.h"
#include "server/recovery.h"
#include "server/state.h"

namespace lumarith::server {

using Args = std::vector<std::string_view>;

// Where a command runs. Point operations run on the connection's thread;
// full scans of the store on the scan thread, so that they do not hold up
// other clients; maintenance on the maintenance thread, so that a long
// compaction does not either.
enum class Placement { kInline, kScan, kMaintenance };

// A SCAN COUNT or LUM.LIST limit above this runs on the scan thread.
constexpr uint64_t kInlineListLimit = 10000;

// The commands a client queued after MULTI, until EXEC or DISCARD.
struct Transaction {
  bool active = false;
  // A command was refused while queuing: EXEC then discards the block.
  bool aborted = false;
  std::string abort_reason;  // the first refusal, for EXECABORT
  uint64_t bytes = 0;        // of the queued words
  std::vector<std::vector<std::string>> queued;
};

// One connection's protocol state; used on its own thread only.
struct Session {
  std::shared_ptr<ClientInfo> info;
  int proto = 2;
  bool authenticated = false;
  Transaction transaction;
};

struct Outcome {
  enum Kind {
    kDone,      // the reply is appended
    kOffload,   // run `work` on the thread `placement` names
    kClose,     // the reply is appended; close once it is sent
    kShutdown,  // stop the server; close without a reply
  };
  Kind kind = kDone;
  Placement placement = Placement::kInline;
  // Appends the reply; runs on another thread, owning copies of the
  // arguments.
  std::function<void(std::string* out)> work;
};

// What commands read of the server around them.
struct ServerContext {
  StoreSlot store;
  StoreRecovery* recovery = nullptr;
  const ServerConfig* config = nullptr;
  ServerStats* stats = nullptr;
  ClientRegistry* clients = nullptr;
  ScanCursors* cursors = nullptr;
  int64_t start_ms = 0;
  std::string version;          // lumarith's
  std::string rocksdb_version;  // e.g. 7.8.3
  std::string rocksdb_build;    // release or distribution
  std::string listeners;        // as the start line says
};

class Dispatcher {
 public:
  explicit Dispatcher(ServerContext* context);

  // Runs the request `args` (args[0] is the command name) for `session`.
  Outcome Execute(const Args& args, Session* session, std::string* out);

 private:
  bool Serving() const {
    return ctx_->recovery == nullptr || ctx_->recovery->Serving();
  }

  ServerContext* ctx_;
};

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_COMMANDS_DISPATCHER_H_
