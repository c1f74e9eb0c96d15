"""A full file system: every call after the first refused write reports an
error or succeeds, the process never dies of a signal, and nothing
acknowledged is lost once there is space again.

Runs on a real small tmpfs, so it needs root to mount one. Every store call
that could abort runs in a subprocess of its own.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import lumarith

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("mount") is None,
    reason="mounting a tmpfs needs root")

# Fills the store until a put is refused, then makes one call. Prints the
# acknowledged keys and the call's outcome as JSON.
FILL_THEN_CALL = textwrap.dedent("""
    import json, os, sys, time
    import lumarith
    path, call, value_bytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    options = lumarith.Options()
    options.enable_gc = call != "sweep"
    # The database's own files fill the disk here; value files have theirs
    # in test_value_files.
    options.file_min_value_bytes = 0
    if len(sys.argv) > 4:
        options.memtable_budget_bytes = int(sys.argv[4])
    store = lumarith.open(path, options)
    if call == "sweep":
        store.put("orphan", b"orphan")
        store.delete("orphan")
    acked, first_error, message = [], None, None
    while first_error is None:
        key = f"k{len(acked)}"
        try:
            store.put(key, key.encode() * (value_bytes // len(key)))
            acked.append(key)
        except lumarith.LumarithError as e:
            first_error, message = type(e).__name__, str(e)
    if call == "prune":
        time.sleep(1.1)  # every object is then older than the limit
    calls = {
        "put": lambda: store.put("late", b"late"),
        "delete": lambda: store.delete("k0"),
        "prune": lambda: store.prune(1, 0),
        "sweep": lambda: store.sweep(),
        "evict": lambda: store.evict_lru(0),
        "flush": lambda: store.flush(),
        "get": lambda: store.get("k0"),
        "close": lambda: store.close(),
    }
    try:
        calls[call]()
        outcome = "ok"
    except lumarith.LumarithError as e:
        outcome = f"{type(e).__name__}: {e}"
    store.close()
    print(json.dumps({"acked": acked, "first_error": first_error,
                      "message": message, "outcome": outcome}))
""")

OPEN = textwrap.dedent("""
    import sys
    import lumarith
    try:
        lumarith.open(sys.argv[1]).close()
        print("ok")
    except lumarith.LumarithError as e:
        print(f"{type(e).__name__}: {e}")
""")

REFUSED = "IOError: IO error: a write failed earlier; reopen the store"


def _run(script, *args):
    result = subprocess.run([sys.executable, "-c", script, *map(str, args)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, (
        f"exit {result.returncode}: {result.stderr[-2000:]}")
    return result.stdout.strip()


@pytest.fixture
def small_fs(tmp_path):
    mount_point = tmp_path / "mnt"
    mount_point.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs",
                    str(mount_point)], check=True)
    yield mount_point
    subprocess.run(["umount", "-l", str(mount_point)], check=True)


def _grow(mount_point):
    subprocess.run(["mount", "-o", "remount,size=64m", str(mount_point)],
                   check=True)


def _expect_intact(path, acked, value_bytes):
    with lumarith.open(path) as store:
        for key in acked:
            assert store.get(key) == key.encode() * (value_bytes // len(key))
    assert lumarith.check(path)["ok"]


@pytest.mark.parametrize("call, expected", [
    ("put", REFUSED),
    ("delete", REFUSED),
    ("prune", REFUSED),
    ("evict", REFUSED),
    ("sweep", REFUSED),
    ("flush", REFUSED),
    ("get", "ok"),
    ("close", "ok"),
])
def test_calls_after_a_refused_write(small_fs, call, expected):
    path = str(small_fs / "store")
    report = json.loads(_run(FILL_THEN_CALL, path, call, 4000))
    assert report["first_error"] == "IOError"
    assert report["acked"], "the disk filled before the first put"
    assert report["outcome"] == expected
    _grow(small_fs)
    _expect_intact(path, report["acked"], 4000)


@pytest.mark.parametrize("value_bytes", [100, 5000, 70000])
def test_open_on_a_full_file_system(small_fs, value_bytes):
    path = str(small_fs / "store")
    report = json.loads(_run(FILL_THEN_CALL, path, "close", value_bytes))
    # Whatever space the store's close left is taken too.
    with open(small_fs / "ballast", "wb") as ballast:
        try:
            while True:
                ballast.write(b"\0" * 4096)
                ballast.flush()
        except OSError:
            pass
    for target in (path, str(small_fs / "new-store")):
        assert _run(OPEN, target).startswith("IOError: ")
    _grow(small_fs)
    _expect_intact(path, report["acked"], value_bytes)
    with lumarith.open(str(small_fs / "new-store")) as store:
        store.put("fresh", b"fresh")


def test_full_disk_while_a_flush_writes_a_blob_file(small_fs):
    # Write buffers of 1 MiB are flushed every few puts of these values,
    # each flush writing a blob file in the background while puts append to
    # the log: whichever of the two the disk refuses first, the put that
    # meets it reports it and nothing acknowledged is lost.
    path = str(small_fs / "store")
    value_bytes = 300000
    report = json.loads(_run(FILL_THEN_CALL, path, "put", value_bytes,
                             1 << 20))
    assert report["first_error"] == "IOError"
    assert "No space left on device" in report["message"], report["message"]
    assert report["acked"]
    assert report["outcome"] == REFUSED
    _grow(small_fs)
    _expect_intact(path, report["acked"], value_bytes)

