/*
 * Builds the server's configuration from a settings file, the command line and an environment
 * variable, checks it, and works out how many clients the descriptor limit can hold. One option
 * table drives both sources and the help text: its handlers parse a value, store it in the
 * ServerConfig and return an error message, where an empty string means success. ParseConfig
 * applies the file before the command line, then fills in defaults and the password.
 * ValidateConfig relies on those final values, so it has to run after ParseConfig has succeeded.
 */
#include "server/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

namespace lumarith::server {
namespace {

// Takes digits only, so a sign, a blank or an empty text fails. UINT64_MAX has 20 digits, hence
// the length limit; leading zeros count towards it. `out` is written only on success.
bool ParseU64(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Rearranged from value * 10 + digit > max, which could itself wrap around. With digit 6 the
    // limit is 1844674407370955160, so 18446744073709551616 is refused at its last digit.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Parses an optional minus sign and leaves the digits to ParseU64, which refuses a second sign as
// in "--5" and a lone "-".
bool ParseI64(const std::string& text, int64_t* out) {
  if (!text.empty() && text[0] == '-') {
    uint64_t magnitude = 0;
    // The magnitude may not exceed INT64_MAX, so the cast and the negation below cannot overflow.
    // This leaves out INT64_MIN, far below the 32-bit ranges that Signed32 is called with.
    if (!ParseU64(text.substr(1), &magnitude) ||
        magnitude >
            static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    *out = -static_cast<int64_t>(magnitude);
    return true;
  }
  uint64_t value = 0;
  if (!ParseU64(text, &value) ||
      value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  *out = static_cast<int64_t>(value);
  return true;
}

using Apply = std::string (*)(const std::string& value, ServerConfig* config);

// One setting, under the same name on the command line and in the settings file. `name` is held
// without its dashes, `value_name` and `help` are only for the usage text, and `apply` parses the
// value, stores it and returns an error message or an empty string.
struct OptionSpec {
  const char* name;
  const char* value_name;
  const char* help;
  Apply apply;
};

// Stores a whole number within the inclusive range min to max. Text that is not a number, one that
// overflows and one out of range all get the same message, and `out` then keeps its old value.
std::string Unsigned(const std::string& name, const std::string& value,
                     uint64_t min, uint64_t max, uint64_t* out) {
  uint64_t parsed = 0;
  if (!ParseU64(value, &parsed) || parsed < min || parsed > max) {
    return "--" + name + ": '" + value + "' is not a whole number from " +
           std::to_string(min) + " to " + std::to_string(max);
  }
  *out = parsed;
  return "";
}

// Parses in 64 bits and checks the range before narrowing. The cast is exact only because callers
// pass bounds that fit an int32_t; a wider bound would let values be cut.
std::string Signed32(const std::string& name, const std::string& value,
                     int64_t min, int64_t max, int32_t* out) {
  int64_t parsed = 0;
  if (!ParseI64(value, &parsed) || parsed < min || parsed > max) {
    return "--" + name + ": '" + value + "' is not a whole number from " +
           std::to_string(min) + " to " + std::to_string(max);
  }
  *out = static_cast<int32_t>(parsed);
  return "";
}

// Reads a finite number that is not negative, and leaves `out` alone on failure. The decimal point
// follows the C locale in force, as strtod does.
std::string Double(const std::string& name, const std::string& value,
                   double* out) {
  // strtod skips leading blanks, so " 0.5" would pass unless blanks were refused first.
  if (value.empty() || value.find_first_of(" \t") != std::string::npos) {
    return "--" + name + ": '" + value + "' is not a number";
  }
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would look like a failure.
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(value.c_str(), &end);
  // The end pointer catches trailing text, as in "0.5x", where it stops at the x. "inf" and "nan"
  // are read in full by strtod and only fail at the isfinite test.
  if (end != value.c_str() + value.size() || errno != 0 ||
      !std::isfinite(parsed) || parsed < 0) {
    return "--" + name + ": '" + value + "' is not a finite number >= 0";
  }
  *out = parsed;
  return "";
}

// The words are matched exactly and in lower case, so "Yes" is an error and leaves `out`
// unchanged.
std::string Bool(const std::string& name, const std::string& value, bool* out) {
  if (value == "yes" || value == "true" || value == "on" || value == "1") {
    *out = true;
  } else if (value == "no" || value == "false" || value == "off" ||
             value == "0") {
    *out = false;
  } else {
    return "--" + name + ": '" + value + "' is not yes or no";
  }
  return "";
}

// Widest bounds for the handlers below. The 32-bit limits are held as int64_t to match the
// parameters of Signed32, which compares before it narrows.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();

// The table is built on the first call and never changed, so pointers to its entries stay valid. A
// handler repeats its option's name for the error text, so renaming an entry means changing both.
// Handlers that return plain literals declare std::string, as their return type would otherwise be
// deduced as a character pointer.
const std::vector<OptionSpec>& OptionTable() {
  static const std::vector<OptionSpec> table = {
      {"unix", "PATH", "Unix socket (default STORE/lumarith.sock), mode 0600",
       [](const std::string& v, ServerConfig* c) -> std::string {
         // An empty unix_path later means that none was given and selects the default socket, so
         // "--unix=" is refused rather than taken as that.
         if (v.empty()) return "--unix: the path is empty";
         c->unix_path = v;
         return "";
       }},
      {"port", "N", "also listen on TCP port N (off by default)",
       [](const std::string& v, ServerConfig* c) {
         uint64_t port = 0;
         // Zero is outside the range because a port of 0 stands for no TCP listener. On failure
         // `port` is still 0 and is stored, but the returned error ends the parse.
         std::string error = Unsigned("port", v, 1, 65535, &port);
         c->port = static_cast<int>(port);
         return error;
       }},
      {"bind", "ADDR",
       "TCP address to listen on (default 127.0.0.1); repeat for more. "
       "Beyond loopback needs a password",
       [](const std::string& v, ServerConfig* c) -> std::string {
         // One value may hold several addresses separated by blanks, so a single bind line in the
         // settings file can list them all. They are added to those already in the list.
         std::istringstream words(v);
         std::string word;
         bool any = false;
         while (words >> word) {
           bool valid = false;
           // Only the validity matters here. Whether an address beyond loopback is allowed depends
           // on the password, which is not known yet, so ValidateConfig decides that later.
           IsLoopbackAddress(word, &valid);
           if (!valid) {
             return "--bind: '" + word +
                    "' is not a numeric IPv4 or IPv6 address or localhost";
           }
           c->bind.push_back(word);
           any = true;
         }
         // A blank value adds nothing, and ParseConfig may already have cleared the file's list,
         // so accepting it would quietly bring back the default address.
         if (!any) return "--bind: no address given";
         return "";
       }},
      {"requirepass-file", "FILE",
       "require AUTH with the password in FILE (else LUMARITH_PASSWORD)",
       [](const std::string& v, ServerConfig* c) -> std::string {
         // Only the path is kept; ParseConfig reads the file once all the settings are in. An
         // empty path counts as not given, so "--requirepass-file=" on the command line undoes the
         // file's setting and leaves the environment variable to supply the password.
         c->requirepass_file = v;
         return "";
       }},
      {"maxclients", "N",
       "most clients connected at once (default 10000; lowered at start to "
       "what the open-files limit holds)",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("maxclients", v, 1, 1000000, &c->maxclients);
       }},
      {"max-request-bytes", "N",
       "largest request; larger ones get -TOOBIG (default 536870912)",
       [](const std::string& v, ServerConfig* c) {
         // The shift is done on a uint64_t because 1 << 40 does not fit a 32-bit int.
         return Unsigned("max-request-bytes", v, 64, uint64_t{1} << 40,
                         &c->max_request_bytes);
       }},
      {"max-output-bytes", "N",
       "unsent replies past which a client is not read from (default "
       "67108864)",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("max-output-bytes", v, 1024, uint64_t{1} << 40,
                         &c->max_output_bytes);
       }},
      {"idle-timeout", "SECONDS", "close clients idle this long (0: never)",
       [](const std::string& v, ServerConfig* c) {
         // The upper bound is ten years of 365 days, 315360000 seconds.
         return Unsigned("idle-timeout", v, 0, uint64_t{10} * 365 * 86400,
                         &c->idle_timeout_seconds);
       }},
      {"threads", "N", "connection threads (default 2)",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("threads", v, 1, 64, &c->threads);
       }},
      {"cluster", "FILE",
       "serve the cluster store (PostgreSQL and Ceph RADOS) that the "
       "configuration FILE describes, in place of STORE; needs --unix",
       [](const std::string& v, ServerConfig* c) -> std::string {
         if (v.empty()) return "--cluster: the path is empty";
         // Also catches one in the settings file and another on the command line, so unlike most
         // options this one cannot be overridden.
         if (c->cluster) return "--cluster given twice";
         c->cluster = true;
         // Shares the field that otherwise holds the store's directory; `cluster` tells which of
         // the two it is. A path given here replaces a store line applied earlier.
         c->store_path = v;
         return "";
       }},
      {"log-file", "FILE", "append the log to FILE instead of stderr",
       [](const std::string& v, ServerConfig* c) -> std::string {
         if (v.empty()) return "--log-file: the path is empty";
         c->log_file = v;
         return "";
       }},
      // The engine's Options, one option each.
      {"block-cache-bytes", "N", "block cache capacity",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("block-cache-bytes", v, 0, kU64Max,
                         &c->options.block_cache_bytes);
       }},
      {"bloom-bits-per-key", "N", "bloom filter bits per key",
       [](const std::string& v, ServerConfig* c) {
         return Signed32("bloom-bits-per-key", v, 0, 1000,
                         &c->options.bloom_bits_per_key);
       }},
      {"lock-timeout-ms", "N",
       "transaction lock wait (0: none; negative: the database default)",
       [](const std::string& v, ServerConfig* c) {
         return Signed32("lock-timeout-ms", v, kI32Min, kI32Max,
                         &c->options.lock_timeout_ms);
       }},
      // The engine takes 0 and then fails every write with TimedOut: a
      // store no client could write to is refused here instead.
      {"max-retries", "N", "transaction attempts of a write (at least 1)",
       [](const std::string& v, ServerConfig* c) {
         return Signed32("max-retries", v, 1, kI32Max, &c->options.max_retries);
       }},
      {"retry-base-delay-us", "N", "first retry backoff",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("retry-base-delay-us", v, 0, kU64Max,
                         &c->options.retry_base_delay_us);
       }},
      {"retry-max-delay-us", "N", "cap on the retry backoff",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("retry-max-delay-us", v, 0, kU64Max,
                         &c->options.retry_max_delay_us);
       }},
      {"retry-jitter-factor", "X", "width of the backoff jitter",
       [](const std::string& v, ServerConfig* c) {
         return Double("retry-jitter-factor", v,
                       &c->options.retry_jitter_factor);
       }},
      {"enable-gc", "yes|no", "collect an object with its last key",
       [](const std::string& v, ServerConfig* c) {
         return Bool("enable-gc", v, &c->options.enable_gc);
       }},
      {"default-ttl-seconds", "N", "time to live of objects (0: forever)",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("default-ttl-seconds", v, 0, kU64Max,
                         &c->options.default_ttl_seconds);
       }},
      {"max-store-bytes", "N", "recorded, read by no operation",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("max-store-bytes", v, 0, kU64Max,
                         &c->options.max_store_bytes);
       }},
      {"eviction-target-ratio", "X", "recorded, read by no operation",
       [](const std::string& v, ServerConfig* c) {
         return Double("eviction-target-ratio", v,
                       &c->options.eviction_target_ratio);
       }},
      {"track-access-time", "yes|no", "record access times on reads",
       [](const std::string& v, ServerConfig* c) {
         return Bool("track-access-time", v, &c->options.track_access_time);
       }},
      {"lru-update-interval-seconds", "N",
       "least seconds between two recorded accesses of an object",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("lru-update-interval-seconds", v, 0, kU64Max,
                         &c->options.lru_update_interval_seconds);
       }},
      {"normalization-mode", "none|whitespace|ascii|unicode",
       "normalization before hashing",
       [](const std::string& v, ServerConfig* c) -> std::string {
         using lumarith::NormalizationMode;
         if (v == "none") {
           c->options.normalization_mode = NormalizationMode::NONE;
         } else if (v == "whitespace") {
           c->options.normalization_mode = NormalizationMode::WHITESPACE;
         } else if (v == "ascii") {
           c->options.normalization_mode = NormalizationMode::ASCII;
         } else if (v == "unicode") {
           c->options.normalization_mode = NormalizationMode::UNICODE;
         } else {
           return "--normalization-mode: '" + v +
                  "' is not none, whitespace, ascii or unicode";
         }
         return "";
       }},
      {"normalization-max-bytes", "N",
       "longer values are hashed without normalization (0: no limit)",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("normalization-max-bytes", v, 0, kU64Max,
                         &c->options.normalization_max_bytes);
       }},
      {"memtable-budget-bytes", "N", "memory of all write buffers together",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("memtable-budget-bytes", v, 0, kU64Max,
                         &c->options.memtable_budget_bytes);
       }},
      {"count-bytes-on-open", "yes|no",
       "count the stored bytes at open, for eviction",
       [](const std::string& v, ServerConfig* c) {
         return Bool("count-bytes-on-open", v, &c->options.count_bytes_on_open);
       }},
      {"read-only", "yes|no", "serve the store read-only",
       [](const std::string& v, ServerConfig* c) {
         return Bool("read-only", v, &c->options.read_only);
       }},
      {"min-blob-size", "N",
       "values of at least N bytes go to blob files (18446744073709551615: "
       "none)",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("min-blob-size", v, 0, kU64Max,
                         &c->options.min_blob_size);
       }},
      {"compress-blobs", "yes|no", "compress blob files (LZ4)",
       [](const std::string& v, ServerConfig* c) {
         return Bool("compress-blobs", v, &c->options.compress_blobs);
       }},
      {"chunk-min-value-bytes", "N",
       "values of at least N bytes are stored as chunks shared between "
       "values (0: off; 16384 recommended)",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("chunk-min-value-bytes", v, 0, kU64Max,
                         &c->options.chunk_min_value_bytes);
       }},
      {"file-min-value-bytes", "N",
       "values of at least N bytes that are not chunked are kept in value "
       "files of their own (0: never; default 65536)",
       [](const std::string& v, ServerConfig* c) {
         return Unsigned("file-min-value-bytes", v, 0, kU64Max,
                         &c->options.file_min_value_bytes);
       }},
      {"sync", "yes|no",
       "put every write on disk before acknowledging it (default: no)",
       [](const std::string& v, ServerConfig* c) {
         return Bool("sync", v, &c->options.sync);
       }},
      {"dedup-mode", "exact|semantic",
       "identity rule of values: exact, or semantic (exact identity with an "
       "index of near-duplicates; the store keeps the mode it was made with)",
       [](const std::string& v, ServerConfig* c) -> std::string {
         if (v == "exact") {
           c->options.dedup_mode = lumarith::DedupMode::EXACT;
         } else if (v == "semantic") {
           // Builds without the index refuse it at open.
           c->options.dedup_mode = lumarith::DedupMode::SEMANTIC;
         } else {
           return "--dedup-mode: '" + v + "' is not exact or semantic";
         }
         return "";
       }},
  };
  return table;
}

