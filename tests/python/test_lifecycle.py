"""Opening, closing and the closed guard of Store."""

import pathlib
import threading

import pytest

import lumarith


def test_open_fresh_directory(db_path):
    store = lumarith.Store.open(db_path)
    try:
        assert store.closed is False
        assert store.path == db_path
        assert repr(store) == f"<lumarith.Store path='{db_path}' closed=False>"
    finally:
        store.close()


@pytest.mark.parametrize("convert", [str.encode, lambda p: bytearray(p.encode())],
                         ids=["bytes", "bytearray"])
def test_open_accepts_raw_byte_paths(db_path, convert):
    with lumarith.Store.open(convert(db_path)) as store:
        assert store.path == db_path


def test_close_is_idempotent_and_keeps_path(store, db_path):
    store.close()
    store.close()
    assert store.closed is True
    assert store.path == db_path
    assert repr(store) == f"<lumarith.Store path='{db_path}' closed=True>"


def test_open_keyword_arguments(db_path):
    with lumarith.Store.open(path=db_path, options=lumarith.Options()) as s:
        assert s.closed is False


def test_package_open_shorthand(db_path):
    with lumarith.open(db_path) as store:
        store.put("k", "v")
    with lumarith.open(db_path, None) as store:
        assert store.get("k") == b"v"
    options = lumarith.Options()
    options.enable_gc = False
    with lumarith.open(db_path, options) as store:
        assert store.get("k") == b"v"


def test_context_manager_returns_same_object_and_closes(db_path):
    store = lumarith.Store.open(db_path)
    with store as entered:
        assert entered is store
        entered.put("k", "v")
    assert store.closed is True


def test_context_manager_closes_and_propagates_exception(db_path):
    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with lumarith.Store.open(db_path) as store:
            raise Boom()
    assert store.closed is True
    # The directory was released by the exit, not by garbage collection.
    with lumarith.Store.open(db_path):
        pass


def test_exit_takes_three_positional_arguments(store):
    assert store.__exit__(None, None, None) is None
    assert store.closed is True
    with pytest.raises(TypeError):
        store.__exit__(None, None)


def test_second_open_of_same_directory_raises_module_ioerror(store, db_path):
    with pytest.raises(lumarith.IOError) as info:
        lumarith.Store.open(db_path)
    assert isinstance(info.value, lumarith.LumarithError)
    assert not isinstance(info.value, OSError)
    assert str(info.value).startswith("IO error: ")
    # The failed open left the first store untouched.
    store.put("k", "v")
    assert store.get("k") == b"v"


def test_open_under_a_regular_file_raises_ioerror(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    with pytest.raises(lumarith.IOError):
        lumarith.Store.open(str(blocker / "db"))


def test_dropping_last_reference_closes_and_persists(db_path):
    store = lumarith.Store.open(db_path)
    store.put("k", "persisted")
    del store  # never closed explicitly
    with lumarith.Store.open(db_path) as again:
        assert again.get("k") == b"persisted"


@pytest.mark.parametrize("call", [
    lambda p: lumarith.Store(),
    lambda p: lumarith.Store(p),
    lambda p: lumarith.Store.open(p, None),
    lambda p: lumarith.Store.open(p, options=None),
    lambda p: lumarith.Store.open(pathlib.Path(p)),
    lambda p: lumarith.Store.open(p, lumarith.DedupMode.EXACT),
    lambda p: lumarith.Store.open(None),
    lambda p: lumarith.Store.open("\ud800"),
], ids=["no-args", "ctor-with-path", "none-options", "none-options-kw",
        "pathlib", "wrong-options-type", "none-path", "lone-surrogate"])
def test_bad_construction_raises_type_error(db_path, call):
    with pytest.raises(TypeError):
        call(db_path)


def test_store_rejects_unknown_attributes(store):
    with pytest.raises(AttributeError):
        store.anything = 1
    with pytest.raises(AttributeError):
        store.closed = True
    with pytest.raises(AttributeError):
        store.path = "elsewhere"


def test_open_copies_options(db_path):
    options = lumarith.Options()
    with lumarith.Store.open(db_path, options) as store:
        # Turning collection off after open must not reach the open store.
        options.enable_gc = False
        store.put("k", "first")
        store.put("k", "second")
        assert store.get_health()["orphaned_objects"] == 0
        assert store.get_health()["total_objects"] == 1


def test_default_options_are_not_shared_state(tmp_path):
    # Two stores opened with the default record behave independently.
    with lumarith.Store.open(str(tmp_path / "a")) as a, \
            lumarith.Store.open(str(tmp_path / "b")) as b:
        a.put("k", "v")
        assert "k" not in b


GUARDED = {
    "flush": lambda s: s.flush(),
    "put": lambda s: s.put("k", "v"),
    "put-bad-value": lambda s: s.put("k", 1),
    "setitem": lambda s: s.__setitem__("k", "v"),
    "get": lambda s: s.get("k"),
    "get-decode": lambda s: s.get("k", True),
    "get-default": lambda s: s.get("k", None),
    "get-default-kw": lambda s: s.get("k", default=1),
    "getitem": lambda s: s["k"],
    "contains": lambda s: "k" in s,
    "delete": lambda s: s.delete("k"),
    "delitem": lambda s: s.__delitem__("k"),
    "len": lambda s: len(s),
    "count_keys": lambda s: s.count_keys(),
    "count_keys-approx": lambda s: s.count_keys(approximate=True),
    "count_unique_values": lambda s: s.count_unique_values(),
    "count_unique_values-approx": lambda s: s.count_unique_values(True),
    "list_keys": lambda s: s.list_keys(),
    "sweep": lambda s: s.sweep(),
    "prune": lambda s: s.prune(),
    "evict_lru": lambda s: s.evict_lru(0),
    "get_health": lambda s: s.get_health(),
    "total_bytes": lambda s: s.total_bytes,
    "get_object_id": lambda s: s.get_object_id("k"),
    "enter": lambda s: s.__enter__(),
}


@pytest.mark.parametrize("call", GUARDED.values(), ids=GUARDED.keys())
def test_closed_store_refuses_every_guarded_member(closed_store, call):
    with pytest.raises(ValueError, match=r"^Store is closed$"):
        call(closed_store)


def test_with_on_closed_store_raises_at_entry(closed_store):
    with pytest.raises(ValueError, match=r"^Store is closed$"):
        with closed_store:
            pytest.fail("body must not run")


def test_argument_errors_come_before_closed_guard(closed_store):
    with pytest.raises(TypeError):
        closed_store.put(1, "v")
    with pytest.raises(TypeError):
        closed_store.evict_lru(-1)


def test_concurrent_writers_on_one_store(store):
    def writer(n):
        for i in range(50):
            store.put(f"t{n}-{i}", f"value-{i % 5}")

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert store.count_keys() == 200
    assert store.count_unique_values() == 5


def test_options_given_to_open_are_applied(make_store):
    store = make_store(enable_gc=False)
    store.put("k", "first")
    store.put("k", "second")
    assert store.get_health()["orphaned_objects"] == 1
