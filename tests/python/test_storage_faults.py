"""Damage below the records: write-ahead logs damaged in the middle or cut
short, table files whose checksums fail, and files that pile up over open
and close cycles."""

import glob
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import lumarith

# Writes keys PREFIX0.. in order, one commit each, syncs the log and dies
# without closing, so the log is the only copy of the writes. REPEAT sets
# the values' size: 40 keeps them in the tables, 2000 puts them in blob
# files once a flush writes them.
WRITE_AND_DIE = textwrap.dedent("""
    import os, signal, sys
    import lumarith
    path, prefix, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
    repeat = int(sys.argv[4])
    store = lumarith.open(path)
    for i in range(count):
        store.put(f"{prefix}{i}", f"{prefix}{i}-".encode() * repeat)
    store.flush()
    os.kill(os.getpid(), signal.SIGKILL)
""")

COUNT = 300


def _write_and_die(path, prefix, repeat=40):
    result = subprocess.run(
        [sys.executable, "-c", WRITE_AND_DIE, path, prefix, str(COUNT),
         str(repeat)],
        capture_output=True, timeout=120)
    assert result.returncode == -signal.SIGKILL, result.stderr


def _logs(path):
    return sorted(glob.glob(os.path.join(path, "*.log")))


def _flip(log, at):
    with open(log, "r+b") as f:
        f.seek(at)
        data = f.read(64)
        f.seek(at)
        f.write(bytes(b ^ 0xFF for b in data))


def _truncate(log, to):
    with open(log, "r+b") as f:
        f.truncate(to)


def _present(store, prefix):
    """How many of PREFIX0.. are present, checking they form a prefix."""
    present = [store.get(f"{prefix}{i}", None) is not None
               for i in range(COUNT)]
    n = present.count(True)
    assert present == [True] * n + [False] * (COUNT - n), (
        f"{prefix}: the surviving writes are not a prefix")
    return n


@pytest.fixture(params=[40, 2000], ids=["small", "blob"])
def crashed(tmp_path, request):
    """A store whose writer died twice: a0.. are in tables and, when large,
    blob files (the second open wrote the replayed log out and removed
    it), b0.. only in the log."""
    path = str(tmp_path / "store")
    _write_and_die(path, "a", request.param)
    _write_and_die(path, "b", request.param)
    logs = _logs(path)
    assert len(logs) == 1
    assert bool(glob.glob(os.path.join(path, "*.blob"))) == (
        request.param > 40)
    return path, logs[0]


