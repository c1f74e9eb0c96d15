"""put, get, delete and the mapping protocol."""

import time

import pytest

import lumarith


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("value, stored", [
    ("\u00e9", b"\xc3\xa9"),
    ("plain", b"plain"),
    (b"\x00\xff\x01", b"\x00\xff\x01"),
    ("", b""),
    (b"", b""),
    (StrSub("sub"), b"sub"),
    (BytesSub(b"sub"), b"sub"),
], ids=["e-acute", "ascii", "binary", "empty-str", "empty-bytes",
        "str-subclass", "bytes-subclass"])
def test_put_stores_raw_bytes(store, value, stored):
    store.put("k", value)
    got = store.get("k")
    assert type(got) is bytes
    assert got == stored
    assert store["k"] == stored


def test_decode_returns_str(store):
    store.put("k", "\u00e9")
    assert store.get("k", decode=True) == "\u00e9"
    assert store.get("k", True) == "\u00e9"
    assert store.get("k", None, True) == "\u00e9"


def test_str_and_its_utf8_bytes_share_one_object(store):
    store.put("a", "x")
    store.put("b", b"x")
    store.put("c", "y")
    assert store.get_object_id("a") == store.get_object_id("b")
    assert store.get_object_id("a") != store.get_object_id("c")
    assert store.count_unique_values() == 2


@pytest.mark.parametrize("key", [b"caf\xc3\xa9", bytearray(b"caf\xc3\xa9")],
                         ids=["bytes", "bytearray"])
def test_str_key_and_its_utf8_bytes_are_one_entry(store, key):
    store.put("caf\u00e9", "v1")
    store.put(key, "v2")
    assert store.get("caf\u00e9") == b"v2"
    assert store.count_keys() == 1
    assert store.list_keys() == ["caf\u00e9"]


def test_empty_key(store):
    store.put("", "")
    assert store.get("") == b""
    assert "" in store


@pytest.mark.parametrize("bad", [bytearray(b"x"), memoryview(b"x"), 1, 1.5,
                                 None, ["x"], object()],
                         ids=["bytearray", "memoryview", "int", "float",
                              "none", "list", "object"])
@pytest.mark.parametrize("method", ["put", "setitem"])
def test_refused_value_types_store_nothing(store, bad, method):
    store.put("existing", "old")
    with pytest.raises(TypeError, match=r"^value must be bytes or str$"):
        if method == "put":
            store.put("new", bad)
        else:
            store["new"] = bad
    with pytest.raises(TypeError, match=r"^value must be bytes or str$"):
        store.put("existing", bad)
    assert "new" not in store
    assert store.get("existing") == b"old"


LONE_SURROGATE_CALLS = {
    "put": lambda s: s.put("k", "\ud800"),
    "setitem": lambda s: s.__setitem__("k", "a\udfffb"),
    "put_many-value": lambda s: s.put_many({"k": "ok", "k2": "\ud800"}),
    "put_many-key": lambda s: s.put_many([("k", "ok"), ("\ud800", "v")]),
    "get_many-key": lambda s: s.get_many(["k", "\ud800"]),
    "delete_many-key": lambda s: s.delete_many(["existing", "\ud800"]),
}


@pytest.mark.parametrize("call", LONE_SURROGATE_CALLS.values(),
                         ids=LONE_SURROGATE_CALLS.keys())
def test_text_without_utf8_form_raises_unicode_encode_error(store, call):
    # A str is the right type; its text has no UTF-8 form to store. The
    # error names the character, and nothing reaches the engine.
    store.put("existing", b"old")
    with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
        call(store)
    assert store.list_keys() == ["existing"]


@pytest.mark.parametrize("call", [
    lambda s: s.put("\ud800", "v"),
    lambda s: s.get("\ud800"),
    lambda s: s.put(1, "v"),
    lambda s: s.get(None),
    lambda s: s.delete(3),
    lambda s: s.__contains__(3),
], ids=["put-surrogate", "get-surrogate", "put-int", "get-none",
        "delete-int", "contains-int"])
def test_keys_must_be_text_or_bytes(store, call):
    with pytest.raises(TypeError):
        call(store)


def test_keyword_arguments(store):
    store.put(key="k", value="v")
    assert store.get(key="k", decode=True) == "v"
    assert store.get(key="missing", default=7, decode=True) == 7
    store.delete(key="k")
    assert "k" not in store


def test_dunder_methods_take_positional_arguments_only(store):
    with pytest.raises(TypeError):
        store.__getitem__(key="k")
    with pytest.raises(TypeError):
        store.__setitem__(key="k", value="v")


SENTINEL = object()

