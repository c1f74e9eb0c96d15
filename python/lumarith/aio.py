"""lumarith for asyncio.

    async with await lumarith.aio.open("/path/to/db") as store:
    # or, a store lumarith-server serves:
    async with await lumarith.aio.connect("/path/to/db") as store:
        await store.put("key", b"value")
        value = await store.get("key")
        async for key in store.iter_keys("prefix/"):
            ...

Every data, batch and maintenance method of :class:`lumarith.Store` is a
coroutine of the same name here. The engine calls run on a thread pool of
the store's own; the engine releases the interpreter lock while it works, so
several calls proceed in parallel.

A get that memory alone can answer (the value is in the write buffer or the
block cache, and no access-time write is due) is answered at once on the
event loop's thread: it takes about as long as a dictionary lookup, far less
than a trip to a thread. The other gets, issued while others wait, are
gathered into one ``get_many`` call on the pool, so that many coroutines
reading at once share the round trip to a thread instead of paying it each.

Cancelling a coroutine does not stop an engine call that has begun: the call
finishes on its thread, its result is discarded, and the store stays
consistent. :meth:`AsyncStore.close` waits for the calls in flight.

:func:`connect` gives the same coroutines for a store that
``lumarith-server`` serves (:class:`AsyncRemoteStore`). Its calls share one
connection: each request is written at once and the replies come back in
order, so that many coroutines keep many requests in flight without a
connection each. Maintenance and whole-store scans (sweep, prune,
evict_lru, compact, checkpoint, check, exact counts, health and unbounded
listings), and requests over 1 MiB, each take a connection of their own, so
that a long one does not hold up the replies queued behind it. Cancelling a coroutine discards its
reply when it comes; the request itself runs in the server.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import functools
from collections.abc import AsyncIterator, Iterable, Mapping
from typing import Any

import hiredis

import lumarith
from lumarith import _similar
from lumarith._commands import AsyncCommands, Request, outcome
from lumarith._lumarith import LumarithError, Options
from lumarith._protocol import (
    CONNECT_TIMEOUT,
    MAX_UNIX_PATH,
    NO_DEFAULT,
    ReplyError,
    error,
    get_arguments,
    pack,
    parse_address,
    parse_settings,
    shown,
)
from lumarith._store import Store
from lumarith.remote import RemoteStore

__all__ = ["AsyncRemoteStore", "AsyncStore", "connect", "open",
           "open_cluster"]

async def open(  # noqa: A001 - mirrors lumarith.open on purpose
        path: str | bytes, options: Options | None = None, *,
        workers: int = 4) -> AsyncStore:
    """Open or create the store at ``path`` for asyncio; ``workers`` is the
    size of the store's thread pool. Without ``options``, the store's
    recorded settings apply, as for :func:`lumarith.open`."""
    return await _open_in_pool(lumarith.open, path, options, workers)


async def open_cluster(config: str | bytes, options: Options | None = None,
                       *, workers: int = 4) -> AsyncStore:
    """Open the cluster store that the configuration file ``config``
    describes, for asyncio; see :func:`lumarith.open_cluster`."""
    return await _open_in_pool(lumarith.open_cluster, config, options,
                               workers)


async def _open_in_pool(opener, where, options, workers):
    if workers < 1:
        raise ValueError("workers must be at least 1")
    executor = concurrent.futures.ThreadPoolExecutor(
        max_workers=workers, thread_name_prefix="lumarith-aio")
    try:
        store = await asyncio.get_running_loop().run_in_executor(
            executor, opener, where, options)
    except BaseException:
        executor.shutdown(wait=False)
        raise
    return AsyncStore(store, executor)


class _Listing:
    """The streaming listings, on a class's list_keys and get_many."""

    async def iter_keys(self, prefix="", *,
                        batch: int = 1000) -> AsyncIterator[str | bytes]:
        """Yield the keys starting with ``prefix``, one thread-pool call per
        batch."""
        if batch < 1:
            raise ValueError("batch must be at least 1")
        after = None
        while True:
            keys = await self.list_keys(batch, prefix, start_after=after)
            for key in keys:
                yield key
            if len(keys) < batch:
                return
            after = keys[-1]

    async def iter_items(self, prefix="", *, batch: int = 1000,
                         decode: bool = False) -> AsyncIterator[tuple]:
        """Yield ``(key, value)`` for the keys starting with ``prefix``."""
        if batch < 1:
            raise ValueError("batch must be at least 1")
        after = None
        while True:
            keys = await self.list_keys(batch, prefix, start_after=after)
            values = await self.get_many(keys, decode=decode)
            for key, value in zip(keys, values):
                if value is not None:
                    yield key, value
            if len(keys) < batch:
                return
            after = keys[-1]



