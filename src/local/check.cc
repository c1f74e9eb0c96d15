// The store checker: a read-only pass over all the families.

#include "lumarith/check.h"

#include <rocksdb/db.h>
#include <rocksdb/env.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/coding.h"
#include "core/common_status.h"
#include "core/findings.h"
#include "core/ids.h"
#include "core/minhash.h"
#include "core/sha256.h"
#include "local/call_guard.h"
#include "local/db_setup.h"
#include "local/families.h"
#include "local/info_log.h"
#include "local/internal/records.h"
#include "local/internal/slices.h"
#include "local/semantic.h"
#include "local/settings.h"
#include "local/store_impl.h"
#include "local/vectors.h"
#include "local/wal_scan.h"

namespace lumarith {

using internal::Hex;
using internal::ObjectMeta;
using internal::ToStringView;
using rocksdb::Status;

namespace {

// Finding kinds in report order; the bool says whether the kind is damage.
constexpr internal::FindingKind kKinds[] = {
    {"unreadable_log", true},
    {"unreadable_table_data", true},
    {"unreadable_value", true},
    {"dangling_key", false},
    {"orphan", false},
    {"key_object_incomplete", true},
    {"refcount_malformed", true},
    {"refcount_mismatch", true},
    {"meta_malformed", true},
    {"value_missing", true},
    {"size_mismatch", true},
    {"digest_mismatch", true},
    {"dedup_missing", true},
    {"lru_missing", true},
    {"stray_lru", true},
    {"stray_dedup", true},
    {"stray_refcount", true},
    {"stray_value", true},
    {"chunk_list_malformed", true},
    {"value_and_chunks", true},
    {"stray_chunk_list", true},
    {"chunk_missing", true},
    {"chunk_digest_mismatch", true},
    {"chunk_count_malformed", true},
    {"chunk_count_mismatch", true},
    {"stray_chunk", true},
    {"value_file_missing", true},
    {"value_file_damaged", true},
    {"orphan_file", false},
    {"semantic_malformed", true},
    {"semantic_missing", true},
    {"semantic_stray", true},
};

// Calls `fn(key, value)` for every record of `cf` in key order, from the
// first key after `*after` when it is set. The pass reads each table once,
// front to back: read ahead, and keep the block cache for the index and
// filter blocks.
template <typename Fn>
Status ForEach(const rocksdb::Snapshot* snapshot, rocksdb::DB* db,
               rocksdb::ColumnFamilyHandle* cf, Fn&& fn,
               const std::optional<std::string>& after = std::nullopt) {
  rocksdb::ReadOptions options;
  options.snapshot = snapshot;
  options.fill_cache = false;
  options.readahead_size = 2 << 20;
  std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(options, cf));
  if (after) {
    // The first key after it: positioning on `*after` itself would read
    // its value again.
    it->Seek(*after + '\0');
  } else {
    it->SeekToFirst();
  }
  for (; it->Valid(); it->Next()) {
    fn(ToStringView(it->key()), ToStringView(it->value()));
  }
  return it->status();
}

// Checks the chunk families against each other and the objects in
// `metas`, adding the id of every object with a readable chunk list to
// `*values`.
Status CheckChunks(const rocksdb::Snapshot* snapshot, rocksdb::DB* db,
                   const internal::Families& families,
                   const std::unordered_map<std::string, ObjectMeta>& metas,
                   std::unordered_set<std::string>* values,
                   internal::Findings* findings) {
  // Count record key -> the references the chunk lists make to it.
  std::unordered_map<std::string, uint64_t> expected;
  std::unordered_set<std::string> referenced;  // chunk digests
  Status s =
      ForEach(snapshot, db, families.chunk_list,
              [&](std::string_view id, std::string_view v) {
                internal::ChunkList list;
                if (!internal::ChunkList::Deserialize(v, &list)) {
                  findings->Add("chunk_list_malformed", Hex(id));
                  return;
                }
                const std::string sid(id);
                if (!values->insert(sid).second) {
                  findings->Add("value_and_chunks", Hex(id));
                }
                auto meta = metas.find(sid);
                if (meta == metas.end()) {
                  findings->Add("stray_chunk_list", Hex(id));
                } else if (meta->second.has_times() &&
                           meta->second.size_bytes != list.total_bytes()) {
                  findings->Add("size_mismatch", Hex(id));
                }
                const uint8_t shard = internal::ChunkShard(id);
                for (const internal::ChunkRef& c : list.chunks) {
                  ++expected[internal::MakeChunkCountKey(c.digest, shard)];
                  referenced.insert(c.digest);
                }
              });
  if (!s.ok()) return s;

  std::unordered_set<std::string> stored;
  std::string digest;
  s = ForEach(snapshot, db, families.chunk_store,
              [&](std::string_view key, std::string_view bytes) {
                stored.emplace(key);
                if (internal::Sha256(bytes, &digest) && digest != key) {
                  findings->Add("chunk_digest_mismatch", Hex(key));
                }
                if (referenced.count(std::string(key)) == 0) {
                  findings->Add("stray_chunk", Hex(key));
                }
              });
  if (!s.ok()) return s;
  for (const std::string& d : referenced) {
    if (stored.count(d) == 0) findings->Add("chunk_missing", Hex(d));
  }

  s = ForEach(snapshot, db, families.chunk_count,
              [&](std::string_view key, std::string_view v) {
                const std::optional<uint64_t> count =
                    internal::DecodeRefcount(v);
                if (key.size() != internal::kDigestBytes + 1 || !count) {
                  findings->Add("chunk_count_malformed", Hex(key));
                  return;
                }
                auto want = expected.find(std::string(key));
                if (want == expected.end() || want->second != *count) {
                  findings->Add("chunk_count_mismatch", Hex(key));
                }
                if (want != expected.end()) expected.erase(want);
              });
  if (!s.ok()) return s;
  // What is left was counted by no record.
  for (const auto& [key, count] : expected) {
    findings->Add("chunk_count_mismatch", Hex(key));
  }
  return Status::OK();
}

}  // namespace

