"""Large values: those of at least Options.min_blob_size live in blob files
beside the tables. Round trips on both sides of that size, blob garbage
given back by compact(), disk usage and checkpoints that include the blob
files, and stores written without blob files."""

import asyncio
import glob
import os
import random

import pytest

import lumarith
import lumarith.aio

from conftest import options_with

MIN_BLOB = 8192
NO_BLOBS = 2**64 - 1
MIN_FILE = 64 << 10  # from here on, values go to value files
# For the tests of blob files themselves: no value files.
BLOBS_ONLY = {"file_min_value_bytes": 0}


def blob_files(path):
    return sorted(glob.glob(os.path.join(path, "*.blob")))


def value(size, seed):
    """Content of its own per seed, the same every time, cheap to make at
    any size."""
    head = f"{seed}:{size}:".encode()
    block = random.Random(seed).randbytes(4096)
    return (head + block * (size // 4096 + 1))[:size]


def assert_clean(path):
    report = lumarith.check(path)
    assert report["ok"], report["findings"]


@pytest.mark.parametrize("size", [
    0, 1, MIN_BLOB - 1, MIN_BLOB, MIN_BLOB + 1, 1 << 20, 64 << 20,
], ids=lambda n: f"{n}B")
def test_round_trip(db_path, size):
    first, second = value(size, 1), value(size + 1, 2)
    with lumarith.Store.open(db_path) as store:
        store.put("k", first)
        store.put("other", b"small")
        assert store.get("k") == first  # from the write buffer
    assert bool(blob_files(db_path)) == (MIN_BLOB <= size < MIN_FILE)
    assert bool(glob.glob(os.path.join(db_path, "values", "*", "*"))) == (
        size >= MIN_FILE)
    assert_clean(db_path)

    with lumarith.Store.open(db_path) as store:
        # From the files: the memory-only read answers only a value it can
        # hand out without reading it in.
        assert store["k"] == first
        answered, found = store._get_from_memory("k")
        assert (answered, found) == ((False, None) if size >= MIN_BLOB
                                     else (True, first))
        assert store.get_many(["k", "missing", "other", "k"]) == [
            first, None, b"small", first]
        assert dict(store.iter_items()) == {"k": first, "other": b"small"}
        assert "k" in store

        store.put("k", second)  # overwrite: the first object goes
        assert store.get("k") == second
        assert store.count_unique_values() == 2
    assert_clean(db_path)

    with lumarith.Store.open(db_path) as store:
        assert store.get("k") == second
        store.delete("k")
        assert store.get("k", None) is None
        assert store.get_many(["k"]) == [None]
    assert_clean(db_path)


def test_blob_threshold_is_an_option(tmp_path):
    # 0: every value, even an empty one, in a blob file; the largest size:
    # none, as stores were written before blob files.
    for threshold, files in ((0, True), (NO_BLOBS, False)):
        path = str(tmp_path / str(threshold))
        options = options_with(min_blob_size=threshold)
        with lumarith.Store.open(path, options) as store:
            store.put("empty", b"")
            store.put("big", value(1 << 20, 3))
        assert bool(blob_files(path)) == files
        with lumarith.Store.open(path, options) as store:
            assert store.get("empty") == b""
            assert store.get("big") == value(1 << 20, 3)
        assert_clean(path)


def test_compressed_blob_files_read_back_and_take_less_space(tmp_path):
    text = b"a line of text that repeats, as logs and pages do\n" * 40000
    sizes = {}
    for compress in (False, True):
        path = str(tmp_path / str(compress))
        # Value files are kept as they are: blob files hold these values.
        with lumarith.Store.open(
                path, options_with(compress_blobs=compress,
                                   file_min_value_bytes=0)) as store:
            store.put("text", text)
            store.put("random", os.urandom(1 << 20))
        sizes[compress] = sum(map(os.path.getsize, blob_files(path)))
        # Whatever the option at the next open, both kinds of files read.
        with lumarith.Store.open(
                path, options_with(compress_blobs=not compress)) as store:
            assert store.get("text") == text
            assert len(store.get("random")) == 1 << 20
        assert_clean(path)
    assert sizes[True] < sizes[False] - len(text) // 2


def test_compact_gives_back_the_space_of_removed_large_values(db_path):
    size, count = 256 << 10, 120
    with lumarith.Store.open(db_path, options_with(**BLOBS_ONLY)) as store:
        for i in range(count):
            store.put(f"k{i}", value(size, i))
        for i in range(0, count, 2):  # half overwritten
            store.put(f"k{i}", value(size, count + i))
        for i in range(1, count, 4):  # a quarter deleted
            store.delete(f"k{i}")
        store.sweep()
        before = store.disk_usage()
        store.compact()
        after = store.disk_usage()
        live = sum(len(v) for _, v in store.iter_items())
        # The count reports the blob files, which hold nearly everything.
        in_blobs = sum(map(os.path.getsize, blob_files(db_path)))
        assert live <= in_blobs <= after
        # A log the compaction's flush emptied may wait for the next write
        # to go: what the bound is about is the files that hold the data.
        logs = sum(map(os.path.getsize,
                       glob.glob(os.path.join(db_path, "*.log"))))
    assert before > 1.8 * live
    assert after - logs < live + (1 << 20)
    assert_clean(db_path)


def test_checkpoint_holds_the_blob_files(tmp_path):
    path, copy = str(tmp_path / "store"), str(tmp_path / "copy")
    values = {f"k{i}": value((i + 1) * 50000, i) for i in range(8)}
    with lumarith.Store.open(path, options_with(**BLOBS_ONLY)) as store:
        store.put_many(values)
        store.checkpoint(copy)
        store.put("later", value(MIN_BLOB * 2, 99))
    assert blob_files(copy)
    with lumarith.Store.open(copy) as store:
        assert dict(store.iter_items()) == values
    assert_clean(copy)


def test_store_written_without_blob_files(db_path):
    # As stores were before blob files: every value in the tables. They
    # read as they are; new large values go to blob files; a compaction
    # moves the old ones there too.
    old = {f"k{i}": value(100000 + i, i) for i in range(20)}
    with lumarith.Store.open(db_path,
                             options_with(min_blob_size=NO_BLOBS, **BLOBS_ONLY)) as store:
        store.put_many(old)
        store.put("small", b"s")
    assert not blob_files(db_path)

    with lumarith.Store.open(db_path, options_with(**BLOBS_ONLY)) as store:
        assert dict(store.iter_items()) == {**old, "small": b"s"}
        store.put("new", value(200000, 50))
    assert blob_files(db_path)
    assert_clean(db_path)

    with lumarith.Store.open(db_path, options_with(**BLOBS_ONLY)) as store:
        store.compact()
        in_blobs = sum(map(os.path.getsize, blob_files(db_path)))
        assert in_blobs > sum(map(len, old.values()))
        assert store.get("k3") == old["k3"]
    # And back: a store with blob files opened without them reads too.
    with lumarith.Store.open(db_path,
                             options_with(min_blob_size=NO_BLOBS, **BLOBS_ONLY)) as store:
        assert store.get("new") == value(200000, 50)
        assert store.get("k3") == old["k3"]
    assert_clean(db_path)


def test_asyncio_gets_of_large_values(db_path):
    # Memory answers the small gets on the event loop's thread; the large
    # ones go to the pool, gathered into get_many, and are read once.
    values = {f"k{i}": value(size, i) for i, size in
              enumerate([10, 100, MIN_BLOB, 300000, 2 << 20] * 4)}

    async def main():
        async with await lumarith.aio.open(db_path, workers=2) as store:
            await store.put_many(values)
            for _ in range(2):
                got = await asyncio.gather(*(store.get(k) for k in values))
                assert got == list(values.values())
                assert [kv async for kv in store.iter_items(batch=3)] == (
                    sorted(values.items()))

    asyncio.run(main())
    assert_clean(db_path)
