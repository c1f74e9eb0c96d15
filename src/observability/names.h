// Every metric, span, attribute and event name the engine reports. Names are
// literals handed to hooks as views, so reporting never allocates.

#ifndef LUMARITH_OBSERVABILITY_NAMES_H_
#define LUMARITH_OBSERVABILITY_NAMES_H_

#include <string_view>

namespace lumarith::names {

using sv = std::string_view;

// Put.
inline constexpr sv kPutCalls = "lumarith.put.calls";
// The views point at string literals, which live as long as the program, so a hook may keep one
// after its call returns. A sink sees the string and not the constant: renaming the constant
// changes nothing outside the code, while editing the string starts a new series.
inline constexpr sv kPutValueBytes = "lumarith.put.value_bytes";
// The ending _us marks a time in whole microseconds, the unit of MonotonicMicros: 1.5 ms is 1500.
inline constexpr sv kPutNormalizeUs = "lumarith.put.normalize_us";
inline constexpr sv kPutSha256Us = "lumarith.put.sha256_us";
// The ending _total does not settle the kind of metric: the two bloom names below have it and are
// gauges.
inline constexpr sv kPutRetryTotal = "lumarith.put.retry_total";
inline constexpr sv kPutDedupMissTotal = "lumarith.put.dedup_miss_total";
inline constexpr sv kPutObjectCreatedTotal =
    "lumarith.put.object_created_total";
inline constexpr sv kPutDedupHitTotal = "lumarith.put.dedup_hit_total";
inline constexpr sv kPutNoopOverwriteTotal =
    "lumarith.put.noop_overwrite_total";
inline constexpr sv kPutCommitUs = "lumarith.put.commit_us";
inline constexpr sv kPutLatencyUs = "lumarith.put.latency_us";
// Unlike retry_total this has no _total ending, so a filter on that ending passes it by.
inline constexpr sv kPutAttempts = "lumarith.put.attempts";
inline constexpr sv kPutBatchWrites = "lumarith.put.batch_writes";
// Each outcome has a name of its own, so failures can be told from timeouts without looking at any
// attribute.
inline constexpr sv kPutOkTotal = "lumarith.put.ok_total";
inline constexpr sv kPutTimedOutTotal = "lumarith.put.timed_out_total";
inline constexpr sv kPutErrorTotal = "lumarith.put.error_total";

// PutMany, GetMany and DeleteMany: one scope per batch.
inline constexpr sv kPutManyCalls = "lumarith.put_many.calls";
// The put_many prefix keeps batch figures out of the lumarith.put. names. A sum over single and
// batched puts has to add both, and a filter on "lumarith.put" without the closing dot takes in
// both.
inline constexpr sv kPutManyItems = "lumarith.put_many.items";
inline constexpr sv kPutManyDedupMissTotal =
    "lumarith.put_many.dedup_miss_total";
inline constexpr sv kPutManyObjectCreatedTotal =
    "lumarith.put_many.object_created_total";
inline constexpr sv kPutManyDedupHitTotal = "lumarith.put_many.dedup_hit_total";
inline constexpr sv kPutManyNoopOverwriteTotal =
    "lumarith.put_many.noop_overwrite_total";
inline constexpr sv kPutManyRetryTotal = "lumarith.put_many.retry_total";
inline constexpr sv kPutManyCommitUs = "lumarith.put_many.commit_us";
inline constexpr sv kPutManyLatencyUs = "lumarith.put_many.latency_us";
inline constexpr sv kPutManyAttempts = "lumarith.put_many.attempts";
inline constexpr sv kPutManyBatchWrites = "lumarith.put_many.batch_writes";
inline constexpr sv kPutManyOkTotal = "lumarith.put_many.ok_total";
inline constexpr sv kPutManyTimedOutTotal = "lumarith.put_many.timed_out_total";
inline constexpr sv kPutManyErrorTotal = "lumarith.put_many.error_total";
// Reads have no names for retries, attempts, commits or timeouts, here or under lumarith.get., so
// code that handles the batch calls alike cannot expect the full set.
inline constexpr sv kGetManyCalls = "lumarith.get_many.calls";
inline constexpr sv kGetManyKeys = "lumarith.get_many.keys";
// The batch has no not_found name as the single Get does; misses have to be worked out from keys
// and found.
inline constexpr sv kGetManyFound = "lumarith.get_many.found";
inline constexpr sv kGetManyLatencyUs = "lumarith.get_many.latency_us";
inline constexpr sv kGetManyOkTotal = "lumarith.get_many.ok_total";
inline constexpr sv kGetManyErrorTotal = "lumarith.get_many.error_total";
inline constexpr sv kDeleteManyCalls = "lumarith.delete_many.calls";
// The size of a batch ends in keys here and for GetMany, in items for PutMany and in ops for
// WriteMany, so the name cannot be built from the prefix alone.
inline constexpr sv kDeleteManyKeys = "lumarith.delete_many.keys";
inline constexpr sv kDeleteManyRetryTotal = "lumarith.delete_many.retry_total";
inline constexpr sv kDeleteManyCommitUs = "lumarith.delete_many.commit_us";
inline constexpr sv kDeleteManyLatencyUs = "lumarith.delete_many.latency_us";
inline constexpr sv kDeleteManyAttempts = "lumarith.delete_many.attempts";
inline constexpr sv kDeleteManyBatchWrites =
    "lumarith.delete_many.batch_writes";
// As with GetMany there is no not_found name, though the single Delete has one.
inline constexpr sv kDeleteManyOkTotal = "lumarith.delete_many.ok_total";
inline constexpr sv kDeleteManyTimedOutTotal =
    "lumarith.delete_many.timed_out_total";
inline constexpr sv kDeleteManyErrorTotal = "lumarith.delete_many.error_total";
// WriteMany: a mixed batch of puts and deletes.
inline constexpr sv kWriteManyCalls = "lumarith.write_many.calls";
inline constexpr sv kWriteManyOps = "lumarith.write_many.ops";
// The dedup, object_created and noop_overwrite endings match those of PutMany; only the prefix
// tells the two apart.
inline constexpr sv kWriteManyDedupMissTotal =
    "lumarith.write_many.dedup_miss_total";
inline constexpr sv kWriteManyObjectCreatedTotal =
    "lumarith.write_many.object_created_total";
inline constexpr sv kWriteManyDedupHitTotal =
    "lumarith.write_many.dedup_hit_total";
inline constexpr sv kWriteManyNoopOverwriteTotal =
    "lumarith.write_many.noop_overwrite_total";
inline constexpr sv kWriteManyRetryTotal = "lumarith.write_many.retry_total";
inline constexpr sv kWriteManyCommitUs = "lumarith.write_many.commit_us";
inline constexpr sv kWriteManyLatencyUs = "lumarith.write_many.latency_us";
inline constexpr sv kWriteManyAttempts = "lumarith.write_many.attempts";
inline constexpr sv kWriteManyBatchWrites = "lumarith.write_many.batch_writes";
inline constexpr sv kWriteManyOkTotal = "lumarith.write_many.ok_total";
inline constexpr sv kWriteManyTimedOutTotal =
    "lumarith.write_many.timed_out_total";
inline constexpr sv kWriteManyErrorTotal = "lumarith.write_many.error_total";

// Transactions and collection.
inline constexpr sv kTxnWaitUs = "lumarith.txn.wait_us";
// The txn and gc prefixes name no operation, so the metric name alone does not say which call
// waited or collected.
inline constexpr sv kTxnBackoffUs = "lumarith.txn.backoff_us";
inline constexpr sv kGcDeletedObjectsTotal =
    "lumarith.gc.deleted_objects_total";

// Get.
inline constexpr sv kGetCalls = "lumarith.get.calls";
inline constexpr sv kGetUserLookupUs = "lumarith.get.user_lookup_us";
inline constexpr sv kGetObjectLookupUs = "lumarith.get.object_lookup_us";
inline constexpr sv kGetValueBytes = "lumarith.get.value_bytes";
// Separate from not_found_total, so an expired entry can be told from a key that was not there.
inline constexpr sv kGetExpiredTotal = "lumarith.get.expired_total";
// Grouped with Get but prefixed lru, so a filter on lumarith.get. misses this name and the next.
inline constexpr sv kLruUpdateTotal = "lumarith.lru.update_total";
inline constexpr sv kLruSkipTotal = "lumarith.lru.skip_total";
inline constexpr sv kGetLatencyUs = "lumarith.get.latency_us";
inline constexpr sv kGetOkTotal = "lumarith.get.ok_total";
inline constexpr sv kGetNotFoundTotal = "lumarith.get.not_found_total";
inline constexpr sv kGetErrorTotal = "lumarith.get.error_total";

// Delete.
inline constexpr sv kDeleteCalls = "lumarith.delete.calls";
// The endings repeat those of DeleteMany, but the strings differ: lumarith.delete. with its dot
// does not match lumarith.delete_many.
inline constexpr sv kDeleteRetryTotal = "lumarith.delete.retry_total";
inline constexpr sv kDeleteCommitUs = "lumarith.delete.commit_us";
inline constexpr sv kDeleteLatencyUs = "lumarith.delete.latency_us";
inline constexpr sv kDeleteAttempts = "lumarith.delete.attempts";
inline constexpr sv kDeleteBatchWrites = "lumarith.delete.batch_writes";
inline constexpr sv kDeleteOkTotal = "lumarith.delete.ok_total";
inline constexpr sv kDeleteNotFoundTotal = "lumarith.delete.not_found_total";
inline constexpr sv kDeleteTimedOutTotal = "lumarith.delete.timed_out_total";
inline constexpr sv kDeleteErrorTotal = "lumarith.delete.error_total";

// Flush and Close.
inline constexpr sv kFlushCalls = "lumarith.flush.calls";
// Flush has this in place of a plain error_total, so a rule that looks for error_total under each
// prefix finds nothing here.
inline constexpr sv kFlushSyncErrorTotal = "lumarith.flush.sync_error_total";
inline constexpr sv kFlushLatencyUs = "lumarith.flush.latency_us";
inline constexpr sv kFlushOkTotal = "lumarith.flush.ok_total";
// Close has only this and ok_total, with no calls or latency name to compare them with.
inline constexpr sv kCloseFlushErrorTotal = "lumarith.close.flush_error_total";
inline constexpr sv kCloseOkTotal = "lumarith.close.ok_total";

// Maintenance and statistics.
inline constexpr sv kSweepDeletedTotal = "lumarith.sweep.deleted_total";
inline constexpr sv kPruneDeletedTotal = "lumarith.prune.deleted_total";
// Ends in count, where the sweep and prune names beside it end in deleted_total.
inline constexpr sv kEvictCount = "lumarith.evict.count";
inline constexpr sv kCompactLatencyUs = "lumarith.compact.latency_us";
inline constexpr sv kCompactErrorTotal = "lumarith.compact.error_total";
inline constexpr sv kCheckpointLatencyUs = "lumarith.checkpoint.latency_us";
inline constexpr sv kCheckpointErrorTotal = "lumarith.checkpoint.error_total";
// A time in spite of the word bytes: the last part, _us, gives the unit.
inline constexpr sv kOpenCountBytesUs = "lumarith.open.count_bytes_us";
inline constexpr sv kCacheHitTotal = "lumarith.cache.hit_total";
inline constexpr sv kCacheMissTotal = "lumarith.cache.miss_total";
inline constexpr sv kBloomUsefulTotal = "lumarith.bloom.useful_total";  // gauge
inline constexpr sv kBloomCheckedTotal =
    "lumarith.bloom.checked_total";  // gauge

// Spans.
inline constexpr sv kSpanPut = "lumarith.Put";
// Span names carry the operation in capitals, so lumarith.Get and the metric prefix lumarith.get.
// differ under a case-sensitive comparison.
inline constexpr sv kSpanGet = "lumarith.Get";
inline constexpr sv kSpanDelete = "lumarith.Delete";
inline constexpr sv kSpanPutMany = "lumarith.PutMany";
inline constexpr sv kSpanGetMany = "lumarith.GetMany";
inline constexpr sv kSpanDeleteMany = "lumarith.DeleteMany";
inline constexpr sv kSpanWriteMany = "lumarith.WriteMany";

// Span attributes.
inline constexpr sv kAttrKeyBytes = "key_bytes";
// Attributes go without the lumarith. prefix. This one shares only its ending with
// lumarith.put.value_bytes, so a search for one full name does not find the other.
inline constexpr sv kAttrValueBytes = "value_bytes";
inline constexpr sv kAttrItems = "items";
inline constexpr sv kAttrNormalizedBytes = "normalized_bytes";
inline constexpr sv kAttrBackoffUs = "backoff_us";
// Same unit as the metrics ending in latency_us.
inline constexpr sv kAttrLatencyUs = "latency_us";
inline constexpr sv kAttrAttempts = "attempts";
inline constexpr sv kAttrDedupHit = "dedup_hit";
inline constexpr sv kAttrHadOld = "had_old";
inline constexpr sv kAttrNoopOverwrite = "noop_overwrite";
inline constexpr sv kAttrStatus = "status";

// Span events.
inline constexpr sv kEventRetryUserKeyLock = "retry.user_key_lock";
// The part after retry. says which lock, or the commit, the retry came from; matching on that
// prefix gathers the retry events and leaves out gc.delete_object.
inline constexpr sv kEventRetryDedupLock = "retry.dedup_lock";
inline constexpr sv kEventRetryCommit = "retry.commit";
inline constexpr sv kEventRetryObjectLock = "retry.object_lock";
inline constexpr sv kEventGcDeleteObject = "gc.delete_object";

}  // namespace lumarith::names

#endif  // LUMARITH_OBSERVABILITY_NAMES_H_
