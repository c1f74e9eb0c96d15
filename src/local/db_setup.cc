// The database settings of an engine store, shared by Open and Repair.

#include "local/db_setup.h"

#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/listener.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/table_properties_collectors.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "core/common_status.h"
#include "local/families.h"
#include "local/info_log.h"
#include "local/pinned_view.h"
#include "local/semantic.h"
#include "local/wal_scan.h"

namespace lumarith {

using rocksdb::Status;

namespace internal {

namespace {

// Keeps a failed flush or write failed. RocksDB would otherwise retry a
// flush that found the disk full, whenever it sees free space: RocksDB 9
// lets writes fill the write buffers meanwhile, and the next write then
// waits for a flush that never comes. The store's answer to a failed write
// is to refuse writes until it is reopened, and a write that meets a full
// disk reports it. A compaction that found the disk full is left to
// RocksDB, which resumes it once there is space and goes on flushing
// meanwhile.
class NoRecoveryOfFailedWrites : public rocksdb::EventListener {
 public:
  const char* Name() const override {
    return "lumarith.NoRecoveryOfFailedWrites";
  }
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason reason,
                            Status /*bg_error*/, bool* auto_recovery) override {
    if (reason != rocksdb::BackgroundErrorReason::kCompaction) {
      *auto_recovery = false;
    }
  }
};

// The settings of the family that holds the values, over the ones every
// family shares: large values go to blob files (Options::min_blob_size).
// Nearly every lookup of a value or a chunk misses the write buffer: the
// bytes are in a table or a blob file by the time they are read again. A
// filter over the buffer's keys answers those misses without a search of
// its skip list, which a chunked value's many lookups would each pay.
void FilterWriteBuffer(rocksdb::ColumnFamilyOptions* cf) {
  cf->memtable_whole_key_filtering = true;
  cf->memtable_prefix_bloom_size_ratio = 0.02;
}

void ConfigureValueFamily(const Options& options,
                          rocksdb::ColumnFamilyOptions* cf) {
  cf->enable_blob_files = options.min_blob_size != UINT64_MAX;
  cf->min_blob_size = options.min_blob_size;
  // A blob file is compressed whole, whatever its values: an incompressible
  // value is compressed and stored larger all the same. Values in the
  // tables keep the tables' compression, which stores a block as it is
  // when compression does not pay.
  cf->blob_compression_type = options.compress_blobs ? rocksdb::kLZ4Compression
                                                     : rocksdb::kNoCompression;
  // Collection during the background compactions would copy the live values
  // of the oldest blob files again and again, most of them values that
  // never became garbage: it doubled the bytes a store of large values
  // writes. A blob file whose values are all removed goes without it, and
  // Compact collects the rest.
  cf->enable_blob_garbage_collection = false;
  FilterWriteBuffer(cf);
}

// Sizes every family's write buffer to the memory budget. The budget is
// shared (db_write_buffer_size), and a flush of all families starts when
// their buffers' memory reaches seven eighths of it; but each buffer takes
// memory in blocks of an eighth of its own size, up to 1 MiB, and the
// filtered ones take their filter whole when they are made. Sized for
// RocksDB's default 64 MiB buffer, ten families' first blocks and filters
// alone came to more than a budget of 8 MiB, so every write or two
// flushed all of them into tiny tables, hundreds a second. A buffer's
// blocks are kept to an eighth of its share of the budget, and no buffer is
// larger than the whole budget.
void SizeWriteBuffers(uint64_t budget,
                      std::vector<rocksdb::ColumnFamilyDescriptor>* families) {
  if (budget == 0) return;  // no budget: RocksDB's own sizes
  constexpr uint64_t kDefaultBuffer = 64 << 20;
  constexpr uint64_t kBlockAlign = 4 << 10;
  const uint64_t share = budget / families->size();
  const uint64_t block = std::clamp<uint64_t>(
      (share / 8 + kBlockAlign - 1) / kBlockAlign * kBlockAlign, kBlockAlign,
      1 << 20);
  for (rocksdb::ColumnFamilyDescriptor& family : *families) {
    family.options.write_buffer_size =
        static_cast<size_t>(std::min(budget, kDefaultBuffer));
    family.options.arena_block_size = static_cast<size_t>(block);
  }
}

}  // namespace

void ConfigureDatabase(const Options& options, const std::string& path,
                       const std::shared_ptr<rocksdb::Cache>& block_cache,
                       rocksdb::DBOptions* db_options,
                       std::vector<rocksdb::ColumnFamilyDescriptor>* families) {
  db_options->create_if_missing = !options.read_only;
  db_options->create_missing_column_families = !options.read_only;
  if (options.env != nullptr) db_options->env = options.env;
  if (options.read_only) {
    // Nothing may be written into the directory, not even a log.
    db_options->info_log = std::make_shared<DiscardingLog>();
  } else {
    // The database would create the directory itself; the info log needs
    // it first. A path that cannot be a directory is the open's to report.
    std::error_code ignored;
    std::filesystem::create_directory(path, ignored);
    db_options->info_log = std::make_shared<InfoLog>(path);
  }
  // A record cut short at the end of the newest log is what a crash
  // leaves; a bad record anywhere else is damage, and replaying only up to
  // it would drop committed writes without a word.
  db_options->wal_recovery_mode =
      rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
  db_options->listeners.push_back(std::make_shared<NoRecoveryOfFailedWrites>());
  // Flushes write every family at once, so all families always need the
  // same logs: a damaged log then cuts every family at the same write, and
  // accepting the loss (Repair) leaves a consistent store.
  db_options->atomic_flush = true;
  db_options->db_write_buffer_size =
      static_cast<size_t>(options.memtable_budget_bytes);
  db_options->max_total_wal_size =
      options.memtable_budget_bytes != 0 &&
              options.memtable_budget_bytes < kLogBudgetBytes
          ? options.memtable_budget_bytes
          : kLogBudgetBytes;
  // Table and blob files are written back as they grow, not all at the
  // sync that ends each flush: with large values a flush writes tens of
  // megabytes, and a sync of all of them at once held the next flush up
  // until the memtables filled and writes stopped.
  db_options->bytes_per_sync = kBytesPerSync;

  rocksdb::BlockBasedTableOptions table;
  table.block_cache = block_cache;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(
      static_cast<double>(options.bloom_bits_per_key)));
  table.whole_key_filtering = true;
  rocksdb::ColumnFamilyOptions cf;
  cf.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  // The engine's transactions take no snapshot, so their conflict checks
  // never look at flushed memtables. Left at 0, the transactional
  // database would keep two full write buffers of such history per family
  // in memory, outside every budget.
  cf.max_write_buffer_size_to_maintain = 1;
  // One write buffer more than RocksDB's two: with large values a flush
  // (writing blob files) takes as long as filling the next buffer, and with
  // only two, writes stopped until it ended instead of going on beside it
  // (1 MiB puts gained about 15%). Atomic flushes keep every family at the
  // same count, so each needs the same limit; only the value family's
  // buffers are large, and the extra one can hold up to one more budget
  // while a flush runs late.
  cf.max_write_buffer_number = 3;
  // Object ids are never reused, so every removed object leaves
  // tombstones that only a compaction into the last level drops. Tables
  // made mostly of them are compacted soon, instead of waiting for enough
  // tables to pile up.
  cf.table_properties_collector_factories.push_back(
      rocksdb::NewCompactOnDeletionCollectorFactory(128, 64, 0.5));
  *families = Families::Descriptors(cf, GroupsWanted(options, path));
  SizeWriteBuffers(options.memtable_budget_bytes, families);
  for (rocksdb::ColumnFamilyDescriptor& family : *families) {
    if (family.name == kFamilyNames[kObjectStoreIndex]) {
      ConfigureValueFamily(options, &family.options);
    } else if (family.name == kChunkFamilyNames[1]) {
      // Chunks stay in the tables: a value's hundred-odd chunk lookups are
      // served from the block cache there, where in blob files each would
      // be a file read of its own (1 MiB gets measured 1.3 against 2.2
      // GB/s). Their lookups miss the write buffer as values' do.
      FilterWriteBuffer(&family.options);
    } else if (family.name == kSemanticFamilyNames[2]) {
      // A near-duplicate query seeks one bucket per band, and most buckets
      // hold one object: filters of the band and bucket let a seek pass
      // over every table, and the write buffer, without that bucket (a
      // large buffer's search took an eighth of a listing's time). Only a
      // seek within its bucket (prefix_same_as_start) may use them; scans
      // from the first key read everything.
      family.options.prefix_extractor.reset(
          rocksdb::NewFixedPrefixTransform(kBandPrefixBytes));
      FilterWriteBuffer(&family.options);
    }
  }
}

