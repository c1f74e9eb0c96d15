// An iterator over one column family at a snapshot, released on every path.

#ifndef LUMARITH_LOCAL_SNAPSHOT_SCAN_H_
#define LUMARITH_LOCAL_SNAPSHOT_SCAN_H_

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <memory>

namespace lumarith::internal {

class SnapshotScan {
 public:
  SnapshotScan(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* cf)
      : db_(db), snapshot_(db->GetSnapshot()) {
    options_.snapshot = snapshot_;
    iter_.reset(db->NewIterator(options_, cf));
  }
  ~SnapshotScan() { Release(); }

  SnapshotScan(const SnapshotScan&) = delete;
  SnapshotScan& operator=(const SnapshotScan&) = delete;

  rocksdb::Iterator* iter() const { return iter_.get(); }
  // Read options at the same snapshot, for point reads beside the scan.
  const rocksdb::ReadOptions& read_options() const { return options_; }

  // Destroys the iterator, then releases the snapshot; returns the
  // iterator's final status.
  rocksdb::Status Release() {
    rocksdb::Status s;
    if (iter_ != nullptr) {
      s = iter_->status();
      iter_.reset();
    }
    if (snapshot_ != nullptr) {
      db_->ReleaseSnapshot(snapshot_);
      snapshot_ = nullptr;
    }
    return s;
  }

 private:
  rocksdb::DB* const db_;
  const rocksdb::Snapshot* snapshot_;
  rocksdb::ReadOptions options_;
  std::unique_ptr<rocksdb::Iterator> iter_;
};

}  // namespace lumarith::internal

#endif  // LUMARITH_LOCAL_SNAPSHOT_SCAN_H_