// Exact, case-sensitive search. "config" and "store" are not in the table, so callers handle these
// names themselves; for them and for unknown names the result is null.
const OptionSpec* FindOption(const std::string& name) {
  for (const OptionSpec& option : OptionTable()) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Strips blanks at both ends and keeps those inside. The carriage return is included so that files
// with CRLF line ends read the same. Text of blanks alone gives an empty string.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Applies the settings of a config file. `store` receives its store line.
std::string ApplyFile(const std::string& path, ServerConfig* config) {
  // Settings take effect line by line, so those before a faulty line stay in `config` when an
  // error is returned.
  std::ifstream in(path);
  if (!in) {
    return "--config: cannot read '" + path + "'";
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string text = Trim(line);
    // A '#' starts a comment only as the first character after blanks; further on it is part of
    // the value.
    if (text.empty() || text[0] == '#') continue;
    // The name ends at the first blank and the rest is the value: "bind a b" gives the name "bind"
    // and the value "a b". Without a blank the whole line is the name, and the missing value is
    // reported below.
    const size_t space = text.find_first_of(" \t");
    const std::string name = text.substr(0, space);
    const std::string value =
        space == std::string::npos ? "" : Trim(text.substr(space));
    const std::string where = path + ":" + std::to_string(number) + ": ";
    if (value.empty()) return where + "'" + name + "' has no value";
    if (name == "store") {
      config->store_path = value;
      continue;
    }
    // A config line is unknown here, so one settings file cannot pull in another.
    const OptionSpec* option = FindOption(name);
    if (option == nullptr) return where + "unknown setting '" + name + "'";
    std::string error = option->apply(value, config);
    if (!error.empty()) return where + error;
  }
  // The loop ends both at the end of the file and on a read failure; only the latter sets badbit.
  // Without this test a file read in part would pass as complete.
  if (in.bad()) return "--config: error reading '" + path + "'";
  return "";
}

// Reads the whole file and takes off one line end, so "abc\r\n" gives "abc". Other blanks and line
// breaks belong to the password. A file with nothing else in it is an error, since an empty
// password would mean that none is set.
std::string ReadPassword(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "--requirepass-file: cannot read '" + path + "'";
  std::ostringstream content;
  content << in.rdbuf();
  std::string password = content.str();
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    return "--requirepass-file: '" + path + "' holds no password";
  }
  *out = std::move(password);
  return "";
}

}  // namespace

