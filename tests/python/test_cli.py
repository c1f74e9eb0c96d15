"""The lumarith command, driven as a user drives it: through its installed
entry point, in a subprocess, on a small store."""

import json
import os
import pathlib
import pty
import re
import shutil
import subprocess
import sys

import pytest

import lumarith
from lumarith import cli

BIN = pathlib.Path(sys.executable).parent
EVIL = "evil\n\x1b[31mred"  # a newline and a terminal colour sequence
EVIL_SHOWN = re.escape("evil\\n\\x1b[31mred")


def run(*args, cwd=None, stdin=b"", stderr=subprocess.PIPE, entry=None,
        env=None):
    entry = entry or [str(BIN / "lumarith")]
    env = dict(os.environ, COLUMNS="200", **(env or {}))
    return subprocess.run([*entry, *map(str, args)], input=stdin,
                          stdout=subprocess.PIPE, stderr=stderr, cwd=cwd,
                          env=env, timeout=120)


@pytest.fixture(scope="module")
def template(tmp_path_factory):
    path = tmp_path_factory.mktemp("template") / "store"
    with lumarith.open(str(path)) as store:
        for key in ("a.txt", "b.txt", "dir/c.txt"):
            store.put(key, b"shared")
        store.put("d.txt", b"unique")
        store.put(EVIL, b"x")
    return path


@pytest.fixture
def small(template, tmp_path):
    """A fresh copy of the small store for each case: some cases change it."""
    path = tmp_path / "store"
    shutil.copytree(template, path)
    return path


@pytest.fixture
def tree(tmp_path):
    """A directory to ingest: two equal files, one other, and one whose name
    is not UTF-8, which is skipped with a note."""
    root = tmp_path / "tree"
    (root / "sub").mkdir(parents=True)
    (root / "one.txt").write_bytes(b"same content\n")
    (root / "sub" / "two.txt").write_bytes(b"same content\n")
    (root / "three.bin").write_bytes(os.urandom(1000))
    (root / os.fsdecode(b"odd\xff\x1b.txt")).write_bytes(b"same content\n")
    os.symlink(root / "one.txt", root / "link")  # links are not followed
    return root


# (arguments, pattern the standard output must match, exit status). {store}
# is the small store, {tmp} a scratch directory, {tree} a directory to
# ingest.
COMMANDS = [
    (["info", "{store}"],
     r"keys: +5\n.*objects: +3\n.*logical bytes: +13 B\n.*disk usage: .*"
     r"dedup ratio: +1\.67 .*rocksdb: +\d+\.\d+", 0),
    (["ls", "{store}"],
     r"\Aa\.txt\nb\.txt\nd\.txt\ndir/c\.txt\n" + EVIL_SHOWN + r"\n\Z", 0),
    (["ls", "{store}", "--prefix", "d"], r"\Ad\.txt\ndir/c\.txt\n\Z", 0),
    (["ls", "{store}", "--limit", "2"], r"\Aa\.txt\nb\.txt\n\Z", 0),
    (["ls", "{store}", "-l", "--prefix", "e"],
     r"\A +1  [0-9a-f]{32}  " + EVIL_SHOWN + r"\n\Z", 0),
    (["ls", "{store}", "-l"],
     r"\A( +6  [0-9a-f]{32}  [a-z/.]+\n){4} +1  [0-9a-f]{32}  \S+\n\Z", 0),
    (["get", "{store}", "d.txt"], r"\Aunique\Z", 0),
    (["top", "{store}", "-n", "1"],
     r"refs +size +saved +keys.*\n.*3 +6 B +12 B +a\.txt, b\.txt, dir/c\.txt",
     0),
    (["top", "{store}"], EVIL_SHOWN, 0),
    (["rm", "{store}", "a.txt", "d.txt"], r"\Aremoved a\.txt\nremoved d\.txt\n",
     0),
    (["sweep", "{store}"], r"removed 0 objects, 0 B; 13 B of objects left", 0),
    (["prune", "{store}", "--max-idle", "1d"], r"removed 0 objects", 0),
    # Opened with the sizes counted, so a store this process did not write
    # shrinks: the least recently used objects go first.
    (["evict", "{store}", "--target", "7"],
     r"removed 1 object, 6 B; 7 B of objects left", 0),
    (["evict", "{store}", "--target", "1KiB"], r"removed 0 objects", 0),
    (["compact", "{store}"], r"disk usage: [\d.]+ \w+ -> [\d.]+ \w+", 0),
    (["checkpoint", "{store}", "{tmp}/copy"], r"written to .*copy", 0),
    (["check", "{store}"], r"keys: +5\n.*no corruption found", 0),
    (["put", "{tmp}/new-store", "k", "-"], r"put k: 5 B \(new object\)", 0),
    (["ingest", "{tmp}/ingested", "{tree}"],
     r"files: +3 \(1 skipped\)\nbytes put: +1\.0 KiB\n"
     r"bytes stored: +1013 B\nsaved: +13 B \(1\.3%\)\n"
     r"dedup ratio: +1\.50 .*\ntime: ", 0),
    (["ingest", "{store}", "{tree}", "--prefix", "t/", "--batch", "1"],
     r"files: +3 ", 0),
]


