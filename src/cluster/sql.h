// Every SQL statement of the cluster store, named, so that the schema and
// the statements that depend on it read in one place. Grouped by the file
// that runs them; the one-row forms beside the array forms of a batch are
// prepared once per connection, where the array forms are planned at every
// call (pg.h).

#ifndef LUMARITH_CLUSTER_SQL_H_
#define LUMARITH_CLUSTER_SQL_H_

namespace lumarith::cluster::sql {

// The schema and its settings (schema.cc).

inline constexpr char kSchemaLock[] = "SELECT pg_advisory_xact_lock($1)";
inline constexpr char kSettingsSession[] =
    "SET application_name = 'lumarith-settings'";
// Times are microseconds since the Unix epoch in bigint; ids are 16 random
// bytes; digests are 32-byte SHA-256 values. Why each index exists:
//   objects (last_access_us, id): EvictLRU's order.
//   objects (created_us): the expiry and age scans of Sweep and Prune.
//   objects (rados_name): Sweep's test that nothing names a RADOS object.
//   pins (rados_name), pins (object_id): the same test; pins of a removed
//   object.
//   gc (due_us): the due deletions.
// keys has no index on object_id: nothing looks keys up by object except
// the checker and RecountReferences, which scan the table once.
inline constexpr char kCreateTables[] = R"sql(
CREATE TABLE lumarith_meta (
  name text PRIMARY KEY,
  value text NOT NULL
);
CREATE TABLE lumarith_objects (
  id bytea PRIMARY KEY,
  digest bytea NOT NULL UNIQUE,
  size_bytes bigint NOT NULL,
  created_us bigint NOT NULL,
  last_access_us bigint NOT NULL,
  refs bigint NOT NULL,
  stored boolean NOT NULL,
  inline_value bytea,
  rados_name text
);
CREATE INDEX lumarith_objects_lru ON lumarith_objects (last_access_us, id);
CREATE INDEX lumarith_objects_created ON lumarith_objects (created_us);
CREATE INDEX lumarith_objects_rados ON lumarith_objects (rados_name)
  WHERE rados_name IS NOT NULL;
CREATE TABLE lumarith_keys (
  key bytea PRIMARY KEY,
  object_id bytea NOT NULL
);
CREATE TABLE lumarith_pins (
  id bigserial PRIMARY KEY,
  session bigint NOT NULL,
  object_id bytea NOT NULL,
  rados_name text NOT NULL,
  size_bytes bigint NOT NULL,
  created_us bigint NOT NULL
);
CREATE INDEX lumarith_pins_rados ON lumarith_pins (rados_name);
CREATE INDEX lumarith_pins_object ON lumarith_pins (object_id);
CREATE TABLE lumarith_gc (
  rados_name text PRIMARY KEY,
  size_bytes bigint NOT NULL,
  due_us bigint NOT NULL
);
CREATE INDEX lumarith_gc_due ON lumarith_gc (due_us);
)sql";
// Functions created with the tables (and by the migration from version 1,
// which had none; `CREATE OR REPLACE` keeps a later change one statement).
// They hold the rules every writer applies between statements, so that a
// write's decisions cost no round trip each:
//   lumarith_queue_gc: queues the deletion of a RADOS object; a deletion
//     already queued keeps the later due time.
//   lumarith_adjust_refs: changes an object's count; an object left at 0
//     is removed when collecting, its RADOS object queued. o_found is false
//     when no such object exists (maintenance removed it); a count below 0
//     raises data_corrupted.
//   lumarith_put_inline: a put of one inline value, whole, so that it is
//     one statement (and, on its own, one round trip and one transaction).
//     It takes every writer's locks in their order: the key's row, the
//     content's object by digest, then the object the key leaves. It
//     makes PublishPairs' decisions for one pair without a pin: create,
//     adopt or renew the object, insert or repoint the key, then the
//     counts. The caller counts its metrics from what it returns.
//   lumarith_pin, lumarith_publish_pinned: the two database steps of a put
//     of one large value (write.cc): the pin (find or create the object
//     by digest, add a reference, record the pin, cancel a queued deletion
//     of the name it will upload), then the publication (take the pin
//     back, then as lumarith_put_inline, with the pin's reference moved to
//     the key). o_pin_lost: the pin was taken back meanwhile; nothing else
//     changed, and the put pins again.
//   lumarith_adjust_refs_many: lumarith_adjust_refs over ids in the
//     order given (the caller's id order, every writer's lock order),
//     returning the size of each object collected. A new reference
//     (delta above 0) to a missing object raises data_corrupted.
//   lumarith_delete_keys: a delete of keys, whole: the keys in the order
//     given (every writer's key order), then their objects' counts in id
//     order. Returns the keys deleted, the objects whose counts changed,
//     and how many of them were collected, with their bytes.
inline constexpr char kCreateFunctions[] = R"sql(
CREATE OR REPLACE FUNCTION lumarith_queue_gc(
  p_name text, p_size bigint, p_due bigint) RETURNS void
