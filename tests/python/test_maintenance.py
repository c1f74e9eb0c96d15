"""Counting, listing, cleanup and statistics."""

import pytest

import lumarith

HEALTH_KEYS = [
    "total_keys", "total_objects", "total_bytes", "expired_objects",
    "orphaned_objects", "oldest_object_age_s", "newest_access_age_s",
    "dedup_ratio", "chunked_objects", "chunked_object_bytes", "chunks",
    "chunk_bytes", "chunk_saved_bytes",
]


def test_counts_and_object_ids(store):
    store.put("a", "same")
    store.put("b", "same")
    store.put("c", "different")
    assert store.count_keys() == 3
    assert store.count_unique_values() == 2
    id_a = store.get_object_id("a")
    assert type(id_a) is bytes and len(id_a) == 16
    assert store.get_object_id(key="b") == id_a
    assert store.get_object_id("c") != id_a


def test_get_object_id_of_missing_key(store):
    with pytest.raises(lumarith.NotFoundError, match=r"^Key not found: nope$"):
        store.get_object_id("nope")


def test_fresh_store_is_empty(store):
    assert len(store) == 0
    assert store.count_keys() == 0
    assert store.count_keys(approximate=True) == 0
    assert store.count_unique_values() == 0
    assert store.list_keys() == []
    assert store.total_bytes == 0


def test_len_is_the_key_estimate(store):
    for i in range(10):
        store.put(f"k{i}", str(i % 3))
    assert len(store) == store.count_keys(approximate=True)
    assert isinstance(store.count_unique_values(approximate=True), int)


@pytest.fixture
def listed_store(store):
    # "B" < "a" < "ab" < "b" < "z" < "é" in byte order, whatever the locale.
    for key in ["z", "b", "\u00e9", "ab", "a", "B"]:
        store.put(key, "v")
    return store


@pytest.mark.parametrize("kwargs, expected", [
    ({}, ["B", "a", "ab", "b", "z", "\u00e9"]),
    ({"limit": 2}, ["B", "a"]),
    ({"limit": 0}, ["B", "a", "ab", "b", "z", "\u00e9"]),
    ({"limit": 100}, ["B", "a", "ab", "b", "z", "\u00e9"]),
    ({"prefix": "a"}, ["a", "ab"]),
    ({"prefix": b"a", "limit": 1}, ["a"]),
    ({"prefix": "\u00e9"}, ["\u00e9"]),
    ({"prefix": "zz"}, []),
])
def test_list_keys(listed_store, kwargs, expected):
    assert listed_store.list_keys(**kwargs) == expected


def test_list_keys_positional_arguments(listed_store):
    assert listed_store.list_keys(1, "b") == ["b"]


def test_list_keys_gives_bytes_for_a_key_that_is_not_utf8(store):
    store.put("good", "v")
    store.put(b"\xff", "v")
    assert store.list_keys() == ["good", b"\xff"]
    assert store.list_keys(start_after=b"\xff") == []


@pytest.mark.parametrize("call", [
    lambda s: s.list_keys(-1),
    lambda s: s.list_keys(limit=1.0),
    lambda s: s.list_keys(limit=None),
    lambda s: s.list_keys(prefix=1),
    lambda s: s.prune(-1),
    lambda s: s.prune(max_idle_seconds=-1),
    lambda s: s.prune(max_age_seconds=None),
    lambda s: s.evict_lru(),
    lambda s: s.evict_lru(-1),
    lambda s: s.evict_lru(None),
    lambda s: s.evict_lru(1.0),
    lambda s: s.evict_lru(2**64),
    lambda s: s.sweep(0),
    lambda s: s.get_health(True),
], ids=["limit-negative", "limit-float", "limit-none", "prefix-int",
        "prune-negative", "prune-idle-negative", "prune-none",
        "evict-no-arg", "evict-negative", "evict-none", "evict-float",
        "evict-too-big", "sweep-arg", "health-arg"])
def test_bad_maintenance_arguments(store, call):
    store.put("k", "v")
    with pytest.raises(TypeError):
        call(store)
    assert store.get("k") == b"v"


def test_get_health_dict(store):
    store.put("a", "value")
    store.put("b", "value")
    health = store.get_health()
    assert type(health) is dict
    assert list(health) == HEALTH_KEYS
    for key in HEALTH_KEYS:
        if key != "dedup_ratio":
            assert type(health[key]) is int, key
    assert type(health["dedup_ratio"]) is float
    assert health["total_keys"] == 2
    assert health["total_objects"] == 1
    assert health["total_bytes"] == len("value")
    assert health["orphaned_objects"] == 0
    assert health["expired_objects"] == 0
    assert health["dedup_ratio"] == 2.0


def test_prune_without_limits_deletes_nothing(store):
    store.put("k", "v")
    assert store.prune() == 0
    assert store.prune(max_age_seconds=0, max_idle_seconds=0) == 0
    assert store.get("k") == b"v"


def test_prune_with_generous_limits_keeps_fresh_objects(store):
    store.put("k", "v")
    assert store.prune(max_age_seconds=3600, max_idle_seconds=3600) == 0
    assert store.get("k") == b"v"


def test_sweep_collects_orphans_left_without_gc(make_store):
    store = make_store(enable_gc=False)
    store.put("k", "first")
    store.put("k", "second")
    store.put("gone", "third")
    store.delete("gone")
    assert store.get_health()["orphaned_objects"] == 2
    assert store.count_unique_values() == 1
    assert store.sweep() == 2
    assert store.get_health()["orphaned_objects"] == 0
    assert store.get("k") == b"second"
    assert store.sweep() == 0


def test_sweep_with_gc_has_nothing_to_do(store):
    store.put("k", "first")
    store.put("k", "second")
    assert store.sweep() == 0


def test_total_bytes_counts_new_objects_since_open(db_path):
    with lumarith.Store.open(db_path) as store:
        store.put("a", "12345")
        store.put("b", b"12345")  # deduplicated: no new bytes
        store.put("c", "xy")
        assert store.total_bytes == 7
    with lumarith.Store.open(db_path) as store:
        assert store.total_bytes == 0
        assert store.get("a") == b"12345"


def test_evict_lru_to_zero_removes_objects_keeps_keys(store):
    store.put("a", "aaaa")
    store.put("b", "bbbb")
    assert store.evict_lru(target_bytes=0) == 2
    assert store.total_bytes == 0
    assert store.list_keys() == ["a", "b"]
    assert "a" not in store
    assert store.get("a", None) is None


def test_evict_lru_above_current_size_evicts_nothing(store):
    store.put("a", "aaaa")
    assert store.evict_lru(store.total_bytes) == 0
    assert store.get("a") == b"aaaa"


def test_flush_succeeds(store):
    store.put("k", "v")
    assert store.flush() is None
