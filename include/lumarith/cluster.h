// The cluster backend of lumarith::Store: metadata in PostgreSQL, value
// bytes above an inline limit in a Ceph RADOS pool.
//
// Store::OpenCluster opens a store that any number of processes on any
// number of machines may open at once on the same database and pool. It
// keeps the contract of store.h, with the differences stated there and
// below.
//
// Layout (schema version 1, created by the first open of an empty database
// in one transaction):
//
//   lumarith_meta     name -> value: "schema_version", and the settings a
//                     store binds (normalization mode, default time to live)
//   lumarith_keys     key (bytea, primary key) -> object id
//   lumarith_objects  id (16 random bytes) -> digest (unique), size,
//                     creation and last-access times (microseconds), reference
//                     count, and the bytes: `inline_value` for a value of at
//                     most inline_limit_bytes, else `rados_name`, the RADOS
//                     object holding them; `stored` is false while a large
//                     value's upload is in flight. Indexed by (last access,
//                     id) for LRU order and by creation time for TTL scans.
//   lumarith_pins     one row per large put in flight: the reference its
//                     first step took, the RADOS name it uploads, and the
//                     session (a PostgreSQL advisory lock the opening store
//                     holds) that owns it
//   lumarith_gc       RADOS name -> size, due time: RADOS objects to delete
//                     once the grace period has passed
//
// A RADOS object is named by the lower-case hex SHA-256 of the exact bytes
// it holds (with normalization NONE, the content digest). A value larger
// than the OSDs' osd_max_object_size is split into parts named NAME,
// NAME.1, NAME.2, ...; the last write of each part sets its xattr
// "lumarith.size", which marks the part complete.
//
// A large put takes three steps: (1) a transaction pins the content (finds
// or creates its object, adds a reference, records the pin, cancels any
// pending deletion of its RADOS name); (2) the bytes are written to RADOS
// unless the object already holds them, in 4 MiB pieces with up to four in
// flight; (3) a second transaction removes the pin, points the key at the
// object (the pin's reference becomes the key's) and releases the object
// the key held before. A process that dies between the steps leaves a pin
// behind: a reference too many, never one too few, which
// RecountReferences takes back.
//
// A RADOS object is deleted only by Sweep, only once its deletion is due,
// and only inside the transaction that holds the lumarith_gc row's lock and
// finds no object row and no pin naming it, so a put of the same content
// during the grace period never loses its bytes.

#ifndef LUMARITH_CLUSTER_H_
#define LUMARITH_CLUSTER_H_

#include <rocksdb/status.h>

#include <cstdint>
#include <string>

#include "lumarith/check.h"
#include "lumarith/options.h"
#include "lumarith/settings.h"
#include "lumarith/store.h"

