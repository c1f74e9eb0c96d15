"""One contract for every form of a store: a local Store, a RemoteStore on
lumarith-server, and the asyncio forms of both. The same calls give the
same values and raise the same exceptions, with the same messages for the
store's own errors."""

import asyncio
import inspect
import os
import re
import shutil
import socket
import threading
import time
import types
import warnings
from collections.abc import Mapping

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import lumarith
import lumarith.aio
from clustering import new_cluster_store
from serving import Servers, flags_for, short_dir

# The forms of a store the contract holds for: a local store, one served by
# lumarith-server, a cluster store, and their asyncio forms.
KINDS = ["local", "remote", "aio-local", "aio-remote", "cluster",
         "aio-cluster"]


def backend(kind):
    """What holds the data: "local" (a store directory, also when served)
    or "cluster"."""
    return "cluster" if kind.endswith("cluster") else "local"


@pytest.fixture
def servers():
    started = Servers()
    yield started
    started.close()


def _options(settings_):
    options = lumarith.Options()
    for name, value in settings_.items():
        setattr(options, name, value)
    return options


class Driver:
    """Calls a store's methods by name, the same way whatever its form:
    coroutines run to completion, generators are listed."""

    def __init__(self, store, runner=None):
        self.store = store
        self.runner = runner

    def call(self, name, *args, **kwargs):
        store = self.store
        if name in ("total_bytes", "closed", "path"):
            return getattr(store, name)
        if self.runner is None:
            if name == "contains":
                return store.__contains__(*args)
            result = getattr(store, name)(*args, **kwargs)
            if name in ("iter_keys", "iter_items"):
                result = list(result)
            return result

        async def run():
            result = getattr(store, name)(*args, **kwargs)
            if name in ("iter_keys", "iter_items"):
                return [item async for item in result]
            return await result

        return self.runner.run(run())

    def close(self):
        if not self.store.closed:
            self.call("close")
        if self.runner is not None:
            self.runner.close()


@pytest.fixture
def make(request, tmp_path, servers):
    """make(kind, **settings): a Driver over a new, empty store of that
    form, opened with those Options settings (for a server, as its flags);
    every one closed afterwards."""
    drivers = []

    def make_store(kind, **settings_):
        runner = asyncio.Runner() if kind.startswith("aio") else None
        if kind.endswith("remote"):
            server = servers(None, *flags_for(**settings_))
            address = server.socket
            store = (runner.run(lumarith.aio.connect(address)) if runner
                     else lumarith.connect(address))
        elif kind.endswith("cluster"):
            conf = new_cluster_store(str(tmp_path / f"cluster{len(drivers)}"))
            options = _options(settings_)
            store = (runner.run(lumarith.aio.open_cluster(conf, options))
                     if runner else lumarith.open_cluster(conf, options))
        else:
            path = str(tmp_path / f"store{len(drivers)}" / "store")
            os.makedirs(os.path.dirname(path))
            options = _options(settings_)
            store = (runner.run(lumarith.aio.open(path, options)) if runner
                     else lumarith.Store.open(path, options))
        driver = Driver(store, runner)
        drivers.append(driver)
        return driver

    yield make_store
    for driver in drivers:
        driver.close()


# ---------------------------------------------------------------------------
# The script: calls in order on one store, each with what it must give.


class _PlainMapping(Mapping):
    """A Mapping written in Python, not a dict."""

    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Per:
    """An outcome that differs by backend on purpose, as store.h documents
    for cluster stores: `local` for a store directory (also when served),
    `cluster` for a cluster store."""

    def __init__(self, local, cluster):
        self.local = local
        self.cluster = cluster

    def pick(self, kind):
        return getattr(self, backend(kind))


class Raises:
    def __init__(self, cls, message=None):
        self.cls = cls
        self.message = message  # a regular expression, or the exact text

    def __repr__(self):
        return f"Raises({self.cls.__name__}, {self.message!r})"


class Check:
    """A result that must pass ``test``."""

    def __init__(self, test, text):
        self.test = test
        self.text = text

    def __repr__(self):
        return self.text


class Fresh:
    """An argument made anew for each run (an iterator is used up)."""

    def __init__(self, make):
        self.make = make


def _is_count(value):
    return type(value) is int and value >= 0