FamilyGroups GroupsWanted(const Options& options, const std::string& path) {
  std::vector<std::string> names;
  rocksdb::DBOptions list_options;
  if (options.env != nullptr) list_options.env = options.env;
  // Without a store yet, the open reports what is wrong.
  FamilyGroups groups;
  if (rocksdb::DB::ListColumnFamilies(list_options, path, &names).ok()) {
    groups = FamilyGroups::Of(names);
  }
  if (!options.read_only) {
    groups.chunks |= options.chunk_min_value_bytes != 0;
    groups.semantic |= options.dedup_mode == DedupMode::SEMANTIC;
  }
  return groups;
}

bool IsVanishedFile(const Status& s) {
  return s.IsPathNotFound() ||
         ((s.IsCorruption() || s.IsIOError()) &&
          s.ToString().find("No such file") != std::string::npos);
}

std::string ManifestFingerprint(rocksdb::Env* env, const std::string& path) {
  std::string current;
  if (!rocksdb::ReadFileToString(env, path + "/CURRENT", &current).ok() ||
      current.empty() || current.back() != '\n') {
    return "";  // missing, or caught while CURRENT is being replaced
  }
  current.pop_back();
  uint64_t size = 0;
  if (!env->GetFileSize(path + "/" + current, &size).ok()) return "";
  return current + ":" + std::to_string(size);
}

