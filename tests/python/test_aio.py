"""lumarith.aio: every method once, async with, cancellation of a running
call, and close with calls in flight."""

import asyncio
import threading

import pytest

import lumarith
import lumarith.aio


def run(coro):
    return asyncio.run(coro)


def test_every_method_once(db_path):
    async def main():
        async with await lumarith.aio.open(db_path, workers=2) as store:
            assert not store.closed and store.path == db_path
            await store.put("a", b"1")
            await store.put_many({"b": b"2", "c": "1"})
            assert await store.get("a") == b"1"
            assert await store.get("b", decode=True) == "2"
            assert await store.get("missing", None) is None
            assert await store.contains("c")
            assert await store.get_many(["a", "zz"]) == [b"1", None]
            assert await store.count_keys() == 3
            assert await store.count_unique_values() == 2
            assert await store.list_keys(start_after="a") == ["b", "c"]
            assert [k async for k in store.iter_keys(batch=2)] == [
                "a", "b", "c"]
            assert [kv async for kv in store.iter_items(batch=2)] == [
                ("a", b"1"), ("b", b"2"), ("c", b"1")]
            assert await store.get_object_id("a") == \
                await store.get_object_id("c")
            assert (await store.get_health())["total_keys"] == 3
            await store.flush()
            await store.delete("a")
            assert await store.delete_many(["b", "zz"]) == 1
            assert await store.sweep() == 0
            assert await store.prune(max_age_seconds=3600) == 0
            assert await store.evict_lru(0) == 1
            assert store.total_bytes == 0
            with pytest.raises(lumarith.NotFoundError):
                await store.get("a")
        assert store.closed
        with pytest.raises(ValueError, match="Store is closed"):
            await store.get("a")

    run(main())
    assert lumarith.check(db_path)["ok"]


def test_open_failure_raises_and_leaks_no_pool(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")

    async def main():
        with pytest.raises(lumarith.LumarithError):
            await lumarith.aio.open(str(blocker / "db"))
        with pytest.raises(ValueError):
            await lumarith.aio.open(str(tmp_path / "x"), workers=0)

    run(main())


def test_cancelled_call_finishes_and_store_stays_consistent(db_path):
    # A put_many large enough to be running when the coroutine is
    # cancelled: the engine call completes on its thread, its result is
    # dropped, and the store holds the whole batch or none of it.
    items = {f"k{i:05d}": f"value-{i % 50}" for i in range(20000)}

    async def main():
        store = await lumarith.aio.open(db_path)
        task = asyncio.create_task(store.put_many(items))
        await asyncio.sleep(0.005)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        await store.close()

    run(main())
    with lumarith.open(db_path) as store:
        assert store.count_keys() in (0, len(items))
    assert lumarith.check(db_path)["ok"]


def test_close_waits_for_calls_in_flight(db_path):
    started = threading.Event()

    async def main():
        store = await lumarith.aio.open(db_path, workers=4)
        await store.put_many({f"k{i}": b"v" * 64 for i in range(5000)})

        def slow_items():
            started.set()
            for i in range(20000):
                yield f"n{i}", f"w{i % 7}"

        # Materialized on the loop, then one engine call on the pool.
        busy = [asyncio.create_task(store.count_keys()) for _ in range(3)]
        writing = asyncio.create_task(store.put_many(slow_items()))
        await asyncio.sleep(0)
        await store.close()
        results = await asyncio.gather(*busy, writing,
                                       return_exceptions=True)
        for r in results:
            # Finished before close, or refused once close had begun.
            assert r is None or isinstance(r, int) or (
                isinstance(r, ValueError) and str(r) == "Store is closed")

    run(main())
    assert started.is_set()
    lumarith.open(db_path).close()  # closed for good: opens again at once
    assert lumarith.check(db_path)["ok"]


def options_for(path):
    """Options under which memory answers every get of a fresh value, or,
    with an access-time write due on every read, none: such gets go to the
    pool, gathered into get_many."""
    options = lumarith.Options()
    options.lru_update_interval_seconds = 3600 if path == "memory" else 0
    return options


GET_PATHS = pytest.mark.parametrize("path", ["memory", "pool"])


@GET_PATHS
def test_concurrent_gets_from_many_coroutines(db_path, path):
    async def main():
        async with await lumarith.aio.open(
                db_path, options_for(path), workers=4) as store:
            await store.put_many({f"k{i}": f"v{i}" for i in range(200)})

            async def reader(n):
                for i in range(n, 200, 8):
                    assert await store.get(f"k{i}", decode=True) == f"v{i}"

            await asyncio.gather(*(reader(n) for n in range(8)))

    run(main())


@GET_PATHS
def test_concurrent_gets_keep_their_own_arguments_and_errors(db_path, path):
    # Gets issued together share one get_many; each still gets what its own
    # arguments ask for: the value, the default, decoded text, or its error.
    async def main():
        async with await lumarith.aio.open(
                db_path, options_for(path), workers=2) as store:
            await store.put("a", b"1")
            await store.put("t", "text")
            results = await asyncio.gather(
                store.get("a"),
                store.get("a", True),
                store.get("missing", None),
                store.get("missing", default="d"),
                store.get("t", decode=True),
                store.get("missing"),
                store.get(1),
                store.get("a", False),
                return_exceptions=True)
            assert results[:5] == [b"1", "1", None, "d", "text"]
            assert isinstance(results[5], lumarith.NotFoundError)
            assert isinstance(results[6], TypeError)
            assert results[7] == b"1"

    run(main())