def _object(size, refs):
    def test(info):
        return (list(info) == ["id", "size", "refs", "created_at_us",
                               "last_access_us", "chunked", "chunks"]
                and info["chunked"] is False and info["chunks"] == 0
                and type(info["id"]) is bytes and len(info["id"]) == 16
                and (info["size"], info["refs"]) == (size, refs)
                and all(type(info[k]) is int and info[k] > 0
                        for k in ("created_at_us", "last_access_us")))
    return Check(test, f"an object of {size} bytes and {refs} refs")


def _health(keys, objects, total):
    def test(health):
        return (list(health) == ["total_keys", "total_objects",
                                 "total_bytes", "expired_objects",
                                 "orphaned_objects", "oldest_object_age_s",
                                 "newest_access_age_s", "dedup_ratio",
                                 "chunked_objects", "chunked_object_bytes",
                                 "chunks", "chunk_bytes", "chunk_saved_bytes"]
                and (health["total_keys"], health["total_objects"],
                     health["total_bytes"], health["expired_objects"],
                     health["orphaned_objects"]) == (keys, objects, total, 0,
                                                     0)
                and all(type(v) is int for k, v in health.items()
                        if k != "dedup_ratio")
                and health["dedup_ratio"] == keys / objects)
    return Check(test, f"health of {keys} keys, {objects} objects, "
                       f"{total} bytes")


ID = Check(lambda v: type(v) is bytes and len(v) == 16, "a 16-byte id")
COUNT = Check(_is_count, "a count")
CLOSED = Raises(ValueError, "Store is closed")
NO_CHECKPOINT = Raises(lumarith.LumarithError,
                       "Not implemented: a cluster store has no checkpoint.*")
BIG = bytes(range(256)) * 16384  # 4 MiB
ALL_KEYS = ["a", "b", "c", "caf\u00e9", "dup", "m4", b"\xff\xfe"]
ALL_ITEMS = [("a", b"1"), ("b", b"1"), ("c", b"2"), ("caf\u00e9", b""),
             ("dup", b"2"), ("m4", b"y"), (b"\xff\xfe", b"bin")]

