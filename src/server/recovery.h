// The served store, and its reopening after a refused write. Once a write
// failed for another reason than a conflict (a full disk, most often), the
// engine refuses every later write until the store is reopened; no client
// can do that, so the server does it itself once writes can succeed again.

#ifndef LUMARITH_SERVER_RECOVERY_H_
#define LUMARITH_SERVER_RECOVERY_H_

#include <rocksdb/status.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lumarith/store.h"
#include "server/log.h"

namespace lumarith::server {

// The store the commands run against, read on every command; a reopen
// replaces it while no command runs (StoreRecovery's quiesce).
class StoreSlot {
 public:
  lumarith::Store* operator->() const { return get(); }
  lumarith::Store& operator*() const { return *get(); }
  lumarith::Store* get() const {
    return store_.load(std::memory_order_acquire);
  }
  void Set(lumarith::Store* store) {
    store_.store(store, std::memory_order_release);
  }

 private:
  std::atomic<lumarith::Store*> store_{nullptr};
};

// Whether `status` is the engine's refusal of a write after an earlier one
// failed ("a write failed earlier; reopen the store").
bool IsWriteRefusal(const rocksdb::Status& status);
// Whether `status` reports a full disk.
bool IsDiskFull(const rocksdb::Status& status);

// Owns the served store. Commands report the statuses of failed store
// calls (Observe); an I/O error makes the recovery thread ask the store
// whether it now refuses writes (Flush says so), and from then on it tries,
// with a growing wait between tries, to reopen it: once the disk holds
// the write-ahead log's size again and then some, it waits for every
// command in flight (the quiesce hook), closes the store, opens it anew
// and serves that. Commands that would use the store meanwhile are refused
// with BusyText.
class StoreRecovery {
 public:
  using Opener = std::function<rocksdb::Status(std::unique_ptr<Store>*)>;

  // `store` is open. `directory` is the store's directory, whose file
  // system is watched for space; an empty one (a cluster store) or a
  // read-only store switches recovery off.
  StoreRecovery(std::unique_ptr<Store> store, StoreSlot* slot,
                std::string directory, bool enabled, Logger* logger);
  ~StoreRecovery();
  StoreRecovery(const StoreRecovery&) = delete;
  StoreRecovery& operator=(const StoreRecovery&) = delete;

  // Starts the recovery thread. `quiesce` returns once every command that
  // began before the call has finished; `open` opens the store again.
  void Start(std::function<void()> quiesce, Opener open);
  // Stops the recovery thread (a reopen under way is finished first).
  void Stop();
  // Stops, then closes the store.
  void Close();

  // False while the store is being reopened: commands must not use it.
  bool Serving() const {
    return state_.load(std::memory_order_acquire) != State::kReopening;
  }
  // Takes note of the status of a failed store call.
  void Observe(const rocksdb::Status& status);
  // The error reply for a failed store call's status, prefix included;
  // clearer than the engine's own text for a refused write and a full
  // disk, and the engine's otherwise.
  std::string ErrorText(const rocksdb::Status& status) const;
  // The error reply for a command refused during a reopen.
  std::string BusyText() const;

  // "ok", "refusing_writes" or "reopening", and the reopens so far.
  const char* StateName() const;
  uint64_t reopens() const { return reopens_.load(); }

 private:
  enum class State { kOk, kRefusing, kReopening };

  void Loop();
  // True once the store refuses writes; notes the cause.
  bool ConfirmRefusing();
  // Whether the disk has room for the reopen; sets `*why` when not.
  bool RoomToReopen(std::string* why);
  // Closes the store (after the quiesce) and opens it anew. True when a
  // store is served again.
  bool Reopen();

  std::unique_ptr<Store> store_;
  StoreSlot* slot_;
  const std::string directory_;
  const bool enabled_;
  Logger* logger_;
  std::function<void()> quiesce_;
  Opener open_;

  std::atomic<State> state_{State::kOk};
  std::atomic<uint64_t> reopens_{0};
  // Set by the store's own failure or found by the space check.
  std::atomic<bool> disk_full_{false};

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool suspect_ = false;  // an I/O error came back since the last look
  bool stop_ = false;
  std::string cause_;     // the first failure's text, while refusing
  std::string last_try_;  // why the last reopen did not happen
  std::thread thread_;
};

}  // namespace lumarith::server

#endif  // LUMARITH_SERVER_RECOVERY_H_
