// The order of a write through a value pool, whichever backend drives it:
// a recording pool and a scripted backend side.

#include "core/value_pool.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace lumarith::internal {
namespace {

using rocksdb::Status;

// Keeps values in memory and records each call.
class RecordingPool final : public ValuePool {
 public:
  // The call is recorded before the failure check, so a refused write appears in calls but leaves
  // nothing in stored.
  Status Write(std::string_view name, std::string_view value,
               uint32_t* crc32c) override {
    calls.push_back("write " + std::string(name));
    if (fail_write) return Status::IOError("full");
    stored[std::string(name)] = std::string(value);
    *crc32c = static_cast<uint32_t>(value.size());
    return Status::OK();
  }
  Status Read(std::string_view, uint64_t, const uint32_t*, char*) override {
    return Status::NotSupported("unused");
  }
  // Removal is not added to calls; tests see it by the name missing from stored.
  Status Remove(std::string_view name, uint64_t) override {
    stored.erase(std::string(name));
    return Status::OK();
  }

  bool fail_write = false;
  std::vector<std::string> calls;
  // A map keeps the names sorted, so the list of leftovers compares in a fixed order.
  std::map<std::string, std::string> stored;
};

// What the backend side does in each round, and what it saw.
struct Script {
  bool fail_reserve = false;
  bool stored = false;  // the reservation finds the content stored
  // Per round: the publish's answer; rounds past the end publish OK.
  std::vector<Status> publishes;
  // Indexed by round like publishes; a round past its end does not ask for another reservation.
  std::vector<bool> reserve_again;
};

Script Stored() {
  Script script;
  script.stored = true;
  return script;
}

Script FailedReservation() {
  Script script;
  script.fail_reserve = true;
  return script;
}

Script Publishing(std::vector<Status> publishes,
                  std::vector<bool> reserve_again = {}) {
  Script script;
  script.publishes = std::move(publishes);
  script.reserve_again = std::move(reserve_again);
  return script;
}

// Logs into the pool's own call list, so steps of the backend and writes of the pool form one
// sequence that a case can compare whole.
class ScriptedWrite final : public PoolWrite {
 public:
  ScriptedWrite(RecordingPool* pool, Script script)
      : pool_(pool), script_(std::move(script)) {}

  Status Reserve(std::vector<PoolValue>* values) override {
    for (const PoolValue& v : *values) {
      // Every round starts from the bytes alone.
      EXPECT_TRUE(v.name.empty() && !v.upload && !v.written && !v.used);
    }
    pool_->calls.push_back("reserve");
    if (script_.fail_reserve) return Status::Busy("pins");
    for (PoolValue& v : *values) {
      // The name carries the round, so the table can tell a second upload, n1, from the first, n0.
      // Values of one round share a name, which is why no case uses more than one value.
      v.name = "n" + std::to_string(round_);
      v.upload = !script_.stored;
    }
    return Status::OK();
  }
  Status Publish(std::vector<PoolValue>* values, bool* again) override {
    pool_->calls.push_back("publish");
    // Only a publish moves the round on. With publishes {went} and reserve_again {true}, round 0
    // answers Incomplete and asks again; round 1 is past both lists, so it answers OK and does
    // not.
    const size_t r = round_++;
    Status s =
        r < script_.publishes.size() ? script_.publishes[r] : Status::OK();
    *again = r < script_.reserve_again.size() && script_.reserve_again[r];
    // A failed publish leaves used false, which is what makes Settle take back the bytes written
    // in that round.
    for (PoolValue& v : *values) v.used = s.ok();
    return s;
  }
  void Settle(const std::vector<PoolValue>& values, const Status& s) override {
    pool_->calls.push_back(s.ok() ? "settle ok" : "settle failed");
    for (const PoolValue& v : values) {
      // Content that was already stored has written false and must stay, since this write did not
      // create it.
      if (v.written && !v.used) pool_->Remove(v.name, v.bytes.size());
    }
  }
  void Reached(PoolStep step) override {
    // The order must match the values of PoolStep, which index this array.
    static const char* const kNames[] = {"reserved", "uploaded", "published"};
    pool_->calls.push_back(kNames[static_cast<int>(step)]);
  }

 private:
  RecordingPool* const pool_;
  Script script_;
  size_t round_ = 0;
};

// rounds is the limit given to WriteThroughPool and code the status it must return. calls is
// compared exactly, and stored lists the names left in the pool at the end.
struct Case {
  const char* name;
  int values;
  Script script;
  bool fail_write;
  int rounds;
  Status::Code code;
  std::vector<std::string> calls;
  std::vector<std::string> stored;
};

// A round whose publish fails is settled before the next reservation, so n0 is removed before n1
// is written. Without values there is neither a reservation nor a settlement. When both of two
// rounds ask again, the result is the TimedOut status passed in, not the Incomplete of the last
// publish.
TEST(ValuePoolTest, StepsInOrder) {
  const Status went = Status::Incomplete("went");
  const Case cases[] = {
      {"no large value: the publish alone",
       0,
       Script(),
       false,
       3,
       Status::kOk,
       {"publish"},
       {}},
      {"a new value",
       1,
       Script(),
       false,
       3,
       Status::kOk,
       {"reserve", "reserved", "write n0", "uploaded", "publish", "published",
        "settle ok"},
       {"n0"}},
      {"content stored: nothing written",
       1,
       Stored(),
       false,
       3,
       Status::kOk,
       {"reserve", "reserved", "uploaded", "publish", "published", "settle ok"},
       {}},
      {"a failed reservation writes nothing",
       1,
       FailedReservation(),
       false,
       3,
       Status::kBusy,
       {"reserve", "settle failed"},
       {}},
      {"a failed upload publishes nothing",
       1,
       Script(),
       true,
       3,
       Status::kIOError,
       {"reserve", "reserved", "write n0", "settle failed"},
       {}},
      {"a failed publish gives its bytes back",
       1,
       Publishing({Status::IOError("disk")}),
       false,
       3,
       Status::kIOError,
       {"reserve", "reserved", "write n0", "uploaded", "publish",
        "settle failed"},
       {}},
      {"content gone at the publish: reserved again",
       1,
       Publishing({went}, {true}),
       false,
       3,
       Status::kOk,
       {"reserve", "reserved", "write n0", "uploaded", "publish",
        "settle failed", "reserve", "reserved", "write n1", "uploaded",
        "publish", "published", "settle ok"},
       {"n1"}},
      {"gone in every round: the rounds run out",
       1,
       Publishing({went, went}, {true, true}),
       false,
       2,
       Status::kTimedOut,
       {"reserve", "reserved", "write n0", "uploaded", "publish",
        "settle failed", "reserve", "reserved", "write n1", "uploaded",
        "publish", "settle failed"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPool pool;
    pool.fail_write = c.fail_write;
    // Takes its own copy of the script and starts at round 0, so cases do not affect each other.
    ScriptedWrite write(&pool, c.script);
    std::vector<PoolValue> values;
    for (int i = 0; i < c.values; ++i) values.emplace_back("bytes");
    const Status s = WriteThroughPool(&pool, &write, &values, c.rounds,
                                      Status::TimedOut("rounds"));
    EXPECT_EQ(s.code(), c.code) << s.ToString();
    EXPECT_EQ(pool.calls, c.calls);
    std::vector<std::string> stored;
    for (const auto& [name, bytes] : pool.stored) stored.push_back(name);
    EXPECT_EQ(stored, c.stored);
  }
}

}  // namespace
}  // namespace lumarith::internal
