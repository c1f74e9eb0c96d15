"""What the lumarith package adds to the extension's classes: exact
truthiness, the warning of an eviction that cannot see the store, the
recorded settings and the openers that adopt them, and the normalization
behaviour its documentation describes."""

import asyncio
import pathlib
import tarfile
import time
import warnings

import pytest

import lumarith
import lumarith.aio
from conftest import options_with

DATA = pathlib.Path(__file__).with_name("data")
WHITESPACE = lumarith.NormalizationMode.WHITESPACE


def _emptied(path):
    """Keys written twice into separate tables, then all deleted: the
    database's estimate stays above 0."""
    for value in (b"1", b"2"):
        with lumarith.open(path) as store:
            store.put_many({f"k{i}": value for i in range(10)})
    store = lumarith.open(path)
    store.delete_many([f"k{i}" for i in range(10)])
    assert len(store) > 0
    return store


@pytest.mark.parametrize("make, truth", [
    (lambda path: lumarith.open(path), False),
    (_emptied, False),
    (lambda path: _with(path, "k", b"v"), True),
    (lambda path: _with(path, b"\xff", b"v"), True),  # not listable as str
    (lambda path: _evicted(path), True),
], ids=["new", "emptied", "one-key", "non-utf8-key", "key-without-object"])
def test_truth_is_whether_a_key_exists(db_path, make, truth):
    store = make(db_path)
    try:
        assert bool(store) is truth
        assert truth == (store.count_keys() > 0)
    finally:
        store.close()
    with pytest.raises(ValueError, match="Store is closed"):
        bool(store)


def _with(path, key, value):
    store = lumarith.open(path)
    store.put(key, value)
    return store


def _evicted(path):
    store = _with(path, "k", b"v")
    assert store.evict_lru(0) == 1
    return store


@pytest.mark.parametrize("reopen", [False, True])
def test_eviction_of_a_store_that_held_nothing_does_not_warn(db_path, reopen):
    if reopen:
        lumarith.open(db_path).close()
    with lumarith.open(db_path) as store, warnings.catch_warnings():
        warnings.simplefilter("error")
        store.put("k", b"value")
        assert store.evict_lru(0) == 1


def _old_store(tmp_path):
    """A store from a build before stores recorded their settings, written
    with whitespace normalization (see test_cli)."""
    with tarfile.open(DATA / "store_before_settings.tar.gz") as archive:
        archive.extractall(tmp_path, filter="data")
    return str(tmp_path / "store")


def test_stored_settings(tmp_path, db_path):
    with lumarith.Store.open(db_path, options_with(
            normalization_mode=WHITESPACE, default_ttl_seconds=90)):
        pass
    assert lumarith.stored_settings(db_path) == {
        "normalization_mode": WHITESPACE, "default_ttl_seconds": 90,
        "dedup_mode": lumarith.DedupMode.EXACT}
    assert lumarith.stored_settings(_old_store(tmp_path)) is None
    with pytest.raises(lumarith.LumarithError):
        lumarith.stored_settings(str(tmp_path / "absent"))
    assert not (tmp_path / "absent").exists()


def test_open_without_options_adopts_the_recorded_settings(db_path):
    with lumarith.Store.open(db_path, options_with(
            normalization_mode=WHITESPACE, default_ttl_seconds=1)) as store:
        store.put("a", b"one  two")
        store.put("x", b"other")
    with pytest.raises(lumarith.InvalidArgumentError,
                       match="WHITESPACE.*NONE"):
        lumarith.Store.open(db_path)  # the default mode is not the store's
    time.sleep(1.1)
    with lumarith.open(db_path) as store:
        assert store.get("x", None) is None  # expired
        store.put("b", b"one two")
        assert store.get_object_id("a") == store.get_object_id("b")
    # An explicit time to live applies to that open store alone.
    with lumarith.open(db_path, options_with(
            normalization_mode=WHITESPACE, default_ttl_seconds=0)) as store:
        assert store.get("x") == b"other"
        shared = store.get_object_id("a")
    assert lumarith.stored_settings(db_path)["default_ttl_seconds"] == 1

    async def via_asyncio():
        async with await lumarith.aio.open(db_path) as store:
            await store.put("c", b" one two ")
            return await store.get_object_id("c")

    assert asyncio.run(via_asyncio()) == shared


def test_open_of_a_store_without_a_record_keeps_the_defaults(tmp_path):
    path = _old_store(tmp_path)
    with lumarith.open(path) as store:
        store.put("d.txt", b"one   two")  # whitespace would fold it
        assert store.get_object_id("d.txt") != store.get_object_id("b.txt")
    assert lumarith.stored_settings(path) is None


def test_normalization_as_documented(tmp_path):
    # A key can read back the bytes another key put, when the two
    # normalize alike.
    with lumarith.Store.open(str(tmp_path / "ascii"), options_with(
            normalization_mode=lumarith.NormalizationMode.ASCII)) as store:
        store.put("a", "Hello  World")
        store.put("b", "hello world")
        assert store.get("b") == b"Hello  World"
    # UNICODE folds what its table lists: accents are not composed.
    with lumarith.Store.open(str(tmp_path / "unicode"), options_with(
            normalization_mode=lumarith.NormalizationMode.UNICODE)) as store:
        store.put("precomposed", "caf\u00e9")
        store.put("decomposed", "cafe\u0301")
        store.put("capital", "CAF\u00c9")
        store.put("fullwidth", "\uff43\uff41\uff46\u00e9")
        ids = {key: store.get_object_id(key) for key in (
            "precomposed", "decomposed", "capital", "fullwidth")}
    assert ids["precomposed"] != ids["decomposed"]
    assert ids["precomposed"] == ids["capital"] == ids["fullwidth"]
