"""lumarith for asyncio.

    async with await lumarith.aio.open("/path/to/db") as store:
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
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
from collections.abc import AsyncIterator, Iterable, Mapping
from typing import Any

import lumarith
from lumarith._lumarith import Options, Store

__all__ = ["AsyncStore", "open"]

_NO_DEFAULT = object()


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
        default, decode = args
    elif len(args) == 1:
        if isinstance(args[0], bool) and "default" not in kwargs:
            decode = args[0]
        else:
            default = args[0]
    if not isinstance(decode, bool):
        raise TypeError("decode must be a bool")
    return default, decode

async def open(  # noqa: A001 - mirrors lumarith.open on purpose
        path: str | bytes, options: Options | None = None, *,
        workers: int = 4) -> AsyncStore:
    """Open or create the store at ``path`` for asyncio; ``workers`` is the
    size of the store's thread pool. Without ``options``, the store's
    recorded settings apply, as for :func:`lumarith.open`."""
    if workers < 1:
        raise ValueError("workers must be at least 1")
    executor = concurrent.futures.ThreadPoolExecutor(
        max_workers=workers, thread_name_prefix="lumarith-aio")
    try:
        store = await asyncio.get_running_loop().run_in_executor(
            executor, lumarith.open, path, options)
    except BaseException:
        executor.shutdown(wait=False)
        raise
    return AsyncStore(store, executor)


class AsyncStore:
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
        default, decode = _get_arguments(args, kwargs)
        answered, value = self._store._get_from_memory(key)
        if not answered:
            loop = asyncio.get_running_loop()
            future = loop.create_future()
            if not self._pending_gets:
                loop.call_soon(self._flush_gets)
            self._pending_gets.append((key, future))
            value = await future
        if value is None:
            if default is not _NO_DEFAULT:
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
                        start_after=None) -> list[str]:
        return await self._run(self._store.list_keys, limit, prefix,
                               start_after=start_after)

    async def sweep(self) -> int:
        return await self._run(self._store.sweep)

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

    async def iter_keys(self, prefix="", *,
                        batch: int = 1000) -> AsyncIterator[str]:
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
