"""A store served by ``lumarith-server``, with the API of :class:`Store`.

    with lumarith.connect("/path/to/store") as store:   # its lumarith.sock
        store.put("key", b"value")
        value = store.get("key")

:func:`lumarith.connect` returns a :class:`RemoteStore`: the same methods,
arguments, return values and exceptions as a :class:`lumarith.Store`, over
the server's protocol (``src/server/PROTOCOL.md``). The server owns the
store; any number of processes, and with TCP other machines, use it at
once. ``close()`` closes this client's connections, never the store.

What differs from a local store:

* Failures of the connection itself raise the built-in ``ConnectionError``
  (or ``TimeoutError`` with a ``timeout``): the server went away, or never
  answered. They are not lumarith errors; the store is as the server left
  it, and a write whose reply was lost may or may not have happened.
  A connection the server closed while it sat idle (a restart, or the
  server's ``--idle-timeout``) is replaced unseen, over TCP as over a Unix
  socket. A request the server closed the connection on before a byte of
  its reply goes again on a new connection only when running it twice
  changes nothing (reads, puts); a delete or a maintenance call then
  raises ConnectionError, since the server may have run it.
* ``checkpoint(dir)`` writes on the server's machine. Over a Unix socket a
  relative ``dir`` is taken from this process's working directory.
* ``evict_lru`` evicts by the server's byte count: start the server on a
  store that already holds data with ``--count-bytes-on-open yes`` (``lumarith
  serve`` does), or it evicts too little, and warns as a local store does.
* ``path`` is the store's directory as the server names it.
* Two more methods: :meth:`RemoteStore.check` runs the checker in the
  server and :meth:`RemoteStore.settings` gives the settings it serves the
  store with.

Threads may share one RemoteStore: each call takes a connection of its own
from the object's idle connections, or opens one. After ``fork()`` the
child never touches its parent's connections (each call compares the
process id): it opens its own, so replies never cross between processes.

The calls speak RESP through ``hiredis`` (the Redis project's C parser and
command packer) on a plain socket, one request and one reply at a time.
redis-py's ``Redis`` client costs about ten times as much per call in the
client (its retry wrapper, connection-pool checkout with a poll of the
socket, response callbacks and event hooks); ``ARCHITECTURE.md`` has the
figures. Any Redis client still works against the server.
"""

from __future__ import annotations

import json
import operator
import os
import select
import socket
import warnings
from collections.abc import Mapping

import hiredis

from lumarith import _iter_items, _iter_keys
from lumarith._lumarith import (
    BusyError,
    CorruptionError,
    InvalidArgumentError,
    IOError,
    LumarithError,
    NormalizationMode,
    NotFoundError,
    TimedOutError,
)

__all__ = ["RemoteStore", "connect"]

# The socket a server listens on by default, inside its store's directory.
SOCKET_NAME = "lumarith.sock"
# Longest path a Unix socket address holds (sun_path less its NUL).
_MAX_UNIX_PATH = 107
# How long opening a connection may take before it fails.
_CONNECT_TIMEOUT = 10.0

# Error reply prefix -> exception class (PROTOCOL.md, "Errors"). Any other
# prefix (ERR, NOAUTH, WRONGPASS) is a LumarithError.
_ERRORS = {
    "NOTFOUND": NotFoundError,
    "INVALID": InvalidArgumentError,
    "IOERR": IOError,
    "CORRUPTION": CorruptionError,
    "BUSY": BusyError,
    "TIMEDOUT": TimedOutError,
    "TOOBIG": InvalidArgumentError,
}
_ReplyError = hiredis.ReplyError
_pack = hiredis.pack_command

_HEALTH_FIELDS = ("total_keys", "total_objects", "total_bytes",
                  "expired_objects", "orphaned_objects",
                  "oldest_object_age_s", "newest_access_age_s", "dedup_ratio",
                  "chunked_objects", "chunked_object_bytes", "chunks",
                  "chunk_bytes", "chunk_saved_bytes")
_OBJECT_FIELDS = ("id", "size", "refs", "created_at_us", "last_access_us",
                  "chunked", "chunks")
