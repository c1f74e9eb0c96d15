// Compaction, disk usage and checkpoints: the store as files on disk.

#include <rocksdb/db.h>
#include <rocksdb/transaction_log.h>
#include <rocksdb/utilities/checkpoint.h>
#include <rocksdb/utilities/transaction_db.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "local/call_guard.h"
#include "local/store_impl.h"
#include "observability/monotonic.h"
#include "observability/names.h"

namespace lumarith {

using rocksdb::Status;

namespace {

// Reports the duration of one successful call, or one error.
void ReportOutcome(MetricsSink* metrics, const Status& s, int64_t start_us,
                   std::string_view latency_name, std::string_view error_name) {
  if (metrics == nullptr) return;
  if (!s.ok()) {
    metrics->Counter(error_name, 1);
    return;
  }
  metrics->Histogram(latency_name, internal::MonotonicMicros() - start_us);
}

}  // namespace

Status StoreImpl::Compact() {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (options_.read_only) return ReadOnlyStatus();
  const int64_t start = internal::MonotonicMicros();
  rocksdb::CompactRangeOptions compact_options;
  // Tombstones and overwritten versions are only dropped when the last
  // level is rewritten too; by default it is kept when it needs no filter.
  compact_options.bottommost_level_compaction =
      rocksdb::BottommostLevelCompaction::kForceOptimized;
  // A caller who asked for the space back would rather wait on a stall
  // than see the call refused.
  compact_options.allow_write_stall = true;
  compact_options.canceled = &cancel_compaction_;
  Status s;
  for (rocksdb::ColumnFamilyHandle* cf : handles_) {
    if (cf == families_.object_store) {
      s = CompactValues(compact_options);
    } else {
      s = db_->CompactRange(compact_options, cf, nullptr, nullptr);
    }
    if (!s.ok()) break;
  }
  ReportOutcome(sink(), s, start, names::kCompactLatencyUs,
                names::kCompactErrorTotal);
  return s;
}

Status StoreImpl::CompactValues(rocksdb::CompactRangeOptions options) {
  // The live values of every blob file that holds removed ones are copied
  // to new blob files, so that the old files go: the store collects no
  // blob garbage otherwise (db_setup.cc).
  options.blob_garbage_collection_policy =
      rocksdb::BlobGarbageCollectionPolicy::kForce;
  options.blob_garbage_collection_age_cutoff = 1.0;
  // A compaction the database began on its own before this one leaves its
  // tables out of this one, and their values' files with them: another
  // pass then has all of them. Passes stop when no garbage is left, and
  // after three in any case.
  constexpr int kPasses = 3;
  Status s;
  for (int pass = 0; pass < kPasses; ++pass) {
    s = db_->CompactRange(options, families_.object_store, nullptr, nullptr);
    uint64_t garbage = 0;
    if (!s.ok() ||
        !db_->GetIntProperty(families_.object_store,
                             rocksdb::DB::Properties::kLiveBlobFileGarbageSize,
                             &garbage) ||
        garbage == 0) {
      break;
    }
  }
  return s;
}

Status StoreImpl::GetDiskUsage(uint64_t* out_bytes) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (out_bytes == nullptr) return Status::InvalidArgument("out_bytes is null");
  uint64_t sum = 0;
  for (rocksdb::ColumnFamilyHandle* cf : handles_) {
    uint64_t size = 0;
    // Every family of an open database has the property; a build without
    // it would report tables as taking no space, which is the lesser harm.
    if (db_->GetIntProperty(cf, rocksdb::DB::Properties::kLiveSstFilesSize,
                            &size)) {
      sum += size;
    }
    if (db_->GetIntProperty(cf, rocksdb::DB::Properties::kLiveBlobFileSize,
                            &size)) {
      sum += size;
    }
  }
  rocksdb::VectorLogPtr logs;
  Status s = db_->GetSortedWalFiles(logs);
  if (!s.ok()) return s;
  for (const std::unique_ptr<rocksdb::LogFile>& log : logs) {
    sum += log->SizeFileBytes();
  }
  sum += value_files_.DiskBytes();
  *out_bytes = sum;
  return Status::OK();
}

Status StoreImpl::Checkpoint(const std::string& dir) {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (options_.read_only) return ReadOnlyStatus();
  if (dir.find('\0') != std::string::npos) {
    return Status::InvalidArgument("path contains a NUL character");
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  // The database appends ".tmp" to the name for its staging directory, so
  // a trailing separator would put that inside a directory that is not
  // there yet.
  fs::path target = fs::absolute(fs::path(dir), ec).lexically_normal();
  if (ec) return Status::IOError("checkpoint directory " + dir, ec.message());
  if (!target.has_filename()) target = target.parent_path();
  const std::string target_name = target.string();

  // The database creates the directory itself and refuses one that exists;
  // an empty one is what a caller who made the directory first expects to
  // be filled, so it goes and comes back if the checkpoint fails.
  bool removed_empty_dir = false;
  const fs::file_status status = fs::symlink_status(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Status::IOError("checkpoint directory " + target_name, ec.message());
  }
  if (fs::exists(status)) {
    if (!fs::is_directory(status) || !fs::is_empty(target, ec) || ec) {
      return Status::InvalidArgument("checkpoint directory is not empty: " +
                                     target_name);
    }
    if (!fs::remove(target, ec) || ec) {
      return Status::IOError("checkpoint directory " + target_name,
                             ec.message());
    }
    removed_empty_dir = true;
  }

  const int64_t start = internal::MonotonicMicros();
  rocksdb::Checkpoint* raw = nullptr;
  Status s = rocksdb::Checkpoint::Create(db_, &raw);
  std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
  {
    // Files whose objects go from here on stay until the copy has them:
    // every object the checkpoint holds then has its file to link.
    internal::HeldReleases held(&releases_);
    // A log size of 0 flushes the memtables first, so the copy's tables
    // hold everything and its logs are short.
    if (s.ok()) s = checkpoint->CreateCheckpoint(target_name, 0);
    if (s.ok()) s = value_files_.CopyTo(target_name);
  }
  if (!s.ok()) {
    // Half a checkpoint is no checkpoint.
    if (fs::exists(target, ec)) fs::remove_all(target, ec);
  }
  if (!s.ok() && removed_empty_dir) {
    // The caller's directory goes back; failing that, the status already
    // reports the checkpoint's failure, which is the one that matters.
    fs::create_directory(target, ec);
  }
  ReportOutcome(sink(), s, start, names::kCheckpointLatencyUs,
                names::kCheckpointErrorTotal);
  return s;
}

}  // namespace lumarith