LANGUAGE sql AS $fn$
  INSERT INTO lumarith_gc (rados_name, size_bytes, due_us)
  VALUES (p_name, p_size, p_due) ON CONFLICT (rados_name) DO UPDATE SET
    due_us = GREATEST(lumarith_gc.due_us, EXCLUDED.due_us),
    size_bytes = GREATEST(lumarith_gc.size_bytes, EXCLUDED.size_bytes)
$fn$;

CREATE OR REPLACE FUNCTION lumarith_adjust_refs(
  p_id bytea, p_delta bigint, p_collect boolean, p_gc_due bigint,
  OUT o_found boolean, OUT o_collected boolean, OUT o_size bigint)
LANGUAGE plpgsql AS $fn$
DECLARE
  changed record;
BEGIN
  o_collected := false;
  o_size := 0;
  UPDATE lumarith_objects SET refs = refs + p_delta WHERE id = p_id
    RETURNING refs, size_bytes, rados_name INTO changed;
  o_found := FOUND;
  IF NOT o_found THEN
    RETURN;
  END IF;
  IF changed.refs < 0 THEN
    RAISE EXCEPTION 'refcount underflow' USING ERRCODE = 'data_corrupted';
  END IF;
  IF changed.refs <> 0 OR NOT p_collect THEN
    RETURN;
  END IF;
  DELETE FROM lumarith_objects WHERE id = p_id;
  IF changed.rados_name IS NOT NULL THEN
    PERFORM lumarith_queue_gc(changed.rados_name, changed.size_bytes,
                              p_gc_due);
  END IF;
  o_collected := true;
  o_size := changed.size_bytes;
END
$fn$;

CREATE OR REPLACE FUNCTION lumarith_put_inline(
  p_key bytea, p_digest bytea, p_new_id bytea, p_value bytea, p_now bigint,
  p_renew boolean, p_collect boolean, p_gc_due bigint, p_relaxed boolean,
  OUT o_old_id bytea, OUT o_id bytea, OUT o_created boolean,
  OUT o_collected boolean, OUT o_removed bigint, OUT o_writes integer)
LANGUAGE plpgsql AS $fn$
DECLARE
  found_object record;
  released record;