_NO_DEFAULT = object()


# ---------------------------------------------------------------------------
# Arguments, converted as the extension converts them.


def _key(key):
    """A key argument of a single-key call: str as UTF-8, bytes and
    bytearray as they are. A str without a UTF-8 form raises TypeError, as
    the extension's argument conversion does."""
    if type(key) is bytes:
        return key
    if isinstance(key, str):
        try:
            return key.encode()
        except UnicodeEncodeError:
            pass
    elif isinstance(key, (bytes, bytearray)):
        return bytes(key)
    raise TypeError("keys must be str, bytes or bytearray")


def _batch_key(key):
    """A key of a batch call: as :func:`_key`, but a str without a UTF-8
    form raises UnicodeEncodeError, as a value does."""
    if type(key) is bytes:
        return key
    if isinstance(key, str):
        return key.encode()
    if isinstance(key, (bytes, bytearray)):
        return bytes(key)
    raise TypeError("keys must be str, bytes or bytearray")


def _value(value):
    if isinstance(value, bytes):
        return bytes(value) if type(value) is not bytes else value
    if isinstance(value, str):
        return value.encode()  # UnicodeEncodeError for a lone surrogate
    raise TypeError("value must be bytes or str")


def _count(value):
    """A non-negative 64-bit integer argument; anything else is a
    TypeError, as the extension's integer arguments are."""
    if type(value) is not int:
        if isinstance(value, float):
            raise TypeError(f"an integer is required, not {value!r}")
        value = int(operator.index(value))
    if not 0 <= value < 1 << 64:
        raise TypeError(f"{value} is out of range for an unsigned 64-bit "
                        "integer")
    return value


def _flag(value, name):
    """A bool argument, converted as the extension converts one: None is
    False, and any object with a truth value of its own as a number
    (int, float) counts by it; anything else is a TypeError."""
    if value is True or value is False:
        return value
    if value is None:
        return False
    to_bool = getattr(type(value), "__bool__", None)
    if to_bool is None:
        raise TypeError(f"{name} must be a bool")
    return bool(to_bool(value))


def _path(path):
    if isinstance(path, (str, bytes, bytearray)):
        return os.fsencode(bytes(path) if isinstance(path, bytearray)
                           else path)
    raise TypeError("paths must be str, bytes or bytearray")


def _get_arguments(args, kwargs):
    """(default, decode) of a get call, resolved as Store.get resolves its
    two overloads: a bool second argument is the decode flag; any other
    second argument, or the keyword ``default``, is the default."""
    if not kwargs and not args:
        return _NO_DEFAULT, False
    if len(args) > 2 or set(kwargs) - {"default", "decode"}:
        raise TypeError("get() takes a key, an optional default and decode")
    default = kwargs.get("default", _NO_DEFAULT)
    decode = kwargs.get("decode", False)
    if len(args) == 2:
        if "default" in kwargs or "decode" in kwargs:
            raise TypeError("get() got multiple values for an argument")
        default, decode = args
    elif len(args) == 1:
        if isinstance(args[0], bool) and "default" not in kwargs:
            if "decode" in kwargs:
                raise TypeError("get() got multiple values for 'decode'")
            decode = args[0]
        else:
            if "default" in kwargs:
                raise TypeError("get() got multiple values for 'default'")
            default = args[0]
    return default, _flag(decode, "decode")


def _pairs(items):
    """The (key, value) pairs of a put_many argument, converted: a mapping
    gives its items, anything else must iterate over pairs."""
    if isinstance(items, Mapping):
        items = items.items()
    words = []
    for pair in items:
        if isinstance(pair, (str, bytes)) or not hasattr(
                pair, "__len__") or not hasattr(pair, "__getitem__"):
            raise TypeError("items must be (key, value) pairs")
        try:
            if len(pair) != 2:
                raise TypeError
            key, value = pair[0], pair[1]
        except (TypeError, KeyError, IndexError):
            raise TypeError("items must be (key, value) pairs") from None
        words.append(_batch_key(key))
        words.append(_value(value))
    return words