# (method, args, kwargs, outcome). Methods named with underscores at both
# ends exist on the synchronous forms only; "contains" is ``in`` there.
SCRIPT = [
    # Keys of every accepted type; a key that is not UTF-8; an empty value.
    ("put", ("a", b"1"), {}, None),
    ("put", (b"b", "1"), {}, None),
    ("put", (bytearray(b"c"), b"2"), {}, None),
    ("put", (b"\xff\xfe", b"bin"), {}, None),
    ("put", ("caf\u00e9", b""), {}, None),
    ("put", ("", b"empty key"), {}, None),
    ("get", ("",), {}, b"empty key"),
    ("delete", ("",), {}, None),
    ("put", ("big", BIG), {}, None),
    ("get", ("big",), {}, BIG),
    ("delete", ("big",), {}, None),
    # get's two overloads.
    ("get", ("a",), {}, b"1"),
    ("get", ("b",), {"decode": True}, "1"),
    ("get", ("b", True), {}, "1"),
    ("get", ("a", None, 1), {}, "1"),
    ("get", ("a",), {"decode": None}, b"1"),
    ("get", ("a", "x"), {"decode": True}, "1"),
    ("get", (bytearray(b"a"),), {}, b"1"),
    ("get", ("caf\u00e9",), {}, b""),
    ("get", (b"\xff\xfe", None, True), {}, "bin"),
    ("get", ("missing",), {}, Raises(lumarith.NotFoundError,
                                     "Key not found: missing")),
    ("get", (b"mi\xffss",), {}, Raises(lumarith.NotFoundError,
                                       r"Key not found: mi\xffss")),
    ("get", ("missing", None), {}, None),
    ("get", ("missing", 0), {}, 0),
    ("get", ("missing",), {"default": "d"}, "d"),
    ("get", ("missing", None, True), {}, None),
    ("get", (1,), {}, Raises(TypeError)),
    ("get", ("\ud800",), {}, Raises(TypeError)),
    ("get", ("a", None, "x"), {}, Raises(TypeError)),
    ("put", ("bad", b"\xff"), {}, None),
    ("get", ("bad",), {"decode": True}, Raises(UnicodeDecodeError)),
    ("delete", ("bad",), {}, None),
    ("delete", ("bad",), {}, Raises(lumarith.NotFoundError, "NotFound: ")),
    ("delete", (1,), {}, Raises(TypeError)),
    # Values: bytes or str, nothing else.
    ("put", ("k", bytearray(b"v")), {}, Raises(TypeError,
                                               "value must be bytes or str")),
    ("put", ("k", 5), {}, Raises(TypeError)),
    ("put", ("k", "\ud800"), {}, Raises(UnicodeEncodeError)),
    ("put", ("\ud800", b"v"), {}, Raises(TypeError)),
    ("get", ("k", None), {}, None),
    ("contains", ("a",), {}, True),
    ("contains", ("missing",), {}, False),
    ("contains", (1,), {}, Raises(TypeError)),
    # The synchronous forms' operators.
    ("__setitem__", ("d", b"4"), {}, None),
    ("__getitem__", ("d",), {}, b"4"),
    ("__delitem__", ("d",), {}, None),
    ("__getitem__", ("d",), {}, Raises(lumarith.NotFoundError,
                                       "Key not found: d")),
    ("__delitem__", ("d",), {}, Raises(lumarith.NotFoundError, "NotFound: ")),
    ("__len__", (), {}, COUNT),
    ("__bool__", (), {}, True),
    # Batches: atomic, arguments converted before anything is written.
    ("put_many", ({"m1": b"x", "m2": b"x"},), {}, None),
    ("put_many", ([("m3", "x"), (b"m4", b"y")],), {}, None),
    ("put_many", ([],), {}, None),
    # Any Mapping gives its items, also one written in Python (which also
    # looks like a sequence to the C API).
    ("put_many", (_PlainMapping({"m9": b"9"}),), {}, None),
    ("get", ("m9",), {}, b"9"),
    ("put_many", (types.MappingProxyType({"m10": b"10"}),), {}, None),
    ("get", ("m10",), {}, b"10"),
    ("put_many", ([("m5", b"x"), ("m6", 1)],), {}, Raises(TypeError)),
    ("get", ("m5", None), {}, None),
    ("put_many", (["ab"],), {}, Raises(TypeError)),
    ("put_many", ([("m7", b"x", b"z")],), {}, Raises(TypeError)),
    ("put_many", ([("\ud800", b"x")],), {}, Raises(UnicodeEncodeError)),
    ("put_many", ([("m8", "\ud800")],), {}, Raises(UnicodeEncodeError)),
    ("put_many", ([(3, b"x")],), {}, Raises(TypeError)),
    ("get", ("m7", None), {}, None),
    ("put_many", ([("dup", b"1"), ("dup", b"2")],), {}, None),
    ("get", ("dup",), {}, b"2"),
    ("get_many", (["m1", "missing", b"\xff\xfe"],), {},
     [b"x", None, b"bin"]),
    ("get_many", (["m1", "m4"],), {"decode": True}, ["x", "y"]),
    ("get_many", ([],), {}, []),
    ("get_many", (Fresh(lambda: iter(["m1", "m2"])),), {}, [b"x", b"x"]),
    ("get_many", (["m1", 3],), {}, Raises(TypeError)),
    ("get_many", (["\ud800"],), {}, Raises(UnicodeEncodeError)),
    ("get_many", (["m1"],), {"decode": "x"}, Raises(TypeError)),
    ("delete_many", (["m1", "missing", "m1"],), {}, 1),
    ("delete_many", ([],), {}, 0),
    ("delete_many", ([b"m2", bytearray(b"m3"), "m9", "m10"],), {}, 4),
    ("delete_many", (["m4", 3],), {}, Raises(TypeError)),
    ("get", ("m4",), {}, b"y"),
    # Listings: ascending bytes; str where the key is UTF-8, else bytes.
    ("list_keys", (), {}, ALL_KEYS),
    ("list_keys", (2,), {}, ["a", "b"]),
    ("list_keys", (0, "c"), {}, ["c", "caf\u00e9"]),
    ("list_keys", (), {"prefix": b"\xff"}, [b"\xff\xfe"]),
    ("list_keys", (), {"start_after": "c"}, ALL_KEYS[3:]),
    ("list_keys", (1, "", "caf\u00e9"), {}, ["dup"]),
    ("list_keys", (), {"start_after": b"\xff\xfe"}, []),
    ("list_keys", (0, "zz"), {}, []),
    ("list_keys", (-1,), {}, Raises(TypeError)),
    ("list_keys", (1.0,), {}, Raises(TypeError)),
    ("list_keys", (None,), {}, Raises(TypeError)),
    ("list_keys", (), {"prefix": 1}, Raises(TypeError)),
    ("iter_keys", (), {"batch": 2}, ALL_KEYS),
    ("iter_keys", ("m",), {"batch": 1}, ["m4"]),
    ("iter_keys", (b"\xff",), {}, [b"\xff\xfe"]),
    ("iter_keys", (), {"batch": 0}, Raises(ValueError,
                                           "batch must be at least 1")),
    ("iter_items", (), {"batch": 3}, ALL_ITEMS),
    ("iter_items", ("c",), {"decode": True}, [("c", "2"),
                                              ("caf\u00e9", "")]),
    # Counts and statistics.
    ("count_keys", (), {}, 7),
    ("count_keys", (True,), {}, COUNT),
    ("count_unique_values", (), {}, 5),
    ("count_unique_values", (), {"approximate": True}, COUNT),
    ("get_health", (), {}, _health(7, 5, 6)),
    ("total_bytes", (), {}, 6),
    ("object_info", ("a",), {}, _object(1, 2)),
    ("object_info", ("dup",), {}, _object(1, 2)),
    ("object_info", ("missing",), {}, Raises(lumarith.NotFoundError,
                                             "Key not found: missing")),
    ("object_info", (b"\xffzz",), {}, Raises(lumarith.NotFoundError,
                                             r"Key not found: \xffzz")),
    ("get_object_id", ("a",), {}, ID),
    ("same_object", ("a", "b"), {}, True),
    ("same_object", ("a", "c"), {}, False),
    ("same_object", ("c", "dup"), {}, True),
    ("get_object_id", ("missing",), {}, Raises(lumarith.NotFoundError,
                                               "Key not found: missing")),
    ("get_object_id", (1,), {}, Raises(TypeError)),
    # Maintenance.
    ("sweep", (), {}, 0),
    ("prune", (), {}, 0),
    ("prune", (0, 0), {}, 0),
    ("prune", (-1,), {}, Raises(TypeError)),
    ("prune", (), {"max_idle_seconds": 1.5}, Raises(TypeError)),
    ("evict_lru", (6,), {}, 0),
    ("evict_lru", (-1,), {}, Raises(TypeError)),
    ("flush", (), {}, None),
    ("disk_usage", (), {}, Check(lambda v: type(v) is int and v > 0,
                                 "bytes on disk")),
    ("compact", (), {}, None),
    # A cluster store is backed up with its database's and pool's tools.
    ("checkpoint", ("{tmp}/copy",), {}, Per(None, NO_CHECKPOINT)),
    ("checkpoint", ("{tmp}/copy",), {}, Per(Raises(
        lumarith.InvalidArgumentError,
        r"Invalid argument: checkpoint directory is not empty: .*/copy"),
        NO_CHECKPOINT)),
    # Only a cluster store's counts can be left too high (by a writer that
    # died inside a large put); a local store's never are.
    ("recount", (), {}, Per(Raises(lumarith.InvalidArgumentError,
                                   "Invalid argument: not a cluster store"),
                            0)),
    ("checkpoint", (1,), {}, Raises(TypeError)),
    # Objects evicted: their keys stay, without a value.
    ("evict_lru", (0,), {}, Check(lambda v: v >= 4, "4 or 5 evicted")),
    ("get", ("a", None), {}, None),
    ("get", ("a",), {}, Raises(lumarith.NotFoundError, "Key not found: a")),
    ("contains", ("a",), {}, False),
    ("object_info", ("a",), {}, Raises(lumarith.NotFoundError,
                                       "NotFound: object removed")),
    ("get_object_id", ("a",), {}, ID),
    ("list_keys", (1,), {}, ["a"]),
    ("put", ("a", b"1"), {}, None),
    ("get", ("a",), {}, b"1"),
    # Closed: every call refuses, close again is nothing, path stays.
    ("close", (), {}, None),
    ("closed", (), {}, True),
    ("get", ("a",), {}, CLOSED),
    ("put", ("a", b"1"), {}, CLOSED),
    ("put_many", ([],), {}, CLOSED),
    ("get_many", ([],), {}, CLOSED),
    ("delete_many", ([],), {}, CLOSED),
    ("list_keys", (), {}, CLOSED),
    ("iter_keys", (), {}, CLOSED),
    ("count_keys", (), {}, CLOSED),
    ("get_health", (), {}, CLOSED),
    ("sweep", (), {}, CLOSED),
    ("total_bytes", (), {}, CLOSED),
    ("contains", ("a",), {}, CLOSED),
    ("__len__", (), {}, CLOSED),
    ("close", (), {}, None),
    ("path", (), {}, Per(
        Check(lambda v: type(v) is str and v.endswith("store"),
              "the store's directory"),
        Check(lambda v: type(v) is str and v.endswith("cluster.conf"),
              "the cluster's configuration file"))),
]


