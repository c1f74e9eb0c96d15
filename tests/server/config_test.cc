/*
 * Turns argument lists, config files and a password variable into a ServerConfig and checks the
 * result or the error text. The fixture answers environment lookups from a map, so the real
 * environment cannot change an outcome, and keeps its files in a temporary directory for each
 * test. Parsing and validation are separate steps: ParseConfig reports malformed input through its
 * result kind, while ValidateConfig takes a parsed configuration and returns an empty string when
 * it accepts it. The descriptor planning test needs none of this and works on plain numbers.
 */
#include "server/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace lumarith::server {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/lumarith-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the parser reads it.
    std::ofstream(path) << text;
    return path;
  }

  ParseResult Parse(const std::vector<std::string>& args,
                    ServerConfig* config) {
    return ParseConfig(
        args,
        [this](const char* name) -> const char* {
          // A missing name gives null, as getenv does. The returned pointer refers into env_, so
          // the map must not change during the parse.
          const auto it = env_.find(name);
          return it == env_.end() ? nullptr : it->second.c_str();
        },
        config);
  }

  std::string dir_;
  std::map<std::string, std::string> env_;
};

// The socket path follows from the store path. Port 0 here means that none was given, since the
// option itself refuses 0.
TEST_F(ConfigTest, Defaults) {
  ServerConfig c;
  ASSERT_EQ(Parse({"/data/store"}, &c).kind, ParseResult::kRun);
  EXPECT_EQ(c.store_path, "/data/store");
  EXPECT_EQ(c.unix_path, "/data/store/lumarith.sock");
  EXPECT_EQ(c.port, 0);
  EXPECT_TRUE(c.bind.empty());
  EXPECT_TRUE(c.password.empty());
  EXPECT_EQ(ValidateConfig(c), "");
}

// A value may follow an equals sign or come as the next argument, and STORE may stand between
// options. The -1 after --lock-timeout-ms must be read as its value although it starts with a
// dash.
TEST_F(ConfigTest, EveryFormOfValue) {
  ServerConfig c;
  const ParseResult r =
      Parse({"--port=6380", "s", "--unix", "/tmp/x.sock", "--enable-gc", "no",
             "--normalization-mode=ascii", "--lock-timeout-ms", "-1",
             "--retry-jitter-factor", "0.25", "--max-request-bytes", "1048576",
             "--idle-timeout", "30", "--read-only", "yes", "--threads", "3"},
            &c);
  ASSERT_EQ(r.kind, ParseResult::kRun) << r.message;
  EXPECT_EQ(c.port, 6380);
  // A port without a bind listens on loopback alone.
  EXPECT_EQ(c.bind, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(c.unix_path, "/tmp/x.sock");
  EXPECT_FALSE(c.options.enable_gc);
  EXPECT_EQ(c.options.normalization_mode, NormalizationMode::ASCII);
  EXPECT_EQ(c.options.lock_timeout_ms, -1);
  EXPECT_DOUBLE_EQ(c.options.retry_jitter_factor, 0.25);
  EXPECT_EQ(c.max_request_bytes, 1048576u);
  EXPECT_EQ(c.idle_timeout_seconds, 30u);
  EXPECT_TRUE(c.options.read_only);
  EXPECT_EQ(c.threads, 3u);

  ServerConfig blobs;
  ASSERT_EQ(Parse({"s", "--min-blob-size", "0", "--compress-blobs=yes",
                   "--chunk-min-value-bytes", "16384"},
                  &blobs)
                .kind,
            ParseResult::kRun);
  // Zero is a valid size here, unlike for --port, so the parser's lower bound depends on the
  // option.
  EXPECT_EQ(blobs.options.min_blob_size, 0u);
  EXPECT_TRUE(blobs.options.compress_blobs);
  EXPECT_EQ(blobs.options.chunk_min_value_bytes, 16384u);
}

// Each refused command line, and the words its error must carry.
TEST_F(ConfigTest, RefusedCommandLines) {
  // Several numbers sit just past a limit: 65536 is one more than the largest port,
  // 18446744073709551616 is 2^64 and 2147483648 is 2^31. Others check that the whole text must be
  // a number, so a leading space, a trailing letter and an exponent are refused. A password on the
  // command line is refused as an unknown option.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "missing STORE"},
      {{"a", "b"}, "one STORE expected"},
      {{"s", "--port", "0"}, "--port: '0'"},
      {{"s", "--port", "65536"}, "--port: '65536'"},
      {{"s", "--port", "80x"}, "--port: '80x'"},
      {{"s", "--port", " 80"}, "--port: ' 80'"},
      {{"s", "--port"}, "--port needs a value"},
      {{"s", "--maxclients", "-5"}, "--maxclients: '-5'"},
      {{"s", "--block-cache-bytes", "18446744073709551616"},
       "--block-cache-bytes"},
      {{"s", "--block-cache-bytes", "1e9"}, "--block-cache-bytes: '1e9'"},
      {{"s", "--max-retries", "2147483648"}, "--max-retries"},
      {{"s", "--max-retries", "0"},
       "--max-retries: '0' is not a whole number from 1"},
      {{"s", "--lock-timeout-ms", "--5"}, "--lock-timeout-ms"},
      {{"s", "--retry-jitter-factor", "nan"}, "--retry-jitter-factor"},
      {{"s", "--retry-jitter-factor", "0.5x"}, "--retry-jitter-factor"},
      {{"s", "--enable-gc", "maybe"}, "--enable-gc: 'maybe' is not yes or no"},
      {{"s", "--normalization-mode", "NFC"}, "--normalization-mode"},
      {{"s", "--bind", "example.com", "--port", "1"}, "--bind: 'example.com'"},
      {{"s", "--password", "x"}, "unknown option '--password'"},
      {{"s", "--requirepass", "x"}, "unknown option '--requirepass'"},
      {{"s", "-p", "1"}, "unknown option '-p'"},
      {{"s", "--requirepass-file", "/nonexistent/pw"}, "cannot read"},
      {{"s", "--config", "/nonexistent/conf"}, "cannot read"},
  };
  for (const auto& c : cases) {
    ServerConfig config;
    const ParseResult r = Parse(c.args, &config);
    EXPECT_EQ(r.kind, ParseResult::kError) << c.error;
    // Matches a part of the message, so the wording around it may change freely.
    EXPECT_NE(r.message.find(c.error), std::string::npos)
        << "got: " << r.message;
  }
}

