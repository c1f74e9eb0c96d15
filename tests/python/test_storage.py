"""compact(), disk_usage(), checkpoint() and Options.count_bytes_on_open from
Python. The engine tests hold the heavier cases (space coming back, a
checkpoint under concurrent writers); these pin down the bindings."""

import os
import threading
import time
import warnings

import pytest

import lumarith
from conftest import options_with


def test_compact_after_deletes_gives_space_back(make_store):
    store = make_store()
    values = {f"k{i}": os.urandom(4096) for i in range(1000)}
    for key, value in values.items():
        store.put(key, value)
    store.compact()  # everything in tables, as in a store used for a while
    full = store.disk_usage()
    for key in list(values)[::2]:
        store.delete(key)
        del values[key]
    assert store.compact() is None
    assert store.disk_usage() < full * 0.7
    for key, value in values.items():
        assert store.get(key) == value
    store.close()
    assert lumarith.check(store.path)["ok"]


def test_checkpoint_copy_opens_with_every_acknowledged_put(make_store, tmp_path):
    store = make_store()
    acknowledged = []
    stop = threading.Event()

    def writer():
        i = 0
        while not stop.is_set():
            store.put(f"k{i}", f"v{i % 7}")
            acknowledged.append(i)
            i += 1

    thread = threading.Thread(target=writer)
    thread.start()
    while len(acknowledged) < 200:
        pass
    before = len(acknowledged)
    store.checkpoint(str(tmp_path / "copy"))
    stop.set()
    thread.join()
    with lumarith.open(str(tmp_path / "copy")) as copy:
        for i in range(before):
            assert copy.get(f"k{i}") == f"v{i % 7}".encode()
    assert lumarith.check(str(tmp_path / "copy"))["ok"]


@pytest.mark.parametrize("occupant", ["file in it", "plain file"])
def test_checkpoint_refuses_an_occupied_path(store, tmp_path, occupant):
    target = tmp_path / "dest"
    if occupant == "plain file":
        target.write_bytes(b"x")
    else:
        target.mkdir()
        (target / "f").write_bytes(b"x")
    with pytest.raises(lumarith.InvalidArgumentError, match="not empty"):
        store.checkpoint(str(target))


def test_checkpoint_accepts_bytes_and_an_empty_directory(store, tmp_path):
    store.put("k", "v")
    (tmp_path / "empty").mkdir()
    store.checkpoint(os.fsencode(tmp_path / "empty"))
    with lumarith.open(str(tmp_path / "empty")) as copy:
        assert copy.get("k") == b"v"


@pytest.mark.parametrize("call", [
    lambda s: s.compact(),
    lambda s: s.disk_usage(),
    lambda s: s.checkpoint("/nonexistent/x"),
])
def test_closed_store_refuses(closed_store, call):
    with pytest.raises(ValueError, match="Store is closed"):
        call(closed_store)


@pytest.mark.parametrize("count, expected", [(True, 11), (False, 0)])
def test_count_bytes_on_open_seeds_total_bytes(db_path, count, expected):
    with lumarith.open(db_path) as store:
        store.put("a", b"x" * 5)
        store.put("b", b"x" * 5)
        store.put("c", b"y" * 6)
    options = options_with(count_bytes_on_open=count)
    with lumarith.Store.open(db_path, options) as store:
        assert store.total_bytes == expected
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert store.evict_lru(6) == (1 if count else 0)
        # Eviction that cannot see what the store held says so.
        assert [str(w.message) for w in caught] == ([] if count else [
            "evict_lru: total_bytes counts only the objects written since "
            "this store was opened, not those it already held; open it with "
            "Options.count_bytes_on_open = True to evict them"])
        assert (store.get("a", None) is None) == count


def test_close_cancels_a_running_compaction(db_path):
    with lumarith.open(db_path) as store:
        for batch in range(40):  # about 100 MB in tables never compacted
            store.put_many({f"k{batch}-{i}": f"{batch}-{i}:".encode() * 250
                            for i in range(2500)})
    store = lumarith.open(db_path)
    entered, outcome = threading.Event(), []

    def compact():
        entered.set()
        try:
            store.compact()
            outcome.append("completed")
        except lumarith.LumarithError as e:
            outcome.append(str(e))

    worker = threading.Thread(target=compact)
    worker.start()
    entered.wait()
    time.sleep(0.2)  # well inside a compaction that takes most of a second
    store.close()
    worker.join()
    assert len(outcome) == 1 and outcome[0].startswith("Result incomplete"), (
        outcome)
    with lumarith.open(db_path) as store:
        assert store.get("k39-2499") == b"39-2499:" * 250
    assert lumarith.check(db_path)["ok"]


def test_object_info_reads_records_not_the_value(make_store):
    store = make_store(lru_update_interval_seconds=0)
    store.put("a", b"shared")
    store.put("b", b"shared")
    info = store.object_info("b")
    assert (info["id"], info["size"], info["refs"]) == (
        store.get_object_id("a"), 6, 2)
    assert info["last_access_us"] == info["created_at_us"] > 0
    assert store.object_info("a")["last_access_us"] == info["last_access_us"]
    store.evict_lru(0)
    for key, message in (("a", "object removed"),
                         ("missing", "Key not found: missing")):
        with pytest.raises(lumarith.NotFoundError, match=message):
            store.object_info(key)


@pytest.mark.parametrize("budget_mib", [2, 4, 8, 64])
def test_small_write_buffer_budget_holds_small_writes_in_memory(
        make_store, db_path, budget_mib):
    # Writes well within the budget stay in the write buffers: a budget
    # eaten by the buffers' own first allocations flushed every write or
    # two into a table file of its own.
    store = make_store(memtable_budget_bytes=budget_mib << 20)
    for i in range(1000):
        store.put(f"k{i:06d}", b"v" * 140 + str(i).encode())
    tables = [name for name in os.listdir(db_path) if name.endswith(".sst")]
    assert tables == []
    assert store.get("k000999") == b"v" * 140 + b"999"
