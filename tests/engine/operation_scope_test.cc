/*
 * Checks how a finished operation is turned into metric and trace calls. A recording sink and a
 * recording tracer share one log, so a single list shows the order of calls across both. The tests
 * set the fields of an OperationScope, pass a status to Finish, and compare the log with what that
 * kind of operation and outcome should report. Further cases cover the status labels, samples that
 * are skipped for a zero value, and scopes that lack one or both hooks.
 */
#include "observability/operation_scope.h"

#include <gtest/gtest.h>

#include "engine/test_support.h"

namespace lumarith::internal {
namespace {

using rocksdb::Status;
using testing::HookCall;
using testing::RecordingLog;
using testing::RecordingSink;
using testing::RecordingTracer;

// The subcode and the message play no part: TimedOut with kLockTimeout is still "timed_out". Codes
// without a label of their own, such as Incomplete, become "other".
TEST(StatusLabelTest, CodeDecides) {
  const std::pair<Status, const char*> cases[] = {
      {Status::OK(), "ok"},
      {Status::NotFound("x"), "not_found"},
      {Status::Corruption(), "corruption"},
      {Status::InvalidArgument(), "invalid_argument"},
      {Status::IOError(), "io_error"},
      {Status::TimedOut(Status::kLockTimeout), "timed_out"},
      {Status::Aborted(), "aborted"},
      {Status::Busy(), "busy"},
      {Status::TryAgain(), "try_again"},
      {Status::NotSupported(), "other"},
      {Status::Incomplete(), "other"},
  };
  for (const auto& [status, label] : cases) {
    EXPECT_EQ(StatusLabel(status), label) << status.ToString();
  }
}

// outcome_counter is the single counter the row may raise; the whole trace is compared, so a
// second one would fail the test.
struct FinishCase {
  OperationKind kind;
  Status status;
  const char* outcome_counter;
};

// Everything Finish reports, as "kind name" strings in order.
std::vector<std::string> Trace(const std::vector<HookCall>& calls) {
  std::vector<std::string> out;
  for (const HookCall& c : calls) {
    // Numbers are left out because a latency differs from run to run. An end call has no name,
    // which gives strings such as "end =ok".
    out.push_back(c.kind + " " + c.name + (c.text.empty() ? "" : "=" + c.text));
  }
  return out;
}

TEST(OperationScopeTest, FinishReportsInOrderForEveryOutcome) {
  // The same status can count differently by kind: NotFound is an error for a put but has its own
  // counter for get and delete, while TimedOut is an error only for a get.
  const FinishCase cases[] = {
      {OperationKind::kPut, Status::OK(), "lumarith.put.ok_total"},
      {OperationKind::kPut, Status::NotFound(), "lumarith.put.error_total"},
      {OperationKind::kPut, Status::TimedOut(), "lumarith.put.timed_out_total"},
      {OperationKind::kPut, Status::Corruption(), "lumarith.put.error_total"},
      {OperationKind::kPut, Status::NotSupported(), "lumarith.put.error_total"},
      {OperationKind::kGet, Status::OK(), "lumarith.get.ok_total"},
      {OperationKind::kGet, Status::NotFound(), "lumarith.get.not_found_total"},
      {OperationKind::kGet, Status::TimedOut(), "lumarith.get.error_total"},
      {OperationKind::kGet, Status::Corruption(), "lumarith.get.error_total"},
      {OperationKind::kGet, Status::NotSupported(), "lumarith.get.error_total"},
      {OperationKind::kDelete, Status::OK(), "lumarith.delete.ok_total"},
      {OperationKind::kDelete, Status::NotFound(),
       "lumarith.delete.not_found_total"},
      {OperationKind::kDelete, Status::TimedOut(),
       "lumarith.delete.timed_out_total"},
      {OperationKind::kDelete, Status::Corruption(),
       "lumarith.delete.error_total"},
      {OperationKind::kDelete, Status::NotSupported(),
       "lumarith.delete.error_total"},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(std::string(c.outcome_counter) + " " + c.status.ToString());
    auto log = std::make_shared<RecordingLog>();
    RecordingSink sink(log);
    RecordingTracer tracer(log);
    const char* prefix = c.kind == OperationKind::kPut   ? "lumarith.put."
                         : c.kind == OperationKind::kGet ? "lumarith.get."
                                                         : "lumarith.delete.";
    std::string status_label(StatusLabel(c.status));
    std::vector<std::string> expected;
    {
      // The inner block destroys the scope before the log is compared, so a second report from its
      // destructor would show up as extra entries.
      OperationScope scope(c.kind, &sink, &tracer, "span");
      scope.attempts = 2;
      scope.txn_wait_us = 0;  // no wait sample
      scope.batch_writes = 3;
      scope.dedup_hit = true;
      // Drops whatever was logged before Finish, so the expected list starts with the first call
      // Finish makes.
      log->Clear();
      Status returned = scope.Finish(c.status);
      EXPECT_EQ(returned.code(), c.status.code());
      EXPECT_EQ(returned.ToString(), c.status.ToString());
    }
    expected.push_back(std::string("histogram ") + prefix + "latency_us");
    // A get reports neither attempts nor batch writes, although both fields were set to nonzero
    // values above.
    if (c.kind != OperationKind::kGet) {
      expected.push_back(std::string("histogram ") + prefix + "attempts");
      expected.push_back(std::string("histogram ") + prefix + "batch_writes");
    }
    expected.push_back(std::string("counter ") + c.outcome_counter);
    expected.push_back("attr latency_us");
    if (c.kind != OperationKind::kGet) expected.push_back("attr attempts");
    if (c.kind == OperationKind::kPut) {
      expected.push_back("attr dedup_hit");
      expected.push_back("attr had_old");
      expected.push_back("attr noop_overwrite");
    }
    expected.push_back("attr_text status=" + status_label);
    expected.push_back("end =" + status_label);
    EXPECT_EQ(Trace(log->calls()), expected);
    // Trace drops the numbers, so the flags are read here: a set flag is recorded as 1, and one
    // left unset is recorded as 0 rather than skipped.
    if (c.kind == OperationKind::kPut) {
      EXPECT_EQ(log->Attribute("dedup_hit"), 1);
      EXPECT_EQ(log->Attribute("had_old"), 0);
    }
  }
}

TEST(OperationScopeTest, WaitSampleOnlyWhenWaitedAndNoHooksNoCalls) {
  auto log = std::make_shared<RecordingLog>();
  RecordingSink sink(log);
  {
    // A null tracer must not stop the metrics; each hook works without the other.
    OperationScope scope(OperationKind::kDelete, &sink, nullptr, "span");
    scope.attempts = 3;
    scope.txn_wait_us = 12;
    scope.batch_writes = 0;  // no batch sample
    scope.Finish(Status::TimedOut("Delete exceeded max_retries"));
  }
  // The wait sample has one name without the operation in it, unlike attempts and batch_writes.
  EXPECT_EQ(log->Samples("lumarith.txn.wait_us"), std::vector<int64_t>{12});
  EXPECT_TRUE(log->Samples("lumarith.delete.batch_writes").empty());
  EXPECT_EQ(log->Samples("lumarith.delete.attempts"), std::vector<int64_t>{3});

  // Without a tracer span() is null, so code that uses it must check first. Finish still hands the
  // status back.
  OperationScope silent(OperationKind::kPut, nullptr, nullptr, "span");
  EXPECT_EQ(silent.span(), nullptr);
  EXPECT_TRUE(silent.Finish(Status::Busy()).IsBusy());
}

}  // namespace
}  // namespace lumarith::internal
