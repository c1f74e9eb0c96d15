// The cluster backend against a real PostgreSQL and Ceph cluster, named by
// LUMARITH_CLUSTER_CONF (scripts/cluster.sh writes one). Without it, only
// the configuration parser is tested. Each test starts from an empty
// database and an empty pool.
//
// `cluster_test --crash-driver CONF POINT KEY VALUE_FILE INLINE MODE` is
// the subprocess of the crash tests: it opens the store (normalization
// MODE) and puts the file's bytes under KEY, which
// LUMARITH_TEST_CLUSTER_CRASH stops at POINT.

#include "lumarith/cluster.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "engine/test_support.h"
#include "lumarith/check.h"
#include "lumarith/store.h"

#ifdef LUMARITH_HAVE_CLUSTER
#include "cluster/pg.h"
#include "cluster/queries.h"
#include "cluster/rados_pool.h"
#include "core/findings.h"
#endif

// POSIX leaves this declaration to the program. RunDriver copies the list to build the environment
// of its child process.
extern char** environ;

namespace lumarith {
namespace {

using rocksdb::Status;

// The path of this binary, set by main before the tests run and executed by RunDriver. It stays
// empty in the crash driver's own process, which starts no child.
std::string g_self_exe;

// Evaluates the expression once and prints its text with the status. On failure it returns from
// the enclosing function, so it fits only functions and lambdas that return void.
#define ASSERT_OK(expr)                                     \
  do {                                                      \
    const ::rocksdb::Status _s = (expr);                    \
    ASSERT_TRUE(_s.ok()) << #expr << ": " << _s.ToString(); \
  } while (0)

// A value of `size` bytes drawn from `seed`: different seeds differ.
std::string MakeValue(size_t size, uint32_t seed) {
  // The generator's sequence is fixed by the standard, so a test can build the same value again
  // from its size and seed instead of keeping a copy.
  std::mt19937 gen(seed);
  std::string value(size, '\0');
  for (char& c : value) c = static_cast<char>(gen());
  return value;
}

// ---------------------------------------------------------------------------
// The configuration file, with or without a cluster.

class ConfigTest : public ::testing::Test {
 protected:
  // Each call writes the same path, so a later text replaces the earlier one. The temporary stream
  // closes at the end of its statement, which puts the bytes in the file before the parser opens
  // it.
  std::string Write(const std::string& text) {
    const std::string path = dir_.path() + "/cluster.conf";
    std::ofstream(path) << text;
    return path;
  }
  testing::TempDir dir_;
};

constexpr const char kRequired[] =
    "postgres = host=127.0.0.1 port=5 dbname=d user=u passfile=/p\n"
    "ceph_conf = /etc/ceph/x.conf\n"
    "ceph_client = client.lumarith\n"
    "rados_pool = lumarith\n";

// Covers comments, a blank line, spaces around a key and an equals sign without any. The postgres
// value contains equals signs of its own, so only the first one on a line may separate key from
// value.
TEST_F(ConfigTest, GoodFile) {
  const std::string path =
      Write("# lumarith cluster configuration\n\n" + std::string(kRequired) +
            "  inline_limit = 1024  \n# optional:\ngc_grace_seconds=7\n"
            "durability = async\n");
  ClusterOptions options;
  ASSERT_TRUE(ReadClusterConfig(path, &options).ok());
  EXPECT_EQ(options.postgres,
            "host=127.0.0.1 port=5 dbname=d user=u passfile=/p");
  EXPECT_EQ(options.ceph_conf, "/etc/ceph/x.conf");
  EXPECT_EQ(options.ceph_client, "client.lumarith");
  EXPECT_EQ(options.rados_pool, "lumarith");
  EXPECT_EQ(options.inline_limit_bytes, 1024u);
  EXPECT_EQ(options.gc_grace_seconds, 7u);
  EXPECT_EQ(options.durability, ClusterOptions::Durability::kAsync);

  // Defaults, and a relative ceph.conf taken beside the file.
  const std::string beside = Write(
      "postgres = dbname=d\nceph_conf = ceph/ceph.conf\n"
      "ceph_client = client.x\nrados_pool = p\n");
  ClusterOptions defaults;
  ASSERT_TRUE(ReadClusterConfig(beside, &defaults).ok());
  EXPECT_EQ(defaults.ceph_conf, dir_.path() + "/ceph/ceph.conf");
  EXPECT_EQ(defaults.inline_limit_bytes, 65536u);
  EXPECT_EQ(defaults.gc_grace_seconds, 3600u);
  EXPECT_EQ(defaults.durability, ClusterOptions::Durability::kSync);
}

struct BadConfig {
  const char* name;
  std::string text;
  const char* message;  // a part of the status message
};

TEST_F(ConfigTest, BadFiles) {
  const BadConfig cases[] = {
      {"unknown key", std::string(kRequired) + "inline_limt = 5\n",
       "cluster.conf:5: unknown key inline_limt"},
      {"missing key",
       "postgres = dbname=d\nceph_conf = /c\nceph_client = client.x\n",
       "cluster.conf: missing key rados_pool"},
      {"bad number", std::string(kRequired) + "gc_grace_seconds = 1h\n",
       "cluster.conf:5: gc_grace_seconds is not a number: 1h"},
      {"negative number", std::string(kRequired) + "inline_limit = -1\n",
       "cluster.conf:5: inline_limit is not a number: -1"},
      {"number too large",
       std::string(kRequired) + "inline_limit = 99999999999999999999\n",
       "inline_limit is not a number"},
      {"no equals sign", std::string(kRequired) + "rados_pool lumarith\n",
       "cluster.conf:5: expected key = value"},
      {"repeated key", std::string(kRequired) + "rados_pool = other\n",
       "cluster.conf:5: key rados_pool repeated (first on line 4)"},
      {"empty value", "postgres =\n", "cluster.conf:1: postgres is empty"},
      {"unknown durability", std::string(kRequired) + "durability = fast\n",
       "cluster.conf:5: durability must be sync or async"},
  };
  // The cases share one path, rewritten for each. Messages are compared as substrings, because the
  // full text also carries the status kind and the temporary directory.
  for (const BadConfig& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterOptions options;
    // A marker that has to survive: a file that fails to parse must not leave the caller with half
    // of its settings, even when its rados_pool line was read before the bad one.
    options.rados_pool = "untouched";
    const Status s = ReadClusterConfig(Write(c.text), &options);
    EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
    EXPECT_NE(s.ToString().find(c.message), std::string::npos) << s.ToString();
    EXPECT_EQ(options.rados_pool, "untouched");
  }
  // A file that is not there is an I/O error, unlike the invalid argument for bad contents, so a
  // caller can tell the two apart. A null output pointer counts as an invalid argument too.
  ClusterOptions options;
  const Status missing =
      ReadClusterConfig(dir_.path() + "/absent.conf", &options);
  EXPECT_TRUE(missing.IsIOError()) << missing.ToString();
  EXPECT_TRUE(ReadClusterConfig(Write(kRequired), nullptr).IsInvalidArgument());
}

#ifndef LUMARITH_HAVE_CLUSTER

// A build without the cluster libraries still has OpenCluster, which answers with a status, so
// callers need no conditional code.
TEST(ClusterNotBuilt, OpenSaysSo) {
  std::unique_ptr<Store> store;
  const Status s = Store::OpenCluster(ClusterOptions(), &store, Options());
  EXPECT_TRUE(s.IsNotSupported()) << s.ToString();
  EXPECT_NE(s.ToString().find("cluster backend not built"), std::string::npos);
}

#else  // LUMARITH_HAVE_CLUSTER

// Equal bytes; on a difference, the lengths and the first differing offset
// rather than megabytes of escaped bytes.
::testing::AssertionResult SameBytes(const std::string& actual,
                                     const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t i = 0;
  // Stops at the end of the shorter string, so when one is a prefix of the other the offset is the
  // shorter length: "abc" against "abcd" gives 3.
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) {
    ++i;
  }
  return ::testing::AssertionFailure()
         << actual.size() << " bytes where " << expected.size()
         << " were expected, first difference at " << i;
}

using cluster::PgConnection;
using cluster::PgParams;
using cluster::PgResult;
using cluster::RadosPool;

// ---------------------------------------------------------------------------
// Against the cluster.

constexpr const char* kTables[] = {"lumarith_meta", "lumarith_keys",
                                   "lumarith_objects", "lumarith_pins",
                                   "lumarith_gc"};

// What a store of schema version 1 lacks (the functions), and what one of
// version 2 lacks.
constexpr char kDropFunctions[] =
    "DROP FUNCTION IF EXISTS lumarith_put_inline, lumarith_adjust_refs, "
    "lumarith_queue_gc, lumarith_pin, lumarith_publish_pinned, "
    "lumarith_adjust_refs_many, lumarith_delete_keys";
// These two are the last of the seven names above. Dropping them leaves the five functions that a
// version 2 store has.
constexpr char kDropVersion3Functions[] =
    "DROP FUNCTION IF EXISTS lumarith_adjust_refs_many, lumarith_delete_keys";

// Each test looks at the store from two sides: through store_, as a program would, and through
// admin_ and pool_, which read the tables and the pool directly. SetUp leaves the store closed, so
// that a test can change cluster_ and options_ before it calls Open. Time stands still unless a
// test advances clock_ or sets options_.clock to null for real time.
class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* conf = std::getenv("LUMARITH_CLUSTER_CONF");
    // An empty variable counts as unset. The skip ends SetUp before it connects to anything, and
    // the test's body does not run.
    if (conf == nullptr || *conf == '\0') {
      GTEST_SKIP() << "LUMARITH_CLUSTER_CONF is not set (scripts/cluster.sh "
                      "start DIR prints one)";
    }
    conf_path_ = conf;
    ASSERT_TRUE(ReadClusterConfig(conf_path_, &cluster_).ok());
    // A low limit lets values of a few KiB take the path through RADOS. The grace period is in
    // seconds of the fixed clock, so tests pass it by advancing 61 seconds instead of waiting.
    cluster_.inline_limit_bytes = kInline;
    cluster_.gc_grace_seconds = 60;
    ASSERT_TRUE(PgConnection::Connect(cluster_.postgres, "", &admin_).ok());
    ASSERT_TRUE(RadosPool::Connect(cluster_, &pool_).ok());
    Reset();
    options_.clock = &clock_;
    options_.max_retries = 64;
  }

  void TearDown() override { store_.reset(); }

  // An empty database and an empty pool.
  void Reset() {
    // Dropping a table needs an exclusive lock on it, so the store's own sessions have to be gone
    // first.
    store_.reset();
    std::string drop = "DROP TABLE IF EXISTS";
    for (const char* table : kTables) {
      // Builds one statement, "DROP TABLE IF EXISTS lumarith_meta, lumarith_keys, ...". Naming all
      // the tables at once lets PostgreSQL drop them whatever refers to what among them. The
      // comparison is of pointers and finds the first element.
      drop += std::string(table == kTables[0] ? " " : ", ") + table;
    }
    ASSERT_TRUE(admin_->Run(drop).ok());
    ASSERT_TRUE(admin_->Run(kDropFunctions).ok());
    std::vector<RadosPool::Entry> entries;
    ASSERT_TRUE(pool_->List(&entries).ok());
    for (const auto& entry : entries) {
      ASSERT_TRUE(pool_->Remove(entry.oid, /*size=*/0).ok());
    }
  }

  void Open() {
    // The old store closes before the new one opens, so the fixture never has two at once. The new
    // one takes cluster_ and options_ as they are now, which is how a test reopens with other
    // settings.
    store_.reset();
    const Status s = Store::OpenCluster(cluster_, &store_, options_);
    ASSERT_TRUE(s.ok()) << s.ToString();
  }

  // The first column of the first row of `sql`, as text.
  std::string Sql(const std::string& sql) {
    // Also used for statements that return nothing, such as UPDATE. No row and a NULL both come
    // back as "", so a query that has to tell them apart must say so in its SQL.
    PgResult result;
    const Status s = admin_->Run(sql, &result);
    EXPECT_TRUE(s.ok()) << sql << ": " << s.ToString();
    return result.rows() == 0 || result.IsNull(0, 0) ? "" : result.String(0, 0);
  }

  // These are the names in the pool itself, so a value stored in several parts counts once for
  // each part.
  std::set<std::string> PoolObjects() {
    std::vector<RadosPool::Entry> entries;
    EXPECT_TRUE(pool_->List(&entries).ok());
    std::set<std::string> names;
    for (const auto& entry : entries) names.insert(entry.oid);
    return names;
  }

  void MustPut(const std::string& key, const std::string& value) {
    const Status s = store_->Put(key, value);
    ASSERT_TRUE(s.ok()) << key << ": " << s.ToString();
  }
  // A failed read is recorded and the test goes on with whatever value holds, since a function
  // returning a string cannot use the ASSERT macros.
  std::string MustGet(const std::string& key) {
    std::string value;
    const Status s = store_->Get(key, &value);
    EXPECT_TRUE(s.ok()) << key << ": " << s.ToString();
    return value;
  }
  uint64_t Objects() {
    uint64_t n = 0;
    EXPECT_TRUE(store_->CountUniqueValues(&n).ok());
    return n;
  }
  uint64_t Keys() {
    uint64_t n = 0;
    EXPECT_TRUE(store_->CountKeys(&n).ok());
    return n;
  }

  // The checker gets the configuration and not the store, so it works whether store_ is open or
  // closed.
  CheckReport Check() {
    CheckReport report;
    const Status s = CheckCluster(cluster_, options_, &report);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return report;
  }
  // Only findings marked as corruption fail. Leftovers that a later sweep or recount clears are
  // let through; a test that wants none of those either has to look at the findings itself.
  void ExpectClean() {
    const CheckReport report = Check();
    for (const CheckFinding& f : report.findings) {
      EXPECT_FALSE(f.corruption) << f.kind << " x" << f.count << " e.g. "
                                 << (f.samples.empty() ? "" : f.samples[0]);
    }
  }

  // The largest size kept in PostgreSQL: 4096 bytes stay inline, 4097 go to RADOS.
  static constexpr uint64_t kInline = 4096;
  std::string conf_path_;
  ClusterOptions cluster_;
  Options options_;
  // Counts microseconds, so Advance(11'000'000) is 11 seconds.
  testing::FixedClock clock_{1'700'000'000'000'000};
  std::unique_ptr<PgConnection> admin_;
  std::unique_ptr<RadosPool> pool_;
  // Declared last and so destroyed first, while the clock its options point to still exists.
  std::unique_ptr<Store> store_;
};