BEGIN
  IF p_relaxed THEN
    PERFORM set_config('synchronous_commit', 'off', true);
  END IF;
  o_created := false;
  o_collected := false;
  o_removed := 0;
  o_writes := 0;
  SELECT object_id INTO o_old_id FROM lumarith_keys
    WHERE key = p_key FOR UPDATE;
  SELECT id, stored, created_us INTO found_object FROM lumarith_objects
    WHERE digest = p_digest FOR UPDATE;
  IF NOT FOUND THEN
    o_id := p_new_id;
    o_created := true;
    INSERT INTO lumarith_objects (id, digest, size_bytes, created_us,
      last_access_us, refs, stored, inline_value)
      VALUES (p_new_id, p_digest, octet_length(p_value), p_now, p_now, 1,
              true, p_value);
    o_writes := o_writes + 1;
  ELSE
    o_id := found_object.id;
    IF NOT found_object.stored THEN
      -- Another put's upload is still in flight (or died): these bytes
      -- serve, and that put finds its own upload unused.
      UPDATE lumarith_objects SET stored = true, inline_value = p_value,
        rados_name = NULL, size_bytes = octet_length(p_value)
        WHERE id = o_id;
      o_writes := o_writes + 1;
    END IF;
    -- Stored content put again reads for a full time to live from now.
    IF p_renew AND found_object.created_us < p_now THEN
      UPDATE lumarith_objects SET created_us = p_now WHERE id = o_id;
      o_writes := o_writes + 1;
    END IF;
  END IF;
  IF o_old_id = o_id THEN
    RETURN;
  END IF;
  -- A key another transaction inserted meanwhile fails the insert (a
  -- conflict, retried) instead of being overwritten unreleased.
  IF o_old_id IS NULL THEN
    INSERT INTO lumarith_keys (key, object_id) VALUES (p_key, o_id);
  ELSE
    UPDATE lumarith_keys SET object_id = o_id WHERE key = p_key;
  END IF;
  o_writes := o_writes + 1;
  IF NOT o_created THEN
    UPDATE lumarith_objects SET refs = refs + 1 WHERE id = o_id;
    o_writes := o_writes + 1;
  END IF;
  IF o_old_id IS NULL THEN
    RETURN;
  END IF;
  SELECT * INTO released
    FROM lumarith_adjust_refs(o_old_id, -1, p_collect, p_gc_due);
  IF released.o_found THEN
    o_writes := o_writes + 1;
  END IF;
  o_collected := released.o_collected;
  o_removed := released.o_size;
END
$fn$;

CREATE OR REPLACE FUNCTION lumarith_pin(
  p_digest bytea, p_new_id bytea, p_size bigint, p_now bigint,
  p_rados_name text, p_session bigint, p_relaxed boolean,
  OUT o_id bytea, OUT o_created boolean, OUT o_upload boolean,
  OUT o_pin bigint)
LANGUAGE plpgsql AS $fn$
DECLARE
  found_object record;
BEGIN
  IF p_relaxed THEN
    PERFORM set_config('synchronous_commit', 'off', true);
  END IF;
  SELECT id, stored INTO found_object FROM lumarith_objects
    WHERE digest = p_digest FOR UPDATE;
  IF NOT FOUND THEN
    o_id := p_new_id;
    o_created := true;
    o_upload := true;
    INSERT INTO lumarith_objects (id, digest, size_bytes, created_us,
      last_access_us, refs, stored, rados_name)
      VALUES (p_new_id, p_digest, p_size, p_now, p_now, 1, false,
              p_rados_name);
  ELSE
    o_id := found_object.id;
    o_created := false;
    o_upload := NOT found_object.stored;
    UPDATE lumarith_objects SET refs = refs + 1 WHERE id = o_id;
  END IF;
  -- The name is about to be written and used: a deletion queued for it
  -- goes, after any Sweep holding it has finished.
  IF o_upload THEN
    DELETE FROM lumarith_gc WHERE rados_name = p_rados_name;
  END IF;
  INSERT INTO lumarith_pins (session, object_id, rados_name, size_bytes,
    created_us) VALUES (p_session, o_id, p_rados_name, p_size, p_now)
    RETURNING id INTO o_pin;
END
$fn$;

CREATE OR REPLACE FUNCTION lumarith_publish_pinned(
  p_key bytea, p_digest bytea, p_pin bigint, p_rados_name text,
  p_size bigint, p_upload boolean, p_now bigint, p_renew boolean,
  p_collect boolean, p_gc_due bigint, p_relaxed boolean,
  OUT o_pin_lost boolean, OUT o_old_id bytea, OUT o_id bytea,
  OUT o_collected boolean, OUT o_removed bigint, OUT o_writes integer)
LANGUAGE plpgsql AS $fn$
DECLARE
  found_object record;
  released record;
