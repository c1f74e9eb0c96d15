// The network side of lumarith-server: listeners, connections and the
// stop sequence, on asio.

#ifndef LUMARITH_SERVER_SERVER_H_
#define LUMARITH_SERVER_SERVER_H_

#include <functional>
#include <memory>
#include <string>

#include "lumarith/store.h"
#include "server/config.h"
#include "server/log.h"

namespace lumarith::server {

// What is at a unix socket path.
enum class SocketProbe {
  kAbsent,     // nothing there
  kStale,      // a socket nobody listens on (connect was refused)
  kLive,       // a server answers there
  kNotSocket,  // something else is there
  kError,      // the probe itself failed; see the message
};
SocketProbe ProbeUnixSocket(const std::string& path, std::string* error);

class Server {
 public:
  // Opens the served store again, after writes were refused.
  using StoreOpener =
      std::function<rocksdb::Status(std::unique_ptr<lumarith::Store>*)>;

  // Serves `store`, which is open; Run closes it, and so does the
  // destructor if Run was not called. `reopen` opens it again when the
  // server reopens it after a refused write.
  Server(const ServerConfig& config, std::unique_ptr<lumarith::Store> store,
         StoreOpener reopen, std::string rocksdb_version,
         std::string rocksdb_build, Logger* logger);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the unix socket (replacing a stale one, mode 0600) and the TCP
  // listeners. Returns an error message, or "".
  std::string Listen();
  // "unix:PATH tcp:ADDR:PORT ...", for the log.
  std::string Listeners() const;

  // Lowers the most clients served at once to `maxclients`, for what the
  // open-files limit holds; before Run.
  void LimitClients(uint64_t maxclients);

  // Serves until SIGTERM, SIGINT or SHUTDOWN; then stops accepting, lets
  // the commands in flight finish and their replies go out, closes the
  // store and every connection. Returns what stopped it.
  std::string Run();

  // Closes the store, for a server that will not run.
  void CloseStore();

  // Removes the unix socket if it is still the one Listen bound.
  void RemoveSocket();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_SERVER_H_