Status OpenReadOnly(
    const rocksdb::DBOptions& db_options, const std::string& path,
    const std::vector<rocksdb::ColumnFamilyDescriptor>& families,
    std::vector<rocksdb::ColumnFamilyHandle*>* handles, rocksdb::DB** db,
    std::unique_ptr<PinnedView>* image, std::string* fingerprint) {
  // A writer flushing small write buffers edits the manifest every few
  // milliseconds. An image takes a few to make; an open in place that loads
  // a few hundred tables takes longer, and may take many tries to fall
  // between two flushes. Tries are made for up to five seconds, after short
  // pauses of varying length that keep them from falling into step with
  // the writer's flushes.
  constexpr auto kPatience = std::chrono::seconds(5);
  constexpr int kMinAttempts = 3;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  std::minstd_rand jitter(std::random_device{}());
  const auto pause = [&jitter](int attempt) {
    std::this_thread::sleep_for(std::chrono::microseconds(
        1000 + jitter() % (attempt < 4 ? 4000 : 20000)));
  };
  rocksdb::Env* const env =
      db_options.env != nullptr ? db_options.env : rocksdb::Env::Default();
  std::string seen;
  int attempt = 0;
  // An image is made with the operating system's calls, so only of a store
  // on the default file system; and only beside a writer, so that a view
  // of a store at rest writes nothing.
  const bool imaged = env == rocksdb::Env::Default() && WriterHolds(path);
  for (; imaged &&
         (attempt < kMinAttempts || std::chrono::steady_clock::now() < give_up);
       ++attempt) {
    Status made = PinnedView::Make(path, image, &seen);
    if (made.ok()) {
      Status s = (*image)->LinkValueFiles();
      if (s.ok()) {
        s = rocksdb::DB::OpenForReadOnly(db_options, (*image)->directory(),
                                         families, handles, db);
      }
      if (s.ok()) {
        s = (*image)->LinkValueFiles();
        if (s.ok()) {
          if (fingerprint != nullptr) *fingerprint = seen;
          return s;
        }
        for (rocksdb::ColumnFamilyHandle* h : *handles) delete h;
        handles->clear();
        delete *db;
        *db = nullptr;
      }
      // The image holds every file its manifest names, so this failure is
      // the store's own; the open in place below reports it as such.
      for (rocksdb::ColumnFamilyHandle* h : *handles) delete h;
      handles->clear();
      image->reset();
      break;
    }
    if (!made.IsBusy()) break;  // no image here: read the store in place
    pause(attempt);
  }
  for (; attempt < kMinAttempts || std::chrono::steady_clock::now() < give_up;
       ++attempt) {
    const std::string before = ManifestFingerprint(env, path);
    Status s =
        rocksdb::DB::OpenForReadOnly(db_options, path, families, handles, db);
    const std::string after = ManifestFingerprint(env, path);
    const bool steady = before == after;
    if (s.ok() && steady) {
      if (fingerprint != nullptr) *fingerprint = after;
      return s;
    }
    // A file's deletion can trail the manifest edit that retired it, so a
    // vanished one is tried again even when the manifest held still; but
    // where there is no manifest at all, there is no store to wait for.
    if (!s.ok() && steady && (before.empty() || !IsVanishedFile(s))) {
      return s;
    }
    for (rocksdb::ColumnFamilyHandle* h : *handles) delete h;
    handles->clear();
    if (s.ok()) {
      delete *db;  // a view of a moment that may never have existed
      *db = nullptr;
    }
    pause(attempt);
  }
  return ChangedTooFastStatus();
}

ReadOnlyDatabase::~ReadOnlyDatabase() {
  for (rocksdb::ColumnFamilyHandle* h : handles) {
    // Destroying a handle cannot fail in a way the caller could act on.
    db->DestroyColumnFamilyHandle(h).PermitUncheckedError();
  }
}

Status ReadOnlyDatabase::Open(const std::string& path, uint64_t cache_bytes,
                              rocksdb::WALRecoveryMode recovery) {
  Options options;
  options.read_only = true;
  options.block_cache_bytes = cache_bytes;
  rocksdb::DBOptions db_options;
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  ConfigureDatabase(options, path, rocksdb::NewLRUCache(cache_bytes),
                    &db_options, &descriptors);
  db_options.wal_recovery_mode = recovery;
  rocksdb::DB* raw = nullptr;
  Status s =
      OpenReadOnly(db_options, path, descriptors, &handles, &raw, &image);
  if (!s.ok()) return s;
  db.reset(raw);
  families = Families::FromHandles(handles);
  return Status::OK();
}

Status DescribeLogDamage(const std::string& path, const Status& s) {
  const LogDamage damage = FindLogDamage(path);
  if (damage.log.empty()) return s;
  return Status::Corruption(
      "write-ahead log " + damage.log + " is damaged at byte " +
          std::to_string(damage.offset) + " (" + s.ToString() + ")",
      "the store was not opened, so the " + std::to_string(damage.lost_bytes) +
          " log bytes from the damage on are not dropped silently; it can be "
          "opened by accepting their loss with repair (lumarith.repair)");
}

}  // namespace internal

}  // namespace lumarith
