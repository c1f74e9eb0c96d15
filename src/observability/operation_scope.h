// The measurement scope of one Put, Get or Delete.

#ifndef LUMARITH_OBSERVABILITY_OPERATION_SCOPE_H_
#define LUMARITH_OBSERVABILITY_OPERATION_SCOPE_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "lumarith/hooks.h"
#include "observability/monotonic.h"

namespace lumarith::internal {

// The label spans carry for a status; only the code decides it.
std::string_view StatusLabel(const rocksdb::Status& status);

enum class OperationKind {
  kPut,
  kGet,
  kDelete,
  kPutMany,
  kGetMany,
  kDeleteMany,
  kWriteMany
};

// The names an operation of one kind reports under; empty where the kind
// has no such report (Get makes no transaction of its own).
struct OperationNames {
  std::string_view latency;
  std::string_view attempts;
  std::string_view batch_writes;
  std::string_view ok;
  std::string_view not_found;  // the error counter where NotFound is an error
  std::string_view timed_out;  // the error counter where Get has none
  std::string_view error;
  std::string_view commit_us;
  std::string_view retry_total;
  // What the staging of one stored pair found (Put and PutMany).
  std::string_view dedup_miss_total;
  std::string_view object_created_total;
  std::string_view dedup_hit_total;
  std::string_view noop_overwrite_total;
  // The message of the TimedOut status that ends the attempts.
  const char* exceeded_max_retries;
  // What the start of an operation reports: the call, its span, and its
  // size where it has one (Put: the value's bytes; a batch: its items) as a
  // histogram and a span attribute.
  std::string_view calls;
  std::string_view span;
  std::string_view size;
  std::string_view size_attribute;
  bool on_key;  // an operation on one key, whose bytes the span carries
};
const OperationNames& NamesFor(OperationKind kind);

// Kept by an operation from its start to its end. Construction reads the
// start time and starts the span; Finish reports latency, outcome and the
// span's closing attributes exactly once. With no sink and no tracer every
// report is a null test.
class OperationScope {
 public:
  // Starts an operation of `kind` as the data path does: counts the call,
  // samples `size` where the kind has one, starts the kind's span and
  // attaches `key_bytes` (operations on one key) and `size` to it. `tracer`
  // and `sink` may be null.
  OperationScope(OperationKind kind, MetricsSink* sink, Tracer* tracer,
                 int64_t key_bytes, int64_t size);
  // Starts only the clock and the span `span_name`.
  OperationScope(OperationKind kind, MetricsSink* sink, Tracer* tracer,
                 std::string_view span_name)
      : kind_(kind),
        names_(NamesFor(kind)),
        sink_(sink),
        observed_(sink != nullptr || tracer != nullptr) {
    Start(tracer, span_name);
  }

  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

  // Reports the end of the operation, ends the span and returns `status`
  // unchanged.
  rocksdb::Status Finish(const rocksdb::Status& status);

  Span* span() const { return span_.get(); }
  const OperationNames& names() const { return names_; }

  // Monotonic microseconds, or 0 when nobody receives durations: with no
  // hook set the clock is never read.
  int64_t Now() const { return observed_ ? MonotonicMicros() : 0; }

  void Count(std::string_view name) const {
    if (sink_ != nullptr) sink_->Counter(name, 1);
  }
  void Sample(std::string_view name, int64_t value) const {
    if (sink_ != nullptr) sink_->Histogram(name, value);
  }
  void Event(std::string_view name) const {
    if (span_ != nullptr) span_->AddEvent(name);
  }
  void Attribute(std::string_view name, int64_t value) const {
    if (span_ != nullptr) span_->SetAttribute(name, value);
  }

  int64_t start_us = 0;
  int32_t attempts = 0;
  uint64_t txn_wait_us = 0;
  int32_t batch_writes = 0;
  bool dedup_hit = false;
  bool had_old = false;
  bool noop_overwrite = false;

 private:
  void Start(Tracer* tracer, std::string_view span_name) {
    // The start is read before the span starts, so the span's own cost
    // counts in the latency.
    start_us = Now();
    if (tracer != nullptr) span_ = tracer->StartSpan(span_name);
  }

  const OperationKind kind_;
  const OperationNames& names_;
  MetricsSink* const sink_;
  const bool observed_;
  std::unique_ptr<Span> span_;
};

}  // namespace lumarith::internal

#endif  // LUMARITH_OBSERVABILITY_OPERATION_SCOPE_H_