BEGIN
  IF p_relaxed THEN
    PERFORM set_config('synchronous_commit', 'off', true);
  END IF;
  o_pin_lost := false;
  o_collected := false;
  o_removed := 0;
  o_writes := 0;
  DELETE FROM lumarith_pins WHERE id = p_pin;
  IF NOT FOUND THEN
    o_pin_lost := true;
    RETURN;
  END IF;
  o_writes := 1;
  SELECT object_id INTO o_old_id FROM lumarith_keys
    WHERE key = p_key FOR UPDATE;
  SELECT id, stored, rados_name, created_us INTO found_object
    FROM lumarith_objects WHERE digest = p_digest FOR UPDATE;
  -- A pinned object outlives its pin; should it be gone all the same,
  -- the put pins again.
  IF NOT FOUND THEN
    o_pin_lost := true;
    RETURN;
  END IF;
  o_id := found_object.id;
  IF NOT found_object.stored THEN
    -- Another put's upload is still in flight (or died): these bytes
    -- serve, and that put finds its own upload unused.
    UPDATE lumarith_objects SET stored = true, rados_name = p_rados_name,
      size_bytes = p_size WHERE id = o_id;
    o_writes := o_writes + 1;
  ELSE
    IF p_upload AND found_object.rados_name IS DISTINCT FROM p_rados_name
    THEN
      -- Another put's equivalent bytes were published first.
      PERFORM lumarith_queue_gc(p_rados_name, p_size, p_gc_due);
      o_writes := o_writes + 1;
    END IF;
    IF p_renew AND found_object.created_us < p_now THEN
      UPDATE lumarith_objects SET created_us = p_now WHERE id = o_id;
      o_writes := o_writes + 1;
    END IF;
  END IF;
  IF o_old_id IS DISTINCT FROM o_id THEN
    IF o_old_id IS NULL THEN
      INSERT INTO lumarith_keys (key, object_id) VALUES (p_key, o_id);
    ELSE
      UPDATE lumarith_keys SET object_id = o_id WHERE key = p_key;
    END IF;
    o_writes := o_writes + 1;
    IF o_old_id IS NULL THEN
      RETURN;  -- the pin's reference is the key's now
    END IF;
  END IF;
  -- The key's old object loses its reference; when the key held this
  -- content already, the pin's reference goes instead.
  SELECT * INTO released FROM lumarith_adjust_refs(
    COALESCE(o_old_id, o_id), -1, p_collect, p_gc_due);
  IF released.o_found THEN
    o_writes := o_writes + 1;
  END IF;
  o_collected := released.o_collected;
  o_removed := released.o_size;
END
$fn$;

CREATE OR REPLACE FUNCTION lumarith_adjust_refs_many(
  p_ids bytea[], p_deltas bigint[], p_collect boolean, p_gc_due bigint)
RETURNS SETOF bigint
LANGUAGE plpgsql AS $fn$
DECLARE
  changed record;
BEGIN
  FOR i IN 1 .. coalesce(array_length(p_ids, 1), 0) LOOP
    CONTINUE WHEN p_deltas[i] = 0;
    SELECT * INTO changed
      FROM lumarith_adjust_refs(p_ids[i], p_deltas[i], p_collect, p_gc_due);
    -- Releasing keys of an object maintenance removed changes nothing;
    -- a new reference to it would point at nothing.
    IF NOT changed.o_found AND p_deltas[i] > 0 THEN
      RAISE EXCEPTION 'object of a new reference is missing'
        USING ERRCODE = 'data_corrupted';
    END IF;
    IF changed.o_collected THEN
      RETURN NEXT changed.o_size;
    END IF;
  END LOOP;
END
$fn$;

CREATE OR REPLACE FUNCTION lumarith_delete_keys(
  p_keys bytea[], p_collect boolean, p_gc_due bigint,
  OUT o_deleted bigint, OUT o_objects bigint, OUT o_collected bigint,
  OUT o_removed bigint)
LANGUAGE plpgsql AS $fn$
DECLARE
  k bytea;
  dropped bytea;
  dropped_ids bytea[] := '{}';
  held record;
  released record;
