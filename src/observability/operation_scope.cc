/*
 * Times one store operation and reports it to an optional metrics sink and an optional tracer.
 * NamesFor turns the operation's kind into a static row of metric, span and attribute names, and
 * an empty name in that row switches off the matching report, so little per-kind logic is left
 * elsewhere. The constructor counts the call and opens the span. The operation then fills the
 * public fields such as attempts and dedup_hit, and Finish has to come last because it reads them.
 * Finish hands its status back, so a caller can return through it.
 */
#include "observability/operation_scope.h"

#include "observability/names.h"

namespace lumarith::internal {

using rocksdb::Status;

// Busy and TryAgain keep separate labels here. Codes without a case of their own share "other", so
// the set of label values stays small and fixed whatever the status message says.
std::string_view StatusLabel(const Status& status) {
  switch (status.code()) {
    case Status::kOk:
      return "ok";
    case Status::kNotFound:
      return "not_found";
    case Status::kCorruption:
      return "corruption";
    case Status::kInvalidArgument:
      return "invalid_argument";
    case Status::kIOError:
      return "io_error";
    case Status::kTimedOut:
      return "timed_out";
    case Status::kAborted:
      return "aborted";
    case Status::kBusy:
      return "busy";
    case Status::kTryAgain:
      return "try_again";
    default:
      return "other";
  }
}

// Returns a reference to a function-local static, so the row outlives every scope that keeps it in
// names_, and its first use is thread-safe.
const OperationNames& NamesFor(OperationKind kind) {
  // The rows are filled by position and must follow the field order of OperationNames. Nearly
  // every field is a string_view, so two swapped entries would still compile and would report
  // under the wrong name. Put has no not-found outcome of its own: the fifth entry repeats the
  // error counter.
  static const OperationNames kPut{names::kPutLatencyUs,
                                   names::kPutAttempts,
                                   names::kPutBatchWrites,
                                   names::kPutOkTotal,
                                   names::kPutErrorTotal,
                                   names::kPutTimedOutTotal,
                                   names::kPutErrorTotal,
                                   names::kPutCommitUs,
                                   names::kPutRetryTotal,
                                   names::kPutDedupMissTotal,
                                   names::kPutObjectCreatedTotal,
                                   names::kPutDedupHitTotal,
                                   names::kPutNoopOverwriteTotal,
                                   "Put exceeded max_retries",
                                   names::kPutCalls,
                                   names::kSpanPut,
                                   names::kPutValueBytes,
                                   names::kAttrValueBytes,
                                   true};
  // The empty attempts entry is what makes Finish treat a Get as non-transactional and skip the
  // attempts, wait and batch samples. Not found has its own counter here, while a timeout is
  // counted as an error. The size entries are empty, so the constructor ignores its size argument
  // for this kind.
  static const OperationNames kGet{names::kGetLatencyUs,
                                   {},
                                   {},
                                   names::kGetOkTotal,
                                   names::kGetNotFoundTotal,
                                   names::kGetErrorTotal,
                                   names::kGetErrorTotal,
                                   {},
                                   {},
                                   {},
                                   {},
                                   {},
                                   {},
                                   "",
                                   names::kGetCalls,
                                   names::kSpanGet,
                                   {},
                                   {},
                                   true};
  // Delete runs in a transaction and can miss its key, so it has both an attempts name and a
  // separate not-found counter. It stages no value, hence the four empty dedup and object entries.
  static const OperationNames kDelete{names::kDeleteLatencyUs,
                                      names::kDeleteAttempts,
                                      names::kDeleteBatchWrites,
                                      names::kDeleteOkTotal,
                                      names::kDeleteNotFoundTotal,
                                      names::kDeleteTimedOutTotal,
                                      names::kDeleteErrorTotal,
                                      names::kDeleteCommitUs,
                                      names::kDeleteRetryTotal,
                                      {},
                                      {},
                                      {},
                                      {},
                                      "Delete exceeded max_retries",
                                      names::kDeleteCalls,
                                      names::kSpanDelete,
                                      {},
                                      {},
                                      true};
  // A batch reports its item count as its size. The last entry is false because there is no single
  // key whose length the span could carry.
  static const OperationNames kPutMany{names::kPutManyLatencyUs,
                                       names::kPutManyAttempts,
                                       names::kPutManyBatchWrites,
                                       names::kPutManyOkTotal,
                                       names::kPutManyErrorTotal,
                                       names::kPutManyTimedOutTotal,
                                       names::kPutManyErrorTotal,
                                       names::kPutManyCommitUs,
                                       names::kPutManyRetryTotal,
                                       names::kPutManyDedupMissTotal,
                                       names::kPutManyObjectCreatedTotal,
                                       names::kPutManyDedupHitTotal,
                                       names::kPutManyNoopOverwriteTotal,
                                       "PutMany exceeded max_retries",
                                       names::kPutManyCalls,
                                       names::kSpanPutMany,
                                       names::kPutManyItems,
                                       names::kAttrItems,
                                       false};
  // As a batch read it has neither attempts nor retries. NotFound and TimedOut as the status of
  // the whole call both land in the error counter.
  static const OperationNames kGetMany{names::kGetManyLatencyUs,
                                       {},
                                       {},
                                       names::kGetManyOkTotal,
                                       names::kGetManyErrorTotal,
                                       names::kGetManyErrorTotal,
                                       names::kGetManyErrorTotal,
                                       {},
                                       {},
                                       {},
                                       {},
                                       {},
                                       {},
                                       "",
                                       names::kGetManyCalls,
                                       names::kSpanGetMany,
                                       names::kGetManyKeys,
                                       names::kAttrItems,
                                       false};
  // Unlike the single Delete, a NotFound status for the whole batch counts as an error.
  static const OperationNames kDeleteMany{names::kDeleteManyLatencyUs,
                                          names::kDeleteManyAttempts,
                                          names::kDeleteManyBatchWrites,
                                          names::kDeleteManyOkTotal,
                                          names::kDeleteManyErrorTotal,
                                          names::kDeleteManyTimedOutTotal,
                                          names::kDeleteManyErrorTotal,
                                          names::kDeleteManyCommitUs,
                                          names::kDeleteManyRetryTotal,
                                          {},
                                          {},
                                          {},
                                          {},
                                          "DeleteMany exceeded max_retries",
                                          names::kDeleteManyCalls,
                                          names::kSpanDeleteMany,
                                          names::kDeleteManyKeys,
                                          names::kAttrItems,
                                          false};
  // This row is also the one returned after the switch, so it serves for a kind that matches no
  // case.
  static const OperationNames kWriteMany{names::kWriteManyLatencyUs,
                                         names::kWriteManyAttempts,
                                         names::kWriteManyBatchWrites,
                                         names::kWriteManyOkTotal,
                                         names::kWriteManyErrorTotal,
                                         names::kWriteManyTimedOutTotal,
                                         names::kWriteManyErrorTotal,
                                         names::kWriteManyCommitUs,
                                         names::kWriteManyRetryTotal,
                                         names::kWriteManyDedupMissTotal,
                                         names::kWriteManyObjectCreatedTotal,
                                         names::kWriteManyDedupHitTotal,
                                         names::kWriteManyNoopOverwriteTotal,
                                         "WriteMany exceeded max_retries",
                                         names::kWriteManyCalls,
                                         names::kSpanWriteMany,
                                         names::kWriteManyOps,
                                         names::kAttrItems,
                                         false};
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // kind that has no row yet.
  switch (kind) {
    case OperationKind::kPut:
      return kPut;
    case OperationKind::kGet:
      return kGet;
    case OperationKind::kDelete:
      return kDelete;
    case OperationKind::kPutMany:
      return kPutMany;
    case OperationKind::kGetMany:
      return kGetMany;
    case OperationKind::kDeleteMany:
      return kDeleteMany;
    case OperationKind::kWriteMany:
      break;
  }
  return kWriteMany;
}

// The initializers set names_ and observed_ before the body runs. Start depends on that, because
// Now() reads observed_ to decide whether to touch the clock.
OperationScope::OperationScope(OperationKind kind, MetricsSink* sink,
                               Tracer* tracer, int64_t key_bytes, int64_t size)
    : kind_(kind),
      names_(NamesFor(kind)),
      sink_(sink),
      observed_(sink != nullptr || tracer != nullptr) {
  // The call is counted before the clock starts, so this reporting is not part of the measured
  // latency, and a call that is never finished still shows up in the calls counter.
  if (sink != nullptr) {
    sink->Counter(names_.calls, 1);
    if (!names_.size.empty()) sink->Histogram(names_.size, size);
  }
  // The span has to exist before the attributes below, since Attribute does nothing while span_ is
  // null.
  Start(tracer, names_.span);
  if (names_.on_key) Attribute(names::kAttrKeyBytes, key_bytes);
  if (!names_.size_attribute.empty()) Attribute(names_.size_attribute, size);
}

// Works in two independent halves, metrics and span, so either hook can be absent.
Status OperationScope::Finish(const Status& status) {
  // Read first, so the cost of reporting stays out of the latency. With no hook set both times are
  // 0 and the difference goes unused.
  const int64_t latency = Now() - start_us;
  const OperationNames& n = names_;
  const bool transactional = !n.attempts.empty();
  if (sink_ != nullptr) {
    sink_->Histogram(n.latency, latency);
    if (transactional) {
      sink_->Histogram(n.attempts, attempts);
      // A zero wait is left out, so this histogram describes the operations that did wait, not the
      // share that waited. Its name is common to all kinds.
      if (txn_wait_us != 0) {
        sink_->Histogram(names::kTxnWaitUs, static_cast<int64_t>(txn_wait_us));
      }
      if (batch_writes > 0) sink_->Histogram(n.batch_writes, batch_writes);
    }
    // Exactly one outcome counter is raised per call. Error is the starting value, and a more
    // specific status replaces it: a Get that times out picks timed_out, which its row maps to the
    // Get error counter.
    std::string_view outcome = n.error;
    if (status.ok()) {
      outcome = n.ok;
    } else if (status.IsNotFound()) {
      outcome = n.not_found;
    } else if (status.IsTimedOut()) {
      outcome = n.timed_out;
    }
    sink_->Counter(outcome, 1);
  }
  if (span_ != nullptr) {
    span_->SetAttribute(names::kAttrLatencyUs, latency);
    if (transactional) span_->SetAttribute(names::kAttrAttempts, attempts);
    if (kind_ == OperationKind::kPut) {
      // The flags are sent as the integers 1 and 0. They are Put's alone, so other kinds do not
      // carry attributes that would always read 0.
      span_->SetAttribute(names::kAttrDedupHit, int64_t{dedup_hit});
      span_->SetAttribute(names::kAttrHadOld, int64_t{had_old});
      span_->SetAttribute(names::kAttrNoopOverwrite, int64_t{noop_overwrite});
    }
    // The label and the other closing attributes are set before End closes the span.
    span_->SetAttribute(names::kAttrStatus, StatusLabel(status));
    span_->End(status);
  }
  return status;
}

}  // namespace lumarith::internal
