// The cluster configuration file.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "lumarith/cluster.h"

namespace lumarith {

using rocksdb::Status;

namespace {

// An all-blank string gives "". Stripping '\r' lets files with CRLF line ends parse, since getline
// leaves that character on the line.
std::string Trim(const std::string& s) {
  const char* const space = " \t\r";
  const size_t begin = s.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  const size_t end = s.find_last_not_of(space);
  return s.substr(begin, end - begin + 1);
}

// Decimal digits only: a sign, a unit or a fraction is an error rather than
// a number read as something else.
std::optional<uint64_t> ParseNumber(const std::string& text) {
  // UINT64_MAX has 20 digits, so longer text is refused before the loop, even when the extra
  // digits are leading zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently. With value at
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Parses into a local and moves it to `*out` only at the end, so a failed call leaves the caller's
// options untouched. The first error found is returned.
Status ReadClusterConfig(const std::string& path, ClusterOptions* out) {
  if (out == nullptr) return Status::InvalidArgument("out is null");
  std::ifstream in(path);
  if (!in) return Status::IOError(path, std::strerror(errno));

  enum class Kind { kText, kNumber, kDurability };
  struct Field {
    Kind kind;
    bool required;
    std::string* text = nullptr;
    uint64_t* number = nullptr;
    ClusterOptions::Durability* durability = nullptr;
  };
  ClusterOptions parsed;
  // Each entry points into `parsed` and sets just the pointer its kind uses, so `parsed` must stay
  // in place while the table is in use. An optional key that is absent keeps its ClusterOptions
  // default.
  const std::map<std::string, Field> fields = {
      {"postgres", {Kind::kText, true, &parsed.postgres}},
      {"ceph_conf", {Kind::kText, true, &parsed.ceph_conf}},
      {"ceph_client", {Kind::kText, true, &parsed.ceph_client}},
      {"rados_pool", {Kind::kText, true, &parsed.rados_pool}},
      {"rados_namespace", {Kind::kText, false, &parsed.rados_namespace}},
      {"inline_limit",
       {Kind::kNumber, false, nullptr, &parsed.inline_limit_bytes}},
      {"gc_grace_seconds",
       {Kind::kNumber, false, nullptr, &parsed.gc_grace_seconds}},
      {"durability",
       {Kind::kDurability, false, nullptr, nullptr, &parsed.durability}},
  };
  std::map<std::string, int> seen;  // key -> line

  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = path + ":" + std::to_string(number) + ": ";
    const std::string trimmed = Trim(line);
    // A '#' starts a comment only at the front of a line; after a value it is part of the value.
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Splits at the first '=', so a value may hold more of them: "postgres = host=db port=5432"
    // gives "host=db port=5432".
    const size_t eq = trimmed.find('=');
    if (eq == std::string::npos) {
      return Status::InvalidArgument(where + "expected key = value");
    }
    const std::string key = Trim(trimmed.substr(0, eq));
    const std::string value = Trim(trimmed.substr(eq + 1));
    const auto field = fields.find(key);
    if (field == fields.end()) {
      return Status::InvalidArgument(where + "unknown key " + key);
    }
    // emplace leaves an existing entry alone, so on a repeat `seen[key]` still holds the first
    // line.
    if (!seen.emplace(key, number).second) {
      return Status::InvalidArgument(where + "key " + key +
                                     " repeated (first on line " +
                                     std::to_string(seen[key]) + ")");
    }
    if (field->second.kind == Kind::kDurability) {
      if (value == "sync") {
        *field->second.durability = ClusterOptions::Durability::kSync;
      } else if (value == "async") {
        *field->second.durability = ClusterOptions::Durability::kAsync;
      } else {
        return Status::InvalidArgument(where +
                                       "durability must be sync or async");
      }
    } else if (field->second.kind == Kind::kText) {
      // Holds for optional keys too: to get the default `rados_namespace`, leave the line out.
      if (value.empty()) {
        return Status::InvalidArgument(where + key + " is empty");
      }
      *field->second.text = value;
    } else {
      const std::optional<uint64_t> n = ParseNumber(value);
      if (!n) {
        return Status::InvalidArgument(where + key +
                                       " is not a number: " + value);
      }
      *field->second.number = *n;
    }
  }
  // End of file also ends the loop, but only a read error sets bad(). Checked before the required
  // keys, so that a half-read file isn't reported as lacking one.
  if (in.bad()) return Status::IOError(path, std::strerror(errno));
  for (const auto& [key, field] : fields) {
    if (field.required && seen.count(key) == 0) {
      return Status::InvalidArgument(path + ": missing key " + key);
    }
  }
  // A relative ceph.conf means one beside this file, wherever the reader
  // runs.
  const std::filesystem::path ceph_conf(parsed.ceph_conf);
  // With `path` "/etc/app/cluster.conf", "ceph.conf" becomes "/etc/app/ceph.conf". If `path` is
  // itself relative, so is the result.
  if (ceph_conf.is_relative()) {
    parsed.ceph_conf =
        (std::filesystem::path(path).parent_path() / ceph_conf).string();
  }
  *out = std::move(parsed);
  return Status::OK();
}

}  // namespace lumarith
