"""Lumarith: content-deduplicated key-value store.

The classes live in the compiled extension ``lumarith._lumarith``; this
package re-exports them and adds :func:`open` as a shorthand for
:meth:`Store.open`.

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
    Lists in ascending byte order; raises UnicodeDecodeError when a listed
    key is not valid UTF-8. ``start_after=key`` resumes after that key
    (exclusive): the listing behind ``iter_keys`` and ``iter_items``.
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
    Live table files plus write-ahead logs. Right after deletes it may
    grow (the deletes are written too); ``compact()`` gives the space back.
``checkpoint``
    The directory must not exist, or be empty; anything else raises
    ``InvalidArgumentError`` and is left untouched. The copy's table files
    are hard links when it is on the same file system, so it takes little
    space until the store rewrites its own files.
``len(store)``
    The database's estimate of the number of keys (as
    ``count_keys(approximate=True)``), not an exact count.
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

Exceptions, all subclasses of ``LumarithError``: ``NotFoundError`` (a key,
or the object behind it, does not exist or has expired; not a KeyError),
``InvalidArgumentError`` (an argument the engine refused),
``IOError`` (the database could not be read, written or opened; not an
OSError), ``CorruptionError`` (damaged or inconsistent records),
``BusyError`` (busy or try-again status) and ``TimedOutError`` (an
operation gave up, for example after its last transaction retry).
"""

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
    Store,
    TimedOutError,
    __version__,
    _check_store,
    _repair_store,
    _rocksdb,
)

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
    "Store",
    "TimedOutError",
    "__version__",
    "check",
    "open",
    "repair",
]


def _iter_keys(self, prefix="", *, batch=1000):
    """Yield the keys starting with ``prefix`` in ascending byte order,
    ``batch`` at a time from the store, holding nothing between batches."""
    if batch < 1:
        raise ValueError("batch must be at least 1")
    after = None
    while True:
        keys = self.list_keys(batch, prefix, start_after=after)
        yield from keys
        if len(keys) < batch:
            return
        after = keys[-1]


def _iter_items(self, prefix="", *, batch=1000, decode=False):
    """Yield ``(key, value)`` for the keys starting with ``prefix``, in
    ascending byte order, one ``get_many`` per batch of keys."""
    if batch < 1:
        raise ValueError("batch must be at least 1")
    after = None
    while True:
        keys = self.list_keys(batch, prefix, start_after=after)
        for key, value in zip(keys, self.get_many(keys, decode=decode)):
            if value is not None:
                yield key, value
        if len(keys) < batch:
            return
        after = keys[-1]


# Conveniences that read better in Python than in the extension.
Store.iter_keys = _iter_keys
Store.iter_items = _iter_items


def open(path, options=None):  # noqa: A001 - mirrors Store.open on purpose
    """Open or create a store at ``path``; shorthand for ``Store.open``.

    ``options`` defaults to a fresh :class:`Options` with the default
    settings. The test is ``is None`` on purpose: an Options object is always
    used as given, whatever its truth value.
    """
    return Store.open(path, Options() if options is None else options)


def check(path, options=None):
    """Check the store at ``path`` for damage, read-only.

    Safe to run beside a process that has the store open. ``options``
    supplies the normalization mode the store was written with (digests are
    verified only without normalization). Returns a dict: ``ok`` (no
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
    the logs. The store must not be open elsewhere. Returns a dict:
    ``damaged_log`` (the log's path, or None when no log was damaged and
    nothing was dropped), ``damage_offset`` (byte where its first bad record
    starts), ``dropped_log_bytes`` (log bytes not replayed) and
    ``dropped_later_logs`` (whole later logs not replayed).
    """
    return _repair_store(path, Options() if options is None else options)