def _listed(key):
    """A listed key as the store lists it: str when it is UTF-8, else
    bytes."""
    try:
        return key.decode()
    except UnicodeDecodeError:
        return key


def warn_uncounted(stacklevel):
    """The warning of an eviction by a server whose byte count missed what
    the store held when it started."""
    warnings.warn(
        "evict_lru: the server's total_bytes counts only the objects "
        "written since it started, not those the store already held; start "
        "it with --count-bytes-on-open yes to evict them", RuntimeWarning,
        stacklevel=stacklevel + 1)


def _not_found(key):
    # The words Store uses for a missing key.
    return NotFoundError("Key not found: " + key.decode("utf-8",
                                                        "backslashreplace"))


def _error(reply):
    """The exception an error reply stands for."""
    text = reply.args[0] if reply.args else ""
    prefix, _, rest = text.partition(" ")
    cls = _ERRORS.get(prefix)
    if cls is not None:
        return cls(rest)
    return LumarithError(rest if prefix == "ERR" else text)


def _key_error(reply, key):
    """A NotFound of a key lookup in Store's words; anything else as is."""
    error = _error(reply)
    if type(error) is NotFoundError and str(error) == "NotFound: ":
        return _not_found(key)
    return error


def _map(reply):
    """A map reply (a flat array of names and values under RESP2) as a
    dict keyed by str."""
    if isinstance(reply, dict):
        return {k.decode() if isinstance(k, bytes) else k: v
                for k, v in reply.items()}
    return {reply[i].decode(): reply[i + 1] for i in range(0, len(reply), 2)}


def _health(reply):
    fields = _map(reply)
    return {name: float(fields[name]) if name == "dedup_ratio"
            else int(fields[name]) for name in _HEALTH_FIELDS}


def _object_info(reply):
    fields = _map(reply)
    info = {"id": fields["id"]}
    info.update((name, int(fields[name])) for name in _OBJECT_FIELDS[1:])
    info["chunked"] = bool(info["chunked"])
    return info


def _settings(reply):
    fields = _map(reply)
    out = {}
    for name, value in fields.items():
        if name == "path":
            out[name] = os.fsdecode(value)
        elif name == "normalization_mode":
            out[name] = NormalizationMode.__members__[value.decode().upper()]
        elif name in ("track_access_time", "count_bytes_on_open",
                      "read_only", "bytes_uncounted"):
            out[name] = bool(int(value))
        else:
            out[name] = value if isinstance(value, int) else value.decode()
    return out


# ---------------------------------------------------------------------------
# Addresses and connections.


def parse_address(address):
    """``(family, target)`` of an address: ``("unix", path bytes)`` or
    ``("tcp", (host, port))``.

    ``unix://PATH``, ``tcp://HOST:PORT`` (``tcp://[::1]:PORT`` for IPv6), a
    store's directory (its ``lumarith.sock``), or any other path, taken as
    the socket's.
    """
    if isinstance(address, bytearray):
        address = bytes(address)
    address = os.fspath(address)
    if isinstance(address, bytes):
        address = os.fsdecode(address)
    if not isinstance(address, str):
        raise TypeError("address must be a path, 'unix://PATH' or "
                        "'tcp://HOST:PORT'")
    if address.startswith("unix://"):
        path = address[len("unix://"):]
    elif address.startswith("tcp://"):
        rest = address[len("tcp://"):]
        if rest.startswith("["):
            host, _, tail = rest[1:].partition("]")
            port = tail[1:] if tail.startswith(":") else ""
        else:
            host, _, port = rest.rpartition(":")
        if not host or not port.isdigit() or not 0 < int(port) < 65536:
            raise ValueError(f"invalid address {address!r}: use "
                             "tcp://HOST:PORT")
        return "tcp", (host, int(port))
    elif "://" in address:
        raise ValueError(f"invalid address {address!r}: use a path, "
                         "unix://PATH or tcp://HOST:PORT")
    else:
        path = address
        if os.path.isdir(path):
            path = os.path.join(path, SOCKET_NAME)
    if not path:
        raise ValueError("invalid address: the socket path is empty")
    return "unix", os.fsencode(path)