// Works in passes: split the arguments, apply the settings file, apply the options, then settle
// the store, socket, addresses and password. The first error ends it and may leave `config` partly
// filled. `getenv` is passed in, so the caller decides where the environment comes from.
ParseResult ParseConfig(const std::vector<std::string>& args,
                        const std::function<const char*(const char*)>& getenv,
                        ServerConfig* config) {
  auto error = [](std::string message) {
    return ParseResult{ParseResult::kError, std::move(message)};
  };
  // Split "--name=value" and "--name value" into pairs first, so that the
  // config file can be applied before the command line overrides it.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Answered as soon as it is reached, before any file is read. An earlier bad option still
    // wins, and after an option that awaits a value the word is taken as that value.
    if (arg == "-h" || arg == "--help") return {ParseResult::kHelp, ""};
    if (arg == "--version") return {ParseResult::kVersion, ""};
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg.substr(2);
      std::string value;
      // Only the first '=' splits, so a value may contain more of them, and nothing after it gives
      // an empty value.
      const size_t eq = name.find('=');
      if (eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      } else {
        // Checked before the next word is taken, so a misspelt option at the end is called unknown
        // rather than short of a value.
        if (name != "config" && FindOption(name) == nullptr) {
          return error("unknown option '--" + name + "'");
        }
        if (i + 1 >= args.size()) {
          return error("--" + name + " needs a value");
        }
        // The next word is taken even if it starts with a dash, which lets "--lock-timeout-ms -1"
        // work.
        value = args[++i];
      }
      if (name != "config" && FindOption(name) == nullptr) {
        return error("unknown option '--" + name + "'");
      }
      options.emplace_back(std::move(name), std::move(value));
    } else if (arg.size() > 1 && arg[0] == '-') {
      return error("unknown option '" + arg + "'");
    } else {
      positional.push_back(arg);
    }
  }
  // Goes first wherever --config stands: with "--port 7000 --config f" and a port of 6000 in f,
  // the result is 7000.
  for (const auto& [name, value] : options) {
    if (name != "config") continue;
    if (!config->config_file.empty()) return error("--config given twice");
    config->config_file = value;
    std::string message = ApplyFile(value, config);
    if (!message.empty()) return error(message);
  }
  bool bind_from_args = false;
  for (const auto& [name, value] : options) {
    if (name == "config") continue;
    // Bind handlers append, so the list is cleared once, at the first bind from the command line.
    // Clearing at each one would keep only the last.
    if (name == "bind" && !bind_from_args) {
      config->bind.clear();  // the command line replaces the file's list
      bind_from_args = true;
    }
    // The lookup cannot return null, as unknown names were refused during the split.
    std::string message = FindOption(name)->apply(value, config);
    if (!message.empty()) return error(message);
  }
  if (positional.size() > 1) {
    return error("one STORE expected, got '" + positional[0] + "' and '" +
                 positional[1] + "'");
  }
  // Tested after both passes because `cluster` may come from the file or the command line. It must
  // precede the assignment of the positional STORE, which would overwrite the cluster file's path.
  if (config->cluster) {
    if (!positional.empty()) {
      return error("give STORE or --cluster FILE, not both");
    }
    // A cluster has no directory of its own to hold the default socket.
    if (config->unix_path.empty()) {
      return error("--cluster needs --unix PATH");
    }
  }
  if (positional.size() == 1) config->store_path = positional[0];
  if (config->store_path.empty()) {
    return error("missing STORE (the store's directory) or --cluster FILE");
  }
  // "/data" and "/data/" both give "/data/lumarith.sock". Calling back() needs a non-empty string,
  // which the store check above ensures.
  if (config->unix_path.empty()) {
    config->unix_path = config->store_path;
    if (config->unix_path.back() != '/') config->unix_path.push_back('/');
    config->unix_path += "lumarith.sock";
  }
  // Asking for a port alone listens on loopback only; wider access has to be named with --bind.
  if (config->port != 0 && config->bind.empty()) {
    config->bind.push_back("127.0.0.1");
  }
  // A password file wins over the environment, and a failure to read it is an error rather than a
  // reason to fall back. An empty variable counts as unset.
  if (!config->requirepass_file.empty()) {
    std::string message =
        ReadPassword(config->requirepass_file, &config->password);
    if (!message.empty()) return error(message);
  } else if (const char* env = getenv("LUMARITH_PASSWORD");
             env != nullptr && env[0] != '\0') {
    config->password = env;
  }
  return {};
}