uint64_t CheckReport::corruption_count() const {
  uint64_t n = 0;
  for (const CheckFinding& f : findings) {
    if (f.corruption) n += f.count;
  }
  return n;
}

namespace {

// The check of the records `db` holds as seen at `snapshot` (nullptr: a
// read-only view, which nothing changes), one family scan per step, each
// adding what it finds to `*findings` and the counts to `*result`. Damaged
// table data and unreadable values are findings; other read failures are
// returned.
//
// Every family is scanned once, in key order, and joined with the others
// in memory: point lookups into a store whose level-0 tables are not yet
// compacted cost a search of every table each, and made the check a
// hundred times slower than the scans. A store too large to hold its
// metadata in memory is beyond what this checker is for.
class RecordCheck {
 public:
  RecordCheck(rocksdb::DB* db, const internal::Families& families,
              internal::ValueFiles& files,
              const internal::PendingFiles* pending,
              const rocksdb::Snapshot* snapshot, bool verify_digests,
              internal::Findings* findings, CheckReport* result)
      : db_(db),
        families_(families),
        files_(files),
        pending_(pending),
        snapshot_(snapshot),
        verify_digests_(verify_digests),
        findings_(*findings),
        result_(*result) {}

  // A table block whose checksum fails is damage found, not a store that
  // cannot be checked. The scans stop at such a block; the findings they
  // make past it are what the loss of that data means.
  void VerifyTables() { TableDamageFound(db_->VerifyChecksum()); }
  Status ScanMetas();
  Status ScanCounts();
  Status ScanValues();
  // A chunked object's list stands for its value record. Its chunks are
  // verified against their own digests; the whole value's digest is not
  // recomputed, which would take a point lookup per chunk.
  Status ScanChunks() {
    if (!families_.has_chunks()) return Status::OK();
    Status s =
        CheckChunks(snapshot_, db_, families_, metas_, &values_, &findings_);
    return Scanned(s) ? Status::OK() : s;
  }
  // Each object in a value file has its file whole: there, of its size,
  // its CRC32C and (where the mode allows) its digest; a file no object
  // names is an orphan, which Sweep removes.
  Status ScanFiles();
  Status ScanDedup();
  Status ScanKeys();
  Status ScanLru();
  // In a SEMANTIC store, every object is queued or has its signature
  // record (not both), a text's signature has its every band, every key of
  // an object has its entry, and no entry names anything else.
  Status ScanSemantic();
  // Joins what the scans found, object by object.
  void CrossCheckObjects();

