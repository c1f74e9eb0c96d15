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

from lumarith._lumarith import Options, Store

__all__ = ["AsyncStore", "open"]

async def open(  # noqa: A001 - mirrors lumarith.open on purpose
        path: str | bytes, options: Options | None = None, *,
        workers: int = 4) -> AsyncStore:
    """Open or create the store at ``path`` for asyncio; ``workers`` is the
    size of the store's thread pool."""
    if workers < 1:
        raise ValueError("workers must be at least 1")
    executor = concurrent.futures.ThreadPoolExecutor(
        max_workers=workers, thread_name_prefix="lumarith-aio")
    options = Options() if options is None else options
    try:
        store = await asyncio.get_running_loop().run_in_executor(
            executor, Store.open, path, options)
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
        return await self._run(self._store.get, key, *args, **kwargs)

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
