/*
 * Keeps each value in a file of its own, named by the hex of its object id and spread over
 * subdirectories of one values directory. A write fills a file under no name or a temporary one,
 * computes its checksum, and gives it its final name only once whole; a read checks size and
 * checksum against what the caller passes in. Listing turns file names back into ids, which the
 * disk total and the copy into another store build on. Removals go through a mutex-guarded gate
 * that queues them while a holder needs the files to stay, and a separate locked set holds the ids
 * of pending files.
 */
#include "local/value_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>

#include "core/coding.h"
#include "core/crc32c.h"

namespace lumarith::internal {

using rocksdb::Status;

namespace {

// Where the system cannot make a file without a name, it is written under
// this prefix and a random suffix, then renamed.
constexpr char kLeftoverPrefix[] = "tmp-";

// Decodes two digits per byte, so "a3" gives 10 * 16 + 3 = 163. Uppercase digits are refused, and
// on a bad digit `out` keeps the bytes decoded so far, so use it only after true.
bool FromHex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (char c : {hex[i], hex[i + 1]}) {
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else {
        return false;
      }
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

// A full disk or an exhausted quota gets its own status, so callers can tell it from other I/O
// errors. Pass errno before another call can overwrite it.
Status ErrnoStatus(const std::string& what, int error) {
  if (error == ENOSPC || error == EDQUOT) {
    return Status::NoSpace("no space left for the value file", what);
  }
  return Status::IOError(what, std::generic_category().message(error));
}

// An existing name counts as success, so writers racing to create the same subdirectory all go on.
bool MakeDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

Status SyncDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open " + path, errno);
  const int rc = fsync(fd);
  // Saved first because close may change errno.
  const int error = errno;
  close(fd);
  return rc == 0 ? Status::OK() : ErrnoStatus("fsync " + path, error);
}

// write may accept fewer bytes than asked, so the loop goes on from `done`; an interrupted call is
// made again.
Status WriteAll(int fd, std::string_view value, const std::string& what) {
  size_t done = 0;
  while (done < value.size()) {
    const ssize_t n = write(fd, value.data() + done, value.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrnoStatus("write " + what, errno);
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}

}  // namespace

ValueFiles::ValueFiles(const std::string& store_path, bool sync)
    : root_(store_path + "/" + kValuesDirectory), sync_(sync) {}

std::string ValueFiles::PathOf(std::string_view id) const {
  const std::string hex = Hex(id);
  return root_ + "/" + hex.substr(0, 2) + "/" + hex;
}

// `*crc32c` is set even when writing fails, and means something only with an OK status. An empty
// value gives an empty file and a checksum of 0.
Status ValueFiles::Write(std::string_view id, std::string_view value,
                         uint32_t* crc32c) {
  const bool sync = sync_;
  const std::string name = PathOf(id);
  const std::string directory = name.substr(0, name.rfind('/'));
  if (!MakeDirectory(root_) || !MakeDirectory(directory)) {
    return ErrnoStatus("mkdir " + directory, errno);
  }
  // Unnamed until whole: a crash while writing leaves nothing to sweep.
  std::string leftover;
  int fd = open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  // These errors mean that the kernel or file system lacks unnamed files; others, such as a full
  // disk, are returned. From here on, a non-empty `leftover` marks the named fallback.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::random_device seed;
    char suffix[24];
    std::snprintf(suffix, sizeof(suffix), "%08x%08x", seed(), seed());
    // Placed directly under root_, where List looks for the prefix, and within the same tree as
    // the final name, so that rename can move it.
    leftover = root_ + "/" + kLeftoverPrefix + suffix;
    fd = open(leftover.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  }
  if (fd < 0) return ErrnoStatus("create " + name, errno);
  // Checked and written a piece at a time, each while it is in the
  // processor's cache.
  constexpr size_t kPiece = 256 << 10;
  uint32_t computed = 0;
  Status s;
  // Each piece continues the checksum of the one before, so the result covers the whole value
  // whatever the piece size: 600000 bytes go as 262144, 262144 and 75712.
  for (size_t at = 0; s.ok() && at < value.size(); at += kPiece) {
    const std::string_view piece = value.substr(at, kPiece);
    computed = Crc32c(piece, computed);
    s = WriteAll(fd, piece, name);
  }
  *crc32c = computed;
  // The data must reach the disk before the name does, or a crash could leave a complete-looking
  // name on missing content.
  if (s.ok() && sync && fdatasync(fd) != 0) {
    s = ErrnoStatus("fdatasync " + name, errno);
  }
  if (s.ok()) {
    if (leftover.empty()) {
      // linkat with AT_EMPTY_PATH needs a capability; the descriptor's
      // /proc name needs none.
      const std::string self = "/proc/self/fd/" + std::to_string(fd);
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(),
                 AT_SYMLINK_FOLLOW) != 0) {
        s = ErrnoStatus("link " + name, errno);
      }
    } else if (rename(leftover.c_str(), name.c_str()) != 0) {
      s = ErrnoStatus("rename " + name, errno);
    }
  }
  if (close(fd) != 0 && s.ok()) s = ErrnoStatus("close " + name, errno);
  if (!s.ok()) {
    if (!leftover.empty()) unlink(leftover.c_str());
    return s;
  }
  // The file's entry lives in its subdirectory and the subdirectory's entry in root_, so both are
  // synced before success is reported. If either fails, the name is taken back, as the caller will
  // treat the value as not written.
  if (sync) {
    s = SyncDirectory(directory);
    if (s.ok()) s = SyncDirectory(root_);
    if (!s.ok()) unlink(name.c_str());
  }
  return s;
}

// `dest` must have room for `size` bytes. A null `crc32c` skips the comparison. On failure `dest`
// may hold partial or damaged bytes, so the status decides whether to use it.
Status ValueFiles::Read(std::string_view id, uint64_t size,
                        const uint32_t* crc32c, char* dest) {
  const std::string name = PathOf(id);
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // IsMissingValueFile recognises this text by its start, so the two must change together.
    if (errno == ENOENT) return Status::Corruption("value file missing", name);
    return ErrnoStatus("open " + name, errno);
  }
  struct stat status;
  Status s;
  if (fstat(fd, &status) != 0) {
    s = ErrnoStatus("stat " + name, errno);
  } else if (static_cast<uint64_t>(status.st_size) != size) {
    s = Status::Corruption("value file has " + std::to_string(status.st_size) +
                               " bytes, not " + std::to_string(size),
                           name);
  }
  // Read and checked a piece at a time: each piece is checked while the
  // processor's cache still holds it, where a check after the whole read
  // would fetch a large value from memory a second time.
  constexpr uint64_t kPiece = 256 << 10;
  uint32_t computed = 0;
  uint64_t done = 0;
  while (s.ok() && done < size) {
    const ssize_t n =
        pread(fd, dest + done, std::min(kPiece, size - done), done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      s = ErrnoStatus("read " + name, errno);
    } else if (n == 0) {
      // The size matched at fstat, so an early end means the file shrank while it was being read.
      s = Status::Corruption("value file has " + std::to_string(done) +
                                 " bytes, not " + std::to_string(size),
                             name);
    } else {
      computed = Crc32c(std::string_view(dest + done, n), computed);
      done += static_cast<uint64_t>(n);
    }
  }
  close(fd);
  if (!s.ok()) return s;
  if (crc32c != nullptr && computed != *crc32c) {
    return Status::Corruption("value file fails its checksum", name);
  }
  return Status::OK();
}