class AsyncStore(_Listing):
    """A :class:`lumarith.Store` whose calls are coroutines."""

    def __init__(self, store: Store,
                 executor: concurrent.futures.ThreadPoolExecutor) -> None:
        self._store = store
        self._executor = executor
        # Gets waiting for the next get_many: (key, future).
        self._pending_gets: list = []

    @property
    def store(self) -> Store:
        """The synchronous store underneath, for calls that need no thread."""
        return self._store

    @property
    def path(self) -> str:
        return self._store.path

    @property
    def closed(self) -> bool:
        return self._store.closed

    @property
    def total_bytes(self) -> int:
        return self._store.total_bytes

    async def _run(self, fn, /, *args, **kwargs):
        loop = asyncio.get_running_loop()
        try:
            future = loop.run_in_executor(
                self._executor, functools.partial(fn, *args, **kwargs))
        except RuntimeError:
            # The pool is shut down only by close(): report it as the store
            # itself does.
            raise ValueError("Store is closed") from None
        return await future

    async def put(self, key, value) -> None:
        return await self._run(self._store.put, key, value)

    async def get(self, key, *args, **kwargs):
        default, decode = get_arguments(args, kwargs)
        answered, value = self._store._get_from_memory(key)
        if not answered:
            loop = asyncio.get_running_loop()
            future = loop.create_future()
            if not self._pending_gets:
                loop.call_soon(self._flush_gets)
            self._pending_gets.append((key, future))
            value = await future
        if value is None:
            if default is not NO_DEFAULT:
                return default
            # Missing or expired: let the store say which, in its words.
            return await self._run(self._store.get, key, decode)
        return value.decode() if decode else value

    def _flush_gets(self) -> None:
        """Runs the gets gathered since the last flush as one get_many."""
        batch, self._pending_gets = self._pending_gets, []
        keys = [key for key, _ in batch]
        try:
            done = asyncio.get_running_loop().run_in_executor(
                self._executor, self._store.get_many, keys)
        except RuntimeError:
            error = ValueError("Store is closed")
            for _, future in batch:
                if not future.done():
                    future.set_exception(error)
            return

        def deliver(done):
            if done.exception() is not None:
                # One bad key fails the whole batch: each get then runs on
                # its own, so that it sees its own result or error.
                for key, future in batch:
                    if not future.done():
                        self._single_get(key, future)
                return
            for (_, future), value in zip(batch, done.result()):
                if not future.done():  # cancelled meanwhile
                    future.set_result(value)

        done.add_done_callback(deliver)

    def _single_get(self, key, future) -> None:
        async def one():
            try:
                result = await self._run(self._store.get, key, None)
            except BaseException as e:  # noqa: BLE001 - handed to the caller
                if not future.done():
                    future.set_exception(e)
                return
            if not future.done():
                future.set_result(result)

        asyncio.ensure_future(one())

    async def delete(self, key) -> None:
        return await self._run(self._store.delete, key)

    async def contains(self, key) -> bool:
        return await self._run(self._store.__contains__, key)

    async def put_many(self, items: Mapping | Iterable) -> None:
        # Materialized here, on the event loop's thread: an iterable may be
        # a generator that is not safe to run on another thread.
        if not isinstance(items, Mapping):
            items = list(items)
        return await self._run(self._store.put_many, items)

    async def get_many(self, keys: Iterable, *, decode: bool = False) -> list:
        return await self._run(self._store.get_many, list(keys), decode=decode)

    async def delete_many(self, keys: Iterable) -> int:
        return await self._run(self._store.delete_many, list(keys))

    async def count_keys(self, approximate: bool = False) -> int:
        return await self._run(self._store.count_keys, approximate)

    async def count_unique_values(self, approximate: bool = False) -> int:
        return await self._run(self._store.count_unique_values, approximate)

    async def list_keys(self, limit: int = 0, prefix="",
                        start_after=None) -> list[str | bytes]:
        return await self._run(self._store.list_keys, limit, prefix,
                               start_after=start_after)

    async def sweep(self) -> int:
        return await self._run(self._store.sweep)

    async def recount(self) -> int:
        return await self._run(self._store.recount)

    async def prune(self, max_age_seconds: int = 0,
                    max_idle_seconds: int = 0) -> int:
        return await self._run(self._store.prune, max_age_seconds,
                               max_idle_seconds)

    async def evict_lru(self, target_bytes: int) -> int:
        return await self._run(self._store.evict_lru, target_bytes)

    async def get_health(self) -> dict[str, Any]:
        return await self._run(self._store.get_health)

    async def get_object_id(self, key) -> bytes:
        return await self._run(self._store.get_object_id, key)

    async def flush(self) -> None:
        return await self._run(self._store.flush)

    async def object_info(self, key) -> dict[str, Any]:
        return await self._run(self._store.object_info, key)

    async def compact(self) -> None:
        return await self._run(self._store.compact)

    async def disk_usage(self) -> int:
        return await self._run(self._store.disk_usage)

    async def checkpoint(self, dir) -> None:  # noqa: A002 - as Store names it
        return await self._run(self._store.checkpoint, dir)

    async def similar(self, key_or_value=None, k=10,
                      min_score=_similar.DEFAULT_MIN_SCORE, *, key=None,
                      value=None) -> list:
        return await self._run(
            functools.partial(self._store.similar, key_or_value, k,
                              min_score, key=key, value=value))

    async def near_duplicates(self, min_score=_similar.DEFAULT_MIN_SCORE,
                              limit=None) -> list:
        return await self._run(
            lambda: list(self._store.near_duplicates(min_score, limit)))

    async def semantic_status(self) -> dict[str, Any]:
        return await self._run(self._store.semantic_status)

    async def wait_for_indexing(self) -> None:
        return await self._run(self._store.wait_for_indexing)

    async def close(self) -> None:
        """Close the store once the calls in flight have finished."""
        try:
            # On a thread of its own: the pool's threads may all be busy
            # with the calls close() waits for.
            await asyncio.get_running_loop().run_in_executor(
                None, self._store.close)
        finally:
            self._executor.shutdown(wait=False)

    async def __aenter__(self) -> AsyncStore:
        return self

    async def __aexit__(self, *exc_info) -> None:
        await self.close()

    def __repr__(self) -> str:
        return f"<lumarith.aio.AsyncStore {self._store!r}>"



