"""The store's calls over ``lumarith-server``'s protocol, each written once
for the blocking client and the asyncio one.

Each call in :class:`Commands` converts its arguments and returns
``self._execute(args, parse, long=, raw=)``: the words of its request and
the parser of the reply (see :class:`Request` for ``long`` and ``raw``).
An error reply raises the exception it stands for, unless the request
asks for it; a parser may return a :class:`Request`, sent next (a call of
two round trips). The blocking client's ``_execute`` returns
the result; the asyncio client's is a coroutine, and :class:`AsyncCommands`
gives each call as a coroutine method that awaits it. A call that needs no
request (an empty batch) returns ``self._answer(result)``. The commands
know nothing of connections, nor the clients of commands.
"""

import functools
import json
import os

from lumarith import _protocol as protocol
from lumarith import _settings, _similar
from lumarith._lumarith import NotFoundError


class Request:
    """A request of a call after its first: ``args``, the words sent (a
    tuple), and ``parse``, the reply's parser (None: the reply as it is).

    ``long``: it may keep the server busy for a while (maintenance, a
    whole-store scan), so the asyncio client sends it on a connection of
    its own rather than hold up the replies queued behind it. ``raw``: an
    error reply goes to ``parse`` as a ``hiredis.ReplyError`` instead of
    being raised.
    """

    __slots__ = ("args", "parse", "long", "raw")

    def __init__(self, args, parse=None, *, long=False, raw=False):
        self.args = args
        self.parse = parse
        self.long = long
        self.raw = raw


def outcome(reply, parse, raw):
    """What a reply makes of a call: its result, or the :class:`Request` to
    send next. An error reply raises unless the request is ``raw``."""
    if type(reply) is protocol.ReplyError and not raw:
        raise protocol.error(reply)
    if parse is None:
        return reply
    return parse(reply)


def _nothing(reply):
    return None


