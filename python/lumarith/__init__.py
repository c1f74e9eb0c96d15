"""Lumarith: content-deduplicated key-value store.

The engine's classes live in the compiled extension ``lumarith._lumarith``;
this package re-exports them, makes :class:`Store` a Python subclass of the
extension's (adding the streaming listings and ``bool()``), and adds
:func:`open` as a shorthand for :meth:`Store.open`.

What the classes' own docstrings do not say:

Store
    Has no constructor: instances come only from ``Store.open`` (or
    :func:`open`). Every member except ``open``, ``close``, ``__exit__``,
    ``path``, ``closed`` and ``__repr__`` raises ``ValueError("Store is
    closed")`` once the store is closed. ``close()`` may be called from any
    thread at any time: it waits for the calls other threads have begun,
    and every call that starts after it raises that ValueError. The last
    reference going away closes an open store.
``Store.open``
    Raises ``IOError`` when the directory is held by another open store,
    ``InvalidArgumentError`` for a path with a NUL character (nothing is
    created), and TypeError when ``options`` is not an ``Options`` (None
    included).
``put``, ``store[key] = value``
    Raise TypeError "value must be bytes or str" for any other value type.
``get(key, default)``
    A boolean second positional argument is the decode flag of the first
    overload; any other second argument is the default.
``delete``, ``del store[key]``
    Raise ``NotFoundError`` with the engine's message for a missing key.
``list_keys``
    Lists in ascending byte order. Keys are any bytes: a listed key is a
    str when it is valid UTF-8 and bytes when it is not, so that every
    store can be listed and every listed key passed back as it came (the
    same rule for :class:`RemoteStore`). ``start_after=key`` resumes after
    that key (exclusive): the listing behind ``iter_keys`` and
    ``iter_items``.
``put_many``, ``get_many``, ``delete_many``
    Convert all their arguments first (a refused key or value type raises
    TypeError before anything is written), then make one engine call.
    ``put_many`` and ``delete_many`` are atomic: all or nothing.
    ``get_many`` raises the first error other than a missing or expired key.
``iter_keys``, ``iter_items``
    Generators over the resumable listing, ``batch`` keys at a time, holding
    no engine lock between batches: keys added or removed meanwhile appear
    or not, a key present throughout appears exactly once, and nothing
    raises for the change. ``iter_items`` skips keys removed (or expired)
    between listing and reading.
``lumarith.aio``
    The same store for asyncio: ``await lumarith.aio.open(path)``.
:func:`connect`
    A store that ``lumarith-server`` (``lumarith serve STORE``) serves, so
    that many processes share it: a :class:`RemoteStore` with the methods,
    return values and exceptions of a Store (see :mod:`lumarith.remote`).
    ``SERVER_AVAILABLE`` says whether this installation has the server.
``total_bytes``
    Counts the objects written since this store was opened (0 right after
    opening, unless ``Options.count_bytes_on_open`` is set: then it starts
    at the sizes of the objects the store already holds, at the cost of one
    scan of their metadata during ``open``), less those removed since.
``compact``
    Runs in the calling thread until every key space is compacted; other
    calls on the store proceed meanwhile. ``close()`` cancels it, and the
    call then raises ``LumarithError`` (the store stays intact).
``disk_usage``
    Live table and blob files plus write-ahead logs. Right after deletes it
    may grow (the deletes are written too); ``compact()`` gives the space
    back. A blob file goes by itself once every value in it is removed;
    the space of removed values in a blob file that still holds live ones
    comes back with ``compact()``, which copies the live ones out.
``checkpoint``
    The directory must not exist, or be empty; anything else raises
    ``InvalidArgumentError`` and is left untouched. The copy's table files
    are hard links when it is on the same file system, so it takes little
    space until the store rewrites its own files.
``len(store)``
    The database's estimate of the number of keys (as
    ``count_keys(approximate=True)``), not an exact count: after deletes
    and overwrites it can stay above 0 on an empty store.
``bool(store)``
    Exact: True when the store holds at least one key (a key whose object
    was removed counts), found by reading the first key. Not ``len()``.
``evict_lru``
    Evicts until ``total_bytes`` is at most the target, so it sees only
    what ``total_bytes`` counts. On a store that already held keys when it
    was opened without ``Options.count_bytes_on_open``, the counter left
    out everything stored before: ``evict_lru`` then removes too little
    (nothing at all right after opening) and warns with a
    ``RuntimeWarning``. Open with ``count_bytes_on_open = True`` to evict
    from a reopened store. ``lumarith evict`` does.
``HealthStats``
    No call returns one and it has no constructor: ``Store.get_health()``
    returns the same fields as a dict. For attribute access, wrap that dict,
    for example ``types.SimpleNamespace(**store.get_health())``.
``Options``
    Integer settings are range-checked on assignment: a negative or too
    large value, or a value of the wrong type, raises TypeError and leaves
    the setting unchanged. ``Store.open`` copies the record, so changing it
    afterwards does not affect stores already open. Durations too large to
    express in microseconds mean "never".
Keys and values given as str
    Stored as their UTF-8 bytes. A str with no UTF-8 form (a lone
    surrogate such as ``"\\ud800"``) raises UnicodeEncodeError as a value,
    and as a key of ``put_many``, ``get_many`` and ``delete_many``; the
    other methods refuse such a key with TypeError while converting their
    arguments.

Normalization (``Options.normalization_mode``) decides which values count
as the same content; the bytes stored are always the bytes that were put.
Two consequences are easy to miss:

* Each mode folds exactly what it lists, nothing more. ``UNICODE`` adds to
  ``ASCII`` lower case for the Latin-1 capitals (U+00C0 to U+00DE, but not
  U+00D7) and plain ASCII for a fixed table of compatibility characters
  (super- and subscripts, vulgar fractions, Latin ligatures, fullwidth
  ASCII); it does not compose or decompose accents.
  So "caf\\u00e9" (precomposed) and "cafe\\u0301" (e and a combining
  accent) stay two objects.
* Under any mode but ``NONE``, a key can read back bytes another key put.
  The first value put with a given normalized form becomes the object;
  later values that normalize alike only add references to it::

      opts = lumarith.Options()
      opts.normalization_mode = lumarith.NormalizationMode.ASCII
      with lumarith.Store.open(path, opts) as store:
          store.put("a", "Hello  World")
          store.put("b", "hello world")
          store.get("b")        # b'Hello  World': the bytes "a" put

  Use normalization when any of the variants will do for every key, not
  when each key must read back exactly what it was given.

A store records its normalization mode and default time to live when it is
created (stores made by earlier versions have no record). ``Store.open``
with a different mode raises ``InvalidArgumentError``: the store's
digests mean something under its own mode only. A different time to live
is allowed and applies to that open store. :func:`open` without options,
and ``lumarith.aio.open``, adopt the recorded settings;
:func:`stored_settings` reads them.

``Options.read_only`` opens an existing store without writing anything to
its directory: on read-only media, without write permission, or beside the
process that holds the store, which it then sees as it was when opened.
Reads record no access times; every writing call raises
``InvalidArgumentError``.

Exceptions, all subclasses of ``LumarithError``: ``NotFoundError`` (a key,
or the object behind it, does not exist or has expired; not a KeyError),
``InvalidArgumentError`` (an argument the engine refused),
``IOError`` (the database could not be read, written or opened; not an
OSError), ``CorruptionError`` (damaged or inconsistent records),
``BusyError`` (busy or try-again status) and ``TimedOutError`` (an
operation gave up, for example after its last transaction retry).
"""

