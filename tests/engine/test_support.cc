/*
 * Runs a store against recorded hooks and a settable clock, and reaches its records without the
 * engine. The sink, the tracer and its spans append to one shared log, and the queries filter a
 * copy of that log by kind and name. The raw helpers open the database directly, run one callback
 * and close it again, so the writing ones need the store closed first. The fixture's constructor
 * wires the clock and log into the options, which a test may still change before Open.
 */
#include "engine/test_support.h"

#include <rocksdb/db.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "local/families.h"
#include "observability/operation_scope.h"

namespace lumarith::testing {

// calls() copies the list under the mutex, so this loop holds no lock and misses calls added
// meanwhile.
std::vector<std::string> RecordingLog::Names(const std::string& kind) const {
  std::vector<std::string> out;
  for (const HookCall& c : calls()) {
    if (c.kind == kind) out.push_back(c.name);
  }
  return out;
}

// Deltas of 2 and 3 give 5. A counter that was never reported gives 0, the same as one reported
// with 0.
int64_t RecordingLog::CounterTotal(const std::string& name) const {
  int64_t total = 0;
  for (const HookCall& c : calls()) {
    if (c.kind == "counter" && c.name == name) total += c.value;
  }
  return total;
}

std::vector<int64_t> RecordingLog::Samples(const std::string& name) const {
  std::vector<int64_t> out;
  for (const HookCall& c : calls()) {
    if (c.kind == "histogram" && c.name == name) out.push_back(c.value);
  }
  return out;
}

// Each match overwrites the one before, so the last wins. Text attributes are logged as
// "attr_text" and do not match here.
std::optional<int64_t> RecordingLog::Attribute(const std::string& name) const {
  std::optional<int64_t> out;
  for (const HookCall& c : calls()) {
    if (c.kind == "attr" && c.name == name) out = c.value;
  }
  return out;
}

void RecordingSink::Counter(std::string_view name, uint64_t delta) {
  log_->Add({"counter", std::string(name), static_cast<int64_t>(delta), 0, ""});
}

void RecordingSink::Histogram(std::string_view name, int64_t value) {
  log_->Add({"histogram", std::string(name), value, 0, ""});
}

void RecordingSink::Gauge(std::string_view name, double value) {
  if (with_gauge_) {
    log_->Add({"gauge", std::string(name), 0, value, ""});
  } else {
    // Takes the path of a sink that does not override Gauge.
    MetricsSink::Gauge(name, value);
  }
}

namespace {

// Entries carry no span identity, so overlapping spans can be told apart only by their order in
// the log. The shared pointer keeps the log alive even if a span outlives its tracer.
class RecordingSpan : public Span {
 public:
  explicit RecordingSpan(std::shared_ptr<RecordingLog> log)
      : log_(std::move(log)) {}
  void SetAttribute(std::string_view name, int64_t value) override {
    log_->Add({"attr", std::string(name), value, 0, ""});
  }
  void SetAttribute(std::string_view name, std::string_view value) override {
    log_->Add({"attr_text", std::string(name), 0, 0, std::string(value)});
  }
  void AddEvent(std::string_view name) override {
    log_->Add({"event", std::string(name), 0, 0, ""});
  }
  void End(const rocksdb::Status& status) override {
    // The name stays empty and the status label goes into text, so Names("end") yields one empty
    // string per ended span.
    log_->Add({"end", "", 0, 0, std::string(internal::StatusLabel(status))});
  }

 private:
  std::shared_ptr<RecordingLog> log_;
};

rocksdb::Status WithRawDb(
    const std::string& path,
    const std::function<rocksdb::Status(
        rocksdb::DB*, const std::vector<rocksdb::ColumnFamilyHandle*>&)>& fn,
    bool read_only) {
  std::vector<std::string> names;
  // RocksDB wants every existing column family named in a read-write open, so the list is read
  // first. Its status is dropped; the open below reports a database that cannot be opened.
  rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, &names)
      .PermitUncheckedError();
  const std::vector<rocksdb::ColumnFamilyDescriptor> cfs =
      internal::Families::Descriptors(rocksdb::ColumnFamilyOptions(),
                                      internal::FamilyGroups::Of(names));
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  rocksdb::Status s =
      read_only
          ? rocksdb::DB::OpenForReadOnly(rocksdb::DBOptions(), path, cfs,
                                         &handles, &db)
          : rocksdb::DB::Open(rocksdb::DBOptions(), path, cfs, &handles, &db);
  if (!s.ok()) return s;
  s = fn(db, handles);
  // Handles must be destroyed before the database they belong to, also when fn failed.
  for (auto* h : handles)
    db->DestroyColumnFamilyHandle(h).PermitUncheckedError();
  delete db;
  return s;
}

rocksdb::ColumnFamilyHandle* Family(
    const std::vector<rocksdb::ColumnFamilyHandle*>& handles,
    const std::string& name) {
  for (auto* h : handles) {
    if (h->GetName() == name) return h;
  }
  // The test is marked as failed, but the caller still gets a non-null handle, so the callback can
  // finish and the database is closed normally.
  ADD_FAILURE() << "no family " << name;
  return handles[0];
}

}  // namespace

