"""The store's calls over ``lumarith-server``'s protocol, each written once
for the blocking client and the asyncio one.

Each call is a generator in :class:`Commands`: it converts its arguments,
yields each :class:`Request` it makes, is sent the reply back, and returns
the call's result. An error reply raises the exception it stands for in
the client, unless the request asks for it (``raw``). A client runs the
generator with its own ``_run``: :class:`BlockingCommands` gives each call
as a method that returns the result, :class:`AsyncCommands` as a coroutine
that awaits it. Neither knows the commands, nor the commands the
connections.
"""

import functools
import json
import os

from lumarith import _protocol as protocol
from lumarith import _settings
from lumarith._lumarith import NotFoundError


class Request:
    """One request of a call.

    ``long``: it may keep the server busy for a while (maintenance, a
    whole-store scan), so the asyncio client sends it on a connection of
    its own rather than hold up the replies queued behind it. ``raw``: an
    error reply comes back to the call as a ``hiredis.ReplyError`` instead
    of being raised.
    """

    __slots__ = ("args", "long", "raw")

    def __init__(self, *args, long=False, raw=False):
        self.args = args
        self.long = long
        self.raw = raw


def _without_request(client, result):
    """The result of a call that needs no request (an empty batch): the
    client must still be open, as it must for a request."""
    if client.closed:
        raise ValueError("Store is closed")
    return result


class Commands:
    """Every call of a served store, as a generator (see the module)."""

    # -- data ---------------------------------------------------------------

    def put(self, key, value):
        """Store a key-value pair; see :meth:`lumarith.Store.put`."""
        yield Request(b"SET", protocol.to_key(key), protocol.to_value(value))

    def get(self, key, *args, **kwargs):
        """The value of ``key``; see :meth:`lumarith.Store.get`."""
        default, decode = protocol.get_arguments(args, kwargs)
        key = protocol.to_key(key)
        value = yield Request(b"GET", key)
        if value is None:
            if default is not protocol.NO_DEFAULT:
                return default
            raise protocol.not_found(key)
        return value.decode() if decode else value

    def delete(self, key):
        """Delete a key from the store."""
        yield Request(b"LUM.DELETE", protocol.to_key(key))

    def contains(self, key):
        """Whether the store holds ``key`` (``key in store``)."""
        reply = yield Request(b"EXISTS", protocol.to_key(key), raw=True)
        # As for a local store, a read that fails means "not in".
        return type(reply) is not protocol.ReplyError and reply > 0

    # -- batches ------------------------------------------------------------

    def put_many(self, items):
        """Store many key-value pairs at once, atomically (one MSET)."""
        words = protocol.pairs(items)
        if not words:
            return _without_request(self, None)
        yield Request(b"MSET", *words)

    def get_many(self, keys, *, decode=False):
        """The values of many keys at once (one MGET), None where a key is
        missing or expired."""
        decode = protocol.to_flag(decode, "decode")
        keys = [protocol.to_batch_key(key) for key in keys]
        if not keys:
            return _without_request(self, [])
        values = yield Request(b"MGET", *keys)
        if decode:
            return [None if v is None else v.decode() for v in values]
        return values

    def delete_many(self, keys):
        """Delete many keys at once, atomically; returns how many existed."""
        keys = [protocol.to_batch_key(key) for key in keys]
        if not keys:
            return _without_request(self, 0)
        return (yield Request(b"DEL", *keys))

    # -- listings and counts --------------------------------------------------

    def list_keys(self, limit=0, prefix="", start_after=None):
        """Keys in ascending byte order: str for those that are UTF-8,
        bytes for the others."""
        limit = protocol.to_count(limit)
        args = [b"LUM.LIST", limit, protocol.to_key(prefix)]
        if start_after is not None:
            args.append(protocol.to_key(start_after))
        keys = yield Request(*args, long=limit == 0 or
                             limit > protocol.SERVER_INLINE_LIST_LIMIT)
        return [protocol.listed(key) for key in keys]

    def count_keys(self, approximate=False):
        """Count total keys in the store."""
        return (yield _count(b"KEYS", approximate))

    def count_unique_values(self, approximate=False):
        """Count unique deduplicated values."""
        return (yield _count(b"OBJECTS", approximate))

    # -- objects and statistics -------------------------------------------

    def get_object_id(self, key):
        """The id of the object a key points at (bytes)."""
        key = protocol.to_key(key)
        reply = yield Request(b"LUM.OBJECTID", key, raw=True)
        if type(reply) is protocol.ReplyError:
            error = protocol.error(reply)
            raise (protocol.not_found(key)
                   if type(error) is NotFoundError else error)
        return reply

    def object_info(self, key):
        """Describe the object a key points at, without reading its value."""
        key = protocol.to_key(key)
        reply = yield Request(b"LUM.OBJINFO", key, raw=True)
        if type(reply) is protocol.ReplyError:
            raise protocol.key_error(reply, key)
        return protocol.parse_object_info(reply)

    def get_health(self):
        """The store's health statistics as a dict."""
        return protocol.parse_health(
            (yield Request(b"LUM.HEALTH", long=True)))

    def disk_usage(self):
        """Bytes the store occupies on disk now."""
        return (yield Request(b"LUM.DISKUSAGE"))

    def flush(self):
        """Flush pending writes to disk."""
        yield Request(b"LUM.FLUSH")

    # -- maintenance ------------------------------------------------------

    def sweep(self):
        """Delete expired and orphaned objects; returns how many."""
        return (yield Request(b"LUM.SWEEP", long=True))

    def recount(self):
        """Set a cluster store's reference counts from its keys; returns how
        many objects' counts changed (see :meth:`lumarith.Store.recount`)."""
        return (yield Request(b"LUM.RECOUNT", long=True))

    def prune(self, max_age_seconds=0, max_idle_seconds=0):
        """Delete objects by age or idle time; returns how many."""
        return (yield Request(b"LUM.PRUNE", protocol.to_count(max_age_seconds),
                              protocol.to_count(max_idle_seconds), long=True))

    def evict_lru(self, target_bytes):
        """Evict least recently used objects down to ``target_bytes``."""
        target = protocol.to_count(target_bytes)
        served = protocol.parse_settings((yield Request(b"LUM.SETTINGS")))
        if served.get("bytes_uncounted"):
            _settings.warn_uncounted(served=True)
        return (yield Request(b"LUM.EVICT", target, long=True))

    def compact(self):
        """Compact the whole store (on the server's maintenance thread)."""
        yield Request(b"LUM.COMPACT", long=True)

    def checkpoint(self, dir):  # noqa: A002 - the name Store uses
        """Write a consistent copy of the store into ``dir`` on the server's
        machine."""
        path = protocol.to_path(dir)
        if self.address.startswith("unix://"):
            path = os.path.abspath(path)
        yield Request(b"LUM.CHECKPOINT", path, long=True)

    def check(self):
        """Run the checker on the store, in the server; the report of
        :func:`lumarith.check`."""
        return json.loads((yield Request(b"LUM.CHECK", long=True)))

    def settings(self):
        """The settings the server serves the store with: ``path``,
        ``normalization_mode`` (a NormalizationMode),
        ``default_ttl_seconds``, ``track_access_time``,
        ``lru_update_interval_seconds``, ``count_bytes_on_open``,
        ``read_only``, ``bytes_uncounted`` and ``chunk_min_value_bytes``
        (0 when the server stores every value whole)."""
        return protocol.parse_settings((yield Request(b"LUM.SETTINGS")))

    def server_info(self, section="server"):
        """The ``name: value`` fields of the server's INFO ``section``, as
        a dict of str: for example ``rocksdb_version`` and
        ``rocksdb_build`` in "server". INFO is the Redis command every
        client knows; its sections are described in ``PROTOCOL.md``."""
        return protocol.parse_info(
            (yield Request(b"INFO", _section(section))))


