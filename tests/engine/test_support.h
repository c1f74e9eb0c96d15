// Shared fixtures for the engine tests: a temp-directory store with reopen,
// raw record access, a fixed clock, and recording hooks.

#ifndef LUMARITH_TESTS_ENGINE_TEST_SUPPORT_H_
#define LUMARITH_TESTS_ENGINE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <rocksdb/status.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumarith/check.h"
#include "lumarith/hooks.h"
#include "lumarith/options.h"
#include "lumarith/store.h"

namespace lumarith::testing {

// A wall clock the test sets by hand.
class FixedClock : public Clock {
 public:
  explicit FixedClock(uint64_t now_us = 1'000'000'000'000'000) : now_(now_us) {}
  uint64_t WallClockMicros() override { return now_.load(); }
  void Set(uint64_t now_us) { now_.store(now_us); }
  void Advance(uint64_t delta_us) { now_.fetch_add(delta_us); }

 private:
  std::atomic<uint64_t> now_;
};

// One hook call, as the recording hooks saw it.
struct HookCall {
  std::string kind;  // "counter", "histogram", "gauge", "start_span",
                     // "attr", "event", "end"
  std::string name;
  int64_t value = 0;  // delta, sample or integer attribute
  double gauge = 0;
  std::string text;  // text attribute, or the status label at End
};

// Records metric and span calls, in order, into one shared log.
class RecordingLog {
 public:
  void Add(HookCall call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<HookCall> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }
  // Names of the calls of one kind, in order.
  std::vector<std::string> Names(const std::string& kind) const;
  // Sum of the counter deltas reported under `name`.
  int64_t CounterTotal(const std::string& name) const;
  // Samples of one histogram, in order.
  std::vector<int64_t> Samples(const std::string& name) const;
  // The last integer attribute of that name; empty when never set.
  std::optional<int64_t> Attribute(const std::string& name) const;
  // Span events, in order.
  std::vector<std::string> Events() const { return Names("event"); }

 private:
  mutable std::mutex mu_;
  std::vector<HookCall> calls_;
};

class RecordingSink : public MetricsSink {
 public:
  explicit RecordingSink(std::shared_ptr<RecordingLog> log,
                         bool with_gauge = true)
      : log_(std::move(log)), with_gauge_(with_gauge) {}
  void Counter(std::string_view name, uint64_t delta) override;
  void Histogram(std::string_view name, int64_t value) override;
  void Gauge(std::string_view name, double value) override;

 private:
  std::shared_ptr<RecordingLog> log_;
  bool with_gauge_;
};

class RecordingTracer : public Tracer {
 public:
  explicit RecordingTracer(std::shared_ptr<RecordingLog> log)
      : log_(std::move(log)) {}
  std::unique_ptr<Span> StartSpan(std::string_view name) override;

 private:
  std::shared_ptr<RecordingLog> log_;
};

// A fresh temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes or deletes one raw record of a closed store, bypassing the engine:
// for crafting damaged or legacy records.
rocksdb::Status RawPut(const std::string& path, const std::string& family,
                       const std::string& key, const std::string& value);
rocksdb::Status RawDelete(const std::string& path, const std::string& family,
                          const std::string& key);
// Number of records in one family of a (possibly open) store.
uint64_t RawCount(const std::string& path, const std::string& family);
// Every key of one family, in order.
std::vector<std::string> RawKeys(const std::string& path,
                                 const std::string& family);

// A store in a temp directory with a fixed clock and recording hooks.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest();

  // Opens (or reopens after Close) the store with options_.
  void Open();
  void Reopen();
  void Close() { store_.reset(); }

  // Puts, expecting OK.
  void MustPut(const std::string& key, const std::string& value);
  std::string MustGet(const std::string& key);
  std::string ObjectId(const std::string& key);

  // Runs the checker and expects no corruption; returns the report.
  CheckReport ExpectConsistent();

  const std::string& path() const { return dir_.path(); }

  TempDir dir_;
  FixedClock clock_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  Options options_;
  std::unique_ptr<Store> store_;
};

// The findings of `report` of one kind; 0 when absent.
uint64_t FindingCount(const CheckReport& report, const std::string& kind);

}  // namespace lumarith::testing

#endif  // LUMARITH_TESTS_ENGINE_TEST_SUPPORT_H_
