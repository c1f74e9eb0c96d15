"""Read-only views of a store beside a process that keeps writing it: the
checker, listings and reads must each see one moment the store was in, or
say plainly that it changed too fast; never a hole of committed writes,
a value that is not the key's, or damage the writer did not do.

The writer runs in a subprocess with small write buffers, so that it flushes,
compacts and deletes files all the time; every look is bounded in count
and the whole run in time."""

import glob
import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

import lumarith
from conftest import options_with

# Keys "s0000000", "s0000001", ... are put in order and never deleted, so
# every moment of the store holds a prefix of them; past LIMIT keys the
# writer puts them again from the first, with values of a new generation,
# so that the store stops growing but keeps flushing. Keys "m..." are put,
# overwritten and deleted over a small pool of shared values, which keeps
# the reference counts moving. Values are 100 B to 6 KiB: both sides of
# min_blob_size.
LIMIT = 5000

WRITER = textwrap.dedent("""
    import os, random, sys, time
    import lumarith
    from test_read_beside_writer import LIMIT, value_of
    path, ready, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
    opts = lumarith.Options()
    opts.memtable_budget_bytes = 1 << 20
    opts.min_blob_size = 2048
    opts.file_min_value_bytes = int(sys.argv[4])
    rng = random.Random(7)
    with lumarith.Store.open(path, opts) as store:
        n = 0
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            key = "s%07d" % (n % LIMIT)
            store.put(key, value_of(key, n // LIMIT))
            n += 1
            m = "m%03d" % rng.randrange(200)
            if rng.random() < 0.2:
                store.delete_many([m])
            else:
                store.put(m, b"shared-%d" % rng.randrange(20) * 300)
            if n == 500:
                open(ready, "w").close()
""")