def _run_step(driver, method, args, kwargs, tmp):
    args = tuple(a.make() if isinstance(a, Fresh) else
                 a.format(tmp=tmp) if isinstance(a, str) and "{tmp}" in a
                 else a for a in args)
    if method == "same_object":
        first, second = (driver.call("get_object_id", key) for key in args)
        return first == second
    return driver.call(method, *args, **kwargs)


def _agrees(outcome, expected):
    """Whether an outcome ("ok", value) or ("raised", exception) is the
    expected one."""
    kind, value = outcome
    if isinstance(expected, Raises):
        if kind != "raised" or type(value) is not expected.cls:
            return False
        if expected.message is None or expected.cls is TypeError:
            return True  # the argument converters word these differently
        text = str(value)
        return text == expected.message or re.fullmatch(
            expected.message, text) is not None
    if kind != "ok":
        return False
    if isinstance(expected, Check):
        return expected.test(value)
    return type(value) is type(expected) and value == expected


@pytest.mark.parametrize("kind", KINDS)
def test_script(make, tmp_path, kind):
    driver = make(kind)
    asynchronous = kind.startswith("aio")
    failures = []
    for number, (method, args, kwargs, expected) in enumerate(SCRIPT):
        if asynchronous and method.startswith("__"):
            continue
        if isinstance(expected, Per):
            expected = expected.pick(kind)
        try:
            outcome = ("ok", _run_step(driver, method, args, kwargs,
                                       tmp_path))
        except Exception as e:  # noqa: BLE001 - compared with the script
            outcome = ("raised", e)
        if not _agrees(outcome, expected):
            shown = (f"{type(outcome[1]).__name__}: {outcome[1]}"
                     if outcome[0] == "raised" else repr(outcome[1])[:200])
            failures.append(f"step {number} {method}{args!r:.80} "
                            f"{kwargs or ''}: expected {expected!r:.120}, "
                            f"got {shown}")
    assert not failures, "\n".join(failures)
    if backend(kind) == "cluster":
        assert lumarith.check_cluster(driver.call("path"))["ok"]
    else:
        # The copy the script made is a store of its own, whole.
        assert lumarith.check(str(tmp_path / "copy"))["ok"]


