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
    "open",
]


def open(path, options=None):  # noqa: A001 - mirrors Store.open on purpose
    """Open or create a store at ``path``; shorthand for ``Store.open``.

    ``options`` defaults to a fresh :class:`Options` with the default
    settings. The test is ``is None`` on purpose: an Options object is always
    used as given, whatever its truth value.
    """
    return Store.open(path, Options() if options is None else options)