# ---------------------------------------------------------------------------
# A store lumarith-server serves.

# Requests larger than this take a connection of their own.
_LARGE_REQUEST = 1 << 20


class _Protocol(asyncio.Protocol):
    """One connection: requests written in order, each reply handed to the
    oldest waiting future."""

    def __init__(self) -> None:
        self._reader = hiredis.Reader()
        self._waiters: collections.deque = collections.deque()
        self._transport = None
        self.lost: Exception | None = None
        self._drained: asyncio.Future | None = None

    def connection_made(self, transport) -> None:
        self._transport = transport

    def data_received(self, data) -> None:
        self._reader.feed(data)
        while True:
            try:
                reply = self._reader.gets()
            except hiredis.ProtocolError as e:
                self._fail(ConnectionError(
                    f"the lumarith server sent a malformed reply: {e}"))
                self._transport.close()
                return
            if reply is False:
                return
            waiter = self._waiters.popleft()
            if not waiter.done():  # else cancelled: the reply is dropped
                waiter.set_result(reply)

    def connection_lost(self, exc) -> None:
        self._fail(ConnectionError(
            "the lumarith server closed the connection"))
        self.resume_writing()

    def _fail(self, error: Exception) -> None:
        if self.lost is None:
            self.lost = error
        while self._waiters:
            waiter = self._waiters.popleft()
            if not waiter.done():
                waiter.set_exception(error)

    def pause_writing(self) -> None:
        if self._drained is None:
            self._drained = asyncio.get_running_loop().create_future()

    def resume_writing(self) -> None:
        drained, self._drained = self._drained, None
        if drained is not None and not drained.done():
            drained.set_result(None)

    def request(self, packed: bytes) -> asyncio.Future:
        if self.lost is not None:
            raise ConnectionError(str(self.lost))
        waiter = asyncio.get_running_loop().create_future()
        self._waiters.append(waiter)
        self._transport.write(packed)
        return waiter

    async def drained(self) -> None:
        """Returns once the transport takes more writes (the server reads
        again)."""
        while self._drained is not None:
            await asyncio.shield(self._drained)

    @property
    def in_flight(self) -> list:
        return list(self._waiters)

    def close(self) -> None:
        if self._transport is not None:
            self._transport.close()


