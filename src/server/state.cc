/*
 * Keeps what the connection threads share: memory figures, the table of connected clients and the
 * table of SCAN cursors. The registry and the cursor table each guard their map with one mutex,
 * and the helpers ending in Locked expect the caller to hold it. A removed client's counters move
 * into a running total, so the sums outlive the connection. The registry reads the steady clock
 * itself, while Find and Add of the cursor table are handed the time and have to be given readings
 * of one clock.
 */
#include "server/state.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace lumarith::server {

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "VmRSS:   2048 kB" gives 2097152 bytes. A line without a number, or no such line at all, leaves
// the field at 0.
ProcessMemory ParseProcessStatus(const std::string& status) {
  ProcessMemory memory;
  std::istringstream lines(status);
  std::string line;
  while (std::getline(lines, line)) {
    uint64_t* field = nullptr;
    if (line.compare(0, 6, "VmRSS:") == 0) {
      field = &memory.resident_bytes;
    } else if (line.compare(0, 6, "VmHWM:") == 0) {
      field = &memory.peak_resident_bytes;
    } else {
      continue;
    }
    unsigned long long kib = 0;
    if (std::sscanf(line.c_str() + 6, "%llu kB", &kib) == 1) {
      *field = static_cast<uint64_t>(kib) * 1024;
    }
  }
  return memory;
}

ProcessMemory ReadProcessMemory() {
  std::ifstream in("/proc/self/status");
  std::ostringstream text;
  // If the file cannot be opened the text stays empty, which parses to zeros.
  text << in.rdbuf();
  return ParseProcessStatus(text.str());
}

std::string HumanBytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + "B";
  static const char kUnits[] = "KMGTPE";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1536 prints as "1.50K". The bound stops at the last unit, E, which is enough for 64 bits: the
  // largest count is about 16 of them.
  while (value >= 1024 && unit + 1 < sizeof kUnits - 1) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%c", value, kUnits[unit]);
  return text;
}

void ClientRegistry::Add(std::shared_ptr<ClientInfo> client) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copied before the pointer is moved into the map.
  const uint64_t id = client->id;
  clients_.emplace(id, std::move(client));
}

void ClientRegistry::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = clients_.find(id);
  if (it == clients_.end()) return;
  // Adding to closed_ and erasing happen under one lock, so GetTotals finds a client's counts in
  // exactly one of the two places.
  closed_.commands += it->second->commands.load();
  closed_.net_input_bytes += it->second->net_input_bytes.load();
  closed_.net_output_bytes += it->second->net_output_bytes.load();
  clients_.erase(it);
}

ClientRegistry::Totals ClientRegistry::GetTotals() const {
  std::lock_guard<std::mutex> lock(mu_);
  Totals totals = closed_;
  for (const auto& entry : clients_) {
    totals.commands += entry.second->commands.load();
    totals.net_input_bytes += entry.second->net_input_bytes.load();
    totals.net_output_bytes += entry.second->net_output_bytes.load();
  }
  return totals;
}

size_t ClientRegistry::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return clients_.size();
}

// The copies share ownership, so a caller can use them without the lock, even after Remove.
std::vector<std::shared_ptr<ClientInfo>> ClientRegistry::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::shared_ptr<ClientInfo>> out;
  out.reserve(clients_.size());
  for (const auto& entry : clients_) out.push_back(entry.second);
  return out;
}

void ClientRegistry::SetName(ClientInfo* client, std::string name) {
  std::lock_guard<std::mutex> lock(mu_);
  client->name = std::move(name);
}

std::string ClientRegistry::GetName(const ClientInfo* client) const {
  std::lock_guard<std::mutex> lock(mu_);
  return client->name;
}

// Needs mu_ for the name. Ages are whole seconds: 1999 ms prints as 1.
std::string ClientRegistry::DescribeLocked(const ClientInfo& c,
                                           int64_t now) const {
  std::string line =
      "id=" + std::to_string(c.id) + " addr=" + c.addr + " laddr=" + c.laddr +
      " fd=" + std::to_string(c.fd) + " name=" + c.name +
      " age=" + std::to_string((now - c.created_ms) / 1000) +
      " idle=" + std::to_string((now - c.last_activity_ms.load()) / 1000) +
      " flags=N db=0 sub=0 psub=0 ssub=0 multi=-1 qbuf=" +
      std::to_string(c.buffered_input.load()) +
      " omem=" + std::to_string(c.unsent_output.load()) +
      " cmd=" + c.last_command.load() +
      " user=default resp=" + std::to_string(c.proto.load());
  line.push_back('\n');
  return line;
}

std::string ClientRegistry::List() const {
  const int64_t now = SteadyMillis();
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  for (const auto& entry : clients_) text += DescribeLocked(*entry.second, now);
  return text;
}

std::string ClientRegistry::Describe(const ClientInfo& client) const {
  const int64_t now = SteadyMillis();
  std::lock_guard<std::mutex> lock(mu_);
  return DescribeLocked(client, now);
}

ScanCursors::ScanCursors(size_t max_entries, size_t max_bytes,
                         std::chrono::milliseconds ttl, uint64_t first_cursor)
    : max_entries_(max_entries),
      max_bytes_(max_bytes),
      ttl_(ttl),
      next_(first_cursor == 0 ? 1 : first_cursor) {}

// An expired entry is only reported as unknown here; EvictLocked erases it. An age equal to the
// time to live still counts as valid.
bool ScanCursors::Find(uint64_t cursor, Position* out, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = entries_.find(cursor);
  if (it == entries_.end() || now_ms - it->second.created_ms > ttl_.count()) {
    return false;
  }
  *out = it->second.position;
  return true;
}

uint64_t ScanCursors::Add(Position position, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t cursor = next_++;
  if (cursor == 0) cursor = next_++;  // 0 means "done" to clients
  // The sizes are taken before the move below empties the strings.
  bytes_ += position.prefix.size() + position.last_key.size();
  entries_.emplace(cursor, Entry{std::move(position), now_ms});
  EvictLocked(now_ms);
  return cursor;
}

// Drops from the oldest end until the rest fits. With room for two entries, adding a third removes
// the first, even if it has not expired.
void ScanCursors::EvictLocked(int64_t now_ms) {
  while (!entries_.empty()) {
    const auto oldest = entries_.begin();
    const bool expired = now_ms - oldest->second.created_ms > ttl_.count();
    // The newest entry stays whatever its size: it was just handed out.
    if (entries_.size() == 1 ||
        (!expired && entries_.size() <= max_entries_ && bytes_ <= max_bytes_)) {
      return;
    }
    bytes_ -= oldest->second.position.prefix.size() +
              oldest->second.position.last_key.size();
    entries_.erase(oldest);
  }
}

size_t ScanCursors::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace lumarith::server