Status ValueFiles::Remove(std::string_view id, uint64_t /*size*/) {
  const std::string name = PathOf(id);
  // A file already gone counts as removed, so a removal can be repeated.
  if (unlink(name.c_str()) != 0 && errno != ENOENT) {
    return ErrnoStatus("unlink " + name, errno);
  }
  return Status::OK();
}

// A missing values directory gives an empty listing and OK, as in a store that has never written a
// value file. Leftovers are returned as names relative to root_, the form RemoveLeftover takes.
Status ValueFiles::List(Listing* listing) const {
  listing->ids.clear();
  listing->leftovers.clear();
  DIR* top = opendir(root_.c_str());
  if (top == nullptr) {
    return errno == ENOENT ? Status::OK()
                           : ErrnoStatus("opendir " + root_, errno);
  }
  Status s;
  while (const dirent* entry = readdir(top)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (name.rfind(kLeftoverPrefix, 0) == 0) {
      listing->leftovers.push_back(name);
      continue;
    }
    DIR* sub = opendir((root_ + "/" + name).c_str());
    if (sub == nullptr) continue;  // not one of ours
    while (const dirent* file = readdir(sub)) {
      const std::string hex = file->d_name;
      std::string id;
      // Takes only names PathOf could have produced: 32 digits, for a 16-byte id, inside the
      // subdirectory named by the first two. A file elsewhere could not be found again by its id.
      if (hex.size() == 32 && hex.compare(0, 2, name) == 0 &&
          FromHex(hex, &id)) {
        listing->ids.push_back(std::move(id));
      }
    }
    closedir(sub);
  }
  closedir(top);
  return s;
}

void ValueFiles::RemoveLeftover(const std::string& name) {
  unlink((root_ + "/" + name).c_str());
}

uint64_t ValueFiles::DiskBytes() const {
  Listing listing;
  if (!List(&listing).ok()) return 0;
  uint64_t total = 0;
  for (const std::string& id : listing.ids) {
    struct stat status;
    if (stat(PathOf(id).c_str(), &status) == 0) {
      // st_blocks counts units of 512 bytes, so this is allocated space, not length: a 100-byte
      // file occupying 8 blocks adds 4096. Files removed since the listing add nothing.
      total += static_cast<uint64_t>(status.st_blocks) * 512;
    }
  }
  return total;
}