async def _open_protocol(family, target, password) -> _Protocol:
    loop = asyncio.get_running_loop()
    where = shown(family, target)
    try:
        if family == "unix":
            if len(target) > MAX_UNIX_PATH:
                raise ConnectionError(
                    f"cannot connect to {where}: the socket path is "
                    f"{len(target)} bytes, and a Unix socket's may have at "
                    f"most {MAX_UNIX_PATH}")
            opening = loop.create_unix_connection(_Protocol, target)
        else:
            opening = loop.create_connection(_Protocol, *target)
        _, protocol = await asyncio.wait_for(opening,
                                             CONNECT_TIMEOUT)
    except ConnectionError as e:
        if e.args and isinstance(e.args[0], str):
            raise
        raise ConnectionError(
            f"cannot connect to {where}: {e.strerror or e}") from e
    except (OSError, asyncio.TimeoutError) as e:
        reason = getattr(e, "strerror", None) or str(e) or "timed out"
        raise ConnectionError(f"cannot connect to {where}: {reason}") from e
    if password is not None:
        try:
            reply = await protocol.request(pack((b"AUTH", password)))
        except BaseException:
            protocol.close()
            raise
        if type(reply) is ReplyError:
            protocol.close()
            raise error(reply)
    return protocol


async def connect(address, *, password=None,
                  timeout: float | None = None) -> AsyncRemoteStore:
    """Connect to the ``lumarith-server`` serving a store, for asyncio; the
    arguments of :func:`lumarith.connect`."""
    family, target = parse_address(address)
    if password is not None and not isinstance(password, (str, bytes)):
        raise TypeError("password must be str or bytes")
    if timeout is not None and not timeout > 0:
        raise ValueError("timeout must be None or positive")
    protocol = await _open_protocol(family, target, password)
    try:
        reply = await protocol.request(pack((b"LUM.SETTINGS",)))
    except BaseException:
        protocol.close()
        raise
    if type(reply) is ReplyError:
        protocol.close()
        refused = error(reply)
        if str(refused).startswith("NOAUTH"):
            raise LumarithError(
                f"the lumarith server at {shown(family, target)} "
                "requires a password") from None
        raise refused
    return AsyncRemoteStore(family, target, password, timeout, protocol,
                            parse_settings(reply))


