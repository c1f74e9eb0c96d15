#include "local/settings.h"

#include <memory>
#include <string>
#include <vector>

#include "local/db_setup.h"
#include "local/internal/slices.h"
#include "lumarith/settings.h"

namespace lumarith {

using rocksdb::Status;

namespace internal {
namespace {

bool FamilyEmpty(rocksdb::DB* db, rocksdb::ColumnFamilyHandle* cf,
                 Status* status) {
  std::unique_ptr<rocksdb::Iterator> it(
      db->NewIterator(rocksdb::ReadOptions(), cf));
  it->SeekToFirst();
  *status = it->status();
  return !it->Valid();
}

}  // namespace

Status ReadSettings(rocksdb::DB* db, const Families& families,
                    std::optional<SettingsRecord>* out) {
  std::string bytes;
  Status s = db->Get(rocksdb::ReadOptions(), families.settings,
                     ToSlice(kSettingsKey), &bytes);
  if (s.IsNotFound()) {
    out->reset();
    return Status::OK();
  }
  if (!s.ok()) return s;
  SettingsRecord record;
  if (!SettingsRecord::Deserialize(bytes, &record)) {
    return Status::Corruption(
        "the store's settings record is not one this build can read",
        "a newer build may have written it");
  }
  *out = record;
  return Status::OK();
}

Status CheckOrRecordSettings(rocksdb::DB* db, const Families& families,
                             const Options& options, bool writable) {
  std::optional<SettingsRecord> recorded;
  Status s = ReadSettings(db, families, &recorded);
  if (!s.ok()) return s;
  SettingsRecord wanted;
  wanted.normalization_mode = static_cast<int32_t>(options.normalization_mode);
  wanted.default_ttl_seconds = options.default_ttl_seconds;
  wanted.chunk_families = families.has_chunks();
  wanted.semantic = families.has_semantic();
  // The chunk or semantic families were just created (they are made only
  // by a writable open): mark the record at once, keeping what it binds.
  const bool mark_chunks =
      writable &&
      ((wanted.chunk_families && !(recorded && recorded->chunk_families)) ||
       (wanted.semantic && !(recorded && recorded->semantic)));
  if (recorded && recorded->normalization_mode == wanted.normalization_mode &&
      !mark_chunks &&
      (!writable ||
       recorded->default_ttl_seconds == wanted.default_ttl_seconds)) {
    return Status::OK();
  }
  // Only stored digests tie a store to a mode: an empty store takes the
  // settings it is opened with, as a new one does. A store that holds data
  // without a record predates it: what mode wrote it is unknown, so nothing
  // is recorded and any mode opens it.
  bool empty = true;
  for (rocksdb::ColumnFamilyHandle* cf :
       {families.user_kv, families.object_meta}) {
    empty = empty && FamilyEmpty(db, cf, &s);
    if (!s.ok()) return s;
  }
  if (!empty) {
    if (recorded && recorded->normalization_mode != wanted.normalization_mode) {
      return NormalizationModeMismatch(recorded->normalization_mode,
                                       wanted.normalization_mode);
    }
    if (!mark_chunks) return Status::OK();
    // A store from before the record then records the mode it is used with.
    SettingsRecord marked = recorded ? *recorded : wanted;
    marked.chunk_families |= wanted.chunk_families;
    marked.semantic |= wanted.semantic;
    rocksdb::WriteOptions write_options;
    write_options.sync = true;
    return db->Put(write_options, families.settings, ToSlice(kSettingsKey),
                   marked.Serialize());
  }
  if (!writable) return Status::OK();
  // Files may outlive their objects until a sweep: the mark stays.
  wanted.value_files = recorded && recorded->value_files;
  rocksdb::WriteOptions write_options;
  write_options.sync = true;
  return db->Put(write_options, families.settings, ToSlice(kSettingsKey),
                 wanted.Serialize());
}

Status MarkValueFiles(rocksdb::DB* db, const Families& families,
                      const Options& options) {
  std::optional<SettingsRecord> recorded;
  Status s = ReadSettings(db, families, &recorded);
  if (!s.ok()) return s;
  if (recorded && recorded->value_files) return Status::OK();
  SettingsRecord marked;
  if (recorded) {
    marked = *recorded;
  } else {
    marked.normalization_mode =
        static_cast<int32_t>(options.normalization_mode);
    marked.default_ttl_seconds = options.default_ttl_seconds;
    marked.chunk_families = families.has_chunks();
    marked.semantic = families.has_semantic();
  }
  marked.value_files = true;
  rocksdb::WriteOptions write_options;
  write_options.sync = true;
  return db->Put(write_options, families.settings, ToSlice(kSettingsKey),
                 marked.Serialize());
}

}  // namespace internal

Status ReadStoreSettings(const std::string& path, StoreSettings* settings,
                         bool* found) {
  if (settings == nullptr || found == nullptr) {
    return Status::InvalidArgument("settings or found is null");
  }
  internal::ReadOnlyDatabase store;
  Status s = store.Open(
      path, 1 << 20, rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords);
  if (!s.ok()) return s;
  std::optional<internal::SettingsRecord> recorded;
  s = internal::ReadSettings(store.db.get(), store.families, &recorded);
  if (!s.ok()) return s;
  *found = recorded.has_value();
  if (recorded) {
    settings->normalization_mode =
        static_cast<NormalizationMode>(recorded->normalization_mode);
    settings->default_ttl_seconds = recorded->default_ttl_seconds;
    settings->dedup_mode =
        recorded->semantic ? DedupMode::SEMANTIC : DedupMode::EXACT;
  }
  return Status::OK();
}

}  // namespace lumarith