from lumarith import _settings
from lumarith._lumarith import (
    SEMANTIC_AVAILABLE,
    SERVER_AVAILABLE,
    BusyError,
    CorruptionError,
    DedupMode,
    HealthStats,
    InvalidArgumentError,
    IOError,
    LumarithError,
    NormalizationMode,
    NotFoundError,
    Options,
    TimedOutError,
    __version__,
    _check_cluster,
    _check_store,
    _repair_store,
    _rocksdb,
)
from lumarith._settings import stored_settings
from lumarith._similar import Group, Similar
from lumarith._store import Store
from lumarith.remote import RemoteStore, connect

__all__ = [
    "BusyError",
    "CorruptionError",
    "DedupMode",
    "HealthStats",
    "IOError",
    "InvalidArgumentError",
    "LumarithError",
    "NormalizationMode",
    "NotFoundError",
    "Options",
    "SEMANTIC_AVAILABLE",
    "SERVER_AVAILABLE",
    "Group",
    "Similar",
    "Store",
    "TimedOutError",
    "__version__",
    "RemoteStore",
    "check",
    "check_cluster",
    "connect",
    "open",
    "open_cluster",
    "repair",
    "stored_settings",
]


def open(path, options=None):  # noqa: A001 - mirrors Store.open on purpose
    """Open or create a store at ``path``; shorthand for ``Store.open``.

    ``options`` defaults to a fresh :class:`Options` with the settings the
    store recorded at its creation (normalization mode and default time to
    live; see :func:`stored_settings`), and otherwise the defaults. The test
    is ``is None`` on purpose: an Options object is always used as given,
    whatever its truth value.
    """
    return Store.open(path,
                      _settings.default_options(path) if options is None else options)


