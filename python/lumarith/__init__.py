"""Lumarith: content-deduplicated key-value store.

The classes live in the compiled extension ``lumarith._lumarith``; this
package re-exports them and adds :func:`open` as a shorthand for
:meth:`Store.open`.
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
]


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