# (call, expected): a class means the call raises it, anything else is the
# value returned. get's overloads are told apart by the type of the second
# positional argument: a bool is always the decode flag.
MISSING_KEY = {
    "get": (lambda s: s.get("nope"), lumarith.NotFoundError),
    "get-False": (lambda s: s.get("nope", False), lumarith.NotFoundError),
    "get-True": (lambda s: s.get("nope", True), lumarith.NotFoundError),
    "get-decode-kw": (lambda s: s.get("nope", decode=True),
                      lumarith.NotFoundError),
    "get-None": (lambda s: s.get("nope", None), None),
    "get-0": (lambda s: s.get("nope", 0), 0),
    "get-1": (lambda s: s.get("nope", 1), 1),
    "get-empty-str": (lambda s: s.get("nope", ""), ""),
    "get-empty-bytes": (lambda s: s.get("nope", b""), b""),
    "get-object": (lambda s: s.get("nope", SENTINEL), SENTINEL),
    "get-object-decode": (lambda s: s.get("nope", SENTINEL, True), SENTINEL),
    "get-default-kw": (lambda s: s.get("nope", default=SENTINEL), SENTINEL),
    "get-default-False-3rd": (lambda s: s.get("nope", False, True), False),
    "get-bytes-default-decode": (lambda s: s.get("nope", b"\xff", True),
                                 b"\xff"),
    "getitem": (lambda s: s["nope"], lumarith.NotFoundError),
    "contains": (lambda s: "nope" in s, False),
    "delete": (lambda s: s.delete("nope"), lumarith.NotFoundError),
    "delitem": (lambda s: s.__delitem__("nope"), lumarith.NotFoundError),
}


@pytest.mark.parametrize("call, expected", MISSING_KEY.values(),
                         ids=MISSING_KEY.keys())
def test_missing_key(store, call, expected):
    store.put("other", "v")
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected) as info:
            call(store)
        assert not isinstance(info.value, KeyError)
    else:
        result = call(store)
        assert result == expected
        assert type(result) is type(expected)


@pytest.mark.parametrize("key, text", [
    ("nope", "Key not found: nope"),
    ("caf\u00e9", "Key not found: caf\u00e9"),
    (b"\xff\x00z", "Key not found: \\xff\x00z"),
], ids=["ascii", "utf8", "invalid-utf8-and-nul"])
def test_not_found_message_names_the_key(store, key, text):
    with pytest.raises(lumarith.NotFoundError) as info:
        store.get(key)
    assert str(info.value) == text
    with pytest.raises(lumarith.NotFoundError) as info:
        store[key]
    assert str(info.value) == text


def test_delete_of_missing_key_reports_engine_status(store):
    with pytest.raises(lumarith.NotFoundError) as info:
        store.delete("nope")
    assert not str(info.value).startswith("Key not found")


def test_present_key_ignores_default(store):
    store.put("k", "v")
    assert store.get("k", 1) == b"v"
    assert store.get("k", None, True) == "v"
    assert store.get("k", default="d") == b"v"


def test_mapping_protocol_matches_methods(store):
    store["a"] = "1"
    store.put("b", b"2")
    assert store.get("a") == store["a"] == b"1"
    assert store["b"] == b"2"
    assert "a" in store and "b" in store
    del store["a"]
    store.delete("b")
    assert "a" not in store and "b" not in store
    with pytest.raises(lumarith.NotFoundError):
        store["a"]


def test_overwrite_replaces_value_and_releases_old_object(store):
    store.put("k", "first")
    store.put("k", "second")
    assert store.get("k") == b"second"
    assert store.count_unique_values() == 1
    assert store.get_health()["total_objects"] == 1


def test_invalid_utf8_value(store):
    store.put("k", b"\xff\xfe")
    assert store.get("k") == b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        store.get("k", decode=True)
    with pytest.raises(UnicodeDecodeError):
        store.get("k", None, True)


def test_iteration_is_refused(store):
    store.put("k", "v")
    with pytest.raises(TypeError):
        list(store)
    with pytest.raises(TypeError):
        for _ in store:
            pass


@pytest.fixture(scope="module")
def expired_store(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("ttl") / "db")
    options = lumarith.Options()
    options.default_ttl_seconds = 1
    store = lumarith.Store.open(path, options)
    store.put("k", "v")
    time.sleep(2.1)
    yield store
    store.close()


EXPIRED = {
    "get": (lambda s: s.get("k"), lumarith.NotFoundError),
    "get-decode": (lambda s: s.get("k", True), lumarith.NotFoundError),
    "getitem": (lambda s: s["k"], lumarith.NotFoundError),
    "get-default": (lambda s: s.get("k", "d"), "d"),
    "get-None": (lambda s: s.get("k", None), None),
    "contains": (lambda s: "k" in s, False),
}


@pytest.mark.parametrize("call, expected", EXPIRED.values(),
                         ids=EXPIRED.keys())
def test_expired_object(expired_store, call, expected):
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected, match=r"^Key not found: k$"):
            call(expired_store)
    else:
        assert call(expired_store) == expected


def test_expiry_removes_nothing(expired_store):
    assert expired_store.list_keys() == ["k"]
    # The id lookup makes no expiry test.
    assert len(expired_store.get_object_id("k")) == 16
    assert expired_store.get_health()["expired_objects"] == 1