TEST_F(ClusterTest, OpenCreatesTheSchemaAndRefusesAnUnknownVersion) {
  Open();
  for (const char* table : kTables) {
    EXPECT_EQ(
        Sql(std::string("SELECT to_regclass('") + table + "') IS NOT NULL"),
        "t")
        << table;
  }
  EXPECT_EQ(Sql("SELECT value FROM lumarith_meta WHERE name = "
                "'schema_version'"),
            "3");
  // One stored key gives the refused open something it could damage; its row is counted again at
  // the end.
  MustPut("k", "v");
  store_.reset();

  // One above the version this build writes, as a newer build would leave it. The metadata and the
  // pool are recorded after this change and compared once the open has been refused.
  Sql("UPDATE lumarith_meta SET value = '4' WHERE name = 'schema_version'");
  const std::string before =
      Sql("SELECT string_agg(name || '=' || value, ',' ORDER BY name) FROM "
          "lumarith_meta");
  const std::set<std::string> objects_before = PoolObjects();
  const Status s = Store::OpenCluster(cluster_, &store_, options_);
  EXPECT_TRUE(s.IsNotSupported()) << s.ToString();
  EXPECT_NE(s.ToString().find("cluster schema version 4 is not supported by "
                              "this build (expects 3)"),
            std::string::npos)
      << s.ToString();
  EXPECT_EQ(store_, nullptr);
  EXPECT_EQ(Sql("SELECT string_agg(name || '=' || value, ',' ORDER BY name) "
                "FROM lumarith_meta"),
            before);
  EXPECT_EQ(Sql("SELECT count(*) FROM lumarith_keys"), "1");
  EXPECT_EQ(PoolObjects(), objects_before);
}