std::unique_ptr<Span> RecordingTracer::StartSpan(std::string_view name) {
  log_->Add({"start_span", std::string(name), 0, 0, ""});
  return std::make_unique<RecordingSpan>(log_);
}

TempDir::TempDir() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "lumarith-test-XXXXXX")
          .string();
  // mkdtemp replaces the X characters in place, so tmpl holds the name of the created directory
  // afterwards.
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which would end the process from a
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

rocksdb::Status RawPut(const std::string& path, const std::string& family,
                       const std::string& key, const std::string& value) {
  return WithRawDb(
      path,
      [&](rocksdb::DB* db, const auto& handles) {
        return db->Put(rocksdb::WriteOptions(), Family(handles, family), key,
                       value);
      },
      false);
}

rocksdb::Status RawDelete(const std::string& path, const std::string& family,
                          const std::string& key) {
  return WithRawDb(
      path,
      [&](rocksdb::DB* db, const auto& handles) {
        return db->Delete(rocksdb::WriteOptions(), Family(handles, family),
                          key);
      },
      false);
}

std::vector<std::string> RawKeys(const std::string& path,
                                 const std::string& family) {
  std::vector<std::string> keys;
  rocksdb::Status s = WithRawDb(
      path,
      [&](rocksdb::DB* db, const auto& handles) {
        // The iterator must be gone before WithRawDb deletes the database, so it lives inside the
        // callback.
        std::unique_ptr<rocksdb::Iterator> it(
            db->NewIterator(rocksdb::ReadOptions(), Family(handles, family)));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
          keys.push_back(it->key().ToString());
        }
        // An iterator also becomes invalid on a read error, so its status tells that apart from
        // the end of the keys.
        return it->status();
      },
      true);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return keys;
}

uint64_t RawCount(const std::string& path, const std::string& family) {
  return RawKeys(path, family).size();
}

// Runs before the test body. The options point at clock_, which outlives the store because store_
// is declared last and so destroyed first.
StoreTest::StoreTest() {
  options_.clock = &clock_;
  options_.metrics = std::make_shared<RecordingSink>(log_);
  options_.tracer = std::make_shared<RecordingTracer>(log_);
  // Keep conflict tests quick.
  options_.retry_base_delay_us = 100;
  options_.retry_max_delay_us = 1000;
}

void StoreTest::Open() {
  rocksdb::Status s = Store::Open(path(), &store_, options_);
  // ASSERT returns from this helper alone; the test body goes on after a failed open.
  ASSERT_TRUE(s.ok()) << s.ToString();
}

void StoreTest::Reopen() {
  // The old store must release the database lock before the same path can be opened again.
  store_.reset();
  Open();
}

void StoreTest::MustPut(const std::string& key, const std::string& value) {
  rocksdb::Status s = store_->Put(key, value);
  ASSERT_TRUE(s.ok()) << s.ToString();
}

std::string StoreTest::MustGet(const std::string& key) {
  std::string value;
  rocksdb::Status s = store_->Get(key, &value);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(s.ok()) << key << ": " << s.ToString();
  return value;
}

std::string StoreTest::ObjectId(const std::string& key) {
  std::string id;
  rocksdb::Status s = store_->GetObjectId(key, &id);
  EXPECT_TRUE(s.ok()) << key << ": " << s.ToString();
  return id;
}

// Findings that are not corruption pass, and stay in the report for FindingCount to look up.
CheckReport StoreTest::ExpectConsistent() {
  CheckReport report;
  rocksdb::Status s = CheckStore(path(), options_, &report);
  EXPECT_TRUE(s.ok()) << s.ToString();
  for (const CheckFinding& f : report.findings) {
    EXPECT_FALSE(f.corruption) << f.kind << " x" << f.count << " first "
                               << (f.samples.empty() ? "" : f.samples[0]);
  }
  return report;
}

uint64_t FindingCount(const CheckReport& report, const std::string& kind) {
  for (const CheckFinding& f : report.findings) {
    if (f.kind == kind) return f.count;
  }
  return 0;
}

}  // namespace lumarith::testing