namespace lumarith {

// Where a cluster store lives. No secret belongs here: the PostgreSQL
// password comes from the libpq passfile the connection string names, the
// Ceph key from the keyring ceph.conf names.
struct ClusterOptions {
  // libpq connection string, e.g. "host=127.0.0.1 port=5432 dbname=lumarith
  // user=lumarith passfile=/path/pgpass sslmode=disable". A connect_timeout
  // of 10 seconds applies unless the string sets one.
  std::string postgres;
  // Path of the ceph.conf the RADOS client reads. Its client_mount_timeout,
  // rados_mon_op_timeout and rados_osd_op_timeout apply when it sets them;
  // where it leaves Ceph's defaults (5 minutes, and no bound at all), they
  // are 15, 15 and 120 seconds, so that a call on an unreachable cluster or
  // an inactive placement group fails with IOError "RADOS: ... Connection
  // timed out" instead of waiting for ever.
  std::string ceph_conf;
  // The RADOS client's name, e.g. "client.lumarith".
  std::string ceph_client;
  // The pool that holds the large values; it must exist.
  std::string rados_pool;
  // The namespace within the pool that holds this store's objects; empty
  // is the pool's default namespace. Stores that share a pool each need a
  // namespace of their own (and a PostgreSQL schema or database of their
  // own), or their checkers see each other's objects as strays.
  std::string rados_namespace;
  // Values of at most this many bytes are kept in PostgreSQL, larger ones in
  // RADOS. At most 268435456 (PostgreSQL's bytea cannot hold much more).
  uint64_t inline_limit_bytes = 65536;
  // Seconds a RADOS object whose last reference went stays before Sweep may
  // delete it: a reader that resolved its key just before sees it for at
  // least that long.
  uint64_t gc_grace_seconds = 3600;
  // What a write's commit waits for. kSync: PostgreSQL has it on disk (and
  // on the synchronous standbys that synchronous_standby_names names)
  // before the write returns. kAsync: the write returns once PostgreSQL has
  // committed it in memory (synchronous_commit = off for its transaction);
  // a crash of PostgreSQL can then lose the writes acknowledged in its last
  // moments (up to three times wal_writer_delay, 200 ms by default), always
  // the latest, and never leaves the store inconsistent. The collection of
  // RADOS objects waits for the disk in either mode, since what it deletes
  // leaves PostgreSQL.
  enum class Durability { kSync, kAsync };
  Durability durability = Durability::kSync;
};

// Reads a cluster configuration file: one "key = value" a line, "#" starts
// a comment line, blank lines are ignored. Keys: postgres, ceph_conf,
// ceph_client and rados_pool (required); rados_namespace, inline_limit and
// gc_grace_seconds (optional, decimal), durability (optional, sync or
// async). A relative ceph_conf is taken relative
// to the file's directory. Fills `*out` only on success. InvalidArgument "out
// is null"; IOError "<path>: <reason>" when the file cannot be read;
// InvalidArgument "<path>:<line>: ..." for a line without
// "=", an unknown key (named), a repeated key, a value that is not a
// number, or "durability must be sync or async"; InvalidArgument "<path>:
// missing key <name>".
rocksdb::Status ReadClusterConfig(const std::string& path, ClusterOptions* out);

// Verifies a cluster store's metadata and pool without opening it as a
// store (it takes no session and writes nothing), as of one snapshot of
// the database and then a listing of the pool:
//   every object's count equals the keys plus the pins naming it
//   ("refcount_mismatch"); every key's object exists ("dangling_key", not
//   corruption: maintenance removes objects that keys point at) and holds
//   its bytes ("key_object_incomplete" for a key on an object whose upload
//   never finished); every stored object's bytes exist, inline or in RADOS
//   ("value_missing"), with its size ("size_mismatch"), and with
//   normalization NONE hash to its digest ("digest_mismatch"); object rows
//   are well formed ("meta_malformed"); objects without references
//   ("orphan") and pins whose owner is gone ("stale_pin") are reported,
//   not corruption; and no RADOS object older than the grace period is
//   named by no object, pin or pending deletion ("stray_value").
// The normalization mode is the one the database records (else
// `options.normalization_mode`); the rest of `options` is ignored. Writers
// running meanwhile may make the pool listing disagree with the snapshot.
// InvalidArgument "report is null"; NotFound "the database holds no
// lumarith cluster store"; the schema-version refusal and the connection
// and read statuses of Store::OpenCluster; NotSupported "cluster backend
// not built".
rocksdb::Status CheckCluster(const ClusterOptions& cluster,
                             const Options& options, CheckReport* report);

// Reads the settings a cluster store recorded (lumarith/settings.h), without
// opening it as a store: it takes no session and writes nothing. A cluster
// store records them when its tables are created and again on every open
// while it holds no data; an open with another time to live uses that one
// without recording it.
// InvalidArgument "settings is null"; NotFound "the database holds no
// lumarith cluster store"; Corruption when the record cannot be read; the
// schema-version refusal and the connection statuses of Store::OpenCluster;
// NotSupported "cluster backend not built".
rocksdb::Status ReadClusterSettings(const ClusterOptions& cluster,
                                    StoreSettings* settings);

// Repairs the reference counts of an open cluster store from the keys: in
// one transaction that holds writers off, drops the pins of sessions that
// are gone (their puts died between the steps; their RADOS names are queued
// for deletion), sets every object's count to its keys plus its remaining
// pins, and collects the objects that end at 0 as a release would
// (Options::enable_gc), for Sweep otherwise. `*fixed_count` is the number
// of objects whose count changed. Puts in flight in live processes keep
// their pins and are unaffected.
// InvalidArgument "fixed_count is null"; InvalidArgument "not a cluster
// store" for a store Store::Open returned; InvalidArgument "db is closed";
// TimedOut "RecountReferences exceeded max_retries"; IOError with the
// database's message.
rocksdb::Status RecountReferences(Store& store, uint64_t* fixed_count);

}  // namespace lumarith

#endif  // LUMARITH_CLUSTER_H_
