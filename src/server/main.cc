// lumarith-server: owns one store and serves it over the Redis protocol.
// See src/server/PROTOCOL.md for what it answers.

#include <dirent.h>
#include <rocksdb/version.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lumarith/cluster.h"
#include "lumarith/store.h"
#include "server/config.h"
#include "server/log.h"
#include "server/server.h"

#ifndef LUMARITH_ROCKSDB_SOURCE
#error "LUMARITH_ROCKSDB_SOURCE must be defined by the build"
#endif

namespace {

using lumarith::server::Logger;
using lumarith::server::ServerConfig;

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

int Fail(Logger* logger, const std::string& message) {
  if (logger != nullptr) {
    logger->Log("error: " + message);
  } else {
    std::fprintf(stderr, "lumarith-server: %s\n", message.c_str());
  }
  return kExitFailure;
}

// Room for every client plus the store's own files, as far as the hard
// limit allows; before the store opens, so that it has the room too.
void RaiseDescriptorLimit(uint64_t maxclients) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t want = static_cast<rlim_t>(maxclients) + 1024;
  if (limit.rlim_cur >= want) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > want
                       ? want
                       : limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Descriptors open in this process now.
uint64_t CountOpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // less the directory's own
}

// Once the store and the listeners are open: raises the soft limit again
// if what they hold needs more, and lowers maxclients to what is left, as
// Redis does; a client past the descriptors would be accepted by the kernel
// and never answered. Returns an error when not one client fits.
std::string FitClientsToDescriptors(uint64_t* maxclients, Logger* logger) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return "";
  const uint64_t in_use = CountOpenDescriptors();
  const lumarith::server::DescriptorPlan plan =
      lumarith::server::PlanDescriptors(*maxclients, in_use, limit.rlim_cur,
                                        limit.rlim_max);
  if (plan.soft_limit > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = plan.soft_limit;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const std::string why =
      "the open-files limit is " + std::to_string(limit.rlim_cur) +
      " (hard limit " +
      (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited")
                                       : std::to_string(limit.rlim_max)) +
      "), the store, log and listeners hold " + std::to_string(in_use) +
      " descriptors and " + std::to_string(plan.reserve) +
      " are kept for them and the store's new files";
  if (plan.maxclients == 0) {
    return "no client would fit: " + why + "; raise the limit (ulimit -n)";
  }
  if (plan.maxclients < *maxclients) {
    logger->Log("maxclients lowered from " + std::to_string(*maxclients) +
                " to " + std::to_string(plan.maxclients) + ": " + why +
                "; raise the limit (ulimit -n) for more clients");
    *maxclients = plan.maxclients;
  }
  return "";
}

// The store directory, or the cluster store that --cluster names.
rocksdb::Status OpenServedStore(const ServerConfig& config,
                                std::unique_ptr<lumarith::Store>* store) {
  if (!config.cluster) {
    return lumarith::Store::Open(config.store_path, store, config.options);
  }
  lumarith::ClusterOptions cluster;
  rocksdb::Status s = lumarith::ReadClusterConfig(config.store_path, &cluster);
  if (!s.ok()) return s;
  return lumarith::Store::OpenCluster(cluster, store, config.options);
}

std::string RocksDbVersion() {
  return std::to_string(ROCKSDB_MAJOR) + "." + std::to_string(ROCKSDB_MINOR) +
         "." + std::to_string(ROCKSDB_PATCH);
}

std::string RocksDbBuild() {
  return std::string(LUMARITH_ROCKSDB_SOURCE) == "bundled" ? "release"
                                                           : "distribution";
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a client that went away must fail, not kill the server.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  ServerConfig config;
  const auto parsed = lumarith::server::ParseConfig(
      args, [](const char* name) { return std::getenv(name); }, &config);
  switch (parsed.kind) {
    case lumarith::server::ParseResult::kHelp:
      std::fputs(lumarith::server::UsageText().c_str(), stdout);
      return 0;
    case lumarith::server::ParseResult::kVersion:
      std::printf("lumarith-server %s (RocksDB %s, %s)\n",
                  LUMARITH_VERSION_STRING, RocksDbVersion().c_str(),
                  RocksDbBuild().c_str());
      return 0;
    case lumarith::server::ParseResult::kError:
      std::fprintf(stderr, "lumarith-server: %s\n(see --help)\n",
                   parsed.message.c_str());
      return kExitUsage;
    case lumarith::server::ParseResult::kRun:
      break;
  }
  if (const std::string invalid = lumarith::server::ValidateConfig(config);
      !invalid.empty()) {
    std::fprintf(stderr, "lumarith-server: %s\n", invalid.c_str());
    return kExitUsage;
  }
  Logger logger;
  if (!config.log_file.empty()) {
    if (const std::string error = logger.OpenFile(config.log_file);
        !error.empty()) {
      return Fail(nullptr, error);
    }
  }

  // A live server answers on the socket: say so before its store's lock
  // says something less clear.
  std::string probe_error;
  const auto probe =
      lumarith::server::ProbeUnixSocket(config.unix_path, &probe_error);
  if (probe == lumarith::server::SocketProbe::kLive) {
    return Fail(&logger, "a server is already running for " +
                             config.store_path + " (it answers on " +
                             config.unix_path + ")");
  }
  RaiseDescriptorLimit(config.maxclients);

  std::unique_ptr<lumarith::Store> store;
  const rocksdb::Status opened = OpenServedStore(config, &store);
  if (!opened.ok()) {
    std::string message =
        std::string(config.cluster ? "cannot open the cluster store "
                                   : "cannot open the store ") +
        config.store_path + ": " + opened.ToString();
    if (opened.IsIOError() &&
        opened.ToString().find("lock") != std::string::npos) {
      message +=
          " (another process holds it: a server or a program with "
          "the store open)";
    }
    return Fail(&logger, message);
  }

  if (!config.cluster && !config.options.count_bytes_on_open &&
      !config.options.read_only) {
    std::vector<std::string> first;
    // A failed look cannot tell: better a warning than a silent miss.
    const rocksdb::Status listed = store->ListKeys(&first, 1, "");
    config.bytes_uncounted = !listed.ok() || !first.empty();
  }

  // A reopen after refused writes counts the stored bytes, so that the
  // eviction counter goes on from the right figure.
  ServerConfig reopen_config = config;
  reopen_config.options.count_bytes_on_open = true;
  lumarith::server::Server server(
      config, std::move(store),
      [reopen_config](std::unique_ptr<lumarith::Store>* out) {
        return OpenServedStore(reopen_config, out);
      },
      RocksDbVersion(), RocksDbBuild(), &logger);
  if (const std::string error = server.Listen(); !error.empty()) {
    server.CloseStore();
    return Fail(&logger, error);
  }
  uint64_t maxclients = config.maxclients;
  if (const std::string error = FitClientsToDescriptors(&maxclients, &logger);
      !error.empty()) {
    server.CloseStore();
    server.RemoveSocket();
    return Fail(&logger, error);
  }
  server.LimitClients(maxclients);
  logger.Log(std::string("started: lumarith ") + LUMARITH_VERSION_STRING +
             (config.cluster ? ", cluster " : ", store ") + config.store_path +
             ", listening on " + server.Listeners() + ", RocksDB " +
             RocksDbVersion() + " (" + RocksDbBuild() + " build), " +
             std::to_string(config.threads) + " connection threads" +
             (config.password.empty() ? "" : ", password required") +
             (config.options.read_only ? ", read-only" : ""));
  const std::string reason = server.Run();
  server.RemoveSocket();
  logger.Log("stopped (" + reason + "): store closed, socket removed");
  return 0;
}