def open_cluster(config, options=None):
    """Open the cluster store that the configuration file ``config``
    describes: metadata in PostgreSQL, values larger than its inline limit
    in a Ceph RADOS pool. Returns a :class:`Store`, with the same methods,
    which any number of processes on any number of machines may open at
    once.

    The file holds ``key = value`` lines: ``postgres`` (a libpq connection
    string; the password belongs in the passfile it names), ``ceph_conf``,
    ``ceph_client``, ``rados_pool``, and optionally ``inline_limit`` (bytes)
    and ``gc_grace_seconds``. What differs from a local store:

    * disk space of removed values comes back only after the grace period,
      through :meth:`Store.sweep`;
    * access times are written in batches, so the LRU order is approximate
      (see ``include/lumarith/cluster.h``);
    * :meth:`Store.recount` repairs reference counts left too high by a
      process that died in the middle of a large put.

    The store records its normalization mode and default time to live as
    a local store does (see :func:`stored_settings`): when its tables are
    created, and again on every open while it holds no data. ``options``
    defaults to a fresh :class:`Options` with the recorded settings (the
    defaults for a database that holds no store yet); another time to
    live applies to that open store alone.
    """
    config = _settings.config_path(config)
    return Store.open_cluster(
        config, _settings.default_options(config, cluster=True) if options is None
        else options)


def check_cluster(config, options=None):
    """Check the cluster store that ``config`` describes, without writing:
    reference counts against keys, every key's bytes in the database or the
    pool, and no value left in the pool without a record. Returns the dict
    :func:`check` returns."""
    return _check_cluster(_settings.config_path(config),
                          Options() if options is None else options)


def check(path, options=None):
    """Check the store at ``path`` for damage, read-only.

    Safe to run beside a process that has the store open. The checker
    reads the normalization mode the store recorded; ``options`` supplies
    it for a store made before stores recorded it (digests are verified
    only without normalization). Returns a dict: ``ok`` (no
    corruption found), ``keys``, ``objects``, ``corruption`` (the number of
    damaged records) and ``findings``, which maps each kind found to its
    ``count``, whether it is ``corruption``, and the first few ``samples``
    (keys, or object ids in hex). Keys whose object was removed by eviction,
    expiry or pruning are reported as "dangling_key" and orphans as
    "orphan"; neither is corruption. Raises the module's exceptions when the
    store cannot be opened (for example IOError for a missing store).
    """
    return _check_store(path, Options() if options is None else options)


def repair(path, options=None):
    """Make the store at ``path`` open again after its write-ahead log was
    damaged, accepting the loss of the writes from the damage on.

    ``Store.open`` refuses a store whose log has a bad record before its end
    (CorruptionError naming the log), because replaying only up to it would
    drop later committed writes without a word. This replays every log up
    to the first bad record and none after it, so the store keeps a
    consistent earlier state; writes that state to table files and removes
    the logs. It also rebuilds the LRU index from the access times in the
    objects' metadata, which clears the checker's "stray_lru" and
    "lru_missing" findings. The store must not be open elsewhere. Returns a
    dict: ``damaged_log`` (the log's path, or None when no log was damaged
    and nothing was dropped), ``damage_offset`` (byte where its first bad
    record starts), ``dropped_log_bytes`` (log bytes not replayed),
    ``dropped_later_logs`` (whole later logs not replayed), and
    ``lru_entries_removed`` and ``lru_entries_added`` (the LRU entries the
    rebuild deleted and wrote). Objects whose value file is missing, cut
    short or damaged are removed with the keys that pointed at them:
    ``lost_value_files`` counts them and ``dropped_keys`` lists those keys.
    """
    return _repair_store(path, Options() if options is None else options)
