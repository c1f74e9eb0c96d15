// The server's commands: the Redis subset and the LUM.* commands of
// PROTOCOL.md, run against the store. No I/O here: a command appends its
// reply to a string, or hands back work for another thread.

#ifndef LUMARITH_SERVER_COMMANDS_H_
#define LUMARITH_SERVER_COMMANDS_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumarith/health_stats.h"
#include "lumarith/store.h"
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

// Appends one reply in the client's protocol.
class Reply {
 public:
  // `recovery`, when given, hears of every failed store call and words
  // its error.
  Reply(std::string* out, int proto, ServerStats* stats,
        StoreRecovery* recovery = nullptr)
      : out_(out), proto_(proto), stats_(stats), recovery_(recovery) {}

  int proto() const { return proto_; }
  std::string* out() { return out_; }
  void Ok();
  void Simple(std::string_view text);
  // `text` starts with the error prefix ("ERR ...").
  void Error(std::string_view text);
  void Integer(int64_t value);
  void Bulk(std::string_view bytes);
  void Null();
  void Array(size_t count);
  void Map(size_t pairs);
  void Double(double value);
  // An engine status other than OK, with the prefix of its class.
  void Status(const rocksdb::Status& status);

 private:
  std::string* out_;
  int proto_;
  ServerStats* stats_;
  StoreRecovery* recovery_;
};

// The error prefix of an engine status: NOTFOUND, INVALID, IOERR,
// CORRUPTION, BUSY, TIMEDOUT or ERR.
const char* StatusPrefix(const rocksdb::Status& status);

// One connection's protocol state; used on its own thread only.
// The commands a client queued after MULTI, until EXEC or DISCARD.
struct Transaction {
  bool active = false;
  // A command was refused while queuing: EXEC then discards the block.
  bool aborted = false;
  std::string abort_reason;  // the first refusal, for EXECABORT
  uint64_t bytes = 0;        // of the queued words
  std::vector<std::vector<std::string>> queued;
};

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

  struct CommandInfo;  // one command; defined in commands.cc

 private:
  bool Serving() const {
    return ctx_->recovery == nullptr || ctx_->recovery->Serving();
  }

  ServerContext* ctx_;
};

// LUM.HEALTH's reply: every figure of `health`, in kHealthFields' order.
void HealthReply(Reply& r, const lumarith::HealthStats& health);

// The figures of `health` that INFO's Lumarith section shows, as its lines.
void AppendHealthInfo(std::string* text, const lumarith::HealthStats& health);

// Compares two strings in time that does not depend on where they differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// The prefix a SCAN MATCH pattern stands for: a literal prefix followed by
// one '*' (`*exact` false), or a literal key (`*exact` true). Backslash
// escapes a character. False for any other glob.
bool PatternPrefix(std::string_view pattern, std::string* prefix, bool* exact);

// A JSON string literal of `bytes`; bytes that are not UTF-8 are written
// as the text \xNN, as Python's backslashreplace does.
std::string JsonString(std::string_view bytes);

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_COMMANDS_H_
