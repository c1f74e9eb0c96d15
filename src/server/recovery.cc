/*
 * Owns the served store and, once it refuses writes, closes and reopens it on a background thread.
 * Observe, given the status of a failed store call, raises a flag that wakes Loop; Loop confirms
 * the refusal with a flush, then alternates waits with tries through RoomToReopen and Reopen. The
 * mutex guards the flags and texts shared between the callers and that thread, while the state and
 * the disk-full mark are atomics. Close joins the thread before it closes the store.
 */
#include "server/recovery.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <utility>

#include "server/commands/reply.h"

namespace lumarith::server {
namespace {

// Reopening replays the write-ahead logs into new table files: the disk
// must hold their size again, and this much more for the files a reopen
// writes besides (a manifest, the options, a new log).
constexpr uint64_t kReopenMarginBytes = 4 << 20;
// Waits between tries, doubling from the first to the last.
constexpr auto kRetryFirst = std::chrono::milliseconds(250);
constexpr auto kRetryLast = std::chrono::seconds(5);
// A reopen that keeps failing for the same reason is logged this often.
constexpr auto kLogEvery = std::chrono::seconds(60);

constexpr char kWriteRefused[] = "a write failed earlier; reopen the store";

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Bytes of the write-ahead logs in `directory`.
uint64_t LogBytes(const std::string& directory) {
  DIR* dir = opendir(directory.c_str());
  // A directory that cannot be read counts as no logs, which leaves just the margin to ask for.
  if (dir == nullptr) return 0;
  uint64_t total = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The size test comes first because size() - 4 would wrap for a shorter name. "000012.log" has
    // 10 characters and is compared from position 6.
    if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".log") != 0) {
      continue;
    }
    struct stat st;
    if (stat((directory + "/" + name).c_str(), &st) == 0) total += st.st_size;
  }
  closedir(dir);
  return total;
}

std::string Seconds(std::chrono::steady_clock::duration d) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
  return text;
}

}  // namespace

bool IsWriteRefusal(const rocksdb::Status& status) {
  return status.IsIOError() && Contains(status.ToString(), kWriteRefused);
}

// The text is searched too, for an I/O error that names the condition without the no-space
// subcode.
bool IsDiskFull(const rocksdb::Status& status) {
  return status.IsNoSpace() ||
         (status.IsIOError() &&
          Contains(status.ToString(), "No space left on device"));
}

// enabled_ tests the member because the parameter has been moved from by then; directory_ is
// declared first and so initialized first.
StoreRecovery::StoreRecovery(std::unique_ptr<Store> store, StoreSlot* slot,
                             std::string directory, bool enabled,
                             Logger* logger)
    : store_(std::move(store)),
      slot_(slot),
      directory_(std::move(directory)),
      enabled_(enabled && !directory_.empty()),
      logger_(logger) {
  slot_->Set(store_.get());
}

StoreRecovery::~StoreRecovery() { Stop(); }

void StoreRecovery::Start(std::function<void()> quiesce, Opener open) {
  // A second call while the thread exists does nothing. The hooks are stored before the thread
  // starts, so it reads them without a lock.
  if (!enabled_ || thread_.joinable()) return;
  quiesce_ = std::move(quiesce);
  open_ = std::move(open);
  thread_ = std::thread([this] { Loop(); });
}

void StoreRecovery::Stop() {
  {
    // Setting the flag under the mutex keeps Loop from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StoreRecovery::Close() {
  Stop();
  if (store_ != nullptr) store_->Close();
}

void StoreRecovery::Observe(const rocksdb::Status& status) {
  if (!enabled_ || !status.IsIOError()) return;
  if (IsDiskFull(status)) disk_full_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first failure is kept as the cause; a refusal is merely its consequence and would say
    // nothing new.
    if (cause_.empty() && !IsWriteRefusal(status)) cause_ = status.ToString();
    suspect_ = true;
  }
  wake_.notify_all();
}

std::string StoreRecovery::ErrorText(const rocksdb::Status& status) const {
  // During a reopen, a "db is closed" status becomes the busy reply. BusyText locks mu_ itself, so
  // it is called before this method takes the lock.
  if (!Serving() && status.IsInvalidArgument() &&
      Contains(status.ToString(), "db is closed")) {
    return BusyText();
  }
  if (enabled_ && IsWriteRefusal(status)) {
    std::string cause;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cause = cause_.empty() ? "its error was not seen here" : cause_;
    }
    if (disk_full_.load(std::memory_order_relaxed)) {
      return "IOERR disk full: the store refuses writes since one found no "
             "space (" +
             cause + "); the server reopens it by itself once space is freed";
    }
    return "IOERR the store refuses writes since one failed (" + cause +
           "); the server reopens it by itself once writes can succeed";
  }
  if (IsDiskFull(status)) return "IOERR disk full: " + status.ToString();
  return std::string(StatusPrefix(status)) + " " + status.ToString();
}