# ---------------------------------------------------------------------------
# The same API.


def _public(cls):
    return {name for name in dir(cls) if not name.startswith("_")} | {
        name for name in ("__contains__", "__getitem__", "__setitem__",
                          "__delitem__", "__len__", "__bool__", "__enter__",
                          "__exit__", "__aenter__", "__aexit__")
        if hasattr(cls, name)}


def _parameters(function):
    return [(p.name, p.kind, p.default)
            for p in inspect.signature(function).parameters.values()]


@pytest.mark.parametrize("local, served", [
    (lumarith.Store, lumarith.RemoteStore),
    (lumarith.aio.AsyncStore, lumarith.aio.AsyncRemoteStore),
], ids=["sync", "aio"])
def test_every_member_of_a_store_is_served(local, served):
    missing = _public(local) - _public(served) - {"open", "open_cluster"}
    assert not missing
    if local is lumarith.aio.AsyncStore:
        for name in _public(local) - {"store"}:
            mine, theirs = getattr(local, name), getattr(served, name)
            if callable(mine):
                assert _parameters(mine) == _parameters(theirs), name
                assert inspect.iscoroutinefunction(mine) == \
                    inspect.iscoroutinefunction(theirs), name


# ---------------------------------------------------------------------------
# Side by side: random calls on a local store and a served one.

KEYS = st.one_of(st.sampled_from(["k1", "k2", "k/3", "", "caf\u00e9"]),
                 st.sampled_from([b"k1", b"\xff", b"k\xfe/2", b"k/\x00"]),
                 st.binary(max_size=4))