// Checks rules that span several settings or come from the system, and returns the first problem
// or an empty string. It changes nothing.
std::string ValidateConfig(const ServerConfig& config) {
  if (config.unix_path.size() > kMaxUnixPathBytes) {
    return "the unix socket path '" + config.unix_path + "' is " +
           std::to_string(config.unix_path.size()) +
           " bytes; the system allows " + std::to_string(kMaxUnixPathBytes) +
           ": give a shorter one with --unix PATH";
  }
  // A std::string can hold a NUL, but a call that takes a C string would stop there and use a
  // shorter path.
  if (config.unix_path.find('\0') != std::string::npos) {
    return "the unix socket path contains a NUL character";
  }
  // Without a port there is no TCP listener, so the addresses do not matter. One address beyond
  // loopback is enough to refuse the whole configuration when the password is empty.
  if (config.port != 0 && config.password.empty()) {
    for (const std::string& address : config.bind) {
      bool valid = false;
      if (!IsLoopbackAddress(address, &valid)) {
        return "protected mode: --bind " + address +
               " listens beyond loopback without a password; set one with "
               "--requirepass-file FILE or LUMARITH_PASSWORD";
      }
    }
  }
  return "";
}

// Sets `valid` to tell a malformed address from a proper one that is not loopback; both return
// false. Names are not looked up, and only the exact lower-case "localhost" is known.
bool IsLoopbackAddress(const std::string& address, bool* valid) {
  *valid = true;
  if (address == "localhost") return true;
  in_addr v4;
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    // s_addr is in network order, so it is converted before the top byte is taken. The whole 127
    // block counts as loopback, while the all-zero wildcard address does not.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // A mapped address carries its IPv4 form in bytes 12 to 15, so byte 12 gets the same test as
    // above.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    return false;
  }
  *valid = false;
  return false;
}