// A store of an older version (1: the tables without the functions; 2:
// without the batch functions) is read as it is by the tools that only
// read, and migrated once by an open, which keeps every key.
TEST_F(ClusterTest, AnOpenMigratesAnOlderStoreOnce) {
  const struct {
    const char* version;
    const char* drop;
  } kOlder[] = {{"1", kDropFunctions}, {"2", kDropVersion3Functions}};
  const std::string large(kInline * 3, 'L');
  // In LIKE an underscore matches any character, so it is escaped, with the backslash doubled for
  // C++. The schema condition keeps functions of the same name in other schemas out of the count.
  const std::string functions =
      "SELECT count(*) FROM pg_proc WHERE proname LIKE 'lumarith\\_%' "
      "AND pronamespace = current_schema()::regnamespace";
  for (const auto& older : kOlder) {
    SCOPED_TRACE(older.version);
    Reset();
    Open();
    MustPut("small", "v");
    MustPut("large", large);
    MustPut("twin", "v");
    MustPut("gone", "g");
    store_.reset();
    // An old store is made by taking a current one back: the functions its version lacked are
    // dropped and the recorded version is rewritten. The tables stay as they are.
    Sql(older.drop);
    Sql(std::string("UPDATE lumarith_meta SET value = '") + older.version +
        "' WHERE name = 'schema_version'");

    // The checker and the settings reader run before any open has migrated the store, so they have
    // to manage without the dropped functions.
    ExpectClean();
    StoreSettings settings;
    EXPECT_TRUE(ReadClusterSettings(cluster_, &settings).ok());

    // The first open migrates and the second finds version 3 already there. The calls inside use
    // the recreated functions and change what the second pass sees: "small" reads "v" and then
    // "w", and "gone" is deleted once and then not found. Both passes end with two objects, "w"
    // and the large value, because "v" loses its last key in the first.
    for (int open = 0; open < 2; ++open) {
      Open();
      EXPECT_EQ(Sql("SELECT value FROM lumarith_meta WHERE name = "
                    "'schema_version'"),
                "3");
      EXPECT_EQ(Sql(functions), "7");
      EXPECT_TRUE(SameBytes(MustGet("small"), open == 0 ? "v" : "w"));
      EXPECT_TRUE(SameBytes(MustGet("large"), large));
      MustPut("twin", "w");
      MustPut("small", "w");
      const Status deleted = store_->Delete("gone");
      EXPECT_TRUE(open == 0 ? deleted.ok() : deleted.IsNotFound())
          << deleted.ToString();
      EXPECT_EQ(Objects(), 2u);
      store_.reset();
    }
    ExpectClean();
  }
}

// The counts the put statement keeps: a count driven below 0 is the
// corruption it is, and the put changes nothing.
TEST_F(ClusterTest, APutThatWouldDriveACountBelowZeroIsCorruption) {
  Open();
  MustPut("k", "old");
  // Changed behind the store's back, the count no longer matches the key that uses the object.
  // Replacing "old" would take it from 0 to -1. The put must fail as a whole: the key still reads
  // "old" and no object for "new" is left.
  Sql("UPDATE lumarith_objects SET refs = 0");
  const Status s = store_->Put("k", "new");
  EXPECT_TRUE(s.IsCorruption()) << s.ToString();
  EXPECT_NE(s.ToString().find("refcount underflow"), std::string::npos)
      << s.ToString();
  EXPECT_TRUE(SameBytes(MustGet("k"), "old"));
  EXPECT_EQ(Sql("SELECT count(*) FROM lumarith_objects"), "1");
}

TEST_F(ClusterTest, NormalizationModeIsBoundOnceDataIsStored) {
  Open();
  store_.reset();
  // Empty: another mode is recorded instead.
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  Open();
  EXPECT_EQ(Sql("SELECT value FROM lumarith_meta WHERE name = "
                "'normalization_mode'"),
            "1");
  // Both values normalize to the same text and share one object. The store keeps the bytes that
  // came first, so "b" reads back with the spacing of "a".
  MustPut("a", "x  y");
  MustPut("b", " x y ");
  EXPECT_EQ(Objects(), 1u);
  EXPECT_TRUE(SameBytes(MustGet("b"), "x  y"));  // the first content's bytes
  store_.reset();
  options_.normalization_mode = NormalizationMode::NONE;
  const Status s = Store::OpenCluster(cluster_, &store_, options_);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_NE(s.ToString().find("the store was created with normalization "
                              "mode WHITESPACE, not NONE"),
            std::string::npos)
      << s.ToString();
}

// Sizes around the inline limit, the empty value and a few MiB: each put,
// read back, overwritten and deleted, with the bytes where they belong.
TEST_F(ClusterTest, RoundTripsAroundTheInlineLimit) {
  Open();
  const size_t sizes[] = {
      0, 1, kInline - 1, kInline, kInline + 1, (3 << 20) + 17, (9 << 20) + 5};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    // The seed grows with every value, so no two values of the same length are equal by design and
    // each overwrite is a real change.
    const std::string key = "key-" + std::to_string(size);
    const std::string first = MakeValue(size, seed++);
    MustPut(key, first);
    EXPECT_TRUE(SameBytes(MustGet(key), first));
    ObjectInfo info;
    ASSERT_TRUE(store_->GetObjectInfo(key, &info).ok());
    EXPECT_EQ(info.size_bytes, size);
    EXPECT_EQ(info.references, 1u);
    EXPECT_EQ(info.id.size(), 16u);
    // The limit itself is still inline. The query looks the object up by key, written as a
    // hexadecimal bytea literal so that any byte can appear in it.
    const bool large = size > kInline;
    EXPECT_EQ(Sql("SELECT rados_name IS NOT NULL FROM lumarith_objects o "
                  "JOIN lumarith_keys k ON k.object_id = o.id WHERE k.key = "
                  "'\\x" +
                  internal::Hex(key) + "'"),
              large ? "t" : "f");

    // Three bytes more also moves a value across the limit: 4095 becomes 4098 and 4096 becomes
    // 4099, so these overwrites replace an inline value with one in RADOS. The empty value becomes
    // one of 3 bytes.
    const std::string second = MakeValue(size + 3, seed++);
    MustPut(key, second);
    EXPECT_TRUE(SameBytes(MustGet(key), second));
    ASSERT_OK(store_->Delete(key));
    std::string value;
    EXPECT_TRUE(store_->Get(key, &value).IsNotFound());
    EXPECT_TRUE(store_->Delete(key).IsNotFound());
  }
  EXPECT_EQ(Keys(), 0u);
  EXPECT_EQ(Objects(), 0u);
  ExpectClean();
}

TEST_F(ClusterTest, DedupCountsSmallAndLarge) {
  Open();
  for (size_t size : {size_t{100}, size_t{kInline * 3}}) {
    SCOPED_TRACE(size);
    // Each size starts from an empty store, because the counts below are absolute.
    Reset();
    Open();
    const std::string value = MakeValue(size, 7);
    for (const char* key : {"a", "b", "c"}) MustPut(key, value);
    // The key already has this content, so the count must stay at 3. Adding a reference without
    // releasing the old one would make it 4.
    MustPut("a", value);  // no-op overwrite
    EXPECT_EQ(Keys(), 3u);
    EXPECT_EQ(Objects(), 1u);
    ObjectInfo info;
    ASSERT_TRUE(store_->GetObjectInfo("b", &info).ok());
    EXPECT_EQ(info.references, 3u);
    std::string id_a, id_c;
    ASSERT_TRUE(store_->GetObjectId("a", &id_a).ok());
    ASSERT_TRUE(store_->GetObjectId("c", &id_c).ok());
    EXPECT_EQ(id_a, id_c);

    // "a" moves to an object of its own, which takes the shared count from 3 to 2 and the number
    // of objects to 2. The two deletes then release the shared object and leave only "other".
    MustPut("a", "other");
    ASSERT_TRUE(store_->GetObjectInfo("b", &info).ok());
    EXPECT_EQ(info.references, 2u);
    EXPECT_EQ(Objects(), 2u);
    ASSERT_OK(store_->Delete("b"));
    ASSERT_OK(store_->Delete("c"));
    EXPECT_EQ(Objects(), 1u);
    // The large value's bytes wait for the grace period in the queue.
    EXPECT_EQ(Sql("SELECT count(*) FROM lumarith_gc"),
              size > kInline ? "1" : "0");
    ExpectClean();
  }
}

