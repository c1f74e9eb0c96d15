// Health figures, size estimates and cache metrics.

#include <rocksdb/statistics.h>
#include <rocksdb/utilities/transaction_db.h>

#include <limits>
#include <optional>

#include "core/health.h"
#include "local/call_guard.h"
#include "local/internal/records.h"
#include "local/internal/slices.h"
#include "local/snapshot_scan.h"
#include "local/store_impl.h"
#include "local/transactions.h"
#include "observability/names.h"

namespace lumarith {

using internal::SnapshotScan;
using internal::ToStringView;
using rocksdb::Status;

// Fills the health figures by walking whole column families, so its cost grows with the number of
// records. The keys walk opens the snapshot, and the later walks and point reads borrow it through
// its read options. Figures gather in a local that is copied out only at the end, so an early
// return leaves the caller's struct as it was.
Status StoreImpl::GetHealth(HealthStats* stats) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (stats == nullptr) return Status::InvalidArgument("stats is null");
  HealthStats h;
  const uint64_t now = GetWallClockMicros();

  // Both walks share one snapshot so the figures agree with each other.
  SnapshotScan keys(db_, families_.user_kv);
  for (keys.iter()->SeekToFirst(); keys.iter()->Valid(); keys.iter()->Next()) {
    ++h.total_keys;
  }
  // This copy still points at the snapshot owned by keys, so it is usable only until
  // keys.Release() below.
  rocksdb::ReadOptions at_snapshot = keys.read_options();
  std::unique_ptr<rocksdb::Iterator> it(
      db_->NewIterator(at_snapshot, families_.refcount));
  // The maximum stands for "no time seen yet": any real creation time is smaller, and the check
  // after the walks relies on it.
  uint64_t oldest_created = std::numeric_limits<uint64_t>::max();
  uint64_t newest_access = 0;
  std::string meta_bytes;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::optional<uint64_t> refs =
        internal::DecodeRefcount(ToStringView(it->value()));
    // A count that does not decode leaves the object out of every figure. Counts of 2, 0 and one
    // undecodable give total_objects 2 and orphaned_objects 1.
    if (!refs) continue;
    if (*refs == 0) ++h.orphaned_objects;
    ++h.total_objects;
    // A record without times has no size either.
    const std::optional<internal::MetaTimes> times =
        objects_.ReadTimes(db_, at_snapshot, it->key(), &meta_bytes);
    // Such an object is already in total_objects, but adds nothing to bytes, expiry or ages.
    if (!times) continue;
    const internal::MetaTimes& meta = *times;
    h.total_bytes += meta.size_bytes;
    if (Expired(meta.created_at_us, now)) {
      ++h.expired_objects;
    }
    if (meta.created_at_us < oldest_created)
      oldest_created = meta.created_at_us;
    if (meta.last_access_us > newest_access)
      newest_access = meta.last_access_us;
  }
  // The iterator goes before the snapshot it reads from is released.
  it.reset();
  if (families_.has_chunks()) {
    std::unique_ptr<rocksdb::Iterator> lists(
        db_->NewIterator(at_snapshot, families_.chunk_list));
    internal::ChunkList list;
    for (lists->SeekToFirst(); lists->Valid(); lists->Next()) {
      if (!internal::ChunkList::Deserialize(ToStringView(lists->value()),
                                            &list)) {
        continue;
      }
      ++h.chunked_objects;
      h.chunked_object_bytes += list.total_bytes();
    }
    std::unique_ptr<rocksdb::Iterator> chunks(
        db_->NewIterator(at_snapshot, families_.chunk_store));
    for (chunks->SeekToFirst(); chunks->Valid(); chunks->Next()) {
      ++h.chunks;
      // This sums the stored chunk values, while chunked_object_bytes sums the totals recorded in
      // the lists, so the two can differ.
      h.chunk_bytes += chunks->value().size();
    }
  }
  // The walks' own statuses are not examined: a read error ends a walk.
  keys.Release().PermitUncheckedError();

  internal::HealthTimes times;
  if (oldest_created != std::numeric_limits<uint64_t>::max()) {
    times.oldest_created_us = oldest_created;
  }
  times.newest_access_us = newest_access;
  internal::DeriveHealthFigures(now, times, &h);
  *stats = h;
  return Status::OK();
}

// Adds up RocksDB's own estimates instead of reading records, which makes it far cheaper than
// GetHealth.
Status StoreImpl::GetTotalStoreBytesApprox(uint64_t* out_bytes) const {
  CallGuard guard(this);
  if (!guard.admitted()) return ClosedStatus();
  if (out_bytes == nullptr) return Status::InvalidArgument("out_bytes is null");
  uint64_t sum = 0;
  for (rocksdb::ColumnFamilyHandle* cf :
       {families_.object_store, families_.object_meta, families_.user_kv,
        families_.chunk_list, families_.chunk_store}) {
    // A store without the chunk families has null handles here.
    if (cf == nullptr) continue;
    uint64_t size = 0;
    // A family that cannot report the property counts as 0, and the call still succeeds.
    if (db_->GetIntProperty(cf, "rocksdb.estimate-live-data-size", &size)) {
      sum += size;
    }
  }
  *out_bytes = sum;
  return Status::OK();
}

// Tickers are running totals, so hits and misses are sent as the increase since the previous call.
void StoreImpl::EmitCacheMetrics() {
  MetricsSink* metrics = sink();
  if (metrics == nullptr || statistics_ == nullptr) return;
  const uint64_t hits = statistics_->getTickerCount(rocksdb::BLOCK_CACHE_HIT);
  const uint64_t misses =
      statistics_->getTickerCount(rocksdb::BLOCK_CACHE_MISS);
  // Guards the unsigned subtraction if a ticker went backwards. From 100 to 130 sends 30; a drop
  // to 5 sends nothing, and 5 becomes the new base.
  if (hits >= last_cache_hits_) {
    metrics->Counter(names::kCacheHitTotal, hits - last_cache_hits_);
  }
  if (misses >= last_cache_misses_) {
    metrics->Counter(names::kCacheMissTotal, misses - last_cache_misses_);
  }
  last_cache_hits_ = hits;
  last_cache_misses_ = misses;
  // The bloom figures go out as gauges holding the running total, so they need no remembered
  // value.
  metrics->Gauge(names::kBloomUsefulTotal,
                 static_cast<double>(statistics_->getTickerCount(
                     rocksdb::BLOOM_FILTER_USEFUL)));
  metrics->Gauge(names::kBloomCheckedTotal,
                 static_cast<double>(statistics_->getTickerCount(
                     rocksdb::BLOOM_FILTER_PREFIX_CHECKED)));
}

}  // namespace lumarith