def _shown(family, target):
    if family == "unix":
        return "unix://" + os.fsdecode(target)
    host, port = target
    return f"tcp://[{host}]:{port}" if ":" in host else f"tcp://{host}:{port}"


def _open_socket(family, target, timeout):
    """A connected socket, or ConnectionError saying where and why."""
    where = _shown(family, target)
    try:
        if family == "unix":
            if len(target) > _MAX_UNIX_PATH:
                raise ConnectionError(
                    f"cannot connect to {where}: the socket path is "
                    f"{len(target)} bytes, and a Unix socket's may have at "
                    f"most {_MAX_UNIX_PATH}")
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.settimeout(_CONNECT_TIMEOUT)
                sock.connect(target)
            except BaseException:
                sock.close()
                raise
        else:
            sock = socket.create_connection(target, _CONNECT_TIMEOUT)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    except ConnectionError as e:
        if e.args and isinstance(e.args[0], str):
            raise
        raise ConnectionError(
            f"cannot connect to {where}: {e.strerror or e}") from e
    except OSError as e:
        raise ConnectionError(
            f"cannot connect to {where}: {e.strerror or e}") from e
    sock.settimeout(timeout)
    return sock


class _NotSent(ConnectionError):
    """The connection failed before the server could have run the request:
    it can be sent again on another connection."""


# Commands that leave the store and their reply as they are when run a
# second time: reads, and writes whose effect and reply do not depend on
# whether they ran before (a put of the same value). A connection closed
# with no byte of the reply to one of these is taken as closed before the
# server ran it. DEL, LUM.DELETE and the maintenance commands reply with
# what they did, which a second run would not say again.
_RESENDABLE = frozenset((
    b"GET", b"MGET", b"EXISTS", b"SET", b"MSET", b"PING", b"INFO",
    b"LUM.LIST", b"LUM.COUNT", b"LUM.OBJECTID", b"LUM.OBJINFO",
    b"LUM.HEALTH", b"LUM.TOTALBYTES", b"LUM.DISKUSAGE", b"LUM.SETTINGS",
    b"LUM.CHECK", b"LUM.FLUSH", b"AUTH"))


class _Closed(ConnectionError):
    """The server closed the connection while a reply was awaited;
    ``replied`` says whether any byte of the reply had come."""

    def __init__(self, replied):
        super().__init__("the lumarith server closed the connection")
        self.replied = replied


class _Connection:
    """One socket to the server and the parser of its replies."""

    __slots__ = ("sock", "reader", "pid", "poller")

    def __init__(self, family, target, password, timeout):
        self.sock = _open_socket(family, target, timeout)
        self.reader = hiredis.Reader()
        self.pid = os.getpid()
        # A Unix socket refuses a send to a peer that closed, which call()
        # sees; TCP takes the bytes and the closing shows only on reading.
        # So an idle TCP connection is looked at before it is used.
        self.poller = None
        if family != "unix":
            self.poller = select.poll()
            self.poller.register(self.sock, select.POLLIN)
        if password is not None:
            try:
                reply = self.call((b"AUTH", password))
            except BaseException:
                self.close()
                raise
            if type(reply) is _ReplyError:
                self.close()
                raise _error(reply)

    def closed_by_server(self):
        """Whether the server closed this idle connection (it stopped,
        restarted or found it idle too long). Between requests the server
        sends nothing, so anything to read means it closed."""
        return self.poller is not None and bool(self.poller.poll(0))

    def call(self, args):
        """Sends one request and returns its reply (an error reply as a
        hiredis.ReplyError). Raises _NotSent when the server cannot have
        run it."""
        request = _pack(args)
        try:
            self.sock.sendall(request)
        except (BrokenPipeError, ConnectionResetError) as e:
            # A server that refused the request (too large) replied and
            # closed before it was all sent: the reply says why. Else the
            # server had closed the connection (it stopped, or restarted).
            reply = self._leftover_reply()
            if reply is not None:
                return reply
            raise _NotSent(
                "the lumarith server closed the connection") from e
        try:
            return self.read()
        except _Closed as e:
            # Closed before a byte of the reply: the server stopped or
            # timed the connection out as the request went, or died while
            # running it. Only a request that may run twice goes again.
            if e.replied or args[0] not in _RESENDABLE:
                raise
            raise _NotSent(str(e)) from e

    def read(self):
        reader = self.reader
        sock = self.sock
        replied = False
        while True:
            reply = reader.gets()
            if reply is not False:
                return reply
            try:
                data = sock.recv(65536)
            except ConnectionResetError as e:
                raise _Closed(replied) from e
            if not data:
                raise _Closed(replied)
            replied = True
            reader.feed(data)

    def _leftover_reply(self):
        try:
            self.sock.settimeout(1.0)
            return self.read()
        except OSError:
            return None

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------------------
# The store.