class AsyncRemoteStore(AsyncCommands, _Listing):
    """A store that ``lumarith-server`` serves, with the coroutines of
    :class:`AsyncStore`; made by :func:`connect`."""

    async def near_duplicates(self, min_score=_similar.DEFAULT_MIN_SCORE,
                              limit=None) -> list:
        """Groups of near-duplicates, as a list of at most ``limit`` (see
        :meth:`lumarith.Store.near_duplicates`)."""
        min_score, limit = _similar.check_bound(min_score, limit)
        return await _similar.gather(
            lambda page, cursor: self._near_duplicates_page(min_score, page,
                                                            cursor), limit)

    def __init__(self, family, target, password, timeout, protocol,
                 served) -> None:
        self._family = family
        self._target = target
        self._password = password
        self._timeout = timeout
        self._protocol = protocol
        self._reconnecting: asyncio.Future | None = None
        self._side: list = []  # idle connections for long calls
        self._served = served
        self._closed = False
        self._sync: RemoteStore | None = None

    # -- connections --------------------------------------------------------

    async def _main(self) -> _Protocol:
        """The shared connection, opened again if the last one was lost."""
        if self._closed:
            raise ValueError("Store is closed")
        while self._reconnecting is not None:
            await asyncio.shield(self._reconnecting)
        protocol = self._protocol
        if protocol.lost is None:
            return protocol
        done = asyncio.get_running_loop().create_future()
        self._reconnecting = done
        try:
            self._protocol = await _open_protocol(
                self._family, self._target, self._password)
        finally:
            self._reconnecting = None
            done.set_result(None)
        if self._closed:
            self._protocol.close()
            raise ValueError("Store is closed")
        return self._protocol

    async def _wait(self, waiter):
        if self._timeout is None:
            return await waiter
        return await asyncio.wait_for(waiter, self._timeout)

    async def _execute(self, args, parse=None, long=False, raw=False):
        """The result of a call of :class:`lumarith._commands.Commands`:
        its request, and the next one its parser asks for, if any. Long
        requests, and large ones (the server closes a connection whose
        request is too large, which must not fail the calls behind it), go
        on a connection of their own."""
        while True:
            packed = pack(args)
            if long or len(packed) > _LARGE_REQUEST:
                reply = await self._side_request(packed)
            else:
                reply = await self._request(packed)
            result = outcome(reply, parse, raw)
            if type(result) is not Request:
                return result
            args, parse, long, raw = (result.args, result.parse, result.long,
                                      result.raw)

    async def _answer(self, result):
        """The result of a call that needs no request."""
        if self._closed:
            raise ValueError("Store is closed")
        return result

    async def _request(self, packed):
        """One request on the shared connection; its reply, error replies
        included."""
        protocol = self._protocol
        if self._closed or protocol.lost is not None or \
                self._reconnecting is not None:
            protocol = await self._main()
        if protocol._drained is not None:
            await protocol.drained()
        return await self._wait(protocol.request(packed))

    async def _side_request(self, packed):
        """One request on a connection of its own, from the second list."""
        if self._closed:
            raise ValueError("Store is closed")
        protocol = None
        while self._side:
            protocol = self._side.pop()
            if protocol.lost is None:
                break
            # Closed by the server while idle (a restart, its idle timeout).
            protocol.close()
            protocol = None
        if protocol is None:
            protocol = await _open_protocol(self._family, self._target,
                                            self._password)
        try:
            reply = await self._wait(protocol.request(packed))
        except BaseException:
            protocol.close()
            raise
        if self._closed or protocol.lost is not None or (
                type(reply) is ReplyError
                and reply.args[0].startswith("TOOBIG")):
            protocol.close()
        else:
            self._side.append(protocol)
        return reply

    # -- lifecycle ------------------------------------------------------------------

    @property
    def store(self) -> RemoteStore:
        """A synchronous :class:`lumarith.RemoteStore` on the same server
        (connected at first use), for calls that need no coroutine."""
        if self._closed:
            raise ValueError("Store is closed")
        if self._sync is None:
            self._sync = RemoteStore(
                shown(self._family, self._target),
                password=self._password, timeout=self._timeout)
        return self._sync

    @property
    def total_bytes(self) -> int:
        """As :attr:`AsyncStore.total_bytes`: a property, so one blocking
        round trip through :attr:`store`."""
        return self.store.total_bytes

    @property
    def path(self) -> str:
        return self._served["path"]

    @property
    def address(self) -> str:
        return shown(self._family, self._target)

    @property
    def closed(self) -> bool:
        return self._closed

    async def close(self) -> None:
        """Close this client's connections once the replies in flight have
        come; the store stays open in the server."""
        if self._closed:
            return
        self._closed = True
        protocol = self._protocol
        try:
            in_flight = protocol.in_flight
            if in_flight:
                # wait, not gather: cancelling close() must not cancel the
                # calls it waits for.
                await asyncio.wait(in_flight)
        finally:
            protocol.close()
            while self._side:
                self._side.pop().close()
            if self._sync is not None:
                self._sync.close()

    async def __aenter__(self) -> AsyncRemoteStore:
        return self

    async def __aexit__(self, *exc_info) -> None:
        await self.close()

    def __repr__(self) -> str:
        return (f"<lumarith.aio.AsyncRemoteStore address='{self.address}' "
                f"closed={self._closed}>")
