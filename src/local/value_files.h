// Value files: the values of large objects, one plain file per object
// outside the database, written once and read with one copy.
//
//   <store>/values/<aa>/<id>   the value of object <id> (32 lower-case hex
//                              digits; <aa> its first two), exactly as first
//                              put; its metadata names it (ObjectMeta::file)
//                              and holds its CRC32C
//
// A file is named by its object's random id, not by its content's digest:
// an object removed while a put of the same content makes a new one has a
// file of its own, so the removal's unlink can never take the new object's
// file, whatever the order of the two.
//
// A file is written whole under no name (O_TMPFILE) and linked to its name
// only then, before the transaction that creates its object commits; it is
// unlinked after the transaction that removes its object commits. What a
// crash leaves between the two (a named file without an object) is an
// orphan, which the next open and Sweep remove.

#ifndef LUMARITH_LOCAL_VALUE_FILES_H_
#define LUMARITH_LOCAL_VALUE_FILES_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/value_pool.h"
#include "local/internal/records.h"

namespace lumarith::internal {

// The directory under the store's that holds the value files.
inline constexpr char kValuesDirectory[] = "values";

// The local store's value pool (core/value_pool.h): names are object ids.
class ValueFiles final : public ValuePool {
 public:
  ValueFiles() = default;
  // The files under `store_path`/values; with `sync`, each file's bytes and
  // its name are on disk before its Write returns.
  explicit ValueFiles(const std::string& store_path, bool sync = false);

  // Writes `value` as the file of object `id`. On failure nothing is left
  // under the name: NoSpace "no space left for the value file" when the
  // disk is full; IOError naming the file otherwise.
  rocksdb::Status Write(std::string_view id, std::string_view value,
                        uint32_t* crc32c) override;

  // Reads the `size`-byte file of object `id` into `dest`. Corruption
  // "value file missing", "value file has N bytes, not M" or "value file
  // fails its checksum", each naming the file; IOError for a read that
  // failed.
  rocksdb::Status Read(std::string_view id, uint64_t size,
                       const uint32_t* crc32c, char* dest) override;

  // Unlinks the file of object `id` (`size` is not needed); a missing file
  // is not an error.
  rocksdb::Status Remove(std::string_view id, uint64_t size) override;

  // The ids (raw 16 bytes) of every named value file, and the names of
  // files a crash left unnamed where the system could not write without a
  // name, each relative to the values directory.
  struct Listing {
    std::vector<std::string> ids;
    std::vector<std::string> leftovers;
  };
  rocksdb::Status List(Listing* listing) const;
  // Removes a leftover List named.
  void RemoveLeftover(const std::string& name);

  // The path of object `id`'s file.
  std::string PathOf(std::string_view id) const;

  // Bytes in named value files, for disk usage.
  uint64_t DiskBytes() const;

  // Puts every named value file into `store_path`/values: hard links, or
  // copies where the two are on different file systems. IOError or NoSpace
  // naming the file that failed.
  rocksdb::Status CopyTo(const std::string& store_path) const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  bool sync_ = false;
};

// What a transaction ends with when content it counted on as stored went
// before it looked: the write then reserves again (core/value_pool.h).
inline rocksdb::Status ContentWentStatus() {
  return rocksdb::Status::Incomplete("stored content went before the write");
}

// Whether `s` is ValueFiles::Read's Corruption "value file missing".
bool IsMissingValueFile(const rocksdb::Status& s);

// `s`, a failed read of a value file, as the Corruption a reader of `key`
// gets: "value file of key '<key>' ...", bytes of the key outside printable
// ASCII written as \xNN.
rocksdb::Status ValueFileError(std::string_view key, const rocksdb::Status& s);

// The unlinks of files whose objects' removals committed, deferred while
// a checkpoint copies the files.
class Releases {
 public:
  // Unlinks the file of each of `ids` from `files`, or keeps the ids for
  // later while a hold is on.
  void Release(ValueFiles* files, const std::vector<std::string>& ids);
  // Whether a hold is on: no file may go, orphan or not.
  bool held();

 private:
  friend class HeldReleases;
  std::mutex mu_;
  int holds_ = 0;
  std::vector<std::string> deferred_;
  ValueFiles* files_ = nullptr;
};

// A hold on `releases` for its lifetime; the deferred unlinks are made when
// the last hold goes.
class HeldReleases {
 public:
  explicit HeldReleases(Releases* releases);
  HeldReleases(const HeldReleases&) = delete;
  HeldReleases& operator=(const HeldReleases&) = delete;
  ~HeldReleases();

 private:
  Releases* const releases_;
};

// The ids whose files are written but whose objects are not yet committed
// (or abandoned): an orphan sweep leaves them alone.
class PendingFiles {
 public:
  void Add(const std::string& id);
  void Erase(const std::string& id);
  bool Contains(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_VALUE_FILES_H_