class RemoteStore:
    """A store served by ``lumarith-server``, with the API of
    :class:`lumarith.Store`; made by :func:`lumarith.connect`."""

    def __init__(self, address, *, password=None, timeout=None):
        self._family, self._target = parse_address(address)
        if password is not None and not isinstance(password, (str, bytes)):
            raise TypeError("password must be str or bytes")
        self._password = password
        if timeout is not None and not timeout > 0:
            raise ValueError("timeout must be None or positive")
        self._timeout = timeout
        self._pid = os.getpid()
        self._idle = []
        self._closed = False
        # One round trip at once: a wrong address or password fails here,
        # and the settings give the store's path.
        connection = self._connect()
        try:
            reply = connection.call((b"LUM.SETTINGS",))
        except BaseException:
            connection.close()
            raise
        if type(reply) is _ReplyError:
            connection.close()
            error = _error(reply)
            if str(error).startswith("NOAUTH"):
                raise LumarithError(
                    f"the lumarith server at {self.address} requires a "
                    "password") from None
            raise error
        self._idle.append(connection)
        self._served = _settings(reply)

    # -- connections --------------------------------------------------------

    def _connect(self):
        return _Connection(self._family, self._target, self._password,
                           self._timeout)

    def _acquire(self):
        if self._closed:
            raise ValueError("Store is closed")
        if self._pid != os.getpid():
            # A child of fork(): its parent's connections stay the
            # parent's. Only this process's copies of them are closed.
            self._pid = os.getpid()
            inherited, self._idle = self._idle, []
            for connection in inherited:
                connection.close()
        while self._idle:
            connection = self._idle.pop()
            if not connection.closed_by_server():
                return connection
            connection.close()
        return self._connect()

    def _release(self, connection):
        if connection.pid != os.getpid():
            return
        self._idle.append(connection)
        if self._closed:
            self._drain()

    def _drain(self):
        while True:
            try:
                connection = self._idle.pop()
            except IndexError:
                return
            connection.close()

    def _call(self, *args):
        """One request; returns the reply, raises an error reply as the
        exception it stands for."""
        reply = self._request(args)
        if type(reply) is _ReplyError:
            raise _error(reply)
        return reply

    def _request(self, args):
        """One request; returns the reply, error replies included."""
        connection = self._acquire()
        try:
            reply = connection.call(args)
        except _NotSent:
            # A connection the server closed as the request went (it
            # restarted, or timed the connection out): the request did not
            # run, so it goes again on a new one, once.
            connection.close()
            connection = self._connect()
            try:
                reply = connection.call(args)
            except BaseException:
                connection.close()
                raise
        except BaseException:
            # Interrupted, timed out or broken: what is left on the
            # connection is unknown, so it goes.
            connection.close()
            raise
        if type(reply) is _ReplyError and reply.args and \
                reply.args[0].startswith("TOOBIG"):
            connection.close()  # the server closes it after this reply
        else:
            self._release(connection)
        return reply

    def _check_open(self):
        if self._closed:
            raise ValueError("Store is closed")

    # -- data ---------------------------------------------------------------

    def put(self, key, value):
        """Store a key-value pair; see :meth:`lumarith.Store.put`."""
        self._call(b"SET", _key(key), _value(value))

    def get(self, key, *args, **kwargs):
        """The value of ``key``; see :meth:`lumarith.Store.get`."""
        default, decode = _get_arguments(args, kwargs)
        key = _key(key)
        value = self._call(b"GET", key)
        if value is None:
            if default is not _NO_DEFAULT:
                return default
            raise _not_found(key)
        return value.decode() if decode else value

    def delete(self, key):
        """Delete a key from the store."""
        self._call(b"LUM.DELETE", _key(key))

    def __contains__(self, key):
        reply = self._request((b"EXISTS", _key(key)))
        # As for a local store, a read that fails means "not in".
        return type(reply) is not _ReplyError and reply > 0

    def __getitem__(self, key):
        return self.get(key)

    def __setitem__(self, key, value):
        self.put(key, value)

    def __delitem__(self, key):
        self.delete(key)

    def __len__(self):
        return self.count_keys(True)

    def __bool__(self):
        """True when the store holds at least one key; exact, unlike len()."""
        return bool(self.list_keys(1))

    # -- batches ------------------------------------------------------------

    def put_many(self, items):
        """Store many key-value pairs at once, atomically (one MSET)."""
        words = _pairs(items)
        if not words:
            self._check_open()
            return
        self._call(b"MSET", *words)

    def get_many(self, keys, *, decode=False):
        """The values of many keys at once (one MGET), None where a key is
        missing or expired."""
        decode = _flag(decode, "decode")
        keys = [_batch_key(key) for key in keys]
        if not keys:
            self._check_open()
            return []
        values = self._call(b"MGET", *keys)
        if decode:
            return [None if v is None else v.decode() for v in values]
        return values

    def delete_many(self, keys):
        """Delete many keys at once, atomically; returns how many existed."""
        keys = [_batch_key(key) for key in keys]
        if not keys:
            self._check_open()
            return 0
        return self._call(b"DEL", *keys)

    # -- listings and counts --------------------------------------------------

    def list_keys(self, limit=0, prefix="", start_after=None):
        """Keys in ascending byte order: str for those that are UTF-8,
        bytes for the others."""
        args = [b"LUM.LIST", _count(limit), _key(prefix)]
        if start_after is not None:
            args.append(_key(start_after))
        return [_listed(key) for key in self._call(*args)]

    iter_keys = _iter_keys
    iter_items = _iter_items

    def count_keys(self, approximate=False):
        """Count total keys in the store."""
        return self._call(b"LUM.COUNT", b"KEYS",
                          *((b"APPROX",) if _flag(approximate, "approximate")
                            else ()))

    def count_unique_values(self, approximate=False):
        """Count unique deduplicated values."""
        return self._call(b"LUM.COUNT", b"OBJECTS",
                          *((b"APPROX",) if _flag(approximate, "approximate")
                            else ()))

    # -- objects and statistics -------------------------------------------------

    def get_object_id(self, key):
        """The id of the object a key points at (bytes)."""
        key = _key(key)
        reply = self._request((b"LUM.OBJECTID", key))
        if type(reply) is _ReplyError:
            error = _error(reply)
            raise _not_found(key) if type(error) is NotFoundError else error
        return reply

    def object_info(self, key):
        """Describe the object a key points at, without reading its value."""
        key = _key(key)
        reply = self._request((b"LUM.OBJINFO", key))
        if type(reply) is _ReplyError:
            raise _key_error(reply, key)
        return _object_info(reply)

    def get_health(self):
        """The store's health statistics as a dict."""
        return _health(self._call(b"LUM.HEALTH"))

    @property
    def total_bytes(self):
        """Bytes of the objects the server's store counts."""
        return self._call(b"LUM.TOTALBYTES")

    def disk_usage(self):
        """Bytes the store occupies on disk now."""
        return self._call(b"LUM.DISKUSAGE")

    # -- maintenance --------------------------------------------------------------

    def sweep(self):
        """Delete expired and orphaned objects; returns how many."""
        return self._call(b"LUM.SWEEP")

    def recount(self):
        """Set a cluster store's reference counts from its keys; returns how
        many objects' counts changed (see :meth:`lumarith.Store.recount`)."""
        return self._call(b"LUM.RECOUNT")

    def prune(self, max_age_seconds=0, max_idle_seconds=0):
        """Delete objects by age or idle time; returns how many."""
        return self._call(b"LUM.PRUNE", _count(max_age_seconds),
                          _count(max_idle_seconds))

    def evict_lru(self, target_bytes):
        """Evict least recently used objects down to ``target_bytes``."""
        target = _count(target_bytes)
        if self.settings().get("bytes_uncounted"):
            warn_uncounted(stacklevel=2)
        return self._call(b"LUM.EVICT", target)

    def compact(self):
        """Compact the whole store (on the server's maintenance thread)."""
        self._call(b"LUM.COMPACT")

    def checkpoint(self, dir):  # noqa: A002 - the name Store uses
        """Write a consistent copy of the store into ``dir`` on the server's
        machine."""
        path = _path(dir)
        if self._family == "unix":
            path = os.path.abspath(path)
        self._call(b"LUM.CHECKPOINT", path)

    def flush(self):
        """Flush pending writes to disk."""
        self._call(b"LUM.FLUSH")

    def check(self):
        """Run the checker on the store, in the server; the report of
        :func:`lumarith.check`."""
        return json.loads(self._call(b"LUM.CHECK"))

    def settings(self):
        """The settings the server serves the store with: ``path``,
        ``normalization_mode`` (a NormalizationMode),
        ``default_ttl_seconds``, ``track_access_time``,
        ``lru_update_interval_seconds``, ``count_bytes_on_open``,
        ``read_only``, ``bytes_uncounted`` and ``chunk_min_value_bytes``
        (0 when the server stores every value whole)."""
        return _settings(self._call(b"LUM.SETTINGS"))

    # -- lifecycle ------------------------------------------------------------------

    @property
    def address(self):
        """Where the server is: ``unix://PATH`` or ``tcp://HOST:PORT``."""
        return _shown(self._family, self._target)

    @property
    def path(self):
        """The store's directory, as the server names it."""
        return self._served["path"]

    @property
    def closed(self):
        """True once close() was called."""
        return self._closed

    def close(self):
        """Close this client's connections; the store stays open in the
        server. Calls in flight on other threads finish first and close
        theirs."""
        self._closed = True
        if self._pid == os.getpid():
            self._drain()
        else:
            self._idle = []

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        try:
            if not self._closed and self._pid == os.getpid():
                self._drain()
        except Exception:  # noqa: BLE001 - interpreter shutdown
            pass

    def __repr__(self):
        return (f"<lumarith.RemoteStore address='{self.address}' "
                f"closed={self._closed}>")


def connect(address, *, password=None, timeout=None):
    """Connect to the ``lumarith-server`` serving a store.

    ``address`` is a store's directory (the server's default socket,
    ``STORE/lumarith.sock``), a Unix socket's path, ``unix://PATH`` or
    ``tcp://HOST:PORT``. ``password`` is the server's, when it requires
    one. ``timeout`` (seconds) bounds every call's wait for its reply; by
    default a call waits as long as the server works on it (a compaction
    can take minutes). Returns a :class:`RemoteStore`; raises
    ConnectionError when no server answers there.
    """
    return RemoteStore(address, password=password, timeout=timeout)


def probe(address, *, timeout=2.0):
    """Whether a server answers at ``address``: ``"live"``, ``"password"``
    (it answers, and wants a password first) or None (nothing listens, or
    a stale socket file)."""
    family, target = parse_address(address)
    if family == "unix" and not os.path.exists(target):
        return None
    try:
        connection = _Connection(family, target, None, timeout)
    except ConnectionError:
        return None
    try:
        reply = connection.call((b"PING",))
    except OSError:
        return None
    finally:
        connection.close()
    if type(reply) is _ReplyError:
        return "password" if reply.args[0].startswith("NOAUTH") else None
    return "live"
