"""Chunked values through the Python API, the command line, a killed
writer, and a build from before chunking."""

import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import lumarith
from conftest import options_with

BIN = pathlib.Path(sys.executable).parent
# A Python whose lumarith is a build from before chunked objects, for the
# compatibility test (for example a copy of a virtual environment made
# before upgrading); the test is skipped without one.
OLDER_PYTHON = pathlib.Path(os.environ.get("LUMARITH_OLDER_PYTHON", "/nonexistent"))


def document(size, seed):
    return random.Random(seed).randbytes(size)


def edited(data, seed, length=100):
    rng = random.Random(seed)
    at = rng.randrange(len(data) - length)
    return data[:at] + rng.randbytes(length) + data[at + length:]


def test_chunked_values_read_back_and_are_reported(db_path):
    base = document(256 << 10, 1)
    versions = [base] + [edited(base, seed) for seed in range(2, 6)]
    with lumarith.open(db_path, options_with(chunk_min_value_bytes=16384)) as store:
        for i, value in enumerate(versions):
            store.put(f"v{i}", value)
        store.put("small", b"x" * 100)
        for i, value in enumerate(versions):
            assert store.get(f"v{i}") == value
        assert store.get_many(["v1", "small"]) == [versions[1], b"x" * 100]
        info = store.object_info("v0")
        assert info["chunked"] and info["chunks"] > 10
        assert not store.object_info("small")["chunked"]
        health = store.get_health()
        assert health["chunked_objects"] == len(versions)
        assert health["chunked_object_bytes"] == len(base) * len(versions)
        # Five versions cost little more than one.
        assert health["chunk_bytes"] < 1.5 * len(base)
        assert health["chunk_saved_bytes"] == (health["chunked_object_bytes"]
                                               - health["chunk_bytes"])
    assert lumarith.check(db_path)["ok"]
    # With the option off, every chunked object still reads.
    with lumarith.open(db_path) as store:
        assert store.get("v3") == versions[3]
        store.delete("v3")
    assert lumarith.check(db_path)["ok"]


# Values in the tables or in blob files; access times tracked or not: the
# memory-only attempt then either stops at the metadata or would find the
# chunk list, and must leave the assembly to the full read either way.
@pytest.mark.parametrize("min_blob_size", [8192, 2**64 - 1])
@pytest.mark.parametrize("track_access_time", [False, True])
def test_every_read_of_a_chunked_value(db_path, min_blob_size,
                                       track_access_time):
    text = "".join(f"line {i}: \u00e9t\u00e9\n" for i in range(20000))
    data = document(300 << 10, 7)
    options = options_with(chunk_min_value_bytes=16384,
                           min_blob_size=min_blob_size,
                           track_access_time=track_access_time)
    for written in (False, True):  # from the write buffer, then the files
        with lumarith.open(db_path, options) as store:
            if not written:
                store.put("data", data)
                store.put("text", text)
            assert store.object_info("data")["chunked"]
            assert store._get_from_memory("data") == (False, None)
            assert store.get("data") == data
            assert store["data"] == data
            assert store.get("data", None) == data
            assert store.get("text", decode=True) == text
            assert store.get("text", None, decode=True) == text
            assert store.get_many(["data", "text"]) == [data, text.encode()]
    assert lumarith.check(db_path)["ok"]


# Threads putting, reading and deleting chunked values under shared keys,
# and a close that overlaps them: every read returns one of the values put,
# or nothing, and every other call succeeds or meets the closed store.
SHARED_KEYS = textwrap.dedent("""
    import json, random, sys, threading
    import lumarith
    options = lumarith.Options()
    options.chunk_min_value_bytes = 16384
    store = lumarith.open(sys.argv[1], options)
    base = random.Random(1).randbytes(100 << 10)
    values = [base[:i * 9000] + bytes([i]) * 64 + base[i * 9000 + 64:]
              for i in range(1, 9)]
    known = set(values)
    errors = []
    def work(seed):
        rng = random.Random(seed)
        for _ in range(400):
            key = f"k{rng.randrange(4)}"
            try:
                op = rng.randrange(4)
                if op == 0:
                    store.put(key, rng.choice(values))
                elif op == 1:
                    try:
                        store.delete(key)
                    except lumarith.NotFoundError:
                        pass
                elif op == 2:
                    value = store.get(key, None)
                    if value is not None and value not in known:
                        errors.append("a torn value")
                else:
                    for value in store.get_many([key, "k0"]):
                        if value is not None and value not in known:
                            errors.append("a torn value")
            except lumarith.LumarithError as e:
                if "db is closed" not in str(e):
                    errors.append(repr(e))
                return
    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    threads[0].join()
    store.close()
    for t in threads:
        t.join()
    print(json.dumps(errors))
""")