// With 25 descriptors in use the reserve is 121, so 10000 clients need 10000 + 121 = 10121. With
// 500 in use it grows to 1000, twice that number, and the need to 11000. Under a hard limit of 256
// the clients get 256 - 121 = 135, and under 4096 they get 3975. With 200 in use the reserve alone
// is more than 256, which leaves 0.
TEST(PlanDescriptorsTest, RaisesTowardTheHardLimitThenLowersMaxclients) {
  constexpr uint64_t kUnlimited = UINT64_MAX;  // RLIM_INFINITY
  const struct {
    uint64_t maxclients, in_use, soft, hard;
    uint64_t want_soft, want_maxclients;
  } cases[] = {
      // Raised far enough for every client and the reserve.
      {10000, 25, 1024, 1048576, 10121, 10000},
      {10000, 25, 1024, kUnlimited, 10121, 10000},
      // A store with many files open keeps room for as many again.
      {10000, 500, 1024, 1048576, 11000, 10000},
      // The hard limit stops the raise: the clients get what is left.
      {10000, 25, 256, 256, 256, 135},
      {10000, 25, 256, 4096, 4096, 3975},
      // A limit above what is needed is never lowered.
      {10, 25, 65536, 65536, 65536, 10},
      // Nothing left for a single client.
      {10000, 200, 256, 256, 256, 0},
  };
  for (const auto& c : cases) {
    const DescriptorPlan plan =
        PlanDescriptors(c.maxclients, c.in_use, c.soft, c.hard);
    EXPECT_EQ(plan.soft_limit, c.want_soft) << c.soft << "/" << c.hard;
    EXPECT_EQ(plan.maxclients, c.want_maxclients) << c.soft << "/" << c.hard;
    // With no client admitted the reserve can be larger than the limit, so the sum is bounded only
    // when at least one client fits.
    if (plan.maxclients > 0) {
      EXPECT_LE(plan.maxclients + plan.reserve, plan.soft_limit);
    }
  }
}

// Comments and blank lines are skipped. A bind value is split at spaces into a list, while a log
// file name keeps its spaces.
TEST_F(ConfigTest, ConfigFileAndCommandLineOverride) {
  const std::string conf =
      WriteFile("server.conf",
                "# comment\n\nstore /srv/store\nport 7000\nbind 127.0.0.1 ::1\n"
                "default-ttl-seconds 60\nlog-file /tmp/with space.log\n");
  ServerConfig c;
  ASSERT_EQ(Parse({"--config", conf, "--port", "7001"}, &c).kind,
            ParseResult::kRun);
  EXPECT_EQ(c.store_path, "/srv/store");
  // The command line wins over the 7000 in the file.
  EXPECT_EQ(c.port, 7001);
  EXPECT_EQ(c.bind, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(c.options.default_ttl_seconds, 60u);
  EXPECT_EQ(c.log_file, "/tmp/with space.log");

  // A bind on the command line replaces the file's list.
  ServerConfig d;
  ASSERT_EQ(Parse({"--config", conf, "--bind", "::1"}, &d).kind,
            ParseResult::kRun);
  EXPECT_EQ(d.bind, std::vector<std::string>{"::1"});
}

// Lines count from 1. Settings go through the same value checks as options, so a bad port is
// reported as --port with the file's line in front. A config file cannot name another one: config
// is an unknown setting there.
TEST_F(ConfigTest, ConfigFileErrorsNameTheLine) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"store s\nfrobnicate 1\n", ":2: unknown setting 'frobnicate'"},
      {"store s\nport\n", ":2: 'port' has no value"},
      {"port 99999\n", ":1: --port: '99999'"},
      {"config other.conf\n", ":1: unknown setting 'config'"},
  };
  for (const auto& c : cases) {
    ServerConfig config;
    const ParseResult r =
        Parse({"--config", WriteFile("bad.conf", c.text)}, &config);
    EXPECT_EQ(r.kind, ParseResult::kError);
    EXPECT_NE(r.message.find(c.error), std::string::npos)
        << "got: " << r.message;
  }
}