def _count(what, approximate):
    # An exact count scans the whole store; an estimate is answered at once.
    if protocol.to_flag(approximate, "approximate"):
        return Request(b"LUM.COUNT", what, b"APPROX")
    return Request(b"LUM.COUNT", what, long=True)


def _section(section):
    return section.encode() if isinstance(section, str) else section


# Names a call has in the blocking client when its protocol name is not
# the Python one.
_BLOCKING_NAMES = {"contains": "__contains__"}


def _calls():
    return [(name, command) for name, command in vars(Commands).items()
            if not name.startswith("_")]


def _blocking(command):
    @functools.wraps(command)
    def call(self, *args, **kwargs):
        return self._run(command(self, *args, **kwargs))
    return call


def _awaited(command):
    @functools.wraps(command)
    async def call(self, *args, **kwargs):
        return await self._run(command(self, *args, **kwargs))
    return call


# The calls as methods: the class's ``_run(generator)`` returns the result
# (blocking) or is a coroutine that does (asyncio).
BlockingCommands = type("BlockingCommands", (), {
    "__module__": __name__, "__doc__": "The calls, blocking until each "
    "reply; the class gives ``_run``.", **{
        _BLOCKING_NAMES.get(name, name): _blocking(command)
        for name, command in _calls()}})
AsyncCommands = type("AsyncCommands", (), {
    "__module__": __name__, "__doc__": "The calls, each a coroutine; the "
    "class gives ``_run`` as a coroutine.", **{
        name: _awaited(command) for name, command in _calls()}})