TEST_F(ClusterTest, BatchesAreAtomicAndDedupAcrossPairs) {
  Open();
  const std::string large = MakeValue(kInline * 2, 3);
  const std::string large2 = MakeValue(kInline * 2, 4);
  MustPut("z", large2);
  // Seven pairs on six keys: "b" appears twice and its last value wins, while "small" lives on
  // through "d". The large value is used by "a", "c" and "z", which makes 3 references, and moving
  // "z" onto it frees the object that "z" had before.
  const std::vector<KeyValue> items = {
      {"b", "small"}, {"a", large}, {"c", large}, {"d", "small"},
      {"b", "last"},  {"z", large}, {"e", ""},
  };
  ASSERT_TRUE(store_->PutMany(items).ok());
  EXPECT_EQ(Keys(), 6u);
  EXPECT_EQ(Objects(), 4u);  // small, last, large, ""
  std::vector<std::string> values;
  std::vector<Status> statuses;
  // There is one value and one status for each key asked for, in the same order and with repeats
  // kept. A missing key shows only in its own status; the call as a whole still succeeds.
  ASSERT_TRUE(
      store_->GetMany({"a", "b", "missing", "c", "a", "e"}, &values, &statuses)
          .ok());
  ASSERT_EQ(statuses.size(), 6u);
  EXPECT_TRUE(SameBytes(values[0], large));
  EXPECT_EQ(values[1], "last");
  EXPECT_TRUE(statuses[2].IsNotFound());
  EXPECT_TRUE(SameBytes(values[3], large));
  EXPECT_TRUE(SameBytes(values[4], large));
  EXPECT_TRUE(statuses[5].ok());
  EXPECT_EQ(values[5], "");
  ObjectInfo info;
  ASSERT_TRUE(store_->GetObjectInfo("z", &info).ok());
  EXPECT_EQ(info.references, 3u);

  uint64_t deleted = 0;
  // The repeated "a" counts once and "missing" not at all, so 2 keys go. The large value drops
  // from 3 references to the one of "z".
  ASSERT_TRUE(store_->DeleteMany({"a", "c", "missing", "a"}, &deleted).ok());
  EXPECT_EQ(deleted, 2u);
  ASSERT_TRUE(store_->GetObjectInfo("z", &info).ok());
  EXPECT_EQ(info.references, 1u);

  // A batch with a key the cluster cannot hold stores nothing.
  const std::string long_key(3000, 'k');
  const Status s = store_->PutMany({{"fresh", "x"}, {long_key, "y"}});
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_NE(s.ToString().find("key is 3000 bytes"), std::string::npos);
  std::string value;
  EXPECT_TRUE(store_->Get("fresh", &value).IsNotFound());
  EXPECT_TRUE(store_->Put(long_key, "y").IsInvalidArgument());
  ExpectClean();
}

// A batch is two round trips: the locks, then every change with the
// commit. A statement failing in the second leaves nothing of the batch,
// and the connection serves the calls after it; a batch whose answers
// run to megabytes while its statements are still being sent completes.
TEST_F(ClusterTest, BatchesFailWholeAndOutgrowTheSocketBuffers) {
  Open();
  MustPut("kept", "k");
  // A trigger that raises an error for one key makes the server itself refuse a statement in the
  // middle of the batch, after the client's own checks have passed.
  Sql(R"sql(
    CREATE OR REPLACE FUNCTION refuse_poison() RETURNS trigger
    LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.key = 'poison' THEN RAISE EXCEPTION 'poisoned key'; END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER refuse_poison BEFORE INSERT ON lumarith_keys
      FOR EACH ROW EXECUTE FUNCTION refuse_poison())sql");
  // The rounds are alike, so what an earlier failure left behind would show in a later one. "kept"
  // comes before the poisoned key in the batch and must still read "k". The delete finds neither
  // of its keys, which also shows that the store can still run a transaction.
  for (int round = 0; round < 3; ++round) {
    const Status s = store_->PutMany(
        {{"a", "x"}, {"kept", "y"}, {"poison", "z"}, {"b", MakeValue(10, 1)}});
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    EXPECT_NE(s.ToString().find("poisoned key"), std::string::npos)
        << s.ToString();
    EXPECT_EQ(Keys(), 1u);
    EXPECT_EQ(Objects(), 1u);
    EXPECT_EQ(MustGet("kept"), "k");
    uint64_t deleted = 0;
    ASSERT_TRUE(store_->DeleteMany({"a", "poison"}, &deleted).ok());
    EXPECT_EQ(deleted, 0u);
  }
  // Reset drops the tables and the store's own functions, but not this one, which would stay in
  // the database for later tests.
  Sql("DROP TRIGGER refuse_poison ON lumarith_keys; "
      "DROP FUNCTION refuse_poison()");

  // Long keys and distinct values: the keys' locks answer megabytes while
  // the digests to lock are still on their way.
  constexpr int kPairs = 30000;
  std::vector<std::string> keys, values;
  for (int i = 0; i < kPairs; ++i) {
    keys.push_back(std::string(500, 'k') + std::to_string(i));
    // 30000 keys share 15000 values, two keys to each. With the "k" stored earlier that makes
    // 15001 objects and 30001 keys, and deleting the batch leaves one of each.
    values.push_back("value " + std::to_string(i % (kPairs / 2)));
  }
  std::vector<KeyValue> items;
  for (int i = 0; i < kPairs; ++i) items.push_back({keys[i], values[i]});
  ASSERT_TRUE(store_->PutMany(items).ok());
  EXPECT_EQ(Keys(), kPairs + 1u);
  EXPECT_EQ(Objects(), kPairs / 2 + 1u);
  // The views point into keys, which has to stay unchanged until DeleteMany returns.
  const std::vector<std::string_view> views(keys.begin(), keys.end());
  uint64_t deleted = 0;
  ASSERT_TRUE(store_->DeleteMany(views, &deleted).ok());
  EXPECT_EQ(deleted, static_cast<uint64_t>(kPairs));
  EXPECT_EQ(Objects(), 1u);
  ExpectClean();
}

// What a connection does with a round trip of several statements: the
// first failure's status, nothing of the statements after it, and a
// statement first prepared behind the failure prepared again later.
TEST_F(ClusterTest, AConnectionRunsQueuedStatementsInOneRoundTrip) {
  std::unique_ptr<PgConnection> conn;
  ASSERT_TRUE(PgConnection::Connect(cluster_.postgres, "", &conn).ok());
  // Created through admin_, outside a transaction, so the table is visible to the other connection
  // at once.
  Sql("DROP TABLE IF EXISTS queued_test; CREATE TABLE queued_test (n bigint)");
  constexpr char kInsert[] = "INSERT INTO queued_test VALUES ($1)";
  constexpr char kCount[] = "SELECT count(*) FROM queued_test WHERE n >= $1";
  // The count is first prepared behind the failing division, so the server never gets to it. The
  // second round queues it again and so meets a connection that must not believe it is prepared.
  for (int round = 0; round < 2; ++round) {
    PgResult first, count;
    conn->BeginWithNext();
    // Statements are queued with the place for their result, and the results are looked at only
    // after Commit. The result objects therefore have to live until then.
    conn->Queue(kInsert, PgParams().Int64(1));
    conn->Queue("SELECT 1 / $1", PgParams().Int64(0), &first);
    conn->Queue(kCount, PgParams().Int64(0), &count);
    bool before_commit = false;
    // The flag tells that the failure came before the commit, so the transaction certainly did not
    // take effect. Without it a caller could not tell this from a commit whose answer was lost.
    const Status s = conn->Commit(&before_commit);
    EXPECT_TRUE(s.IsIOError()) << s.ToString();
    EXPECT_NE(s.ToString().find("division by zero"), std::string::npos);
    EXPECT_TRUE(before_commit);
    EXPECT_EQ(count.rows(), 0);
    EXPECT_FALSE(conn->broken());
  }
  PgResult count;
  // The inserts of both rounds were rolled back, so the count is 0. It also shows that the
  // statement works on this connection after the failures.
  ASSERT_TRUE(conn->Exec(kCount, PgParams().Int64(0), &count).ok());
  EXPECT_EQ(count.Int64(0, 0), 0);
  conn->BeginWithNext();
  conn->Queue(kInsert, PgParams().Int64(2));
  conn->Queue(kInsert, PgParams().Int64(3));
  // Runs inside the same transaction and sees its inserts: of 2 and 3, one is at least 3. The sum
  // of 5, read through admin_, shows that both were committed.
  conn->Queue(kCount, PgParams().Int64(3), &count);
  ASSERT_TRUE(conn->Commit().ok());
  EXPECT_EQ(count.Int64(0, 0), 1);
  EXPECT_EQ(Sql("SELECT sum(n) FROM queued_test"), "5");
  Sql("DROP TABLE queued_test");
}

TEST_F(ClusterTest, ListKeysInByteOrder) {
  Open();
  // A plain literal would end at the zero byte, so keys that contain one are built with a length.
  // The order under test is that of unsigned bytes, in which 0xff comes after every letter;
  // std::string compares the same way, so std::sort gives the expected list.
  const std::vector<std::string> keys = {
      std::string("a\0", 2),
      "a",
      "ab",
      std::string("a\xff", 2),
      "b",
      "\xff\xff",
      "\xff",
      "",
  };
  for (const std::string& key : keys) MustPut(key, "v");
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> out;
  ASSERT_TRUE(store_->ListKeys(&out, 0, "").ok());
  EXPECT_EQ(out, sorted);

  ASSERT_TRUE(store_->ListKeys(&out, 0, "a").ok());
  EXPECT_EQ(out, (std::vector<std::string>{"a", std::string("a\0", 2), "ab",
                                           std::string("a\xff", 2)}));
  // No byte is larger than 0xff, so this prefix has no successor that could serve as the upper end
  // of the range. The listing has to run to the end of the keys.
  ASSERT_TRUE(store_->ListKeys(&out, 0, "\xff").ok());
  EXPECT_EQ(out, (std::vector<std::string>{"\xff", "\xff\xff"}));
  // Resumed in pages of two, every key exactly once.
  std::vector<std::string> walked;
  // Unset means from the start. An empty string could not stand for that, because "" is itself a
  // key here.
  std::optional<std::string> after;
  // Eight keys fill four pages and the fifth comes back empty. The limit of ten ends the loop even
  // if a page fails to move on.
  for (int page = 0; page < 10; ++page) {
    ASSERT_TRUE(store_->ListKeys(&out, 2, "", after).ok());
    if (out.empty()) break;
    walked.insert(walked.end(), out.begin(), out.end());
    after = out.back();
  }
  EXPECT_EQ(walked, sorted);
}

