"""The server on a disk that fills: writes fail with an error that says
so, reads go on, and once space is freed the server reopens the store by
itself and takes writes again, nothing acknowledged lost.

Runs on a real small tmpfs, so it needs root to mount one.
"""

import os
import shutil
import subprocess
import time

import pytest
import redis

import lumarith

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("mount") is None, reason="mounting a tmpfs needs root"
)


@pytest.fixture
def small_fs(tmp_path):
    mount_point = tmp_path / "mnt"
    mount_point.mkdir()
    subprocess.run(
        ["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", str(mount_point)], check=True
    )
    yield mount_point
    subprocess.run(["umount", "-l", str(mount_point)], check=True)


def fill(path):
    """A file that takes every free byte of its file system."""
    with open(path, "wb", buffering=0) as ballast:
        for size in (1 << 20, 4096, 1):
            try:
                while True:
                    ballast.write(b"\0" * size)
            except OSError:
                pass


def value_of(key):
    # Distinct contents, so that each put writes an object of its own.
    return (key + ":").encode() * (4000 // (len(key) + 1))


def test_writes_come_back_after_space_is_freed(small_fs, start_server):
    store = str(small_fs / "store")
    # Small write buffers are flushed every few puts: the full disk is met
    # soon after the ballast takes the space.
    server = start_server("--memtable-budget-bytes", str(1 << 20), store=store)
    r = server.client()
    acked = []
    for i in range(50):
        r.set(f"k{i}", value_of(f"k{i}"))
        acked.append(f"k{i}")
    fill(small_fs / "ballast")
    error = None
    for i in range(50, 20000):
        key = f"k{i}"
        try:
            r.set(key, value_of(key))
            acked.append(key)
        except redis.ResponseError as e:
            error = str(e)
            break
    assert error is not None, "the disk never filled"
    assert error.startswith("IOERR disk full: "), error
    # Later writes get the same clear error, naming what to expect; the
    # stored values still read.
    for attempt in (lambda: r.set("late", "x"), lambda: r.delete(acked[0])):
        with pytest.raises(redis.ResponseError, match="^IOERR disk full: .*reopens it by itself"):
            attempt()
    assert r.get(acked[0]) == value_of(acked[0])
    deadline = time.monotonic() + 30
    while "writes refused since a write failed" not in server.log():
        assert time.monotonic() < deadline, server.log()
        time.sleep(0.1)
    assert r.info("stats")["store_state"] == "refusing_writes"

    os.remove(small_fs / "ballast")
    deadline = time.monotonic() + 60
    while True:
        try:
            r.set("after", "x")
            break
        except redis.ResponseError as e:
            # Refused until the reopen, and during it.
            assert str(e).startswith(("IOERR disk full", "BUSY the store is being reopened")), e
            assert time.monotonic() < deadline, server.log()
            time.sleep(0.1)
    assert server.proc.poll() is None  # no restart
    assert "store reopened" in server.log()
    stats = r.info("stats")
    assert stats["store_state"] == "ok" and stats["store_reopens"] == 1
    for start in range(0, len(acked), 500):
        keys = acked[start : start + 500]
        assert r.mget(keys) == [value_of(k) for k in keys]
    r.set("late", "x")
    assert r.get("late") == b"x"
    r.close()
    assert server.stop() == 0
    assert lumarith.check(store)["ok"]