class Commands:
    """Every call of a served store (see the module); the class it is mixed
    into gives ``_execute`` and ``_answer``."""

    __slots__ = ()

    # -- data ---------------------------------------------------------------

    def put(self, key, value):
        """Store a key-value pair; see :meth:`lumarith.Store.put`."""
        return self._execute(
            (b"SET", protocol.to_key(key), protocol.to_value(value)),
            _nothing)

    def get(self, key, *args, **kwargs):
        """The value of ``key``; see :meth:`lumarith.Store.get`."""
        default, decode = protocol.get_arguments(args, kwargs)
        key = protocol.to_key(key)

        def parse(value):
            if value is None:
                if default is not protocol.NO_DEFAULT:
                    return default
                raise protocol.not_found(key)
            return value.decode() if decode else value

        return self._execute((b"GET", key), parse)

    def delete(self, key):
        """Delete a key from the store."""
        return self._execute((b"LUM.DELETE", protocol.to_key(key)),
                                     _nothing)

    def __contains__(self, key):
        return self._execute((b"EXISTS", protocol.to_key(key)),
                                     _exists, raw=True)

    # -- batches ------------------------------------------------------------

    def put_many(self, items):
        """Store many key-value pairs at once, atomically (one MSET)."""
        words = protocol.pairs(items)
        if not words:
            return self._answer(None)
        return self._execute((b"MSET", *words), _nothing)

    def get_many(self, keys, *, decode=False):
        """The values of many keys at once (one MGET), None where a key is
        missing or expired."""
        decode = protocol.to_flag(decode, "decode")
        keys = [protocol.to_batch_key(key) for key in keys]
        if not keys:
            return self._answer([])
        return self._execute((b"MGET", *keys),
                                     _decoded if decode else None)

    def delete_many(self, keys):
        """Delete many keys at once, atomically; returns how many existed."""
        keys = [protocol.to_batch_key(key) for key in keys]
        if not keys:
            return self._answer(0)
        return self._execute((b"DEL", *keys))

    # -- listings and counts ----------------------------------------------

    def list_keys(self, limit=0, prefix="", start_after=None):
        """Keys in ascending byte order: str for those that are UTF-8,
        bytes for the others."""
        limit = protocol.to_count(limit)
        args = (b"LUM.LIST", limit, protocol.to_key(prefix))
        if start_after is not None:
            args += (protocol.to_key(start_after),)
        return self._execute(
            args, _listed,
            long=limit == 0 or limit > protocol.SERVER_INLINE_LIST_LIMIT)

    def count_keys(self, approximate=False):
        """Count total keys in the store."""
        return self._execute(*_count(b"KEYS", approximate))

    def count_unique_values(self, approximate=False):
        """Count unique deduplicated values."""
        return self._execute(*_count(b"OBJECTS", approximate))

    # -- objects and statistics -------------------------------------------

    def get_object_id(self, key):
        """The id of the object a key points at (bytes)."""
        key = protocol.to_key(key)

        def parse(reply):
            if type(reply) is protocol.ReplyError:
                error = protocol.error(reply)
                raise (protocol.not_found(key)
                       if type(error) is NotFoundError else error)
            return reply

        return self._execute((b"LUM.OBJECTID", key), parse,
                                     raw=True)

    def object_info(self, key):
        """Describe the object a key points at, without reading its value."""
        key = protocol.to_key(key)

        def parse(reply):
            if type(reply) is protocol.ReplyError:
                raise protocol.key_error(reply, key)
            return protocol.parse_object_info(reply)

        return self._execute((b"LUM.OBJINFO", key), parse,
                                     raw=True)

    def get_health(self):
        """The store's health statistics as a dict."""
        return self._execute((b"LUM.HEALTH",), protocol.parse_health,
                                     long=True)

    def disk_usage(self):
        """Bytes the store occupies on disk now."""
        return self._execute((b"LUM.DISKUSAGE",))

    def flush(self):
        """Flush pending writes to disk."""
        return self._execute((b"LUM.FLUSH",), _nothing)

    # -- near-duplicates --------------------------------------------------

    def similar(self, key_or_value=None, k=10,
                min_score=_similar.DEFAULT_MIN_SCORE, *, key=None,
                value=None):
        """The at most ``k`` stored objects most similar to the value under
        a key (str) or to a value (bytes), best first (see
        :meth:`lumarith.Store.similar`)."""
        by_key, what, k, min_score = _similar.query(key_or_value, k,
                                                    min_score, key, value)
        return self._execute(
            (b"LUM.SIMILAR", b"KEY" if by_key else b"VALUE",
             protocol.to_key(what) if by_key else what, k,
             repr(min_score).encode()),
            _similar_found, long=True)

    def _near_duplicates_page(self, min_score, max_groups, cursor):
        """One page of near-duplicate groups: ``(page, next cursor)``."""
        args = (b"LUM.NEARDUPS", repr(min_score).encode(), max_groups)
        return self._execute(args + ((cursor,) if cursor else ()),
                             _near_duplicates_page, long=True)

    def semantic_status(self):
        """What the near-duplicate index of a SEMANTIC store holds."""
        return self._execute((b"LUM.SEMSTATUS",), _semantic_status, long=True)

    def wait_for_indexing(self):
        """Wait until every object stored before the call is indexed."""
        return self._execute((b"LUM.WAITINDEX",), _nothing, long=True)

    # -- maintenance ------------------------------------------------------

    def sweep(self):
        """Delete expired and orphaned objects; returns how many."""
        return self._execute((b"LUM.SWEEP",), long=True)

    def recount(self):
        """Set a cluster store's reference counts from its keys; returns how
        many objects' counts changed (see :meth:`lumarith.Store.recount`)."""
        return self._execute((b"LUM.RECOUNT",), long=True)

    def prune(self, max_age_seconds=0, max_idle_seconds=0):
        """Delete objects by age or idle time; returns how many."""
        return self._execute(
            (b"LUM.PRUNE", protocol.to_count(max_age_seconds),
             protocol.to_count(max_idle_seconds)), long=True)

    def evict_lru(self, target_bytes):
        """Evict least recently used objects down to ``target_bytes``."""
        target = protocol.to_count(target_bytes)

        def evict(settings):
            # The server's counter may have missed what the store held.
            if protocol.parse_settings(settings).get("bytes_uncounted"):
                _settings.warn_uncounted(served=True)
            return Request((b"LUM.EVICT", target), long=True)

        return self._execute((b"LUM.SETTINGS",), evict)

    def compact(self):
        """Compact the whole store (on the server's maintenance thread)."""
        return self._execute((b"LUM.COMPACT",), _nothing, long=True)

    def checkpoint(self, dir):  # noqa: A002 - the name Store uses
        """Write a consistent copy of the store into ``dir`` on the server's
        machine."""
        path = protocol.to_path(dir)
        if self.address.startswith("unix://"):
            path = os.path.abspath(path)
        return self._execute((b"LUM.CHECKPOINT", path), _nothing,
                                     long=True)

    def check(self):
        """Run the checker on the store, in the server; the report of
        :func:`lumarith.check`."""
        return self._execute((b"LUM.CHECK",), json.loads, long=True)

    def settings(self):
        """The settings the server serves the store with: ``path``,
        ``normalization_mode`` (a NormalizationMode),
        ``default_ttl_seconds``, ``track_access_time``,
        ``lru_update_interval_seconds``, ``count_bytes_on_open``,
        ``read_only``, ``bytes_uncounted`` and ``chunk_min_value_bytes``
        (0 when the server stores every value whole)."""
        return self._execute((b"LUM.SETTINGS",),
                                     protocol.parse_settings)

    def server_info(self, section="server"):
        """The ``name: value`` fields of the server's INFO ``section``, as
        a dict of str: for example ``rocksdb_version`` and
        ``rocksdb_build`` in "server". The sections are those of the
        server's INFO (``src/server/PROTOCOL.md``): server, clients,
        memory, stats, keyspace and lumarith."""
        if isinstance(section, str):
            section = section.encode()
        return self._execute((b"INFO", section), protocol.parse_info)