bool IsMissingValueFile(const Status& s) {
  return s.IsCorruption() && s.getState() != nullptr &&
         std::string_view(s.getState()).rfind("value file missing", 0) == 0;
}

// Names the key in errors whose text starts with "value file" and passes other statuses through.
// The new text no longer starts with "value file missing", so IsMissingValueFile must be asked
// before this call.
Status ValueFileError(std::string_view key, const Status& s) {
  if (!s.IsCorruption() || s.getState() == nullptr ||
      std::string_view(s.getState()).rfind("value file", 0) != 0) {
    return s;
  }
  std::string quoted;
  for (unsigned char c : key) {
    // Quotes and backslashes are escaped along with unprintable bytes, so the quoted key stays
    // unambiguous: byte 0x01 becomes \x01.
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '\'') {
      quoted.push_back(static_cast<char>(c));
    } else {
      quoted +=
          "\\x" + Hex(std::string_view(reinterpret_cast<const char*>(&c), 1));
    }
  }
  return Status::Corruption("value file of key '" + quoted + "'", s.getState());
}

Status ValueFiles::CopyTo(const std::string& store_path) const {
  Listing listing;
  Status s = List(&listing);
  if (!s.ok() || listing.ids.empty()) return s;
  const ValueFiles target(store_path);
  if (!MakeDirectory(target.root_)) {
    return ErrnoStatus("mkdir " + target.root_, errno);
  }
  std::vector<char> buffer;
  for (const std::string& id : listing.ids) {
    const std::string from = PathOf(id);
    const std::string to = target.PathOf(id);
    const std::string directory = to.substr(0, to.rfind('/'));
    if (!MakeDirectory(directory)) {
      return ErrnoStatus("mkdir " + directory, errno);
    }
    // A hard link shares the data without copying it, and stays valid when the source name is
    // unlinked. This works because a named file is not modified again. A name already in the
    // target is an error here, as with O_EXCL below.
    if (link(from.c_str(), to.c_str()) == 0) continue;
    if (errno == ENOENT) continue;  // its object went before the copy began
    if (errno != EXDEV && errno != EPERM) {
      return ErrnoStatus("link " + to, errno);
    }
    // Another file system: a copy.
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      if (errno == ENOENT) continue;
      return ErrnoStatus("open " + from, errno);
    }
    const int out =
        open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
      const int error = errno;
      close(in);
      return ErrnoStatus("create " + to, error);
    }
    buffer.resize(1 << 20);
    for (;;) {
      const ssize_t n = read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        s = ErrnoStatus("read " + from, errno);
        break;
      }
      if (n == 0) break;
      s = WriteAll(out, std::string_view(buffer.data(), n), to);
      if (!s.ok()) break;
    }
    close(in);
    if (close(out) != 0 && s.ok()) s = ErrnoStatus("close " + to, errno);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

// Without a hold, files are unlinked under mu_, so a new hold cannot begin halfway through a
// batch. With one, the ids wait for the last holder, and `files` must live until then.
void Releases::Release(ValueFiles* files, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (holds_ > 0) {
    files_ = files;
    deferred_.insert(deferred_.end(), ids.begin(), ids.end());
    return;
  }
  for (const std::string& id : ids) {
    // One that stays is an orphan for the next sweep.
    files->Remove(id, /*size=*/0).PermitUncheckedError();
  }
}

bool Releases::held() {
  std::lock_guard<std::mutex> lock(mu_);
  return holds_ > 0;
}

// Holds are counted, so they may overlap. Taking the lock also waits for removals already in
// progress.
HeldReleases::HeldReleases(Releases* releases) : releases_(releases) {
  std::lock_guard<std::mutex> lock(releases_->mu_);
  ++releases_->holds_;
}

HeldReleases::~HeldReleases() {
  std::lock_guard<std::mutex> lock(releases_->mu_);
  // With two holders the first to go leaves a count of 1 and returns; the second reaches 0 and
  // unlinks what was queued. A null files_ means nothing was ever deferred.
  if (--releases_->holds_ > 0 || releases_->files_ == nullptr) return;
  for (const std::string& id : releases_->deferred_) {
    releases_->files_->Remove(id, /*size=*/0).PermitUncheckedError();
  }
  releases_->deferred_.clear();
}

// A pending file has no committed object naming it yet, so a sweep would take it for an orphan;
// its id has to be here before the file appears.
void PendingFiles::Add(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  ids_.insert(id);
}

void PendingFiles::Erase(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  ids_.erase(id);
}

// The answer holds only for the moment of the call, since the lock is released on return.
bool PendingFiles::Contains(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return ids_.count(id) != 0;
}

}  // namespace lumarith::internal
