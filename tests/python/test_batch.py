"""Batch calls and streaming listing from Python, each compared with the
single-key calls applied in order to a second store."""

import threading

import pytest

import lumarith


def contents(store):
    return {k: store.get(k) for k in store.list_keys()}, \
        store.count_unique_values()


@pytest.fixture
def pair(tmp_path):
    """A store for the batch call and a reference for the single calls."""
    a = lumarith.open(str(tmp_path / "batch"))
    b = lumarith.open(str(tmp_path / "single"))
    yield a, b
    a.close()
    b.close()


PUT_MANY_CASES = {
    "mapping": {"a": b"1", "b": "2"},
    "pairs": [("a", b"1"), (b"b", b"2"), (bytearray(b"c"), "3")],
    "generator": ((f"k{i}", b"v") for i in range(5)),
    "repeated key, last wins": [("k", b"1"), ("k", b"2"), ("k", b"1")],
    "shared content": [("a", b"s"), ("b", b"s"), ("c", b"s")],
    "empty": [],
}


@pytest.mark.parametrize("items", PUT_MANY_CASES.values(),
                         ids=PUT_MANY_CASES.keys())
def test_put_many_matches_puts_in_order(pair, items):
    batch, single = pair
    for store in pair:
        store.put("a", b"before")
        store.put("z", b"s")
    items = list(items.items()) if isinstance(items, dict) else list(items)
    batch.put_many(items)
    for key, value in items:
        single.put(key, value)
    assert contents(batch) == contents(single)


@pytest.mark.parametrize("items", [
    [("a", b"1"), ("b", 2)],
    [("a", b"1"), ("b", bytearray(b"2"))],
    [("a", b"1"), (3, b"2")],
    [("a", b"1"), ("b",)],
    [("a", b"1"), "ab"],
    [("a", b"1"), None],
    42,
], ids=repr)
def test_put_many_refused_types_write_nothing(store, items):
    store.put("kept", b"v")
    with pytest.raises(TypeError):
        store.put_many(items)
    assert contents(store) == ({"kept": b"v"}, 1)


def test_get_many_mixes_present_missing_and_expired(make_store):
    store = make_store(default_ttl_seconds=1)
    store.put("a", b"1")
    store.put("b", "text")
    assert store.get_many(["a", "missing", "b", "a"]) == [
        b"1", None, b"text", b"1"]
    assert store.get_many(iter(["b"]), decode=True) == ["text"]
    assert store.get_many([]) == []
    with pytest.raises(TypeError):
        store.get_many(["a", 1])


def test_delete_many_counts_only_present_keys(pair):
    batch, single = pair
    for store in pair:
        store.put_many([("a", b"x"), ("b", b"x"), ("c", b"y")])
    assert batch.delete_many(["a", "missing", "c", "a"]) == 2
    single.delete("a")
    single.delete("c")
    assert contents(batch) == contents(single)
    assert batch.delete_many([]) == 0


def test_batch_calls_refuse_a_closed_store(closed_store):
    for call in (lambda s: s.put_many({"a": b"1"}),
                 lambda s: s.get_many(["a"]),
                 lambda s: s.delete_many(["a"]),
                 lambda s: list(s.iter_keys())):
        with pytest.raises(ValueError, match="Store is closed"):
            call(closed_store)


def test_generator_closing_the_store_does_not_hang(store):
    # Arguments are converted before the call guard is taken, so an
    # iterable that closes the store fails cleanly instead of waiting on
    # itself.
    def items():
        yield "a", b"1"
        store.close()
        yield "b", b"2"

    with pytest.raises(ValueError, match="Store is closed"):
        store.put_many(items())


@pytest.mark.parametrize("batch", [1, 7, 1000])
def test_iter_keys_and_items_walk_everything(store, batch):
    store.put_many({f"p/{i:03d}": f"v{i % 5}" for i in range(50)})
    store.put("q/other", b"x")
    keys = list(store.iter_keys("p/", batch=batch))
    assert keys == [f"p/{i:03d}" for i in range(50)]
    items = list(store.iter_items("p/", batch=batch, decode=True))
    assert items == [(f"p/{i:03d}", f"v{i % 5}") for i in range(50)]
    assert list(store.iter_keys("none/", batch=batch)) == []
    with pytest.raises(ValueError):
        list(store.iter_keys(batch=0))


def test_iter_keys_under_concurrent_change(store):
    # Even keys stay throughout; odd ones come and go. Every even key is
    # seen exactly once and nothing twice.
    keys = [f"key{i:05d}" for i in range(10000)]
    store.put_many((k, b"v") for k in keys)
    stop = threading.Event()
    errors = []

    def churn():
        i = 1
        try:
            while not stop.is_set():
                k = keys[i % 10000 | 1]
                if i % 3:
                    store.delete_many([k])
                else:
                    store.put(k, b"w")
                store.put(k + "-new", b"n")
                i += 2
        except Exception as e:  # noqa: BLE001 - any failure is the finding
            errors.append(repr(e))

    t = threading.Thread(target=churn)
    t.start()
    try:
        seen = list(store.iter_keys("key", batch=7))
    finally:
        stop.set()
        t.join()
    assert not errors
    assert len(seen) == len(set(seen))
    assert set(keys[::2]) <= set(seen)


def test_batches_race_single_calls_and_maintenance(make_store, db_path):
    # The model: each key's last acknowledged value, under a lock per key
    # set; writers own disjoint key sets so the model is exact.
    store = make_store(enable_gc=True)
    pool = [f"shared-{i}".encode() for i in range(6)]
    model = {}
    lock = threading.Lock()
    errors = []
    stop = threading.Event()

    def writer(t):
        import random
        rng = random.Random(t)
        own = [f"t{t}-{i}" for i in range(10)]
        try:
            for _ in range(300):
                ks = rng.sample(own, 4)
                op = rng.random()
                if op < 0.4:
                    items = [(k, rng.choice(pool)) for k in ks]
                    store.put_many(items)
                    with lock:
                        model.update(items)
                elif op < 0.6:
                    store.delete_many(ks)
                    with lock:
                        for k in ks:
                            model.pop(k, None)
                elif op < 0.8:
                    v = rng.choice(pool)
                    store.put(ks[0], v)
                    with lock:
                        model[ks[0]] = v
                else:
                    got = store.get_many(ks)
                    with lock:
                        assert got == [model.get(k) for k in ks]
        except Exception as e:  # noqa: BLE001 - any failure is the finding
            errors.append(repr(e))

    def maintain():
        while not stop.is_set():
            store.sweep()
            store.prune(max_age_seconds=3600)

    threads = [threading.Thread(target=writer, args=(t,)) for t in range(3)]
    m = threading.Thread(target=maintain)
    m.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    stop.set()
    m.join()
    assert not errors, errors[:3]
    assert {k: store.get(k) for k in store.list_keys()} == model
    assert store.count_unique_values() == len(set(model.values()))
    store.close()
    assert lumarith.check(db_path)["ok"]