 private:
  bool TableDamageFound(const Status& read) {
    if (!read.IsCorruption()) return false;
    if (!table_damage_) {
      findings_.Add("unreadable_table_data", read.ToString());
    }
    table_damage_ = true;
    return true;
  }
  // Whether a scan may go on: it read everything, or stopped at damage.
  bool Scanned(const Status& scan) {
    return scan.ok() || TableDamageFound(scan);
  }

  rocksdb::DB* const db_;
  const internal::Families& families_;
  internal::ValueFiles& files_;
  const internal::PendingFiles* const pending_;
  const rocksdb::Snapshot* const snapshot_;
  const bool verify_digests_;
  internal::Findings& findings_;
  CheckReport& result_;

  bool table_damage_ = false;
  std::unordered_map<std::string, ObjectMeta> metas_;
  std::unordered_map<std::string, std::optional<uint64_t>> counts_;
  std::unordered_set<std::string> values_;
  std::unordered_map<std::string, std::string> dedup_;  // digest -> id
  std::unordered_map<std::string, uint64_t> key_refs_;
  std::unordered_set<std::string> lru_times_;  // ids whose entry matches
  // id + key of each key whose object is there, in a SEMANTIC store.
  std::unordered_set<std::string> key_entries_;
};

Status RecordCheck::ScanMetas() {
  Status s;
  s = ForEach(snapshot_, db_, families_.object_meta,
              [&](std::string_view id, std::string_view v) {
                ObjectMeta meta;
                ObjectMeta::Deserialize(v, &meta);
                if (!internal::IsFramedObjectMeta(v) ||
                    meta.digest.size() != internal::kDigestBytes) {
                  findings_.Add("meta_malformed", Hex(id));
                }
                metas_.emplace(std::string(id), std::move(meta));
              });
  if (!Scanned(s)) return s;
  result_.objects = metas_.size();
  return Status::OK();
}

Status RecordCheck::ScanCounts() {
  Status s;
  s = ForEach(snapshot_, db_, families_.refcount,
              [&](std::string_view id, std::string_view v) {
                std::optional<uint64_t> c = internal::DecodeRefcount(v);
                if (!c) findings_.Add("refcount_malformed", Hex(id));
                if (metas_.count(std::string(id)) == 0)
                  findings_.Add("stray_refcount", Hex(id));
                counts_.emplace(std::string(id), c);
              });
  return Scanned(s) ? Status::OK() : s;
}

// Values are checked against their metadata as they stream past, and
// only their ids are kept. A value kept in a blob file is read with its
// key, so a damaged blob record, or a blob file cut short or missing,
// fails the scan at that key: the scan then goes on past that object, so
// that every readable value is still checked and each unreadable one is
// found. Damage inside a table stops the scan, as in the other families.
Status RecordCheck::ScanValues() {
  Status s;
  std::string digest;
  std::optional<std::string> after;   // resume past this id
  std::vector<std::string_view> ids;  // of the metadata, sorted when needed
  for (;;) {
    std::optional<std::string> last = after;
    s = ForEach(
        snapshot_, db_, families_.object_store,
        [&](std::string_view id, std::string_view value) {
          last = std::string(id);
          values_.emplace(id);
          auto meta = metas_.find(std::string(id));
          if (meta == metas_.end()) {
            findings_.Add("stray_value", Hex(id));
            return;
          }
          const ObjectMeta& m = meta->second;
          if (m.has_times() && m.size_bytes != value.size()) {
            findings_.Add("size_mismatch", Hex(id));
          }
          if (verify_digests_ && m.digest.size() == internal::kDigestBytes &&
              internal::Sha256(value, &digest) && digest != m.digest) {
            findings_.Add("digest_mismatch", Hex(id));
          }
        },
        after);
    if (s.ok()) break;
    // The scan failed at the first value after the last one it read; the
    // metadata names the object that most likely is, and a read of that
    // value alone says whether it is the one that cannot be read.
    if (ids.empty()) {
      for (const auto& [id, meta] : metas_) ids.push_back(id);
      std::sort(ids.begin(), ids.end());
    }
    auto next =
        last ? std::upper_bound(ids.begin(), ids.end(), *last) : ids.begin();
    Status value_read = Status::OK();
    if (next != ids.end()) {
      rocksdb::PinnableSlice value;
      rocksdb::ReadOptions at_snapshot;
      at_snapshot.snapshot = snapshot_;
      value_read = db_->Get(at_snapshot, families_.object_store,
                            internal::ToSlice(*next), &value);
    }
    if (!value_read.IsCorruption() && !value_read.IsIOError()) {
      if (!Scanned(s)) return s;
      break;
    }
    // Reported once, as what it is: the record is there.
    findings_.Add("unreadable_value",
                  Hex(*next) + ": " + value_read.ToString());
    values_.emplace(*next);
    after = std::string(*next);
  }
  return Status::OK();
}

Status RecordCheck::ScanFiles() {
  std::string value;
  std::string digest;
  std::string latest;
  for (const auto& [id, meta] : metas_) {
    if (!meta.file) continue;
    if (values_.count(id) != 0) {
      findings_.Add("stray_value", Hex(id));  // a record and a file
      continue;
    }
    values_.insert(id);
    if (meta.size_bytes > (uint64_t{1} << 40)) {
      findings_.Add("value_file_damaged", Hex(id) + ": size out of range");
      continue;
    }
    value.resize(static_cast<size_t>(meta.size_bytes));
    Status read =
        files_.Read(id, meta.size_bytes, &meta.file->crc32c, value.data());
    if (internal::IsMissingValueFile(read)) {
      // Checked at a snapshot of a live store, the object may have been
      // removed since, and its file with it.
      if (snapshot_ != nullptr &&
          db_->Get(rocksdb::ReadOptions(), families_.object_meta, id, &latest)
              .IsNotFound()) {
        continue;
      }
      findings_.Add("value_file_missing", Hex(id));
    } else if (read.IsCorruption()) {
      findings_.Add("value_file_damaged", Hex(id) + ": " + read.ToString());
    } else if (!read.ok()) {
      return read;
    } else if (verify_digests_ &&
               meta.digest.size() == internal::kDigestBytes &&
               internal::Sha256(value, &digest) && digest != meta.digest) {
      findings_.Add("digest_mismatch", Hex(id));
    }
  }
  internal::ValueFiles::Listing listing;
  Status s = files_.List(&listing);
  if (!s.ok()) return s;
  for (const std::string& id : listing.ids) {
    auto meta = metas_.find(id);
    if ((meta == metas_.end() || !meta->second.file) &&
        (pending_ == nullptr || !pending_->Contains(id))) {
      findings_.Add("orphan_file", Hex(id));
    }
  }
  return Status::OK();
}

Status RecordCheck::ScanDedup() {
  Status s;
  s = ForEach(snapshot_, db_, families_.dedup_index,
              [&](std::string_view digest_key, std::string_view id) {
                auto meta = metas_.find(std::string(id));
                if (meta == metas_.end() || meta->second.digest != digest_key) {
                  findings_.Add("stray_dedup", Hex(digest_key));
                }
                dedup_.emplace(digest_key, id);
              });
  return Scanned(s) ? Status::OK() : s;
}

Status RecordCheck::ScanKeys() {
  Status s;
  s = ForEach(snapshot_, db_, families_.user_kv,
              [&](std::string_view key, std::string_view id) {
                ++result_.keys;
                const std::string sid(id);
                const bool has_meta = metas_.count(sid) != 0;
                const bool has_count = counts_.count(sid) != 0;
                const bool has_value = values_.count(sid) != 0;
                if (!has_meta && !has_count && !has_value) {
                  findings_.Add("dangling_key", key);
                  return;
                }
                if (!has_meta || !has_count || !has_value) {
                  findings_.Add("key_object_incomplete", key);
                }
                if (has_meta && families_.has_semantic()) {
                  key_entries_.insert(sid + std::string(key));
                }
                ++key_refs_[sid];
              });
  return Scanned(s) ? Status::OK() : s;
}

Status RecordCheck::ScanLru() {
  Status s;
  s = ForEach(snapshot_, db_, families_.lru_index,
              [&](std::string_view key, std::string_view) {
                if (key.size() < internal::kLRUTimeBytes) {
                  findings_.Add("stray_lru", Hex(key));
                  return;
                }
                const std::string id(key.substr(internal::kLRUTimeBytes));
                const uint64_t t = internal::DecodeFixed64BE(key);
                auto meta = metas_.find(id);
                if (meta == metas_.end() || meta->second.last_access_us != t) {
                  findings_.Add("stray_lru", Hex(key));
                  return;
                }
                lru_times_.insert(id);
              });
  return Scanned(s) ? Status::OK() : s;
}

Status RecordCheck::ScanSemantic() {
  namespace minhash = internal::minhash;
  if (!families_.has_semantic()) return Status::OK();
  std::unordered_set<std::string> queued;
  std::unordered_map<std::string, std::optional<minhash::Bands>> signed_ids;
  Status s = ForEach(snapshot_, db_, families_.semantic_queue,
                     [&](std::string_view id, std::string_view) {
                       if (metas_.count(std::string(id)) == 0) {
                         findings_.Add("semantic_stray", "queued " + Hex(id));
                       }
                       queued.emplace(id);
                     });
  if (!Scanned(s)) return s;
  s = ForEach(
      snapshot_, db_, families_.semantic_signatures,
      [&](std::string_view id, std::string_view v) {
        const std::string sid(id);
        if (metas_.count(sid) == 0 || queued.count(sid) != 0) {
          findings_.Add("semantic_stray", "signature " + Hex(id));
        }
        minhash::Signature signature;
        const uint8_t kind = v.empty() ? 0xff : static_cast<uint8_t>(v[0]);
        if (kind == static_cast<uint8_t>(minhash::Indexable::kText) &&
            minhash::Parse(v.substr(1), &signature)) {
          signed_ids.emplace(sid, minhash::BandsOf(signature));
        } else if (v.size() == 1 &&
                   (kind ==
                        static_cast<uint8_t>(minhash::Indexable::kTooSmall) ||
                    kind ==
                        static_cast<uint8_t>(minhash::Indexable::kNotText))) {
          signed_ids.emplace(sid, std::nullopt);
        } else {
          findings_.Add("semantic_malformed", Hex(id));
          signed_ids.emplace(sid, std::nullopt);
        }
      });
  if (!Scanned(s)) return s;
  // A vector belongs to an object indexed as text. Any object may lack
  // one: it was indexed without an embedder.
  s = ForEach(snapshot_, db_, families_.semantic_vectors,
              [&](std::string_view id, std::string_view v) {
                const auto it = signed_ids.find(std::string(id));
                if (it == signed_ids.end() || !it->second) {
                  findings_.Add("semantic_stray", "vector " + Hex(id));
                }
                std::vector<float> vector;
                if (!internal::DecodeVector(internal::ToSlice(v), v.size() / 4,
                                            &vector)) {
                  findings_.Add("semantic_malformed", "vector " + Hex(id));
                }
              });
  if (!Scanned(s)) return s;
  std::unordered_map<std::string, int> bands_found;
  s = ForEach(snapshot_, db_, families_.semantic_bands,
              [&](std::string_view key, std::string_view) {
                if (key.size() != 5 + internal::kObjectIdBytes) {
                  findings_.Add("semantic_malformed", Hex(key));
                  return;
                }
                const std::string id(key.substr(5));
                const int band = static_cast<uint8_t>(key[0]);
                const auto it = signed_ids.find(id);
                if (it == signed_ids.end() || !it->second ||
                    band >= minhash::kBands ||
                    internal::BandKey(band, (*it->second)[band], id) != key) {
                  findings_.Add("semantic_stray", "band " + Hex(key));
                  return;
                }
                ++bands_found[id];
              });
  if (!Scanned(s)) return s;
  s = ForEach(snapshot_, db_, families_.semantic_keys,
              [&](std::string_view entry, std::string_view) {
                if (key_entries_.erase(std::string(entry)) == 0) {
                  findings_.Add("semantic_stray", "key entry " + Hex(entry));
                }
              });
  if (!Scanned(s)) return s;
  for (const std::string& entry : key_entries_) {
    findings_.Add("semantic_missing",
                  "key " + entry.substr(internal::kObjectIdBytes));
  }
  for (const auto& [id, meta] : metas_) {
    const auto sig = signed_ids.find(id);
    if (sig == signed_ids.end() && queued.count(id) == 0) {
      findings_.Add("semantic_missing", Hex(id));
    } else if (sig != signed_ids.end() && sig->second &&
               bands_found[id] != minhash::kBands) {
      findings_.Add("semantic_missing", "bands of " + Hex(id));
    }
  }
  return Status::OK();
}

void RecordCheck::CrossCheckObjects() {
  for (const auto& [id, meta] : metas_) {
    const std::string hex = Hex(id);
    auto count = counts_.find(id);
    auto refs = key_refs_.find(id);
    const uint64_t ref_count = refs == key_refs_.end() ? 0 : refs->second;
    if (count == counts_.end()) {
      findings_.Add("refcount_mismatch", hex);
    } else if (count->second) {
      if (*count->second != ref_count) findings_.Add("refcount_mismatch", hex);
      if (*count->second == 0) findings_.Add("orphan", hex);
    }
    // Past a damaged block the value scan saw nothing: the loss of those
    // values_ is what the damage means, reported once by its own kind.
    if (values_.count(id) == 0 && !table_damage_) {
      findings_.Add("value_missing", hex);
    }
    // The entry may name a newer object of the same content that took the
    // digest over; only a missing entry or one naming nothing is damage.
    auto target = dedup_.find(meta.digest);
    if (target == dedup_.end() || metas_.count(target->second) == 0) {
      findings_.Add("dedup_missing", hex);
    }
    // An entry at another time is already reported as stray, so exactly
    // one entry per object holds when neither finding appears.
    if (meta.has_times() && lru_times_.count(id) == 0) {
      findings_.Add("lru_missing", hex);
    }
  }
}

Status CheckRecords(rocksdb::DB* db, const internal::Families& families,
                    internal::ValueFiles files,
                    const internal::PendingFiles* pending,
                    const rocksdb::Snapshot* snapshot, const Options& options,
                    internal::Findings* findings, CheckReport* result) {
  // Digests are verified under the mode the store records, when it does.
  std::optional<internal::SettingsRecord> settings;
  Status s = internal::ReadSettings(db, families, &settings);
  if (!s.ok()) return s;
  const bool verify_digests =
      settings ? settings->normalization_mode ==
                     static_cast<int32_t>(NormalizationMode::NONE)
               : options.normalization_mode == NormalizationMode::NONE;
  RecordCheck check(db, families, files, pending, snapshot, verify_digests,
                    findings, result);
  check.VerifyTables();
  for (Status (RecordCheck::*scan)() :
       {&RecordCheck::ScanMetas, &RecordCheck::ScanCounts,
        &RecordCheck::ScanValues, &RecordCheck::ScanChunks,
        &RecordCheck::ScanFiles, &RecordCheck::ScanDedup,
        &RecordCheck::ScanKeys, &RecordCheck::ScanLru,
        &RecordCheck::ScanSemantic}) {
    s = (check.*scan)();
    if (!s.ok()) return s;
  }
  check.CrossCheckObjects();
  return Status::OK();
}

}  // namespace