BEGIN
  o_objects := 0;
  o_collected := 0;
  o_removed := 0;
  FOREACH k IN ARRAY p_keys LOOP
    DELETE FROM lumarith_keys WHERE key = k RETURNING object_id INTO dropped;
    IF FOUND THEN
      dropped_ids := dropped_ids || dropped;
    END IF;
  END LOOP;
  o_deleted := cardinality(dropped_ids);
  FOR held IN SELECT id, count(*) AS n FROM unnest(dropped_ids) AS id
      GROUP BY id ORDER BY id LOOP
    o_objects := o_objects + 1;
    SELECT * INTO released
      FROM lumarith_adjust_refs(held.id, -held.n, p_collect, p_gc_due);
    IF released.o_collected THEN
      o_collected := o_collected + 1;
      o_removed := o_removed + released.o_size;
    END IF;
  END LOOP;
END
$fn$;
)sql";
inline constexpr char kPinContent[] =
    "SELECT * FROM lumarith_pin($1, $2, $3, $4, $5, $6, $7)";
inline constexpr char kPublishPinned[] =
    "SELECT * FROM lumarith_publish_pinned($1, $2, $3, $4, $5, $6, $7, $8, "
    "$9, $10, $11)";
// How long a put of a shared commit waits for a lock (write.cc).
inline constexpr char kGroupLockTimeout[] = "SET LOCAL lock_timeout = 100";
inline constexpr char kPutInline[] =
    "SELECT * FROM lumarith_put_inline($1, $2, $3, $4, $5, $6, $7, $8, $9)";
// A scan of the catalog under the statement's own snapshot, not
// to_regclass: that looks the name up in the backend's catalog cache, which
// takes in other sessions' changes only when a relation is locked or a
// transaction starts. An open that waited for the schema lock while
// another one created the tables would find its cached "no such table",
// create them again and fail with "relation already exists".
inline constexpr char kTableExists[] =
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c "
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.relname = 'lumarith_meta' "
    "AND n.nspname = ANY (pg_catalog.current_schemas(false)))";
inline constexpr char kReadMeta[] =
    "SELECT value FROM lumarith_meta WHERE name = $1";
inline constexpr char kWriteMeta[] =
    "INSERT INTO lumarith_meta (name, value) VALUES ($1, $2) "
    "ON CONFLICT (name) DO UPDATE SET value = EXCLUDED.value";
inline constexpr char kHoldsData[] =
    "SELECT EXISTS (SELECT 1 FROM lumarith_keys) OR "
    "EXISTS (SELECT 1 FROM lumarith_objects)";

// Shared by several files (queries.cc).

inline constexpr char kQueueGc[] = "SELECT lumarith_queue_gc($1, $2, $3)";

// The store's lifecycle (cluster_store.cc).

// A transaction that writes (a commit writes its log only then, and only
// then does a synchronous commit wait for the disk), through the whole log
// so far, and so through every commit before it. The row is one every
// store has, that only an open's schema work writes.
inline constexpr char kHardenCommits[] =
    "BEGIN; SET LOCAL synchronous_commit = on; "
    "UPDATE lumarith_meta SET value = value WHERE name = 'schema_version'; "
    "COMMIT";

inline constexpr char kSessionLock[] = "SELECT pg_advisory_lock($1)";
// Rows locked by a writer are skipped rather than waited for, and the
// rows are locked in id order, so the touch never deadlocks a writer: as
// in the local store, a touch is best effort.
inline constexpr char kTouch[] = R"sql(
WITH t AS (SELECT * FROM unnest($1::bytea[], $2::int8[]) AS t(id, at)),
locked AS (
  SELECT o.id, t.at FROM lumarith_objects o JOIN t ON o.id = t.id
  WHERE o.last_access_us < t.at ORDER BY o.id FOR UPDATE OF o SKIP LOCKED)
UPDATE lumarith_objects o SET last_access_us = locked.at
FROM locked WHERE o.id = locked.id)sql";

// Writes (write.cc).

inline constexpr char kTakePins[] =
    "DELETE FROM lumarith_pins WHERE id = ANY($1::int8[]) RETURNING id";
inline constexpr char kLockKeys[] =
    "SELECT key, object_id FROM lumarith_keys WHERE key = ANY($1::bytea[]) "
    "ORDER BY key FOR UPDATE";