def test_threads_over_shared_chunked_keys(db_path):
    result = subprocess.run([sys.executable, "-c", SHARED_KEYS, db_path],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert json.loads(result.stdout) == []
    assert lumarith.check(db_path)["ok"]


def test_option_defaults_to_off(make_store):
    assert lumarith.Options().chunk_min_value_bytes == 0
    store = make_store()
    store.put("k", document(100 << 10, 3))
    assert not store.object_info("k")["chunked"]
    assert store.get_health()["chunked_objects"] == 0


def test_ingest_with_chunks_reports_what_chunks_saved(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    base = document(64 << 10, 7)
    for i in range(4):
        (tree / f"f{i}").write_bytes(edited(base, i))
    store = tmp_path / "store"
    result = subprocess.run(
        [str(BIN / "lumarith"), "ingest", str(store), str(tree), "--chunk"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    out = result.stdout.decode()
    assert result.returncode == 0, result.stderr
    assert "saved by chunks" in out, out
    info = subprocess.run([str(BIN / "lumarith"), "info", str(store)],
                          stdout=subprocess.PIPE, timeout=120).stdout.decode()
    assert "4 objects in" in info, info
    assert lumarith.check(str(store))["ok"]


WRITER = textwrap.dedent("""
    import random, sys, lumarith
    options = lumarith.Options()
    options.chunk_min_value_bytes = 16384
    store = lumarith.open(sys.argv[1], options)
    rng = random.Random(5)
    base = rng.randbytes(200 << 10)
    n = 0
    while True:
        at = rng.randrange(len(base) - 100)
        value = base[:at] + rng.randbytes(100) + base[at + 100:]
        key = f"k{rng.randrange(20)}"
        if rng.random() < 0.2:
            try:
                store.delete(key)
            except lumarith.NotFoundError:
                pass
        else:
            store.put(key, value)
        n += 1
        if n == 30:
            print("running", flush=True)
""")


def test_killed_chunked_writer_leaves_a_consistent_store(db_path):
    writer = subprocess.Popen([sys.executable, "-c", WRITER, db_path],
                              stdout=subprocess.PIPE)
    try:
        assert writer.stdout.readline() == b"running\n"
        time.sleep(0.5)
    finally:
        writer.send_signal(signal.SIGKILL)
        writer.wait(timeout=30)
    report = lumarith.check(db_path)
    assert report["ok"], report
    with lumarith.open(db_path) as store:
        for key in store.list_keys():
            assert len(store.get(key)) == 200 << 10


OLDER_OPEN = textwrap.dedent("""
    import sys, lumarith
    options = lumarith.Options()
    options.read_only = sys.argv[2] == "read_only"
    try:
        store = lumarith.Store.open(sys.argv[1], options)
    except lumarith.LumarithError as e:
        print("refused:", e)
        sys.exit(0)
    try:
        value = store.get("big")
    except lumarith.LumarithError as e:
        print("read refused:", e)
        sys.exit(0)
    print("read", len(value), "bytes")
    sys.exit(1)
""")


@pytest.mark.skipif(not OLDER_PYTHON.exists(),
                    reason="LUMARITH_OLDER_PYTHON names no Python with a "
                    "build from before chunking")
@pytest.mark.parametrize("mode", ["read_write", "read_only"])
def test_a_build_without_chunks_never_reads_a_chunk_list(db_path, mode):
    probe = subprocess.run(
        [str(OLDER_PYTHON), "-c",
         "import lumarith; print(hasattr(lumarith.Options(),"
         " 'chunk_min_value_bytes'))"],
        stdout=subprocess.PIPE, timeout=60)
    if probe.stdout.strip() != b"False":
        pytest.skip("the build there knows chunks already")
    with lumarith.open(db_path, options_with(chunk_min_value_bytes=16384)) as store:
        store.put("big", document(100 << 10, 9))
    result = subprocess.run([str(OLDER_PYTHON), "-c", OLDER_OPEN, db_path,
                             mode], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=60,
                            env=dict(os.environ, PYTHONPATH=""))
    out = result.stdout.decode()
    assert result.returncode == 0, out + result.stderr.decode()
    # Refused at open in both modes: a writer misses the chunk families, and
    # a reader (which may leave families out) cannot read the store's
    # settings record, which says it has them.
    assert out.startswith("refused:"), out
    if mode == "read_write":
        assert "Column families not opened" in out, out
    else:
        assert "settings record is not one this build can read" in out, out
