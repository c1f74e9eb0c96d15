// What the server's connections share: counters, the list of connected
// clients, and the table of SCAN cursors.

#ifndef LUMARITH_SERVER_STATE_H_
#define LUMARITH_SERVER_STATE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumarith::server {

// Counters of events that are rare next to commands. The per-command
// counters live in each ClientInfo, written by its own thread only: shared
// counters bumped by every request cost the connection threads a cache
// line they would pass back and forth.
struct ServerStats {
  std::atomic<uint64_t> connections_received{0};
  std::atomic<uint64_t> rejected_connections{0};
  std::atomic<uint64_t> error_replies{0};
  std::atomic<uint64_t> protocol_errors{0};
};

// Adds to a counter that only one thread writes.
inline void Bump(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n,
                std::memory_order_relaxed);
}

int64_t SteadyMillis();

// The process's memory as the kernel counts it (/proc/self/status); zeros
// where it cannot be read.
struct ProcessMemory {
  uint64_t resident_bytes = 0;       // VmRSS
  uint64_t peak_resident_bytes = 0;  // VmHWM
};
ProcessMemory ReadProcessMemory();
// Parses the text of /proc/<pid>/status.
ProcessMemory ParseProcessStatus(const std::string& status);

// Redis's human form of a byte count: "512B", "1.50K", "12.00M", ...
std::string HumanBytes(uint64_t bytes);

// One connected client, as CLIENT LIST and the idle check see it. The
// connection owns it; fields other threads read are atomic or guarded by
// the registry's mutex.
struct ClientInfo {
  uint64_t id = 0;
  std::string addr;
  std::string laddr;
  int fd = -1;
  int64_t created_ms = 0;
  std::atomic<int64_t> last_activity_ms{0};
  // A static command name; never freed.
  std::atomic<const char*> last_command{"NULL"};
  std::atomic<int> proto{2};
  std::atomic<uint64_t> buffered_input{0};
  std::atomic<uint64_t> unsent_output{0};
  // Totals, written by the connection's thread only (Bump).
  std::atomic<uint64_t> commands{0};
  std::atomic<uint64_t> net_input_bytes{0};
  std::atomic<uint64_t> net_output_bytes{0};
  // A command of this client runs on another thread.
  std::atomic<bool> busy{false};
  // Stop the connection once its commands in flight are answered, or at
  // once; safe from any thread, set before the client is registered.
  std::function<void()> request_close;
  std::function<void()> force_close;
  std::string name;  // guarded by ClientRegistry's mutex
};

class ClientRegistry {
 public:
  void Add(std::shared_ptr<ClientInfo> client);
  // Removes the client, keeping its totals in the registry's.
  void Remove(uint64_t id);
  struct Totals {
    uint64_t commands = 0;
    uint64_t net_input_bytes = 0;
    uint64_t net_output_bytes = 0;
  };
  // Of the clients connected now and of those gone.
  Totals GetTotals() const;
  size_t Count() const;
  std::vector<std::shared_ptr<ClientInfo>> Snapshot() const;
  void SetName(ClientInfo* client, std::string name);
  std::string GetName(const ClientInfo* client) const;
  // Redis's CLIENT LIST text: one line per client.
  std::string List() const;
  // The same line for one client (CLIENT INFO).
  std::string Describe(const ClientInfo& client) const;

 private:
  std::string DescribeLocked(const ClientInfo& client, int64_t now) const;

  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<ClientInfo>> clients_;
  Totals closed_;
};

// SCAN cursors: a cursor is a number the server hands out for a position
// of the resumable listing (a prefix and the last key returned), because
// clients parse cursors as unsigned 64-bit integers. Each step of a scan
// gets a new cursor and the old one stays valid, so a client may repeat a
// step. Entries expire, and the table is bounded in entries and in bytes;
// the oldest go first.
class ScanCursors {
 public:
  struct Position {
    std::string prefix;
    std::string last_key;
  };

  ScanCursors(size_t max_entries, size_t max_bytes,
              std::chrono::milliseconds ttl, uint64_t first_cursor);

  // The position of `cursor`, or false for an unknown or expired one.
  bool Find(uint64_t cursor, Position* out, int64_t now_ms);
  // A new cursor (never 0) for `position`.
  uint64_t Add(Position position, int64_t now_ms);
  size_t size() const;

 private:
  struct Entry {
    Position position;
    int64_t created_ms;
  };
  void EvictLocked(int64_t now_ms);

  const size_t max_entries_;
  const size_t max_bytes_;
  const std::chrono::milliseconds ttl_;
  mutable std::mutex mu_;
  uint64_t next_;
  size_t bytes_ = 0;
  // Cursors are handed out in increasing order, so the map's order is
  // their age.
  std::map<uint64_t, Entry> entries_;
};

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_STATE_H_