inline constexpr char kLockDigests[] =
    "SELECT digest, id, stored, rados_name, created_us FROM "
    "lumarith_objects WHERE digest = ANY($1::bytea[]) ORDER BY digest "
    "FOR UPDATE";
inline constexpr char kAdoptInline[] =
    "UPDATE lumarith_objects SET stored = true, inline_value = $2, "
    "rados_name = NULL, size_bytes = $3 WHERE id = $1";
inline constexpr char kAdoptRados[] =
    "UPDATE lumarith_objects SET stored = true, rados_name = $2, "
    "size_bytes = $3 WHERE id = $1";
inline constexpr char kRenew[] =
    "UPDATE lumarith_objects SET created_us = $2 WHERE id = $1";
inline constexpr char kCreateObjects[] =
    "INSERT INTO lumarith_objects (id, digest, size_bytes, created_us, "
    "last_access_us, refs, stored, inline_value) "
    "SELECT id, digest, size, $4, $4, refs, true, value FROM "
    "unnest($1::bytea[], $2::bytea[], $3::int8[], $5::int8[], $6::bytea[]) "
    "AS t(id, digest, size, refs, value)";
// Keys found are locked and repointed; keys not found are inserted, and a
// key another transaction inserted meanwhile fails the insert (a
// conflict, retried) instead of being overwritten unreleased.
inline constexpr char kRepointKeys[] =
    "UPDATE lumarith_keys k SET object_id = t.id "
    "FROM unnest($1::bytea[], $2::bytea[]) AS t(key, id) WHERE k.key = t.key";
inline constexpr char kInsertKeys[] =
    "INSERT INTO lumarith_keys (key, object_id) "
    "SELECT * FROM unnest($1::bytea[], $2::bytea[])";
// The same for one row, with plain parameters: prepared once per
// connection, where the array forms are planned at every call (pg.h).
inline constexpr char kTakePin[] =
    "DELETE FROM lumarith_pins WHERE id = $1 RETURNING id";
inline constexpr char kLockKey[] =
    "SELECT key, object_id FROM lumarith_keys WHERE key = $1 FOR UPDATE";
inline constexpr char kLockDigest[] =
    "SELECT digest, id, stored, rados_name, created_us FROM "
    "lumarith_objects WHERE digest = $1 FOR UPDATE";
inline constexpr char kCreateObject[] =
    "INSERT INTO lumarith_objects (id, digest, size_bytes, created_us, "
    "last_access_us, refs, stored, inline_value) "
    "VALUES ($1, $2, $3, $4, $4, $5, true, $6)";
inline constexpr char kRepointKey[] =
    "UPDATE lumarith_keys SET object_id = $2 WHERE key = $1";
inline constexpr char kInsertKey[] =
    "INSERT INTO lumarith_keys (key, object_id) VALUES ($1, $2)";

// A statement over the rows of a batch in its two forms: the one-row form
// for a batch of one, with plain parameters, prepared once per connection;
// the array form for more, planned at every call (pg.h).
struct RowForms {
  const char* one;
  const char* many;
};
inline constexpr RowForms kTakePinRows = {kTakePin, kTakePins};
inline constexpr RowForms kLockKeyRows = {kLockKey, kLockKeys};
inline constexpr RowForms kLockDigestRows = {kLockDigest, kLockDigests};
inline constexpr RowForms kCreateObjectRows = {kCreateObject, kCreateObjects};
inline constexpr RowForms kRepointKeyRows = {kRepointKey, kRepointKeys};
inline constexpr RowForms kInsertKeyRows = {kInsertKey, kInsertKeys};
// A statement with array parameters, prepared all the same: its plan is
// a function call's, whatever the arrays hold (PgParams::KeepPlan).
inline constexpr char kAdjustRefsMany[] =
    "SELECT * FROM lumarith_adjust_refs_many($1, $2, $3, $4)";
inline constexpr char kRemoveObject[] =
    "DELETE FROM lumarith_objects WHERE id = $1";
