// lumarith-server: owns one store and serves it over the Redis protocol.
// See src/server/PROTOCOL.md for what it answers.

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

// Room for every client plus the store's own files.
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

  lumarith::server::Server server(config, store.get(), RocksDbVersion(),
                                  RocksDbBuild(), &logger);
  if (const std::string error = server.Listen(); !error.empty()) {
    store->Close();
    return Fail(&logger, error);
  }
  logger.Log(std::string("started: lumarith ") + LUMARITH_VERSION_STRING +
             (config.cluster ? ", cluster " : ", store ") + config.store_path +
             ", listening on " + server.Listeners() + ", RocksDB " +
             RocksDbVersion() + " (" + RocksDbBuild() + " build), " +
             std::to_string(config.threads) + " connection threads" +
             (config.password.empty() ? "" : ", password required") +
             (config.options.read_only ? ", read-only" : ""));
  const std::string reason = server.Run();
  store->Close();
  server.RemoveSocket();
  logger.Log("stopped (" + reason + "): store closed, socket removed");
  return 0;
}