Status CheckStore(const std::string& path, const Options& options,
                  CheckReport* report) {
  if (report == nullptr) return Status::InvalidArgument("report is null");
  // Beside a writer, a store read in place (one whose directory allows no
  // image) can have a file this pass reads deleted under it by a flush or
  // compaction that replaced it: a read then fails, or records
  // seem missing, although the store is sound. Damage found while the
  // store changed is looked for again in a new view; damage found in a
  // store that held still is real. A clean pass is right either way: every
  // record it read was in the view's one moment.
  constexpr int kAttempts = 8;
  rocksdb::Env* const env = rocksdb::Env::Default();
  std::vector<std::string> last_missing_files;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string before = internal::ManifestFingerprint(env, path);
    CheckReport result;
    internal::Findings findings(kKinds);
    // A log damaged before its end is reported, and the records before the
    // damage are checked as the store would hold them after repair. The
    // logs are read here because a read-only open does not always report
    // it.
    const internal::LogDamage damage = internal::FindLogDamage(path);
    if (!damage.log.empty()) {
      findings.Add("unreadable_log",
                   damage.log + " at byte " + std::to_string(damage.offset));
    }
    // Read-only, with the store's own table settings: the pass must write
    // nothing into a directory a writer may be using, and must not trip
    // over a full disk.
    internal::ReadOnlyDatabase store;
    Status s =
        store.Open(path, 64 << 20,
                   damage.log.empty()
                       ? rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords
                       : rocksdb::WALRecoveryMode::kPointInTimeRecovery);
    if (!s.ok()) return s;
    internal::ValueFiles files(store.image != nullptr ? store.image->directory()
                                                      : path);
    s = CheckRecords(store.db.get(), store.families, files, /*pending=*/nullptr,
                     /*snapshot=*/nullptr, options, &findings, &result);
    result.findings = findings.Take();
    if (store.image != nullptr) {
      s = store.image->InStore(s);
      for (CheckFinding& finding : result.findings) {
        for (std::string& sample : finding.samples) {
          sample = store.image->InStore(std::move(sample));
        }
      }
    }
    // An image holds still whatever the writer does: what a pass over one
    // found is the store's, except a value file the writer removed with
    // its object after the moment the image holds.
    const bool suspect = !s.ok() || !result.ok();
    std::vector<std::string> missing_files;
    for (const CheckFinding& f : result.findings) {
      if (f.kind == "value_file_missing") missing_files = f.samples;
    }
    // A file missing in two passes in a row is missing from the store.
    const bool files_moved = !missing_files.empty() &&
                             missing_files != last_missing_files &&
                             internal::WriterHolds(path);
    last_missing_files = std::move(missing_files);
    if (!suspect || (!files_moved &&
                     (store.image != nullptr ||
                      internal::ManifestFingerprint(env, path) == before))) {
      if (!s.ok()) return s;
      *report = std::move(result);
      return Status::OK();
    }
  }
  return ChangedTooFastStatus();
}

Status CheckOpenStore(Store& store, CheckReport* report) {
  if (report == nullptr) return Status::InvalidArgument("report is null");
  auto* impl = dynamic_cast<StoreImpl*>(&store);
  if (impl == nullptr) {
    return Status::NotSupported("CheckOpenStore checks a local store");
  }
  return impl->CheckAtSnapshot(report);
}

Status StoreImpl::CheckAtSnapshot(CheckReport* report) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  CheckReport result;
  internal::Findings findings(kKinds);
  // The snapshot is one moment of the store, and the files it needs stay
  // until it is released, whatever the writers do meanwhile.
  const rocksdb::Snapshot* snapshot = db_->GetSnapshot();
  Status s = CheckRecords(db_, families_, value_files_, &pending_files_,
                          snapshot, options_, &findings, &result);
  db_->ReleaseSnapshot(snapshot);
  if (!s.ok()) return s;
  result.findings = findings.Take();
  *report = std::move(result);
  return Status::OK();
}

}  // namespace lumarith
