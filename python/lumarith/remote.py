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
* More methods: :meth:`RemoteStore.check` runs the checker in the
  server, :meth:`RemoteStore.settings` gives the settings it serves the
  store with, and :meth:`RemoteStore.server_info` the fields of its INFO.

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

import os
import select
import socket

import hiredis

from lumarith import _similar
from lumarith._commands import Commands, Request, outcome
from lumarith._listing import Listing
from lumarith._lumarith import LumarithError
from lumarith._protocol import (
    CONNECT_TIMEOUT,
    MAX_UNIX_PATH,
    SOCKET_NAME,  # noqa: F401 - the name lumarith.remote has given it
    ReplyError,
    error,
    pack,
    parse_address,
    parse_settings,
    shown,
)

__all__ = ["RemoteStore", "connect"]


# ---------------------------------------------------------------------------
# Connections.


def _open_socket(family, target, timeout):
    """A connected socket, or ConnectionError saying where and why."""
    where = shown(family, target)
    try:
        if family == "unix":
            if len(target) > MAX_UNIX_PATH:
                raise ConnectionError(
                    f"cannot connect to {where}: the socket path is "
                    f"{len(target)} bytes, and a Unix socket's may have at "
                    f"most {MAX_UNIX_PATH}")
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.settimeout(CONNECT_TIMEOUT)
                sock.connect(target)
            except BaseException:
                sock.close()
                raise
        else:
            sock = socket.create_connection(target, CONNECT_TIMEOUT)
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
            if type(reply) is ReplyError:
                self.close()
                raise error(reply)

    def closed_by_server(self):
        """Whether the server closed this idle connection (it stopped,
        restarted or found it idle too long). Between requests the server
        sends nothing, so anything to read means it closed."""
        return self.poller is not None and bool(self.poller.poll(0))

    def call(self, args):
        """Sends one request and returns its reply (an error reply as a
        hiredis.ReplyError). Raises _NotSent when the server cannot have
        run it."""
        request = pack(args)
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


class RemoteStore(Commands, Listing):
    """A store served by ``lumarith-server``, with the API of
    :class:`lumarith.Store`; made by :func:`lumarith.connect`."""

    def near_duplicates(self, min_score=_similar.DEFAULT_MIN_SCORE,
                        limit=None):
        """Groups of near-duplicates, streamed a page at a time (see
        :meth:`lumarith.Store.near_duplicates`)."""
        min_score, limit = _similar.check_bound(min_score, limit)
        return _similar.stream(
            lambda page, cursor: self._near_duplicates_page(min_score, page,
                                                            cursor), limit)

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
        if type(reply) is ReplyError:
            connection.close()
            refused = error(reply)
            if str(refused).startswith("NOAUTH"):
                raise LumarithError(
                    f"the lumarith server at {self.address} requires a "
                    "password") from None
            raise refused
        self._idle.append(connection)
        self._served = parse_settings(reply)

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
        if type(reply) is ReplyError:
            raise error(reply)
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
        if type(reply) is ReplyError and reply.args and \
                reply.args[0].startswith("TOOBIG"):
            connection.close()  # the server closes it after this reply
        else:
            self._release(connection)
        return reply

    def _execute(self, args, parse=None, long=False, raw=False):
        """The result of a call of :class:`lumarith._commands.Commands`:
        its request, and the next one its parser asks for, if any."""
        while True:
            result = outcome(self._request(args), parse, raw)
            if type(result) is not Request:
                return result
            args, parse, raw = result.args, result.parse, result.raw

    def _answer(self, result):
        """The result of a call that needs no request."""
        if self._closed:
            raise ValueError("Store is closed")
        return result

    @property
    def total_bytes(self):
        """Bytes of the objects the server's store counts."""
        return self._call(b"LUM.TOTALBYTES")

    def __getitem__(self, key):
        return self.get(key)

    def __setitem__(self, key, value):
        self.put(key, value)

    def __delitem__(self, key):
        self.delete(key)

    def __len__(self):
        return self.count_keys(True)

    # -- lifecycle ------------------------------------------------------------------

    @property
    def address(self):
        """Where the server is: ``unix://PATH`` or ``tcp://HOST:PORT``."""
        return shown(self._family, self._target)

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
    if type(reply) is ReplyError:
        return "password" if reply.args[0].startswith("NOAUTH") else None
    return "live"