@pytest.mark.parametrize("damage, refused", [
    ("flip_middle", True),
    ("flip_start", True),
    ("truncate_tail", False),
    ("truncate_middle", None),  # a torn tail, or damage
])
def test_damaged_log(crashed, damage, refused):
    path, log = crashed
    size = os.path.getsize(log)
    if damage == "flip_middle":
        _flip(log, size // 2)
    elif damage == "flip_start":
        _flip(log, 0)
    elif damage == "truncate_tail":
        _truncate(log, size - 10)
    else:
        _truncate(log, size // 2)

    try:
        lumarith.open(path).close()
        opened = True
    except lumarith.CorruptionError as e:
        opened = False
        message = str(e)
        assert log in message
        assert "lumarith.repair" in message
        assert "accepting" in message
        check = lumarith.check(path)
        assert not check["ok"]
        assert log in check["findings"]["unreadable_log"]["samples"][0]
    if refused is not None:
        assert opened is not refused

    report = lumarith.repair(path)
    if opened:
        assert report["damaged_log"] is None
        assert report["dropped_log_bytes"] == 0
    else:
        assert report["damaged_log"] == log
        assert 0 < report["dropped_log_bytes"] <= size
        assert not os.path.exists(log)

    with lumarith.open(path) as store:
        a, b = _present(store, "a"), _present(store, "b")
    assert lumarith.check(path)["ok"]
    assert a == COUNT
    if damage == "truncate_tail":
        assert b >= COUNT - 1
    elif damage == "flip_start":
        assert b == 0
    elif damage == "flip_middle":
        assert 0 < b < COUNT
    # Nothing of the damage stays behind to stop the next open.
    assert lumarith.repair(path)["damaged_log"] is None


def test_repair_refuses_what_is_not_a_store(tmp_path):
    with pytest.raises(lumarith.LumarithError):
        lumarith.repair(str(tmp_path / "absent"))
    assert not (tmp_path / "absent").exists()


def test_repair_command_line(crashed):
    path, newest = crashed
    _flip(newest, os.path.getsize(newest) // 2)
    result = subprocess.run([sys.executable, "-m", "lumarith", "repair", path],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert newest in result.stdout
    assert "log bytes" in result.stdout
    lumarith.open(path).close()


def test_unreadable_table_data_is_corruption_found(tmp_path):
    path = str(tmp_path / "store")
    with lumarith.open(path) as store:
        for i in range(200):
            store.put(f"k{i}", os.urandom(200))
    tables = sorted(glob.glob(os.path.join(path, "*.sst")),
                    key=os.path.getsize)
    _flip(tables[-1], 100)  # inside the first data block

    report = lumarith.check(path)
    assert not report["ok"]
    finding = report["findings"]["unreadable_table_data"]
    assert finding["corruption"]
    assert os.path.basename(tables[-1]) in finding["samples"][0]
    result = subprocess.run([sys.executable, "-m", "lumarith", "check", path],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1, result.stderr
    assert "unreadable_table_data" in result.stdout


@pytest.mark.parametrize("damage", ["flip", "truncate", "remove"])
def test_unreadable_values_in_blob_files_are_corruption_found(tmp_path,
                                                              damage):
    path = str(tmp_path / "store")
    values = {f"k{i}": f"{i}-".encode() * 30000 for i in range(12)}
    blobs_only = lumarith.Options()
    blobs_only.file_min_value_bytes = 0  # value files have their own tests
    with lumarith.open(path, blobs_only) as store:
        store.put_many(values)
        store.put("small", b"in a table")
    [blob] = glob.glob(os.path.join(path, "*.blob"))
    if damage == "flip":
        _flip(blob, os.path.getsize(blob) // 2)  # inside one value
    elif damage == "truncate":
        _truncate(blob, os.path.getsize(blob) // 2)
    else:
        os.remove(blob)

    report = lumarith.check(path)
    assert not report["ok"]
    finding = report["findings"].pop("unreadable_value")
    # A damaged record costs its own value; a file cut short or gone, all
    # of them. Nothing else is reported: the other values were checked.
    assert finding["count"] == (1 if damage == "flip" else len(values))
    assert report["findings"] == {}
    with lumarith.open(path) as store:
        assert store.get("small") == b"in a table"
        readable = 0
        for key, value in values.items():
            try:
                assert store.get(key) == value
                readable += 1
            except (lumarith.CorruptionError, lumarith.IOError):
                pass
        assert readable == len(values) - finding["count"]
    result = subprocess.run([sys.executable, "-m", "lumarith", "check", path],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1, result.stderr
    assert "unreadable_value" in result.stdout


def test_files_stay_bounded_over_open_and_close_cycles(tmp_path):
    path = str(tmp_path / "store")
    live = {}
    for cycle in range(30):
        with lumarith.open(path) as store:
            for i in range(100):
                key = f"k{(cycle * 100 + i) % 250}"
                value = f"{cycle}-{i}-".encode() * 10
                store.put(key, value)
                live[key] = len(value)
    names = os.listdir(path)
    sizes = {n: os.path.getsize(os.path.join(path, n)) for n in names}
    logs = [n for n in names if n.endswith(".log")]
    info_logs = [n for n in names if n.startswith("LOG")]
    assert len(logs) <= 2, logs
    assert len(info_logs) <= 3, info_logs
    # The info logs have a fixed budget; everything else follows the data.
    data_bytes = sum(s for n, s in sizes.items() if n not in info_logs)
    assert data_bytes < 1024 * 1024 + 20 * sum(live.values()), sizes
    assert sum(sizes[n] for n in info_logs) <= 3 * 1024 * 1024 + 65536