// Fits the client limit to the descriptors the process may open. With maxclients 10000, a reserve
// of 200, soft 1024 and hard 4096, 10200 are wanted, the soft limit becomes 4096 and 3896 clients
// remain. With a hard limit of 20000 the soft limit becomes 10200 and all 10000 fit.
DescriptorPlan PlanDescriptors(uint64_t maxclients, uint64_t in_use,
                               uint64_t soft, uint64_t hard) {
  DescriptorPlan plan;
  // Counts what is open now and leaves room for as much again, or for kDescriptorGrowth if that is
  // more.
  plan.reserve = in_use + std::max(in_use, kDescriptorGrowth);
  const uint64_t want = maxclients + plan.reserve;
  // Raises the soft limit no further than needed or than the hard limit permits, and never lowers
  // it.
  plan.soft_limit = std::max(soft, std::min(hard, want));
  // The subtraction is unsigned and would wrap to a huge number if the reserve exceeded the limit;
  // in that case no clients fit.
  const uint64_t fit =
      plan.soft_limit > plan.reserve ? plan.soft_limit - plan.reserve : 0;
  plan.maxclients = std::min(maxclients, fit);
  return plan;
}

std::string UsageText() {
  std::string text =
      "usage: lumarith-server STORE [options]\n"
      "       lumarith-server --cluster FILE --unix PATH [options]\n"
      "\n"
      "Serves the lumarith store in directory STORE, or the cluster store\n"
      "that FILE describes, over the Redis protocol (RESP2 and RESP3) on a\n"
      "unix socket and, when asked, on TCP.\n"
      "Options take '--name value' or '--name=value'; a --config FILE holds\n"
      "'name value' lines with the same names ('store DIR' for STORE), and\n"
      "the command line wins over it. The password is never an argument.\n"
      "\n"
      "  --config FILE\n      read settings from FILE\n";
  // Options are listed in table order, so a new entry shows up here by itself. --config, --help
  // and --version are not in the table and are written by hand.
  for (const OptionSpec& option : OptionTable()) {
    text += "  --";
    text += option.name;
    text += " ";
    text += option.value_name;
    text += "\n      ";
    text += option.help;
    text += "\n";
  }
  text += "  --help, --version\n";
  return text;
}

// Gives the words that --normalization-mode accepts, so the two must change together. With no
// default case, compilers can warn about an enumerator that is missing here.
const char* NormalizationModeName(lumarith::NormalizationMode mode) {
  switch (mode) {
    case lumarith::NormalizationMode::NONE:
      return "none";
    case lumarith::NormalizationMode::WHITESPACE:
      return "whitespace";
    case lumarith::NormalizationMode::ASCII:
      return "ascii";
    case lumarith::NormalizationMode::UNICODE:
      return "unicode";
  }
  // Reached only by a value outside the four modes; the option does not accept this word.
  return "unknown";
}

}  // namespace lumarith::server