def value_of(key, generation):
    n = int(key[1:]) + generation
    size = 100 + (n * 7919) % 6000
    return (f"{key}/{generation}.".encode() * (size // 8 + 1))[:size]


def _read_as_put(key, value):
    generation = value.split(b"/", 1)[1].split(b".", 1)[0] if (
        value and b"/" in value) else b"x"
    return generation.isdigit() and value == value_of(key, int(generation))


CHANGED = "changed too fast"


def _writer(tmp_path, file_min_value_bytes):
    path = str(tmp_path / "db")
    ready = tmp_path / "ready"
    process = subprocess.Popen(
        [sys.executable, "-c", WRITER, path, str(ready), "600",
         str(file_min_value_bytes)],
        stderr=subprocess.PIPE,
        env=dict(os.environ, PYTHONPATH=os.path.dirname(__file__)))
    deadline = time.monotonic() + 60
    while not ready.exists():
        assert process.poll() is None, process.stderr.read().decode()
        assert time.monotonic() < deadline, "writer did not start"
        time.sleep(0.05)
    yield path, process
    process.kill()
    process.wait(30)


@pytest.fixture
def writer(tmp_path):
    yield from _writer(tmp_path, 0)


# The same writer with its larger values in value files, which its
# overwrites remove all along.
@pytest.fixture
def file_writer(tmp_path):
    yield from _writer(tmp_path, 4096)


def _look(path, kind):
    """One look; returns None when it was right, "busy" when the store
    changed too fast, else what was wrong."""
    try:
        if kind == "check":
            report = lumarith.check(path)
            if not report["ok"]:
                return f"check found {report['findings']}"
            return None
        with lumarith.Store.open(path, options_with(read_only=True)) as view:
            keys = view.list_keys(prefix="s")
            if keys != ["s%07d" % i for i in range(len(keys))]:
                missing = len(set("s%07d" % i for i in range(
                    int(keys[-1][1:]) + 1)) - set(keys))
                return f"a hole of {missing} keys among {len(keys)}"
            # The newest keys and a spread of older ones read as put.
            sample = keys[-20:] + keys[::max(1, len(keys) // 50)]
            for key, value in zip(sample, view.get_many(sample)):
                if not _read_as_put(key, value):
                    return f"{key} read {value[:20]!r}"
            return None
    except lumarith.BusyError as e:
        if CHANGED in str(e):
            return "busy"
        return f"BusyError: {e}"
    except lumarith.LumarithError as e:
        return f"{type(e).__name__}: {e}"


def _looks(path, process, seconds):
    """Up to 200 looks, checks and listings in turn, for at most `seconds`;
    asserts that none was wrong and returns how many were right and
    busy."""
    outcomes = {"right": 0, "busy": 0}
    wrong = []
    deadline = time.monotonic() + seconds
    looks = 0
    while looks < 200 and time.monotonic() < deadline:
        assert process.poll() is None, process.stderr.read().decode()
        result = _look(path, ("check", "list")[looks % 2])
        looks += 1
        if result is None:
            outcomes["right"] += 1
        elif result == "busy":
            outcomes["busy"] += 1
        else:
            wrong.append(result)
    assert not wrong, (wrong[:5], outcomes)
    return outcomes


# A view opens its database on an image of the store's files, which the
# writer cannot change under it; where the store's directory allows no
# image (here a file stands where the images would go), it reads the store
# in place and must still see one moment, or say it changed too fast.
@pytest.mark.parametrize("where", ["image", "in place"])
def test_views_beside_a_writer_see_a_moment_that_existed(writer, where):
    path, process = writer
    if where == "in place":
        open(os.path.join(path, ".views"), "w").close()
    # In place, a look the store changed too fast for takes five seconds of
    # tries, and on a loaded machine many may, so the bound in time may
    # come first.
    outcomes = _looks(path, process, 30 if where == "image" else 60)
    if where == "image":
        # An image is made in milliseconds, between two of the writer's
        # flushes; in place, "changed too fast" is the honest answer to a
        # store that never held still long enough for a whole open.
        assert outcomes["right"] > outcomes["busy"], outcomes
        assert not os.path.exists(os.path.join(path, ".views"))


def test_views_beside_a_writer_of_value_files(file_writer):
    path, process = file_writer
    outcomes = _looks(path, process, 30)
    assert outcomes["right"] > outcomes["busy"], outcomes
    assert glob.glob(os.path.join(path, "values", "*", "*"))


def _images(path):
    views = os.path.join(path, ".views")
    return sorted(os.listdir(views)) if os.path.exists(views) else []


def test_a_view_beside_a_writer_keeps_an_image_while_open(tmp_path):
    path = str(tmp_path / "db")
    with lumarith.Store.open(path) as store:
        store.put("k", b"v")
    at_rest = sorted(os.listdir(path))
    # A store nobody writes holds still: its views write nothing.
    with lumarith.Store.open(path, options_with(read_only=True)) as view:
        assert view.get("k") == b"v"
        assert sorted(os.listdir(path)) == at_rest
    assert lumarith.check(path)["ok"]
    assert sorted(os.listdir(path)) == at_rest
    # A writer of this very process counts as one.
    with lumarith.Store.open(path) as store:
        with lumarith.Store.open(path, options_with(read_only=True)) as view:
            assert len(_images(path)) == 1
            with lumarith.Store.open(path, options_with(read_only=True)):
                assert len(_images(path)) == 2
            assert len(_images(path)) == 1
            store.put("k", b"w")
            assert view.get("k") == b"v"
        assert lumarith.check(path)["ok"]
        assert not os.path.exists(os.path.join(path, ".views"))


@pytest.mark.parametrize("sweeper", ["next view", "next writer"])
def test_an_image_left_by_a_killed_view_is_swept(writer, sweeper):
    path, process = writer
    holder = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent("""
            import sys, lumarith
            opts = lumarith.Options()
            opts.read_only = True
            view = lumarith.Store.open(sys.argv[1], opts)
            print("open", flush=True)
            sys.stdin.read()
        """), path], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == b"open\n"
        left = _images(path)
        assert len(left) == 1
        # A live view's image stays whatever other views come and go.
        with lumarith.Store.open(path, options_with(read_only=True)):
            assert left[0] in _images(path)
        assert _images(path) == left
        holder.kill()
        holder.wait(30)
        if sweeper == "next view":
            with lumarith.Store.open(path,
                                     options_with(read_only=True)) as view:
                assert left[0] not in _images(path)
                assert view.list_keys(prefix="s", limit=1) == ["s0000000"]
        else:
            process.kill()
            process.wait(30)
            with lumarith.Store.open(path):
                assert not os.path.exists(os.path.join(path, ".views"))
        assert _images(path) == []
    finally:
        holder.kill()
        holder.wait(30)


def test_read_only_open_of_a_missing_store_fails_at_once(tmp_path):
    # A failure that is not the writer's doing is returned, not retried
    # into "changed too fast".
    with pytest.raises(lumarith.LumarithError) as raised:
        lumarith.Store.open(str(tmp_path / "none"),
                            options_with(read_only=True))
    assert CHANGED not in str(raised.value)
    assert not os.path.exists(tmp_path / "none")


def test_server_checks_its_own_store_at_one_moment():
    # The server holds the store, and another client writes it while the
    # server answers checks; each check must see one moment of it.
    import threading

    from serving import Servers

    servers = Servers()
    stop = threading.Event()
    started = threading.Event()
    try:
        server = servers(None, "--memtable-budget-bytes", str(256 << 10),
                         "--min-blob-size", "2048")

        def write():
            rng = random.Random(3)
            with lumarith.connect(server.socket) as store:
                n = 0
                while not stop.is_set() and n < 200000:
                    key = "s%07d" % (n % LIMIT)
                    store.put(key, value_of(key, n // LIMIT))
                    m = "m%03d" % rng.randrange(100)
                    if rng.random() < 0.2:
                        store.delete_many([m])
                    else:
                        store.put(m, b"shared-%d" % rng.randrange(20) * 300)
                    n += 1
                    if n == 1000:
                        started.set()

        writer = threading.Thread(target=write)
        writer.start()
        assert started.wait(60), "the writer did not get going"
        wrong = []
        with lumarith.connect(server.socket) as store:
            deadline = time.monotonic() + 60
            checks = 0
            while checks < 100 and time.monotonic() < deadline:
                report = store.check()
                checks += 1
                if not report["ok"]:
                    wrong.append(report["findings"])
        stop.set()
        writer.join(60)
        assert not wrong, wrong[:3]
        assert checks > 0
    finally:
        stop.set()
        servers.close()
