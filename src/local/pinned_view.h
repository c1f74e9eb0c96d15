// A read-only view's own image of a store's files, which a writer in
// another process cannot change under it.

#ifndef LUMARITH_LOCAL_PINNED_VIEW_H_
#define LUMARITH_LOCAL_PINNED_VIEW_H_

#include <rocksdb/status.h>

#include <memory>
#include <string>
#include <utility>

namespace lumarith::internal {

// The directory, under the store's own, that holds the images.
inline constexpr char kViewsDirectory[] = ".views";

// An image of the store in `path` as of one manifest state, for a view
// opened beside a writer (WriterHolds): a directory
// `path`/.views/<name> holding hard links to the store's tables, blob files
// and logs, and a copy of the manifest up to the length it had. Links keep
// a file the writer deletes readable for as long as the image lives, and
// the copied manifest names only files that were linked, so a database
// opened on the image sees one moment of the store for its whole life,
// however fast the writer flushes and compacts; making the image takes
// milliseconds, where opening a database in place beside a busy writer can
// take longer than the writer holds its manifest still.
//
// An image is locked (flock) while it lives and removed when it is
// destroyed; one left by a process that died is removed by the next image
// made in the same store, or by the next open for writing.
class PinnedView {
 public:
  PinnedView(const PinnedView&) = delete;
  PinnedView& operator=(const PinnedView&) = delete;
  ~PinnedView();

  // Makes an image of the store in `path` and sets `*fingerprint` to the
  // manifest state it holds (ManifestFingerprint). Busy when the manifest
  // changed while the image was made (the caller tries again); any other
  // failure means the store's directory does not allow an image (a
  // read-only file system, no write permission, no hard links, no store
  // there) and the caller reads the store in place.
  static rocksdb::Status Make(const std::string& path,
                              std::unique_ptr<PinnedView>* out,
                              std::string* fingerprint);

  // The image's directory, to open the database in.
  const std::string& directory() const { return directory_; }

  // Links the store's value files (local/value_files.h) into the image;
  // links it has already stay. Called before the database is opened on the
  // image and again after: an object the database holds was either there
  // at the first call, when its file was, or made since, and then its file
  // is there at the second unless the writer removed the object again
  // meanwhile (a reader of the image answers that as the store changing
  // too fast). A file that goes meanwhile is skipped.
  rocksdb::Status LinkValueFiles() const;

  // `s` with the image's paths in its message written as the store's, for
  // a status the caller passes on: the image is gone once the view is.
  rocksdb::Status InStore(const rocksdb::Status& s) const;
  std::string InStore(std::string text) const;

 private:
  PinnedView(std::string store, std::string views, std::string directory,
             int lock_fd)
      : store_(std::move(store)),
        views_(std::move(views)),
        directory_(std::move(directory)),
        lock_fd_(lock_fd) {}

  std::string store_;
  std::string views_;
  std::string directory_;
  int lock_fd_;
};

// Removes the images in the store in `path` whose makers are gone (killed
// before they could remove them), and the views directory when none is
// left.
void SweepAbandonedImages(const std::string& path);

// Whether a writer holds the store in `path`: some process, this one
// included, holds a lock on its LOCK file (as listed in /proc/locks; its
// LOCK is never opened, since closing it would drop this process's own
// lock). False when that cannot be told: the store is then read in place,
// which is slower to find a moment beside a writer, never wrong.
bool WriterHolds(const std::string& path);

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_PINNED_VIEW_H_