TEST_F(ClusterTest, TimeToLiveExpiresAndPutRenews) {
  options_.default_ttl_seconds = 10;
  Open();
  const std::string large = MakeValue(kInline + 10, 5);
  MustPut("small", "s");
  MustPut("large", large);
  // One second past the time to live. Nothing has swept yet, so the objects are still stored and
  // the health figures count both as expired.
  clock_.Advance(11'000'000);
  std::string value;
  for (const char* key : {"small", "large"}) {
    const Status s = store_->Get(key, &value);
    EXPECT_TRUE(s.IsNotFound()) << s.ToString();
    EXPECT_NE(s.ToString().find("Object expired"), std::string::npos);
  }
  HealthStats health;
  ASSERT_TRUE(store_->GetHealth(&health).ok());
  EXPECT_EQ(health.expired_objects, 2u);
  MustPut("again", large);  // same content: renewed
  // The renewal belongs to the object and not to a key, so the older key "large" can be read again
  // too.
  EXPECT_TRUE(SameBytes(MustGet("large"), large));
  uint64_t removed = 0;
  ASSERT_TRUE(store_->Sweep(&removed).ok());
  EXPECT_EQ(removed, 1u);  // "s" expired; the renewed object stays
  EXPECT_TRUE(store_->Get("small", &value).IsNotFound());
  EXPECT_TRUE(SameBytes(MustGet("again"), large));
  // Content put again near the end of its object's time to live reads for a
  // full time to live from that put, small and large alike.
  for (const std::string& v :
       {std::string("near"), MakeValue(kInline + 10, 6)}) {
    // The first put would expire at 10 seconds. The second comes at 9, so at 18 the content is 9
    // seconds old and still readable. Had the second put only added a reference, both reads would
    // fail.
    MustPut("first", v);
    clock_.Advance(9'000'000);
    MustPut("second", v);
    clock_.Advance(9'000'000);
    EXPECT_TRUE(SameBytes(MustGet("second"), v));
    EXPECT_TRUE(SameBytes(MustGet("first"), v));
  }
  ExpectClean();
}

TEST_F(ClusterTest, OrphansPruneAndEviction) {
  // With collection off, an object that loses its last key stays in the store as an orphan until a
  // sweep, which gives the figures below something to count.
  options_.enable_gc = false;
  options_.lru_update_interval_seconds = 0;  // every read is recorded
  Open();
  MustPut("old", MakeValue(kInline * 2, 1));
  clock_.Advance(100'000'000);
  MustPut("mid", MakeValue(kInline * 2, 2));
  MustPut("orphan", "o");
  ASSERT_OK(store_->Delete("orphan"));
  // The count of unique values leaves the orphan out, while the health figures include it: 2
  // against 3.
  EXPECT_EQ(Objects(), 2u);
  HealthStats health;
  ASSERT_TRUE(store_->GetHealth(&health).ok());
  EXPECT_EQ(health.orphaned_objects, 1u);
  EXPECT_EQ(health.total_objects, 3u);

  uint64_t removed = 0;
  // "old" was stored 100 seconds ago and is past the limit of 50; the other two objects were
  // stored just now. Its key stays behind without an object, which is why GetObjectInfo can say
  // that the object was removed.
  ASSERT_TRUE(store_->Prune(50, 0, &removed).ok());
  EXPECT_EQ(removed, 1u);  // "old"
  std::string value;
  EXPECT_TRUE(store_->Get("old", &value).IsNotFound());
  ObjectInfo info;
  EXPECT_EQ(store_->GetObjectInfo("old", &info).ToString(),
            "NotFound: object removed");

  clock_.Advance(10'000'000);
  MustPut("new", MakeValue(kInline * 2, 3));
  clock_.Advance(10'000'000);
  EXPECT_TRUE(
      SameBytes(MustGet("mid"), MakeValue(kInline * 2, 2)));  // now the newest
  ASSERT_TRUE(store_->Flush().ok());  // the held touch is written
  // Two values of 8192 bytes and the orphan's single byte make 16385. The target of 8193 is met
  // once one of the large values is gone, so exactly one is evicted. "mid" was stored before "new"
  // but read after it, which makes "new" the one to go.
  ASSERT_TRUE(store_->EvictLRU(kInline * 2 + 1, &removed).ok());
  EXPECT_EQ(removed, 1u);  // "new", least recently used; the orphan stays
  EXPECT_TRUE(store_->Get("new", &value).IsNotFound());
  EXPECT_TRUE(SameBytes(MustGet("mid"), MakeValue(kInline * 2, 2)));

  ASSERT_TRUE(store_->Sweep(&removed).ok());
  EXPECT_EQ(removed, 1u);  // the orphan
  ASSERT_TRUE(store_->GetHealth(&health).ok());
  EXPECT_EQ(health.orphaned_objects, 0u);
  // Keys of removed objects release nothing when they go.
  ASSERT_OK(store_->Delete("old"));
  ExpectClean();
}

TEST_F(ClusterTest, SweepDeletesRadosBytesOnlyAfterTheGracePeriod) {
  cluster_.gc_grace_seconds = 30;
  Open();
  const std::string value = MakeValue(kInline * 5, 9);
  MustPut("k", value);
  const std::set<std::string> with_value = PoolObjects();
  ASSERT_EQ(with_value.size(), 1u);
  // Deleting the last key removes the object from the tables at once, but its bytes are only
  // queued: a reader that has just looked up the name may still be fetching them.
  ASSERT_OK(store_->Delete("k"));
  uint64_t removed = 0;
  ASSERT_TRUE(store_->Sweep(&removed).ok());
  EXPECT_EQ(PoolObjects(), with_value);  // not due yet

  // Put again within the grace period: the queued deletion goes.
  MustPut("k2", value);
  EXPECT_EQ(Sql("SELECT count(*) FROM lumarith_gc"), "0");
  // Past the time at which the first deletion was due. Had its row stayed in the queue, this sweep
  // would take the bytes that "k2" now uses.
  clock_.Advance(31'000'000);
  ASSERT_TRUE(store_->Sweep(&removed).ok());
  EXPECT_TRUE(SameBytes(MustGet("k2"), value));

  ASSERT_OK(store_->Delete("k2"));
  clock_.Advance(31'000'000);
  ASSERT_TRUE(store_->Sweep(&removed).ok());
  EXPECT_TRUE(PoolObjects().empty());
  EXPECT_EQ(Sql("SELECT count(*) FROM lumarith_gc"), "0");
  ExpectClean();
}

// Values larger than a RADOS part are split; every part is written, read
// and collected.
TEST_F(ClusterTest, ValuesSplitIntoParts) {
  // Set only around Open, so the part size has to be picked up while the store opens; the put
  // below still uses it.
  setenv("LUMARITH_TEST_CLUSTER_PART_BYTES", "1048576", 1);
  Open();
  unsetenv("LUMARITH_TEST_CLUSTER_PART_BYTES");
  // Three and a half MiB in parts of one MiB: three full parts and a half one, so four objects in
  // the pool.
  const std::string value = MakeValue((3 << 20) + (1 << 19), 11);
  MustPut("k", value);
  EXPECT_EQ(PoolObjects().size(), 4u);
  EXPECT_TRUE(SameBytes(MustGet("k"), value));
  ExpectClean();
  ASSERT_OK(store_->Delete("k"));
  clock_.Advance(61'000'000);
  uint64_t removed = 0;
  ASSERT_TRUE(store_->Sweep(&removed).ok());
  EXPECT_TRUE(PoolObjects().empty());
}