inline constexpr char kUnpin[] =
    "DELETE FROM lumarith_pins WHERE id = $1 RETURNING object_id";
inline constexpr char kDeleteKeys[] =
    "SELECT * FROM lumarith_delete_keys($1, $2, $3)";

// Reads and figures (read.cc).

inline constexpr char kCountKeys[] = "SELECT count(*) FROM lumarith_keys";
inline constexpr char kCountObjects[] =
    "SELECT count(*) FROM lumarith_objects WHERE refs > 0";
inline constexpr char kCountAllObjects[] =
    "SELECT count(*) FROM lumarith_objects";
inline constexpr char kKeyObject[] =
    "SELECT object_id FROM lumarith_keys WHERE key = $1";
// The columns every resolution reads, after the key's position.
inline constexpr char kResolveMany[] = R"sql(
SELECT t.i, k.object_id, o.id IS NOT NULL, o.created_us, o.last_access_us,
       o.size_bytes, o.stored, o.inline_value, o.rados_name
FROM unnest($1::bytea[]) WITH ORDINALITY AS t(key, i)
JOIN lumarith_keys k ON k.key = t.key
LEFT JOIN lumarith_objects o ON o.id = k.object_id)sql";
// The same for one key, without an array: a plan cached once serves.
inline constexpr char kResolveOne[] = R"sql(
SELECT 1::int8, k.object_id, o.id IS NOT NULL, o.created_us, o.last_access_us,
       o.size_bytes, o.stored, o.inline_value, o.rados_name
FROM lumarith_keys k
LEFT JOIN lumarith_objects o ON o.id = k.object_id WHERE k.key = $1)sql";
// bytea compares as unsigned bytes, then by length: the local store's
// order. The bounds are parameters, so one statement serves every case;
// a NULL bound is no bound.
inline constexpr char kListKeys[] =
    "SELECT key FROM lumarith_keys WHERE key >= $1 "
    "AND ($2::bytea IS NULL OR key < $2) "
    "AND ($3::bytea IS NULL OR key > $3) "
    "ORDER BY key LIMIT $4";
// PostgreSQL's estimate of a table's rows: reltuples, -1 for a table
// never analyzed, which is then counted.
inline constexpr char kEstimateKeys[] =
    "SELECT reltuples::bigint FROM pg_class "
    "WHERE oid = 'lumarith_keys'::regclass";
inline constexpr char kEstimateObjects[] =
    "SELECT reltuples::bigint FROM pg_class "
    "WHERE oid = 'lumarith_objects'::regclass";
inline constexpr char kObjectInfo[] =
    "SELECT k.object_id, o.id IS NOT NULL, o.size_bytes, o.refs, "
    "o.created_us, o.last_access_us FROM lumarith_keys k "
    "LEFT JOIN lumarith_objects o ON o.id = k.object_id WHERE k.key = $1";
// One statement: every figure from one snapshot.
inline constexpr char kHealth[] = R"sql(
SELECT (SELECT count(*) FROM lumarith_keys), count(*),
       count(*) FILTER (WHERE refs = 0),
       coalesce(sum(size_bytes), 0)::bigint,
       count(*) FILTER (WHERE created_us < $1),
       min(created_us), max(last_access_us)
FROM lumarith_objects)sql";

// Maintenance (maintenance.cc).

inline constexpr char kDatabaseSize[] =
    "SELECT pg_database_size(current_database())";
inline constexpr char kTableSizes[] =
    "SELECT pg_total_relation_size('lumarith_keys') + "
    "pg_total_relation_size('lumarith_objects')";
inline constexpr char kLockObject[] =
    "SELECT refs, stored, created_us, last_access_us, size_bytes, "
    "rados_name FROM lumarith_objects WHERE id = $1 FOR UPDATE";
// Puts in flight on this object publish nothing: they find their pins
// gone and start again.
inline constexpr char kDropObjectPins[] =
    "DELETE FROM lumarith_pins WHERE object_id = $1 "
    "RETURNING rados_name, size_bytes";
inline constexpr char kGcDue[] =
    "SELECT rados_name FROM lumarith_gc WHERE due_us <= $1 ORDER BY due_us";
