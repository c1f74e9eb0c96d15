"""Hostile arguments: only the documented exceptions, and a refused call
changes nothing."""

import pytest

import lumarith

WRONG_KEYS = [None, 1, 1.5, ["k"], object(), memoryview(b"k"), "\ud800"]
BAD_VALUES = [None, 1, 2.5, bytearray(b"v"), memoryview(b"v"), ["v"], object()]


def snapshot(store):
    return {k: store.get(k) for k in store.list_keys()}


@pytest.fixture
def filled(store):
    store.put("keep", b"value")
    store.put("also", b"value")
    return store


# Every method that takes a key, called with the key in first position.
KEY_CALLS = {
    "put": lambda s, k: s.put(k, b"v"),
    "get": lambda s, k: s.get(k),
    "get_default": lambda s, k: s.get(k, None),
    "delete": lambda s, k: s.delete(k),
    "get_object_id": lambda s, k: s.get_object_id(k),
    "setitem": lambda s, k: s.__setitem__(k, b"v"),
    "getitem": lambda s, k: s[k],
    "delitem": lambda s, k: s.__delitem__(k),
    "contains": lambda s, k: k in s,
    "list_keys_prefix": lambda s, k: s.list_keys(0, k),
}


@pytest.mark.parametrize("call", KEY_CALLS.values(), ids=KEY_CALLS.keys())
@pytest.mark.parametrize("key", WRONG_KEYS, ids=repr)
def test_wrong_key_types(filled, call, key):
    before = snapshot(filled)
    # A str with a lone surrogate has no UTF-8 form: the binding layer
    # refuses it while converting.
    with pytest.raises((TypeError, RuntimeError, UnicodeError)):
        call(filled, key)
    assert snapshot(filled) == before


@pytest.mark.parametrize("value", BAD_VALUES, ids=repr)
@pytest.mark.parametrize("method", ["put", "setitem"])
def test_bad_values_refused(filled, value, method):
    before = snapshot(filled)
    with pytest.raises(TypeError, match="value must be bytes or str"):
        if method == "put":
            filled.put("keep", value)
        else:
            filled["new"] = value
    assert snapshot(filled) == before


@pytest.mark.parametrize("call", [
    lambda s: s.list_keys(-1),
    lambda s: s.list_keys("1"),
    lambda s: s.prune(-1),
    lambda s: s.prune(0, 1.5),
    lambda s: s.evict_lru(None),
    lambda s: s.evict_lru(-5),
    lambda s: s.evict_lru(1 << 70),
    lambda s: s.count_keys("yes"),
    lambda s: s.get("keep", None, "yes"),
])
def test_wrong_argument_types(filled, call):
    before = snapshot(filled)
    with pytest.raises(TypeError):
        call(filled)
    assert snapshot(filled) == before


def test_large_key_and_value(store):
    big_key = b"k" * (1 << 20)
    big_value = b"\x00\xff" * (32 << 20)  # 64 MiB
    store.put(big_key, big_value)
    assert store.get(big_key) == big_value
    store.put("other", big_value)
    assert store.count_unique_values() == 1
    store.delete(big_key)
    assert store.get("other") == big_value


@pytest.mark.parametrize("key", [b"", b"\x00", b"a\x00b", b"\xff\xfe", "é\x00"])
def test_unusual_keys_round_trip(store, key):
    store.put(key, key if isinstance(key, bytes) else key.encode())
    assert key in store
    store.delete(key)
    assert key not in store


def test_not_found_message_with_binary_key(store):
    with pytest.raises(lumarith.NotFoundError) as info:
        store.get(b"\xff\x00z")
    assert str(info.value).startswith("Key not found: ")


def test_closed_store_refuses_everything(filled):
    filled.close()
    calls = [lambda s: s.put("k", b"v"), lambda s: s.get("k"),
             lambda s: s.get("k", None), lambda s: s.delete("k"),
             lambda s: s.count_keys(), lambda s: s.count_unique_values(),
             lambda s: s.list_keys(), lambda s: s.sweep(), lambda s: s.prune(1),
             lambda s: s.evict_lru(0), lambda s: s.get_health(),
             lambda s: s.total_bytes, lambda s: s.flush(),
             lambda s: s.get_object_id("k"), lambda s: len(s),
             lambda s: "k" in s, lambda s: s["k"],
             lambda s: s.__setitem__("k", b"v"), lambda s: s.__delitem__("k"),
             lambda s: s.__enter__()]
    for call in calls:
        with pytest.raises(ValueError, match="Store is closed"):
            call(filled)
    filled.close()  # still fine