VALUES = st.one_of(st.sampled_from([b"v", b"w", "v", b"", b"\xff"]),
                   st.binary(max_size=64))
CALLS = st.one_of(
    st.tuples(st.just("put"), st.tuples(KEYS, VALUES)),
    st.tuples(st.just("get"), st.tuples(KEYS, st.sampled_from([None, 7]))),
    st.tuples(st.just("get"), st.tuples(KEYS)),
    st.tuples(st.just("delete"), st.tuples(KEYS)),
    st.tuples(st.just("contains"), st.tuples(KEYS)),
    st.tuples(st.just("put_many"),
              st.tuples(st.lists(st.tuples(KEYS, VALUES), max_size=5))),
    st.tuples(st.just("get_many"), st.tuples(st.lists(KEYS, max_size=5))),
    st.tuples(st.just("delete_many"), st.tuples(st.lists(KEYS, max_size=5))),
    st.tuples(st.just("list_keys"),
              st.tuples(st.integers(0, 4), KEYS, st.none() | KEYS)),
    st.tuples(st.just("count_keys"), st.just(())),
    st.tuples(st.just("count_unique_values"), st.just(())),
    st.tuples(st.just("same_object"), st.tuples(KEYS, KEYS)),
    st.tuples(st.just("object_info"), st.tuples(KEYS)),
    st.tuples(st.just("total_bytes"), st.just(())),
)


def _outcome(driver, method, args):
    try:
        value = _run_step(driver, method, args, {}, None)
    except lumarith.LumarithError as e:
        return ("raised", type(e), str(e))
    if method == "object_info":
        value = {k: v for k, v in value.items()
                 if k not in ("id", "created_at_us", "last_access_us")}
    return ("ok", value)


@pytest.fixture
def pair(make):
    return make("local"), make("remote")