// A put of content whose deletion is queued, while sweeps with no grace
// period run: every put that returned reads back its value.
TEST_F(ClusterTest, RePutDuringSweepsNeverLosesBytes) {
  // Deletions are due as soon as they are queued, and with real time the sweeper competes with
  // every put below. This is the tightest race between reusing bytes and deleting them.
  cluster_.gc_grace_seconds = 0;
  options_.clock = nullptr;
  Open();
  const std::string value = MakeValue(kInline * 8, 21);
  std::atomic<bool> done{false};
  std::atomic<int> sweeps{0};
  std::thread sweeper([&] {
    uint64_t removed = 0;
    while (!done.load()) {
      const Status s = store_->Sweep(&removed);
      EXPECT_TRUE(s.ok()) << s.ToString();
      ++sweeps;
    }
  });
  // Joined however the loop below ends.
  struct Joiner {
    std::atomic<bool>* done;
    std::thread* thread;
    // A failed ASSERT returns from the test early, and destroying a thread that is still joinable
    // ends the process. Declared after the thread, this runs before the thread's destructor. After
    // a normal end the thread is already joined, hence the check.
    ~Joiner() {
      *done = true;
      if (thread->joinable()) thread->join();
    }
  } joiner{&done, &sweeper};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; i < 40 && std::chrono::steady_clock::now() < deadline; ++i) {
    // The keys rotate but the content is the same throughout, so each put wants the very bytes
    // that the round before has just queued for deletion.
    const std::string key = "k" + std::to_string(i % 3);
    const Status s = store_->Put(key, value);
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::string read;
    const Status g = store_->Get(key, &read);
    ASSERT_TRUE(g.ok()) << i << ": " << g.ToString();
    ASSERT_TRUE(SameBytes(read, value)) << i;
    // The last reference goes: the bytes are queued, due at once.
    ASSERT_OK(store_->Delete(key));
  }
  // Stopping the sweeper first leaves a single thread, so the last sweep is sure to see every
  // queued deletion and must empty the pool.
  done = true;
  sweeper.join();
  EXPECT_GT(sweeps.load(), 0);
  uint64_t removed = 0;
  ASSERT_TRUE(store_->Sweep(&removed).ok());
  EXPECT_TRUE(PoolObjects().empty());
  ExpectClean();
}