@pytest.mark.parametrize("args, pattern, status", COMMANDS,
                         ids=[" ".join(c[0][:3]) for c in COMMANDS])
def test_command(small, tree, tmp_path, args, pattern, status):
    args = [a.format(store=small, tmp=tmp_path, tree=tree) for a in args]
    result = run(*args, stdin=b"hello")
    out = result.stdout.decode("utf-8", "replace")
    assert result.returncode == status, result.stderr
    assert re.search(pattern, out, re.DOTALL), out
    # Nothing a key holds reaches the terminal raw.
    assert "\x1b" not in out
    assert b"Traceback" not in result.stderr


def test_info_json_and_module_entry_agree(small):
    console = json.loads(run("info", small, "--json").stdout)
    module = json.loads(
        run("info", small, "--json", entry=[sys.executable, "-m",
                                            "lumarith"]).stdout)
    # The first run's open and close may have moved the disk figure, and a
    # second may have passed between the two runs.
    del console["disk_bytes"], module["disk_bytes"]
    for age in ("oldest_object_age_s", "newest_access_age_s"):
        assert 0 <= module.pop(age) - console.pop(age) <= 1
    assert console == module
    assert (console["keys"], console["objects"]) == (5, 3)


def test_changes_reach_the_store(small, tree, tmp_path):
    assert run("rm", small, "a.txt").returncode == 0
    assert run("put", small, "p", "-", stdin=b"piped").returncode == 0
    assert run("get", small, "p", "-o", tmp_path / "out").returncode == 0
    assert (tmp_path / "out").read_bytes() == b"piped"
    assert run("ingest", small, tree, "--prefix", "t/").returncode == 0
    with lumarith.open(str(small)) as store:
        assert store.get("a.txt", None) is None
        assert store.get("t/sub/two.txt") == b"same content\n"
        assert store.get_object_id("t/one.txt") == store.get_object_id(
            "t/sub/two.txt")
        assert "t/link" not in store
    listed = run("ls", small, "--prefix", "t/").stdout.decode()
    assert listed.splitlines() == ["t/one.txt", "t/sub/two.txt", "t/three.bin"]
    # Keys whose objects eviction removed stay listed, without a size.
    assert run("evict", small, "--target", "0").returncode == 0
    long = run("ls", small, "-l", "--prefix", "t/").stdout.decode()
    assert re.fullmatch(r"( +-  [0-9a-f]{32}  t/\S+\n){3}", long), long


def test_ingest_shows_progress_on_a_terminal(tree, tmp_path):
    leader, follower = pty.openpty()
    try:
        # A terminal that can show the bar: rich ignores COLUMNS for a
        # "dumb" one and wraps the skipped file's line at 80 columns.
        result = run("ingest", tmp_path / "s", tree, stderr=follower,
                     env={"TERM": "xterm-256color"})
        os.close(follower)
        follower = None
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
    finally:
        if follower is not None:
            os.close(follower)
        os.close(leader)
    assert result.returncode == 0
    assert b"3/4 files" in shown
    assert b"skipped" in shown and b"odd\\xff\\x1b.txt" in shown
    assert b"files:" in result.stdout  # the summary goes to stdout either way


