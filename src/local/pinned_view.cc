#include "local/pinned_view.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <rocksdb/env.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "local/db_setup.h"
#include "local/value_files.h"

namespace lumarith::internal {

using rocksdb::Status;

namespace {

// The lock file an image's maker holds; it is created under a temporary
// name and renamed once locked, so that an abandoned-image sweep never
// sees the lock of an image before its maker holds it.
constexpr char kLockName[] = "lock";
constexpr char kLockNameWhileMade[] = "lock.new";

Status ErrnoStatus(const std::string& what, int error) {
  return Status::IOError(what, std::generic_category().message(error));
}

void RemoveTree(const std::string& directory) {
  std::error_code ignored;  // a leftover is swept by the next image
  std::filesystem::remove_all(directory, ignored);
}

// Removes the images under `views` whose maker is gone: their lock is free.
void RemoveAbandoned(const std::string& views) {
  DIR* dir = opendir(views.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> abandoned;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string image = views + "/" + name;
    const int fd =
        open((image + "/" + kLockName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // being made, or being removed
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) abandoned.push_back(image);
    close(fd);
  }
  closedir(dir);
  for (const std::string& image : abandoned) RemoveTree(image);
}

// Whether the store's file `name` belongs in an image: the tables, blob
// files, logs and the rest the database reads, but not the manifest and
// CURRENT (the image has its own), the lock and the info logs.
bool Linked(const std::string& name) {
  return name != "LOCK" && name != "CURRENT" && name.rfind("LOG", 0) != 0 &&
         name.rfind("MANIFEST-", 0) != 0;
}

// Copies the first `length` bytes of `from` to a new file `to`; Busy when
// `from` is shorter (it was replaced).
Status CopyPrefix(const std::string& from, const std::string& to,
                  uint64_t length) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return errno == ENOENT ? Status::Busy("the manifest was replaced")
                           : ErrnoStatus("open " + from, errno);
  }
  const int out =
      open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int error = errno;
    close(in);
    return ErrnoStatus("create " + to, error);
  }
  Status s;
  std::vector<char> buffer(1 << 20);
  uint64_t left = length;
  while (s.ok() && left > 0) {
    const ssize_t got =
        read(in, buffer.data(),
             static_cast<size_t>(std::min<uint64_t>(left, buffer.size())));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      s = ErrnoStatus("read " + from, errno);
    } else if (got == 0) {
      s = Status::Busy("the manifest was replaced");
    } else {
      for (ssize_t done = 0; s.ok() && done < got;) {
        const ssize_t put = write(out, buffer.data() + done, got - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) s = ErrnoStatus("write " + to, errno);
        if (put > 0) done += put;
      }
      left -= static_cast<uint64_t>(got);
    }
  }
  close(in);
  if (close(out) != 0 && s.ok()) s = ErrnoStatus("close " + to, errno);
  return s;
}

Status WriteSmallFile(const std::string& file, const std::string& text) {
  const int fd =
      open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoStatus("create " + file, errno);
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int error = errno;
  if (close(fd) != 0 || !written) return ErrnoStatus("write " + file, error);
  return Status::OK();
}

}  // namespace

void SweepAbandonedImages(const std::string& path) {
  const std::string views = path + "/" + kViewsDirectory;
  RemoveAbandoned(views);
  rmdir(views.c_str());  // kept while an image is in use
}

bool WriterHolds(const std::string& path) {
  struct stat lock_file;
  if (stat((path + "/LOCK").c_str(), &lock_file) != 0) return false;
  // "1: POSIX  ADVISORY  WRITE 1234 fe:00:2312795 0 EOF": the file is
  // major:minor:inode, the device numbers in hex.
  char wanted[64];
  std::snprintf(wanted, sizeof(wanted), " %02x:%02x:%llu ",
                major(lock_file.st_dev), minor(lock_file.st_dev),
                static_cast<unsigned long long>(lock_file.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if ((line + " ").find(wanted) != std::string::npos) return true;
  }
  return false;
}

PinnedView::~PinnedView() {
  RemoveTree(directory_);
  close(lock_fd_);
  // The last image out takes the views directory with it; one still in use
  // keeps it.
  rmdir(views_.c_str());
}

std::string PinnedView::InStore(std::string text) const {
  for (size_t at = text.find(directory_); at != std::string::npos;
       at = text.find(directory_, at + store_.size())) {
    text.replace(at, directory_.size(), store_);
  }
  return text;
}

Status PinnedView::InStore(const Status& s) const {
  if (s.ok() || s.getState() == nullptr) return s;
  const std::string text = InStore(std::string(s.getState()));
  if (text == s.getState()) return s;
  // Status has no setter for its message: one of the same kind is made
  // with the rewritten text, for the kinds a read can give.
  switch (s.code()) {
    case Status::kCorruption:
      return Status::Corruption(text);
    case Status::kNotFound:
      return Status::NotFound(text);
    case Status::kIOError:
      if (s.IsPathNotFound()) return Status::PathNotFound(text);
      if (s.IsNoSpace()) return Status::NoSpace(text);
      return Status::IOError(text);
    case Status::kNotSupported:
      return Status::NotSupported(text);
    case Status::kInvalidArgument:
      return Status::InvalidArgument(text);
    case Status::kIncomplete:
      return Status::Incomplete(text);
    default:
      return s;
  }
}

Status PinnedView::LinkValueFiles() const {
  const std::string from_root = store_ + "/" + kValuesDirectory;
  DIR* top = opendir(from_root.c_str());
  if (top == nullptr) {
    return errno == ENOENT ? Status::OK()
                           : ErrnoStatus("opendir " + from_root, errno);
  }
  const std::string to_root = directory_ + "/" + kValuesDirectory;
  Status s;
  if (mkdir(to_root.c_str(), 0700) != 0 && errno != EEXIST) {
    s = ErrnoStatus("mkdir " + to_root, errno);
  }
  while (s.ok()) {
    const dirent* entry = readdir(top);
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.size() != 2) continue;
    DIR* sub = opendir((from_root + "/" + name).c_str());
    if (sub == nullptr) continue;
    if (mkdir((to_root + "/" + name).c_str(), 0700) != 0 && errno != EEXIST) {
      s = ErrnoStatus("mkdir " + to_root + "/" + name, errno);
    }
    while (s.ok()) {
      const dirent* file = readdir(sub);
      if (file == nullptr) break;
      const std::string leaf = std::string("/") + name + "/" + file->d_name;
      if (file->d_name[0] == '.') continue;
      if (link((from_root + leaf).c_str(), (to_root + leaf).c_str()) != 0 &&
          errno != ENOENT && errno != EEXIST) {
        s = ErrnoStatus("link " + from_root + leaf, errno);
      }
    }
    closedir(sub);
  }
  closedir(top);
  return s;
}