// Writers on overlapping keys and contents, small and large: conflicts are
// retried, and the counts agree with the keys afterwards.
TEST_F(ClusterTest, ConcurrentWritersKeepCountsExact) {
  options_.clock = nullptr;
  // Keeps waits short, so that a writer blocked by another gives up its lock request soon and
  // retries, up to the 64 times that SetUp allows.
  options_.lock_timeout_ms = 200;
  Open();
  std::vector<std::string> contents;
  // Seeds 0 and 2 give inline values, 1 and 3 give values in RADOS. Few contents on six keys make
  // collisions likely.
  for (uint32_t i = 0; i < 4; ++i) {
    contents.push_back(MakeValue(i % 2 == 0 ? 100 : kInline * 2, i));
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread repeats its own sequence of calls from run to run; only how the threads
      // interleave differs.
      std::mt19937 gen(t);
      for (int i = 0; i < 40; ++i) {
        const std::string key = "k" + std::to_string(gen() % 6);
        Status s;
        // A quarter deletes, a quarter batches of two, and half single puts. A batch may name one
        // key twice. A delete that finds nothing is no failure, since another thread may have
        // removed the key first.
        switch (gen() % 4) {
          case 0:
            s = store_->Delete(key);
            if (s.IsNotFound()) s = Status::OK();
            break;
          case 1:
            s = store_->PutMany(
                {{key, contents[gen() % 4]},
                 {"k" + std::to_string(gen() % 6), contents[gen() % 4]}});
            break;
          default:
            s = store_->Put(key, contents[gen() % 4]);
        }
        if (!s.ok()) {
          ADD_FAILURE() << s.ToString();
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const CheckReport report = Check();
  EXPECT_TRUE(report.ok());
  for (const CheckFinding& f : report.findings) {
    // Either finding would mean that a count and the keys disagree after the writers are done,
    // such as a reference added by an attempt that was then retried.
    EXPECT_NE(f.kind, "orphan");
    EXPECT_NE(f.kind, "refcount_mismatch");
  }
}

// One script of calls on a local store and on a cluster store: the same
// statuses, values and operation counters.
TEST_F(ClusterTest, SameOutcomesAsTheLocalStore) {
  const std::string large = MakeValue(kInline * 2, 8);
  struct Step {
    const char* op;  // put, get, delete
    const char* key;
    std::string value;
  };
  const std::vector<Step> script = {
      {"put", "a", "v"},   {"put", "b", "v"},   {"put", "a", "v"},
      {"get", "a", ""},    {"get", "nope", ""}, {"delete", "nope", ""},
      {"put", "c", large}, {"put", "d", large}, {"get", "d", ""},
      {"put", "c", "w"},   {"delete", "d", ""}, {"delete", "a", ""},
      {"delete", "b", ""}, {"get", "b", ""},    {"put", "", ""},
      {"get", "", ""},
  };
  struct Outcome {
    std::vector<std::string> results;
    std::map<std::string, int64_t> counters;
  };
  const std::vector<std::string> counters = {
      "lumarith.put.ok_total",
      "lumarith.put.dedup_hit_total",
      "lumarith.put.dedup_miss_total",
      "lumarith.put.object_created_total",
      "lumarith.put.noop_overwrite_total",
      "lumarith.gc.deleted_objects_total",
      "lumarith.get.ok_total",
      "lumarith.get.not_found_total",
      "lumarith.delete.ok_total",
      "lumarith.delete.not_found_total",
  };
  // Runs the script and writes each outcome as a line, such as "get a: OK 1", where the number is
  // the length of the value read. Comparing text checks the status message along with its kind.
  // The script covers repeated puts, shared content, missing keys and the empty key.
  auto run = [&](Store* store, testing::RecordingLog* log) {
    Outcome outcome;
    for (const Step& step : script) {
      Status s;
      std::string value;
      if (std::string(step.op) == "put") {
        s = store->Put(step.key, step.value);
      } else if (std::string(step.op) == "get") {
        s = store->Get(step.key, &value);
      } else {
        s = store->Delete(step.key);
      }
      outcome.results.push_back(std::string(step.op) + " " + step.key + ": " +
                                s.ToString() + " " +
                                std::to_string(value.size()));
    }
    // Null output pointers belong to the comparison: whatever the local store answers to them, the
    // cluster store has to answer too.
    outcome.results.push_back(store->Get("a", nullptr).ToString());
    uint64_t n = 0;
    outcome.results.push_back(store->Sweep(nullptr).ToString());
    outcome.results.push_back(store->CountKeys(&n).ToString() + " " +
                              std::to_string(n));
    outcome.results.push_back(store->CountUniqueValues(&n).ToString() + " " +
                              std::to_string(n));
    for (const std::string& name : counters) {
      outcome.counters[name] = log->CounterTotal(name);
    }
    return outcome;
  };

  auto local_log = std::make_shared<testing::RecordingLog>();
  testing::TempDir dir;
  Options local_options;
  local_options.metrics = std::make_shared<testing::RecordingSink>(local_log);
  std::unique_ptr<Store> local;
  ASSERT_OK(Store::Open(dir.path(), &local, local_options));
  const Outcome expected = run(local.get(), local_log.get());

  auto cluster_log = std::make_shared<testing::RecordingLog>();
  // The sink has to be in the options before Open. The cluster run gets a log of its own, so its
  // totals do not mix with those of the local run.
  options_.metrics = std::make_shared<testing::RecordingSink>(cluster_log);
  Open();
  const Outcome actual = run(store_.get(), cluster_log.get());
  EXPECT_EQ(actual.results, expected.results);
  EXPECT_EQ(actual.counters, expected.counters);
}

TEST_F(ClusterTest, FiguresAndTheCallsAClusterAnswersItsOwnWay) {
  options_.count_bytes_on_open = true;
  Open();
  const std::string large = MakeValue(kInline * 3, 4);
  MustPut("a", "12345");
  MustPut("b", large);
  MustPut("c", large);
  // "b" and "c" share the large value, so its bytes count once.
  EXPECT_EQ(store_->GetTotalStoreBytes(), 5 + large.size());
  store_.reset();
  Open();  // counted from the tables
  EXPECT_EQ(store_->GetTotalStoreBytes(), 5 + large.size());

  uint64_t n = 0;
  ASSERT_OK(store_->CountKeysApprox(&n));  // never analyzed: counted
  EXPECT_EQ(n, 3u);
  ASSERT_OK(store_->Compact());  // VACUUM ANALYZE
  ASSERT_OK(store_->CountKeysApprox(&n));
  EXPECT_EQ(n, 3u);
  ASSERT_OK(store_->CountUniqueValuesApprox(&n));
  EXPECT_EQ(n, 2u);
  // The exact figure depends on how PostgreSQL lays out its tables and on its overhead, so it is
  // only checked to exceed the value's own bytes.
  ASSERT_OK(store_->GetDiskUsage(&n));
  EXPECT_GT(n, large.size());
  ASSERT_OK(store_->GetTotalStoreBytesApprox(&n));
  EXPECT_GT(n, large.size());
  HealthStats health;
  ASSERT_OK(store_->GetHealth(&health));
  EXPECT_EQ(health.total_keys, 3u);
  EXPECT_EQ(health.total_objects, 2u);
  EXPECT_EQ(health.total_bytes, 5 + large.size());
  // Three keys over two objects.
  EXPECT_DOUBLE_EQ(health.dedup_ratio, 1.5);

  std::string value;
  // Incomplete says that the cache alone cannot answer, which is different from the key being
  // absent.
  EXPECT_TRUE(store_->GetCached("a", &value).IsIncomplete());
  const Status checkpoint = store_->Checkpoint("/tmp/nowhere");
  EXPECT_TRUE(checkpoint.IsNotSupported()) << checkpoint.ToString();
  ASSERT_OK(store_->Flush());
}

// ---------------------------------------------------------------------------
// A put that dies between its steps.

// Runs this binary as the crash driver; returns its exit status, or -1
// when it had to be killed.
int RunDriver(const std::string& conf, const std::string& point,
              const std::string& key, const std::string& value,
              uint64_t inline_limit,
              NormalizationMode mode = NormalizationMode::NONE) {
  testing::TempDir dir;
  const std::string value_file = dir.path() + "/value";
  // The value travels in a file because a command line argument ends at its first zero byte, and
  // these values hold arbitrary bytes.
  std::ofstream(value_file, std::ios::binary) << value;
  std::vector<std::string> args = {g_self_exe,
                                   "--crash-driver",
                                   conf,
                                   point,
                                   key,
                                   value_file,
                                   std::to_string(inline_limit),
                                   std::to_string(static_cast<int>(mode))};
  // An inherited crash point is left out, so that the list holds the variable once, with the point
  // asked for.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("LUMARITH_TEST_CLUSTER_CRASH=", 0) != 0) {
      env.push_back(*e);
    }
  }
  env.push_back("LUMARITH_TEST_CLUSTER_CRASH=" + point);
  // argv and envp only point into args and env, so those two must not change from here until the
  // child has started.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Everything is allocated before the fork. In a process with other threads the child may call
  // only async-signal-safe functions until it executes a new program, and allocating memory is not
  // one of them.
  const pid_t pid = fork();
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit leaves out the exit handlers and buffered output that
    // the child copied from the test process.
    _exit(127);
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  // With WNOHANG the call returns 0 while the child runs, so a child that hangs is noticed after
  // 120 seconds and killed. The waitpid after the kill collects it, so no zombie is left.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Death by a signal gives -1 as well, so it cannot pass for an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whether a put that dies at this point has already made its value the one that readers see.
struct CrashCase {
  const char* point;
  bool new_value_published;
};

TEST_F(ClusterTest, CrashBetweenStepsLeaksButNeverLoses) {
  const CrashCase cases[] = {
      {"after_pin", false},
      {"after_upload", false},
      {"after_publish", true},
  };
  // The driver is a process of its own and cannot share the fixed clock, so this store runs on
  // real time too. Without a grace period the sweep below can collect leftovers at once.
  options_.clock = nullptr;
  cluster_.gc_grace_seconds = 0;
  for (const CrashCase& c : cases) {
    SCOPED_TRACE(c.point);
    Reset();
    Open();
    const std::string old_value = MakeValue(kInline * 3, 1);
    const std::string new_value = MakeValue(kInline * 5, 2);
    MustPut("k", old_value);
    // A bystander: an object that no repair may touch. It is the second of the two objects
    // expected at the end.
    MustPut("other", new_value.substr(0, kInline * 4));
    // 86 is the status of a process stopped at the crash point. The driver itself returns 0 or 2
    // to 5, and a failed execve gives 127, so none of those can be mistaken for it.
    ASSERT_EQ(RunDriver(conf_path_, c.point, "k", new_value, kInline), 86);
    EXPECT_TRUE(
        SameBytes(MustGet("k"), c.new_value_published ? new_value : old_value));
    // Before the repair the leak is visible, and it is no damage.
    CheckReport report = Check();
    EXPECT_TRUE(report.ok());

    uint64_t fixed = 0;
    // A put that died before publishing leaves one object with a count that no key accounts for,
    // and the recount corrects it. After publishing the counts already agree with the keys, so
    // nothing is corrected.
    ASSERT_TRUE(RecountReferences(*store_, &fixed).ok());
    EXPECT_EQ(fixed, c.new_value_published ? 0u : 1u);
    uint64_t removed = 0;
    ASSERT_TRUE(store_->Sweep(&removed).ok());
    report = Check();
    EXPECT_TRUE(report.ok());
    // Stricter than ExpectClean: after the recount and the sweep no finding of any kind may
    // remain.
    EXPECT_TRUE(report.findings.empty())
        << report.findings[0].kind << " " << report.findings[0].samples[0];
    EXPECT_EQ(Objects(), 2u);
    EXPECT_EQ(Sql("SELECT count(*) FROM lumarith_pins"), "0");
    // The next put of the same content completes the story.
    MustPut("k", new_value);
    EXPECT_TRUE(SameBytes(MustGet("k"), new_value));
    ExpectClean();
  }
}

// Under normalization, equivalent large values with different bytes share
// one object. A put whose upload died leaves the object without bytes; the
// next equivalent put stores its own, and the dead one's are collected.
TEST_F(ClusterTest, EquivalentLargeValuesAdoptTheBytesThatArrive) {
  options_.clock = nullptr;
  options_.normalization_mode = NormalizationMode::WHITESPACE;
  cluster_.gc_grace_seconds = 0;
  Open();
  std::string text;
  std::mt19937 gen(5);
  // Letters only, so normalization has nothing to change inside the text. The three values below
  // differ only in spaces at the ends and become equal.
  for (size_t i = 0; i < kInline * 3; ++i) {
    text.push_back(static_cast<char>('a' + gen() % 26));
  }
  const std::string first = text + "  ";
  const std::string second = "  " + text;
  ASSERT_EQ(RunDriver(conf_path_, "after_upload", "k1", first, kInline,
                      NormalizationMode::WHITESPACE),
            86);
  ASSERT_EQ(PoolObjects().size(), 1u);  // the dead put's bytes
  MustPut("k2", second);
  EXPECT_TRUE(SameBytes(MustGet("k2"), second));
  MustPut("k3", text);  // dedups onto the stored bytes
  // "k3" was put without spaces but reads back the bytes of "k2", the first complete upload, just
  // as with small values.
  EXPECT_TRUE(SameBytes(MustGet("k3"), second));
  EXPECT_EQ(Objects(), 1u);
  std::string value;
  EXPECT_TRUE(store_->Get("k1", &value).IsNotFound());

  uint64_t fixed = 0;
  // The dead put still counts as a reference. Once that is taken off, only "k2" and "k3" are left,
  // which gives the 2 references checked below.
  ASSERT_OK(RecountReferences(*store_, &fixed));
  EXPECT_EQ(fixed, 1u);
  uint64_t removed = 0;
  ASSERT_OK(store_->Sweep(&removed));
  EXPECT_EQ(PoolObjects().size(), 1u);  // the dead put's bytes are gone
  EXPECT_TRUE(SameBytes(MustGet("k2"), second));
  ObjectInfo info;
  ASSERT_OK(store_->GetObjectInfo("k3", &info));
  EXPECT_EQ(info.references, 2u);
  // The size is that of the stored bytes, 12290 with the two spaces, and not the 12288 of the text
  // put under "k3".
  EXPECT_EQ(info.size_bytes, second.size());
  ExpectClean();
}

// ---------------------------------------------------------------------------
// Refused opens, and the connection going away.

struct BadCluster {
  const char* name;
  std::function<void(ClusterOptions*, const std::string& dir)> change;
  // Points to the Status test that has to hold, called through the status in the loop below.
  bool (Status::*code)() const;
  const char* message;
};

TEST_F(ClusterTest, BadConfigurationIsRefusedAndTouchesNothing) {
  testing::TempDir dir;
  const BadCluster cases[] = {
      {"unreachable PostgreSQL",
       [](ClusterOptions* c, const std::string&) { c->postgres += " port=1"; },
       &Status::IsIOError, "PostgreSQL: "},
      {"wrong password",
       [](ClusterOptions* c, const std::string& dir) {
         const std::string passfile = dir + "/wrong.pgpass";
         std::ofstream(passfile) << "*:*:*:*:wrong-password\n";
         // libpq ignores a password file that group or others can read. With a wider mode no
         // password would be sent and the error would be a different one.
         chmod(passfile.c_str(), 0600);
         c->postgres += " passfile=" + passfile;
       },
       &Status::IsIOError, "password authentication failed"},
      {"missing pool",
       [](ClusterOptions* c, const std::string&) {
         c->rados_pool = "no_such_pool";
       },
       &Status::IsInvalidArgument, "RADOS pool no_such_pool does not exist"},
      {"unreadable ceph.conf",
       [](ClusterOptions* c, const std::string& dir) {
         c->ceph_conf = dir + "/absent.conf";
       },
       &Status::IsIOError, "RADOS: cannot read"},
  };
  for (const BadCluster& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy, so exactly one setting is wrong at a time.
    ClusterOptions bad = cluster_;
    c.change(&bad, dir.path());
    std::unique_ptr<Store> store;
    const Status s = Store::OpenCluster(bad, &store, options_);
    EXPECT_TRUE((s.*c.code)()) << s.ToString();
    EXPECT_NE(s.ToString().find(c.message), std::string::npos) << s.ToString();
    EXPECT_EQ(store, nullptr);
    // SetUp left the database without tables and no case opens the store successfully, so a table
    // here would come from the refused open.
    EXPECT_EQ(Sql("SELECT to_regclass('lumarith_meta') IS NULL"), "t");
    EXPECT_TRUE(PoolObjects().empty());
  }
}

TEST_F(ClusterTest, CallsAfterTheServerDroppedTheConnectionsWork) {
  Open();
  MustPut("small", "s");
  MustPut("large", MakeValue(kInline * 2, 1));
  // Every connection of the store goes, as in a server restart: the pool's
  // and the session's.
  const auto drop = [&] {
    // Ends the sessions that carry the store's application name, except the one running this
    // query.
    Sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE application_name = 'lumarith' AND pid <> pg_backend_pid()");
  };
  // Each kind of call, first on connections the server dropped.
  const std::function<Status()> calls[] = {
      [&] {
        std::string value;
        return store_->Get("small", &value);
      },
      [&] { return store_->Put("large2", MakeValue(kInline * 2, 2)); },
      [&] {
        return store_->PutMany({{"m1", "x"}, {"m2", "y"}});
      },
      [&] { return store_->Delete("m1"); },
      [&] {
        uint64_t deleted = 0;
        return store_->DeleteMany({"m2", "none"}, &deleted);
      },
  };
  for (const auto& call : calls) {
    drop();
    const Status s = call();
    EXPECT_TRUE(s.ok()) << s.ToString();
  }
  // "small", "large" and "large2" are left: the calls above stored "m1" and "m2" and deleted them
  // again.
  EXPECT_EQ(Keys(), 3u);
  // A call that was mid-way fails with the server's message or succeeds.
  std::atomic<bool> stop{false};
  // While this thread runs it alone uses admin_, through Sql; the loop below touches only store_.
  // Keep it so until the join, as a libpq connection must not be used by two threads at once.
  std::thread dropper([&] {
    for (int i = 0; i < 5 && !stop; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      drop();
    }
  });
  for (int i = 0; i < 30; ++i) {
    // Alternates inline values with values in RADOS, so that a dropped connection can hit either
    // kind of put in the middle.
    const Status s = store_->Put("k" + std::to_string(i % 4),
                                 MakeValue(i % 2 ? 10 : kInline * 2, i));
    EXPECT_TRUE(s.ok() || s.IsIOError()) << s.ToString();
    if (s.IsIOError()) {
      EXPECT_NE(s.ToString().find("PostgreSQL"), std::string::npos);
    }
  }
  stop = true;
  dropper.join();
  MustPut("after", "a");
  EXPECT_TRUE(SameBytes(MustGet("after"), "a"));
  uint64_t fixed = 0;
  // A put cut off in the middle may leave a count too high. How many there are depends on timing,
  // so the number is not checked, only that the store is clean afterwards.
  ASSERT_TRUE(RecountReferences(*store_, &fixed).ok());
  ExpectClean();
}

// A real restart of PostgreSQL between calls (scripts/cluster.sh, or the
// script LUMARITH_CLUSTER_SCRIPT names): every connection of the store is
// gone, and the next calls work, the session lock included.
TEST_F(ClusterTest, CallsAfterAServerRestartWork) {
  const char* env_script = std::getenv("LUMARITH_CLUSTER_SCRIPT");
  const std::string script =
      env_script != nullptr
          ? env_script
          : std::string(LUMARITH_SOURCE_DIR) + "/scripts/cluster.sh";
  if (access(script.c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no " << script << " to restart PostgreSQL with";
  }
  Open();
  const std::string large = MakeValue(kInline * 2, 3);
  MustPut("small", "s");
  MustPut("large", large);
  // The directory of the configuration file is the one the script keeps its cluster in, and the
  // script takes it as its argument.
  const std::string dir = conf_path_.substr(0, conf_path_.rfind('/'));
  // Success is needed here: if the restart failed, the calls below would pass without having met a
  // lost connection. The timeout keeps a stuck script from hanging the test.
  ASSERT_EQ(std::system(("timeout 120 bash " + script + " restart-postgres " +
                         dir + " >/dev/null 2>&1")
                            .c_str()),
            0);
  EXPECT_EQ(MustGet("small"), "s");
  EXPECT_TRUE(SameBytes(MustGet("large"), large));
  MustPut("large2", MakeValue(kInline * 2, 4));  // a pin: a new session
  ASSERT_OK(store_->Delete("large"));
  uint64_t fixed = 0;
  ASSERT_OK(RecountReferences(*store_, &fixed));
  // The restart fell between calls, so no put was interrupted and every count is still right.
  EXPECT_EQ(fixed, 0u);
  // The restart also ended the fixture's own connection.
  ASSERT_TRUE(PgConnection::Connect(cluster_.postgres, "", &admin_).ok());
  ExpectClean();
}

TEST_F(ClusterTest, ClosedStoreAndForeignStore) {
  Open();
  // The object still exists after Close, so later calls have to answer with a status instead of
  // using connections that are gone.
  store_->Close();
  std::string value;
  EXPECT_EQ(store_->Get("k", &value).ToString(),
            "Invalid argument: db is closed");
  EXPECT_EQ(store_->Put("k", "v").ToString(), "Invalid argument: db is closed");
  uint64_t fixed = 0;
  EXPECT_EQ(RecountReferences(*store_, &fixed).ToString(),
            "Invalid argument: db is closed");
  store_->Close();  // again: a no-op

  testing::TempDir dir;
  std::unique_ptr<Store> local;
  ASSERT_TRUE(Store::Open(dir.path(), &local, Options()).ok());
  // Recounting works on the cluster's tables, so a local store is turned down by name even though
  // it is open.
  EXPECT_EQ(RecountReferences(*local, &fixed).ToString(),
            "Invalid argument: not a cluster store");
}

#endif  // LUMARITH_HAVE_CLUSTER

}  // namespace

// The crash driver: one put through a store of its own.
int CrashDriver(int argc, char** argv) {
  // The program name, the flag and six arguments. Each failure has its own exit status, which
  // tells the parent what went wrong: 2 for the arguments, 3 for the configuration, 4 for the open
  // and 5 for the put. 0 means the put finished without meeting the crash point.
  if (argc != 8) return 2;
  ClusterOptions cluster;
  if (!ReadClusterConfig(argv[2], &cluster).ok()) return 3;
  // The tests change the limit and the grace period in memory and not in the file, so the child
  // has to be given the one and set the other itself.
  cluster.inline_limit_bytes = std::strtoull(argv[6], nullptr, 10);
  cluster.gc_grace_seconds = 0;
  Options options;
  // Has to be the mode of the parent's store, since a store that holds data refuses to open under
  // another.
  options.normalization_mode =
      static_cast<NormalizationMode>(std::atoi(argv[7]));
  std::unique_ptr<Store> store;
  if (!Store::OpenCluster(cluster, &store, options).ok()) return 4;
  std::ifstream in(argv[5], std::ios::binary);
  // The extra parentheses keep this from being read as the declaration of a function.
  const std::string value((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  return store->Put(argv[4], value).ok() ? 0 : 5;
}

}  // namespace lumarith

int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so the driver's arguments are not parsed as test flags and
  // no test runs in the child.
  if (argc > 1 && std::string(argv[1]) == "--crash-driver") {
    return lumarith::CrashDriver(argc, argv);
  }
  char self[4096];
  // readlink does not add a terminating zero, so the string is built from the returned length. If
  // the link cannot be read, argv[0] has to do, which works only while it can be resolved from the
  // current directory.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  lumarith::g_self_exe =
      n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