# (arguments, start of the one line on standard error, exit status). {absent}
# is a path with no store; {store} the small store.
ERRORS = [
    *[(args, "no store at {absent}", 2) for args in (
        ["info", "{absent}"], ["ls", "{absent}"], ["get", "{absent}", "k"],
        ["top", "{absent}"], ["rm", "{absent}", "k"], ["sweep", "{absent}"],
        ["prune", "{absent}", "--max-age", "1d"],
        ["evict", "{absent}", "--target", "1G"], ["compact", "{absent}"],
        ["checkpoint", "{absent}", "{tmp}/copy"], ["check", "{absent}"],
        ["repair", "{absent}"])],
    (["get", "{store}", "nope"], "no key nope in", 1),
    (["get", "{store}", "bad\x1bkey"], "no key bad\\x1bkey in", 1),
    (["rm", "{store}", "nope"], "no key nope", 1),
    (["evict", "{store}", "--target", "10XB"], "invalid size '10XB'", 2),
    (["evict", "{store}", "--target", "-5"], "invalid size '-5'", 2),
    (["evict", "{store}"], "the following arguments are required", 2),
    (["prune", "{store}", "--max-age", "7x"], "invalid duration '7x'", 2),
    (["prune", "{store}"], "prune needs --max-age or --max-idle", 2),
    (["ls", "{store}", "--limit", "0"], "invalid count '0'", 2),
    (["checkpoint", "{store}", "{store}"], "checkpoint directory is not empty",
     1),
    (["ingest", "{tmp}/s", "{absent}"], "not a directory: {absent}", 2),
    (["ingest", "{tmp}", "{store}"], "{tmp} exists and is not a store", 2),
    (["put", "{store}", "k", "{absent}"], "No such file or directory", 1),
    (["frobnicate", "{store}"], "invalid choice: 'frobnicate'", 2),
]


@pytest.mark.parametrize("args, message, status", ERRORS,
                         ids=[" ".join(c[0][:2]) for c in ERRORS])
def test_error(small, tmp_path, args, message, status):
    absent = tmp_path / "absent"
    fill = dict(store=small, tmp=tmp_path, absent=absent)
    result = run(*[a.format(**fill) for a in args])
    err = result.stderr.decode()
    assert result.returncode == status, err
    assert len(err.splitlines()) == 1, err
    assert message.format(**fill) in err
    assert "Traceback" not in err
    assert not absent.exists()  # nothing creates a store by looking


@pytest.mark.parametrize("args", [["info"], ["ls"], ["put", "k", "-"],
                                  ["evict", "--target", "0"]])
def test_store_held_by_another_process(small, args):
    with lumarith.open(str(small)):  # this test's process holds the lock
        result = run(args[0], small, *args[1:])
    assert result.returncode == 2
    assert result.stderr.decode() == (
        f"lumarith: store at {small} is in use by another process\n")


def test_debug_shows_the_traceback(small):
    result = run("--debug", "get", small, "nope")
    assert result.returncode == 1
    assert b"Traceback" in result.stderr


@pytest.mark.parametrize("text, shown", [
    ("plain/key.txt", "plain/key.txt"),
    ("line\nbreak\ttab\rcr", "line\\nbreak\\ttab\\rcr"),
    ("\x1b[2J\x07", "\\x1b[2J\\x07"),
    ("back\\slash", "back\\\\slash"),
    ("r\u202eevil", "r\\u202eevil"),  # right-to-left override
    ("caf\u00e9 \u4e2d", "caf\u00e9 \u4e2d"),  # printable stays readable
    (b"raw\xff\x00", "raw\\xff\\x00"),
])
def test_escape(text, shown):
    assert cli.escape(text) == shown


@pytest.mark.parametrize("text, size", [
    ("4096", 4096), ("10GiB", 10 << 30), ("512M", 512 << 20),
    ("2GB", 2 * 10**9), ("1.5 KiB", 1536), ("0", 0),
])
def test_parse_size(text, size):
    assert cli.parse_size(text) == size


@pytest.mark.parametrize("text, seconds", [
    ("90", 90), ("12h", 12 * 3600), ("7d", 7 * 86400), ("1h30m", 5400),
    ("2w", 14 * 86400),
])
def test_parse_duration(text, seconds):
    assert cli.parse_duration(text) == seconds


@pytest.mark.parametrize("seconds, shown", [
    (0, "0s"), (2.5, "2.5s"), (59, "59s"), (3725, "1h 2m"),
    (3 * 86400 + 4 * 3600 + 5, "3d 4h"),
])
def test_human_duration(seconds, shown):
    assert cli.human_duration(seconds) == shown