std::string StoreRecovery::BusyText() const {
  std::string text =
      "BUSY the store is being reopened after a refused write; try again "
      "shortly";
  std::lock_guard<std::mutex> lock(mu_);
  if (!last_try_.empty()) text += " (the last try: " + last_try_ + ")";
  return text;
}

const char* StoreRecovery::StateName() const {
  switch (state_.load(std::memory_order_acquire)) {
    case State::kOk:
      return "ok";
    case State::kRefusing:
      return "refusing_writes";
    case State::kReopening:
      return "reopening";
  }
  return "unknown";
}

bool StoreRecovery::ConfirmRefusing() {
  // Flush reports the engine's refusal once any write was refused since
  // the store was opened; other I/O errors (a checkpoint's, a read's) leave
  // the store writable.
  if (IsWriteRefusal(store_->Flush())) return true;
  // The store still takes writes, so the noted error is forgotten; otherwise a later refusal would
  // be blamed on it.
  std::lock_guard<std::mutex> lock(mu_);
  cause_.clear();
  disk_full_.store(false, std::memory_order_relaxed);
  return false;
}

bool StoreRecovery::RoomToReopen(std::string* why) {
  struct statvfs fs;
  if (statvfs(directory_.c_str(), &fs) != 0) return true;  // open will tell
  // f_bavail leaves out blocks reserved for the superuser. With 64 MiB of logs, need comes to 68
  // MiB.
  const uint64_t free_bytes =
      static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
  const uint64_t need = LogBytes(directory_) + kReopenMarginBytes;
  if (free_bytes >= need) return true;
  disk_full_.store(true, std::memory_order_relaxed);
  *why = "disk full: " + std::to_string(free_bytes) + " bytes free in " +
         directory_ + ", " + std::to_string(need) +
         " needed (the write-ahead logs and a margin)";
  return false;
}

bool StoreRecovery::Reopen() {
  // The state stays kReopening after a failed try, so later tries skip the quiesce and go straight
  // to opening: the old store is closed already.
  if (state_.load() != State::kReopening) {
    state_.store(State::kReopening, std::memory_order_seq_cst);
    // From here on no command starts on the store; wait for those that
    // did, since a read's pinned value must not outlive the database.
    quiesce_();
    store_->Close();
  }
  std::unique_ptr<Store> fresh;
  const rocksdb::Status s = open_(&fresh);
  if (!s.ok()) {
    std::lock_guard<std::mutex> lock(mu_);
    last_try_ = s.ToString();
    return false;
  }
  // The slot moves to the new store first, because the assignment below destroys the old one it
  // pointed at.
  slot_->Set(fresh.get());
  // No command holds the old store: they all began after the quiesce and
  // saw it being reopened.
  store_ = std::move(fresh);
  {
    std::lock_guard<std::mutex> lock(mu_);
    cause_.clear();
    last_try_.clear();
    suspect_ = false;
  }
  disk_full_.store(false, std::memory_order_relaxed);
  reopens_.fetch_add(1);
  // Published last, so a command that sees kOk also finds the new store in the slot.
  state_.store(State::kOk, std::memory_order_release);
  return true;
}

void StoreRecovery::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || suspect_; });
    if (stop_) return;
    // Cleared before the look, so an error that arrives during the flush asks for another one.
    suspect_ = false;
    lock.unlock();
    const bool refusing = ConfirmRefusing();
    lock.lock();
    if (!refusing) continue;

    state_.store(State::kRefusing, std::memory_order_release);
    const auto since = std::chrono::steady_clock::now();
    logger_->Log(
        "writes refused since a write failed: " +
        (cause_.empty() ? std::string("its error was not seen here") : cause_) +
        "; the store is reopened once writes can succeed");
    auto wait = std::chrono::steady_clock::duration(kRetryFirst);
    auto logged = since;
    std::string logged_why;
    while (true) {
      if (wake_.wait_for(lock, wait, [this] { return stop_; })) return;
      lock.unlock();
      std::string why;
      const bool room = RoomToReopen(&why);
      // Without room Reopen is not called, so a store that merely refuses writes stays open for
      // reads.
      const bool reopened = room && Reopen();
      lock.lock();
      if (reopened) {
        logger_->Log("store reopened " +
                     Seconds(std::chrono::steady_clock::now() - since) +
                     " after writes were refused: writes are accepted again");
        break;
      }
      if (room) why = "reopening failed: " + last_try_;
      const auto now = std::chrono::steady_clock::now();
      // The reason's first words, without the changing byte counts.
      const std::string kind = why.substr(0, why.find(':'));
      // "disk full: 1000 bytes free" is reduced to "disk full", so a changed byte count alone does
      // not bring a new line before kLogEvery has passed.
      if (kind != logged_why || now - logged >= kLogEvery) {
        logger_->Log("the store still refuses writes: " + why);
        logged = now;
        logged_why = kind;
      }
      // The waits run 250 ms, 500 ms, 1 s, 2 s, 4 s and then 5 s each time.
      wait =
          std::min<std::chrono::steady_clock::duration>(wait * 2, kRetryLast);
    }
  }
}

}  // namespace lumarith::server