TEST_F(ConfigTest, PasswordFromFileOrEnvironment) {
  ServerConfig from_file;
  ASSERT_EQ(Parse({"s", "--requirepass-file",
                   WriteFile("pw", "s3cret with spaces\n")},
                  &from_file)
                .kind,
            ParseResult::kRun);
  // The line ending is dropped, but spaces inside the password stay.
  EXPECT_EQ(from_file.password, "s3cret with spaces");

  // Stays set for the rest of the test, so the later parses see both sources.
  env_["LUMARITH_PASSWORD"] = "from-env";
  ServerConfig from_env;
  ASSERT_EQ(Parse({"s"}, &from_env).kind, ParseResult::kRun);
  EXPECT_EQ(from_env.password, "from-env");

  // The file wins over the environment.
  ServerConfig both;
  ASSERT_EQ(
      Parse({"s", "--requirepass-file", WriteFile("pw2", "file\r\n")}, &both)
          .kind,
      ParseResult::kRun);
  // Both characters of a Windows line ending are removed.
  EXPECT_EQ(both.password, "file");

  ServerConfig empty;
  const ParseResult r =
      Parse({"s", "--requirepass-file", WriteFile("empty", "\n")}, &empty);
  // An empty password file is an error even though the environment still holds a password; there
  // is no fallback to it.
  EXPECT_EQ(r.kind, ParseResult::kError);
  EXPECT_NE(r.message.find("holds no password"), std::string::npos);
}

// Without a password, every address in the bind list must be loopback: one other address beside a
// loopback one is enough to refuse. Wildcard addresses are refused too, while a loopback address
// in IPv4-mapped IPv6 form passes. With a password the same wildcard bind is accepted.
TEST_F(ConfigTest, ProtectedMode) {
  const struct {
    std::vector<std::string> args;
    bool password;
    bool refused;
  } cases[] = {
      {{"s", "--port", "7000"}, false, false},
      {{"s", "--port", "7000", "--bind", "127.0.0.2"}, false, false},
      {{"s", "--port", "7000", "--bind", "::1"}, false, false},
      {{"s", "--port", "7000", "--bind", "localhost"}, false, false},
      {{"s", "--port", "7000", "--bind", "0.0.0.0"}, false, true},
      {{"s", "--port", "7000", "--bind", "::"}, false, true},
      {{"s", "--port", "7000", "--bind", "127.0.0.1 10.1.2.3"}, false, true},
      {{"s", "--port", "7000", "--bind", "::ffff:127.0.0.1"}, false, false},
      {{"s", "--port", "7000", "--bind", "0.0.0.0"}, true, false},
  };
  for (const auto& c : cases) {
    // A password left from an earlier row would let a bind pass that must be refused.
    env_.clear();
    if (c.password) env_["LUMARITH_PASSWORD"] = "pw";
    ServerConfig config;
    // Parsing accepts these rows as well; the refusal comes from ValidateConfig.
    ASSERT_EQ(Parse(c.args, &config).kind, ParseResult::kRun);
    const std::string error = ValidateConfig(config);
    EXPECT_EQ(!error.empty(), c.refused) << c.args.back() << ": " << error;
    if (c.refused) {
      EXPECT_NE(error.find("protected mode"), std::string::npos);
    }
  }
}

// A Unix socket address on Linux holds 108 bytes including the final NUL, so a path of 1 + 106 =
// 107 bytes is the longest that fits.
TEST_F(ConfigTest, SocketPathLength) {
  ServerConfig ok;
  ASSERT_EQ(Parse({"s", "--unix", "/" + std::string(106, 'a')}, &ok).kind,
            ParseResult::kRun);
  EXPECT_EQ(ValidateConfig(ok), "");
  ServerConfig too_long;
  // The limit also covers the default socket path: 101 bytes of store path plus 14 for
  // "/lumarith.sock" make the 115 in the message.
  ASSERT_EQ(Parse({"/" + std::string(100, 'b')}, &too_long).kind,
            ParseResult::kRun);
  const std::string error = ValidateConfig(too_long);
  EXPECT_NE(error.find("115 bytes"), std::string::npos) << error;
  // The error must name the option that sets a shorter path, as the user gave only a store.
  EXPECT_NE(error.find("--unix"), std::string::npos) << error;
}

}  // namespace
}  // namespace lumarith::server