inline constexpr char kLockGcDue[] =
    "SELECT size_bytes FROM lumarith_gc WHERE rados_name = $1 AND "
    "due_us <= $2 FOR UPDATE SKIP LOCKED";
inline constexpr char kRadosNameInUse[] =
    "SELECT EXISTS (SELECT 1 FROM lumarith_objects WHERE rados_name = $1) "
    "OR EXISTS (SELECT 1 FROM lumarith_pins WHERE rados_name = $1)";
inline constexpr char kGcDone[] =
    "DELETE FROM lumarith_gc WHERE rados_name = $1";
inline constexpr char kSweepVictims[] =
    "SELECT id FROM lumarith_objects WHERE refs = 0 "
    "OR (stored AND created_us < $1)";
inline constexpr char kPruneVictims[] =
    "SELECT id FROM lumarith_objects WHERE stored AND "
    "(created_us < $1 OR last_access_us < $2)";
inline constexpr char kTotalBytes[] =
    "SELECT coalesce(sum(size_bytes), 0)::bigint FROM lumarith_objects";
// Orphans are Sweep's business, and an object still being uploaded is
// its put's.
inline constexpr char kLruPage[] =
    "SELECT id, size_bytes, last_access_us FROM lumarith_objects "
    "WHERE refs > 0 AND stored AND (last_access_us, id) > ($1, $2) "
    "ORDER BY last_access_us, id LIMIT 256";
// Holds writers off (reads go on) so that keys, pins and counts agree.
inline constexpr char kLockTables[] =
    "LOCK TABLE lumarith_keys, lumarith_objects, lumarith_pins "
    "IN EXCLUSIVE MODE";
inline constexpr char kSessions[] =
    "SELECT DISTINCT session FROM lumarith_pins";
// A session's lock is free only when its store is gone.
inline constexpr char kSessionGone[] = "SELECT pg_try_advisory_xact_lock($1)";
inline constexpr char kDropSessionPins[] =
    "DELETE FROM lumarith_pins WHERE session = $1 "
    "RETURNING rados_name, size_bytes";
inline constexpr char kRecount[] = R"sql(
WITH k AS (SELECT object_id, count(*) AS n FROM lumarith_keys
           GROUP BY object_id),
     p AS (SELECT object_id, count(*) AS n FROM lumarith_pins
           GROUP BY object_id),
     c AS (SELECT o.id, coalesce(k.n, 0) + coalesce(p.n, 0) AS n
           FROM lumarith_objects o
           LEFT JOIN k ON k.object_id = o.id
           LEFT JOIN p ON p.object_id = o.id)
UPDATE lumarith_objects o SET refs = c.n FROM c
WHERE o.id = c.id AND o.refs <> c.n
RETURNING o.id, o.refs, o.size_bytes, o.rados_name)sql";

// The checker (check.cc).

inline constexpr char kCheckSession[] =
    "SET application_name = 'lumarith-check'";
inline constexpr char kInlineDigests[] =
    "SELECT id FROM lumarith_objects WHERE stored AND inline_value IS NOT "
    "NULL AND sha256(inline_value) <> digest";
inline constexpr char kRadosObjects[] =
    "SELECT id, rados_name, size_bytes, digest FROM lumarith_objects "
    "WHERE stored AND inline_value IS NULL AND rados_name IS NOT NULL";
inline constexpr char kNamedRadosObjects[] =
    "SELECT rados_name FROM lumarith_objects WHERE rados_name IS NOT NULL "
    "UNION SELECT rados_name FROM lumarith_pins "
    "UNION SELECT rados_name FROM lumarith_gc";
inline constexpr char kCheckCounts[] =
    "SELECT (SELECT count(*) FROM lumarith_keys), "
    "(SELECT count(*) FROM lumarith_objects)";
inline constexpr char kRecordedPartBytes[] =
    "SELECT value FROM lumarith_meta WHERE name = 'rados_part_bytes'";

}  // namespace lumarith::cluster::sql

#endif  // LUMARITH_CLUSTER_SQL_H_