@settings(max_examples=60, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(calls=st.lists(CALLS, max_size=25))
def test_side_by_side(pair, calls):
    for driver in pair:
        # Each example starts from an empty store.
        driver.call("delete_many", driver.call("list_keys"))
        driver.call("sweep")
    for method, args in calls:
        local, served = (_outcome(driver, method, args) for driver in pair)
        assert local == served, (method, args)
    assert pair[0].call("list_keys") == pair[1].call("list_keys")


# ---------------------------------------------------------------------------
# Settings the store is opened (or served) with.


@pytest.mark.parametrize("kind", KINDS)
def test_expired_values_read_as_missing(make, kind):
    store = make(kind, default_ttl_seconds=1)
    store.call("put", "old", b"v")
    store.call("put", "also", b"v")
    # Past the time to live: a second at least, on the store's clock.
    threading.Event().wait(1.2)
    assert store.call("get", "old", None) is None
    with pytest.raises(lumarith.NotFoundError, match="Key not found: old"):
        store.call("get", "old")
    assert store.call("contains", "old") is False
    assert store.call("get_many", ["old", "also"]) == [None, None]
    assert store.call("list_keys") == ["also", "old"]  # keys stay
    assert store.call("get_health")["expired_objects"] == 1
    assert store.call("sweep") == 1
    store.call("put", "old", b"v")  # a put renews it
    assert store.call("get", "old") == b"v"


@pytest.mark.parametrize("kind", KINDS)
def test_normalized_values_share_the_first_bytes(make, kind):
    store = make(kind, normalization_mode=lumarith.NormalizationMode.ASCII)
    store.call("put", "a", "Hello  World")
    store.call("put", "b", "hello world")
    assert store.call("get", "b") == b"Hello  World"
    assert store.call("count_unique_values") == 1


# ---------------------------------------------------------------------------
# What only a client has: connections, addresses, passwords.


def test_close_leaves_the_store_served(servers):
    server = servers()
    with lumarith.connect(server.socket) as first:
        first.put("k", b"v")
    assert first.closed
    with lumarith.connect(server.store) as second:  # the store's directory
        assert second.get("k") == b"v"
        assert second.path == server.store
        assert second.address == "unix://" + server.socket


@pytest.mark.parametrize("form", ["path", "unix", "directory"])
def test_addresses(servers, form):
    server = servers()
    address = {"path": server.socket, "unix": "unix://" + server.socket,
               "directory": server.store}[form]
    with lumarith.connect(address) as store:
        store.put("k", b"v")
        assert store.get("k") == b"v"


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def test_tcp_on_loopback(servers):
    port = _free_port()
    server = servers(None, "--port", str(port))
    with lumarith.connect(f"tcp://127.0.0.1:{port}") as store:
        store.put("k", b"v")
        assert store.get("k") == b"v"
        # A checkpoint's directory is the server's to resolve over TCP.
        target = os.path.join(os.path.dirname(server.store), "copy")
        store.checkpoint(target)
    assert lumarith.check(target)["ok"]


@pytest.mark.parametrize("address, error", [
    ("tcp://localhost", ValueError),
    ("tcp://:80", ValueError),
    ("tcp://host:99999", ValueError),
    ("http://host:80", ValueError),
    ("unix://", ValueError),
    (5, TypeError),
])
def test_bad_addresses(address, error):
    with pytest.raises(error):
        lumarith.connect(address)


def test_no_server_is_a_connection_error(tmp_path):
    with pytest.raises(ConnectionError, match="cannot connect to unix://"):
        lumarith.connect(str(tmp_path / "nothing.sock"))
    # A socket file nobody listens on: what a dead server leaves.
    stale = short_dir()
    try:
        path = os.path.join(stale, "s.sock")
        with socket.socket(socket.AF_UNIX) as dead:
            dead.bind(path)
        with pytest.raises(ConnectionError, match="Connection refused"):
            lumarith.connect(path)
    finally:
        shutil.rmtree(stale)
    with pytest.raises(ConnectionError, match="at most 107"):
        lumarith.connect("/" + "x" * 120)


def test_password(servers, tmp_path):
    secret = tmp_path / "secret"
    secret.write_text("s3cret\n")
    server = servers(None, "--requirepass-file", str(secret))
    with pytest.raises(lumarith.LumarithError, match="requires a password"):
        lumarith.connect(server.socket)
    with pytest.raises(lumarith.LumarithError, match="WRONGPASS"):
        lumarith.connect(server.socket, password="wrong")
    with lumarith.connect(server.socket, password="s3cret") as store:
        store.put("k", b"v")

    async def asynchronous():
        with pytest.raises(lumarith.LumarithError, match="WRONGPASS"):
            await lumarith.aio.connect(server.socket, password="wrong")
        async with await lumarith.aio.connect(
                server.socket, password=b"s3cret") as store:
            return await store.get("k")

    assert asyncio.run(asynchronous()) == b"v"


def test_a_restarted_server_is_reached_again(servers):
    server = servers()
    store = lumarith.connect(server.socket)
    store.put("k", b"v")
    server.stop()
    with pytest.raises(ConnectionError):
        store.get("k")
    servers(server.store)
    # The idle connection the old server closed is replaced unseen.
    store.put("k2", b"v2")
    assert store.get_many(["k", "k2"]) == [b"v", b"v2"]
    store.close()


def test_aio_reconnects_and_fails_pending_calls(servers):
    server = servers()

    async def scenario():
        store = await lumarith.aio.connect(server.socket)
        await store.put("k", b"v")
        server.stop()
        with pytest.raises(ConnectionError):
            await store.get("k")
        servers(server.store)
        assert await store.get("k") == b"v"
        await store.close()

    asyncio.run(asyncio.wait_for(scenario(), 60))


def test_too_big_a_request_is_refused_and_nothing_stored(servers):
    server = servers(None, "--max-request-bytes", "65536")
    with lumarith.connect(server.socket) as store:
        with pytest.raises(lumarith.InvalidArgumentError):
            store.put("big", b"x" * (1 << 20))
        with pytest.raises(lumarith.InvalidArgumentError):
            store.put_many([("a", b"1"), ("b", b"x" * (1 << 20))])
        # The refused connection went; the next call takes another.
        assert store.get("big", None) is None
        assert store.list_keys() == []

    async def beside_other_calls():
        async with await lumarith.aio.connect(server.socket) as store:
            await store.put("small", b"s")
            outcomes = await asyncio.gather(
                *(store.get("small") for _ in range(20)),
                store.put("big", b"x" * (1 << 20)),
                *(store.get("small") for _ in range(20)),
                return_exceptions=True)
            # Only the refused call fails; the others' connection stays.
            assert type(outcomes[20]) is lumarith.InvalidArgumentError
            assert outcomes[:20] + outcomes[21:] == [b"s"] * 40
            return await store.list_keys()

    assert asyncio.run(asyncio.wait_for(beside_other_calls(), 60)) == [
        "small"]


def test_threads_share_one_client(servers):
    server = servers()
    store = lumarith.connect(server.socket)
    errors = []

    def work(n):
        try:
            for i in range(200):
                key, value = f"t{n}/{i}", f"{n}:{i}".encode() * (i % 7 + 1)
                store.put(key, value)
                assert store.get(key) == value
                assert store.get_many([key, "nope"]) == [value, None]
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not errors
    assert store.count_keys() == 800
    store.close()


def test_aio_calls_in_flight_keep_their_order(servers):
    server = servers()

    async def scenario():
        async with await lumarith.aio.connect(server.socket) as store:
            await store.put_many({f"k{i}": str(i) for i in range(500)})
            values = await asyncio.gather(
                *(store.get(f"k{i}", decode=True) for i in range(500)),
                store.compact(),  # on a connection of its own
                *(store.get(f"k{i}", None) for i in range(500, 510)))
            assert values[:500] == [str(i) for i in range(500)]
            assert values[501:] == [None] * 10
            # A cancelled call's reply is dropped, not handed to the next.
            slow = asyncio.ensure_future(store.get_many(
                [f"k{i}" for i in range(500)]))
            await asyncio.sleep(0)
            slow.cancel()
            assert await store.get("k7") == b"7"
            # The synchronous client beside it, for total_bytes.
            assert store.total_bytes > 0

    asyncio.run(asyncio.wait_for(scenario(), 60))


def test_remote_only_calls(servers):
    server = servers(None, "--default-ttl-seconds", "60")
    with lumarith.connect(server.socket) as store:
        store.put("k", b"v")
        served = store.settings()
        assert served["path"] == server.store
        assert served["default_ttl_seconds"] == 60
        assert served["normalization_mode"] == lumarith.NormalizationMode.NONE
        report = store.check()
        assert report["ok"] and report["keys"] == 1
        assert set(report) == set(lumarith.check(server.store))


@pytest.mark.parametrize("count", ["yes", "no"])
def test_remote_eviction_warns_when_bytes_went_uncounted(servers, count):
    store_dir = os.path.join(short_dir(), "store")
    with lumarith.open(store_dir) as local:
        local.put_many({"a": b"x" * 5, "b": b"y" * 6})
    server = servers(store_dir, "--count-bytes-on-open", count)
    expected = [] if count == "yes" else [
        "evict_lru: the server's total_bytes counts only the objects "
        "written since it started, not those the store already held; start "
        "it with --count-bytes-on-open yes to evict them"]

    async def evict_async():
        async with await lumarith.aio.connect(server.socket) as store:
            return await store.evict_lru(1 << 40)

    with lumarith.connect(server.socket) as store:
        assert store.settings()["bytes_uncounted"] is (count == "no")
        for evict in (lambda: store.evict_lru(1 << 40),
                      lambda: asyncio.run(evict_async())):
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                assert evict() == 0
            assert [str(w.message) for w in caught] == expected
            # Pointed at the caller's line, not the client's.
            assert all(w.filename == __file__ for w in caught)


# Whether one handle's reads order another handle's eviction at once. A
# local store has one engine behind every connection of its server; a
# cluster store holds each process's access times and writes them every
# second or at flush(), so across processes its LRU order lags by up to a
# second (store.h, OpenCluster).
TOUCHES_SEEN_AT_ONCE = {"local": True, "cluster": False}


@pytest.mark.parametrize("kind", ["remote", "cluster"])
def test_eviction_follows_reads_made_through_another_handle(make, kind):
    driver = make(kind, lru_update_interval_seconds=0)
    first = driver.store
    second = (lumarith.connect(first.address) if kind == "remote" else
              lumarith.open_cluster(first.path, _options(
                  {"lru_update_interval_seconds": 0})))
    try:
        for i, key in enumerate(["old", "middle", "new"]):
            first.put(key, b"%d" % i * 1000)
            time.sleep(0.002)  # distinct access times
        second.get("old")  # now the most recent
        if not TOUCHES_SEEN_AT_ONCE[backend(kind)]:
            second.flush()  # writes the access times it holds
        # Down to two of the three values: the least recently read goes.
        assert first.evict_lru(2000) == 1
        assert first.get("middle", None) is None
        assert first.get("old") == b"0" * 1000
        assert first.get("new") == b"2" * 1000
    finally:
        second.close()
