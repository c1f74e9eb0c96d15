"""The settings a store records, and what they mean for opening it.

Shared by :mod:`lumarith`, its clients and the ``lumarith`` command, so
that each rule is written once: where a store is, which recorded settings
an open adopts, and the warning of an eviction that cannot see what the
store held before it was opened.
"""

import os
import sys
import warnings

from lumarith._lumarith import (
    LumarithError,
    Options,
    _stored_cluster_settings,
    _stored_settings,
)

# The modules whose frames a warning passes over, to point at their caller.
_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep
_CALLS = tuple(_PACKAGE + name for name in (
    "_settings.py", "_store.py", "_commands.py", "remote.py", "aio.py"))


def is_store(path):
    """Whether ``path`` (str, bytes or bytearray) holds a store, without
    opening or creating anything."""
    if isinstance(path, bytearray):
        path = bytes(path)
    if not isinstance(path, (str, bytes)):
        return False
    # Every RocksDB database has this file from its creation on.
    return os.path.isfile(os.path.join(path, b"CURRENT" if isinstance(
        path, bytes) else "CURRENT"))


def config_path(config):
    """A cluster configuration's path as the extension takes it (str)."""
    if isinstance(config, bytearray):
        config = bytes(config)
    return os.fsdecode(config) if isinstance(config, bytes) \
        else os.fspath(config)


def stored_settings(path):
    """The settings the store at ``path`` recorded when it was created.

    ``path`` is a store's directory, or a cluster store's configuration
    file (see :func:`open_cluster`). Returns ``{"normalization_mode":
    NormalizationMode, "default_ttl_seconds": int, "dedup_mode":
    DedupMode}``, or None for a local
    store created before stores recorded their settings (open those with
    the settings they were written with). Reads without writing, beside a
    process that has the store open too. Raises the module's exceptions
    when there is no store to read (for example IOError for a missing
    directory, NotFoundError for a cluster database that holds no store).
    """
    # A store is a directory; a file can only be a cluster configuration.
    if isinstance(path, (str, bytes, bytearray)) and os.path.isfile(
            bytes(path) if isinstance(path, bytearray) else path):
        return _stored_cluster_settings(config_path(path))
    return _stored_settings(path)


def adopt(options, settings):
    """Gives ``options`` the settings a store recorded or a server serves
    it with (``normalization_mode`` and ``default_ttl_seconds`` of a
    :func:`stored_settings` or ``settings()`` dict); returns ``options``."""
    options.normalization_mode = settings["normalization_mode"]
    options.default_ttl_seconds = settings["default_ttl_seconds"]
    # A server's settings leave the mode out: it opened the store already.
    options.dedup_mode = settings.get("dedup_mode", options.dedup_mode)
    return options


def default_options(path, cluster=False):
    """Fresh Options carrying the settings the store at ``path`` (a
    cluster store's configuration file when ``cluster``) recorded, if it
    exists and has them."""
    options = Options()
    try:
        if cluster:
            settings = _stored_cluster_settings(path)
        else:
            settings = _stored_settings(path) if is_store(path) else None
    except LumarithError:
        # The open reports what is wrong in its own, fuller words (a
        # damaged log by name, an unreachable database), and still refuses
        # another mode than a recorded one. A cluster database without a
        # store yet gets one with these defaults.
        settings = None
    if settings is not None:
        adopt(options, settings)
    return options


def warn_uncounted(served):
    """Warns that ``evict_lru`` sees only the bytes counted since the store
    was opened (``served``: since its server started), pointing at the
    line that called it."""
    if served:
        counter, since, held = ("the server's total_bytes", "it started",
                                "the store already held")
        remedy = "start it with --count-bytes-on-open yes"
    else:
        counter, since, held = ("total_bytes", "this store was opened",
                                "it already held")
        remedy = "open it with Options.count_bytes_on_open = True"
    warnings.warn(
        f"evict_lru: {counter} counts only the objects written since "
        f"{since}, not those {held}; {remedy} to evict them",
        RuntimeWarning, stacklevel=_caller_level())


def _caller_level():
    """The stack level, for the caller of :func:`warn_uncounted`, of the
    first frame outside the stores' modules: the line that made the call,
    however many of their frames lie between."""
    frame = sys._getframe(2)
    level = 2
    while frame is not None and frame.f_code.co_filename in _CALLS:
        frame = frame.f_back
        level += 1
    return level