def _exists(reply):
    # As for a local store, a read that fails means "not in".
    return type(reply) is not protocol.ReplyError and reply > 0


def _decoded(values):
    return [None if v is None else v.decode() for v in values]


def _similar_found(reply):
    return [_similar.Similar([protocol.listed(key) for key in keys],
                             float(score)) for score, keys in reply]


def _near_duplicates_page(reply):
    cursor, groups = reply
    return [([protocol.listed(key) for key in keys], _similar_found(members))
            for keys, members in groups], bytes(cursor)


def _semantic_status(reply):
    fields = protocol.as_map(reply)
    status = {name: int(fields[name]) for name in (
        "indexed", "pending", "not_text", "too_small", "index_bytes",
        "vectors")}
    signal = fields["signal"]
    return {"signal": signal.decode() if isinstance(signal, bytes)
            else signal, **status}


def _listed(keys):
    return [protocol.listed(key) for key in keys]


def _count(what, approximate):
    # An exact count scans the whole store; an estimate is answered at once.
    if protocol.to_flag(approximate, "approximate"):
        return (b"LUM.COUNT", what, b"APPROX"), None
    return (b"LUM.COUNT", what), None, True


# The name of a call in the asyncio client when the blocking one's is an
# operator's.
_ASYNC_NAMES = {"__contains__": "contains",
                "_near_duplicates_page": "_near_duplicates_page"}


def _awaited(command, name):
    @functools.wraps(command)
    async def call(self, *args, **kwargs):
        return await command(self, *args, **kwargs)
    call.__name__ = name
    call.__qualname__ = "AsyncCommands." + name
    return call


# The calls as coroutine methods, for a class whose ``_execute`` and
# ``_answer`` are coroutines.
AsyncCommands = type("AsyncCommands", (), {
    "__module__": __name__, "__slots__": (),
    "__doc__": "The calls of :class:`Commands`, each a coroutine.", **{
        _ASYNC_NAMES.get(name, name): _awaited(
            command, _ASYNC_NAMES.get(name, name))
        for name, command in vars(Commands).items()
        if callable(command) and (not name.startswith("_")
                                  or name in _ASYNC_NAMES)}})