Status PinnedView::Make(const std::string& path,
                        std::unique_ptr<PinnedView>* out,
                        std::string* fingerprint) {
  rocksdb::Env* const env = rocksdb::Env::Default();
  const std::string before = ManifestFingerprint(env, path);
  const size_t colon = before.rfind(':');
  if (colon == std::string::npos) {
    return Status::NotFound("no manifest to make an image of");
  }
  const std::string manifest = before.substr(0, colon);
  const uint64_t manifest_length = std::stoull(before.substr(colon + 1));

  const std::string views = path + "/" + kViewsDirectory;
  RemoveAbandoned(views);
  std::random_device seed;
  std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed() ^
                         getpid());
  std::string directory;
  for (int attempt = 0; directory.empty(); ++attempt) {
    // Another view's last image may take the views directory away between
    // the two calls: make both again.
    if (mkdir(views.c_str(), 0700) != 0 && errno != EEXIST) {
      return ErrnoStatus("mkdir " + views, errno);
    }
    char name[32];
    std::snprintf(name, sizeof(name), "%d-%016llx", static_cast<int>(getpid()),
                  static_cast<unsigned long long>(random()));
    const std::string candidate = views + "/" + name;
    if (mkdir(candidate.c_str(), 0700) == 0) {
      directory = candidate;
    } else if ((errno != ENOENT && errno != EEXIST) || attempt == 8) {
      return ErrnoStatus("mkdir " + candidate, errno);
    }
  }
  const std::string lock_while_made = directory + "/" + kLockNameWhileMade;
  const int lock_fd = open(lock_while_made.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    const int error = errno;
    RemoveTree(directory);
    return ErrnoStatus("create " + lock_while_made, error);
  }
  // From here the image is removed when `image` goes.
  std::unique_ptr<PinnedView> image(
      new PinnedView(path, views, directory, lock_fd));
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0 ||
      rename(lock_while_made.c_str(), (directory + "/" + kLockName).c_str()) !=
          0) {
    return ErrnoStatus("lock " + directory, errno);
  }

  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return ErrnoStatus("opendir " + path, errno);
  Status s;
  while (s.ok()) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) s = ErrnoStatus("readdir " + path, errno);
      break;
    }
    const std::string name = entry->d_name;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (!Linked(name)) continue;
    const std::string from = path + "/" + name;
    if (link(from.c_str(), (directory + "/" + name).c_str()) == 0) continue;
    // A file deleted since the listing was retired by an edit the manifest
    // held before `before` (else the fingerprint changes below); a
    // directory is not linked and not wanted.
    if (errno == ENOENT || errno == EPERM || errno == EISDIR) {
      struct stat status;
      if (lstat(from.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        continue;
      }
    }
    s = ErrnoStatus("link " + from, errno);
  }
  closedir(dir);
  if (!s.ok()) return s;

  s = CopyPrefix(path + "/" + manifest, directory + "/" + manifest,
                 manifest_length);
  if (s.ok()) s = WriteSmallFile(directory + "/CURRENT", manifest + "\n");
  if (!s.ok()) return s;
  // Every file the manifest named at `before` is deleted only after an edit
  // that retires it; while the manifest holds still, each is there to link.
  if (ManifestFingerprint(env, path) != before) {
    return Status::Busy("the manifest changed while the image was made");
  }
  *fingerprint = before;
  *out = std::move(image);
  return Status::OK();
}

}  // namespace lumarith::internal
