// The server's settings, from the command line and an optional file of
// "name value" lines that takes the same long option names.

#ifndef LUMARITH_SERVER_CONFIG_H_
#define LUMARITH_SERVER_CONFIG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lumarith/options.h"

namespace lumarith::server {

// sun_path holds 108 bytes with the terminating NUL.
constexpr size_t kMaxUnixPathBytes = 107;

struct ServerConfig {
  // The store's directory; with --cluster, the cluster configuration file
  // (shown wherever the store is named).
  std::string store_path;
  // Serve the cluster store that store_path's configuration file describes.
  bool cluster = false;
  // Defaults to <store_path>/lumarith.sock.
  std::string unix_path;
  // TCP is off while port is 0; bind defaults to 127.0.0.1 when it is on.
  int port = 0;
  std::vector<std::string> bind;
  std::string requirepass_file;
  // From requirepass_file, else the LUMARITH_PASSWORD environment
  // variable; empty means no authentication.
  std::string password;
  uint64_t maxclients = 10000;
  uint64_t max_request_bytes = uint64_t{512} << 20;
  uint64_t max_output_bytes = uint64_t{64} << 20;
  uint64_t idle_timeout_seconds = 0;  // 0: never
  uint64_t threads = 2;
  std::string log_file;
  std::string config_file;
  lumarith::Options options;
  // Found at start, not parsed: the store held keys that the byte count
  // missed (count_bytes_on_open was off), so eviction sees too little.
  bool bytes_uncounted = false;
};

struct ParseResult {
  enum Kind { kRun, kHelp, kVersion, kError } kind = kRun;
  std::string message;  // the error, for kError
};

// Reads `args` (without the program name) and, when given, the --config
// file they name; options on the command line win over the file's. The
// password file is read here. `getenv` looks up environment variables.
// Every number is parsed strictly and checked against its range; the
// error message names the option and the value.
ParseResult ParseConfig(const std::vector<std::string>& args,
                        const std::function<const char*(const char*)>& getenv,
                        ServerConfig* config);

// Checks what can be checked before anything is opened: the socket path's
// length and protected mode (TCP beyond loopback needs a password).
// Returns an error message, or "" when the settings are usable.
std::string ValidateConfig(const ServerConfig& config);

// Whether `address` (numeric IPv4 or IPv6, or "localhost") is a loopback
// address. Sets `*valid` false for an address that is neither.
bool IsLoopbackAddress(const std::string& address, bool* valid);

// How the server's descriptors are shared out under the open-files limit.
struct DescriptorPlan {
  uint64_t soft_limit = 0;  // the soft limit to set (never below the old)
  uint64_t maxclients = 0;  // as asked, or lowered to fit; 0: none fit
  uint64_t reserve = 0;     // descriptors kept for all but the clients
};

// Fits `maxclients` clients beside `in_use` descriptors already open (the
// store's files, the log, the listeners) under the soft limit `soft`,
// which may be raised up to `hard`. The reserve is what is open now plus
// room for as many again (at least kDescriptorGrowth): the store opens
// table, blob and log files as it grows and compacts, and LUM.CHECK and
// LUM.CHECKPOINT open files of their own.
constexpr uint64_t kDescriptorGrowth = 96;
DescriptorPlan PlanDescriptors(uint64_t maxclients, uint64_t in_use,
                               uint64_t soft, uint64_t hard);

// The --help text.
std::string UsageText();

// The normalization mode's name, as --normalization-mode takes it.
const char* NormalizationModeName(lumarith::NormalizationMode mode);

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_CONFIG_H_
