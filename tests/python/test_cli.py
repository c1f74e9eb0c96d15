"""The lumarith command, driven as a user drives it: through its installed
entry point, in a subprocess, on a small store."""

import json
import os
import pathlib
import pty
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import textwrap
import time

import pytest

import lumarith
import serving
from lumarith import cli

BIN = pathlib.Path(sys.executable).parent
EVIL = "evil\n\x1b[31mred"  # a newline and a terminal colour sequence
EVIL_SHOWN = re.escape("evil\\n\\x1b[31mred")


def run(*args, cwd=None, stdin=b"", stderr=subprocess.PIPE, entry=None,
        env=None, prefix=()):
    entry = entry or [str(BIN / "lumarith")]
    env = dict(os.environ, COLUMNS="200", **(env or {}))
    # A str argument with surrogate escapes reaches the command as the bytes
    # they stand for, as a name that is not UTF-8 would.
    return subprocess.run([*prefix, *entry, *map(str, args)], input=stdin,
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
    """A directory to ingest: two equal files, one other, and a third equal
    one whose name is not UTF-8 (stored as the bytes it is)."""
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
    # The tree's file whose name is not UTF-8 is stored as well.
    (["ingest", "{tmp}/ingested", "{tree}"],
     r"files: +4\nbytes put: +1\.0 KiB\n"
     r"bytes stored: +1013 B\nsaved: +26 B \(2\.5%\)\n"
     r"dedup ratio: +2\.00 .*\ntime: ", 0),
    (["ingest", "{store}", "{tree}", "--prefix", "t/", "--batch", "1"],
     r"files: +4\n", 0),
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
            "t/sub/two.txt") == store.get_object_id(b"t/odd\xff\x1b.txt")
        assert "t/link" not in store
        assert b"t/odd\xff\x1b.txt" in store.list_keys(prefix="t/")
    listed = run("ls", small, "--prefix", "t/").stdout.decode()
    assert listed.splitlines() == ["t/odd\\xff\\x1b.txt", "t/one.txt",
                                   "t/sub/two.txt", "t/three.bin"]
    # Keys whose objects eviction removed stay listed, without a size.
    assert run("evict", small, "--target", "0").returncode == 0
    long = run("ls", small, "-l", "--prefix", "t/").stdout.decode()
    assert re.fullmatch(r"( +-  [0-9a-f]{32}  t/\S+\n){4}", long), long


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
    assert b"4/4 files" in shown
    assert b"skipped" not in shown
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
    # Words after "--" are shown as given, not as what stood for them.
    (["get", "{store}", "--", "k", "--"], "unrecognized arguments: --", 2),
    (["serve", "{store}", "--max-retries", "0"],
     "serve: --max-retries 0 would fail every write with TimedOut; give 1 "
     "or more", 2),
    (["serve", "{store}", "--max-retries=0"], "--max-retries 0 would fail", 2),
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


@pytest.mark.parametrize("args", [["put", "k", "-"], ["rm", "a.txt"],
                                  ["evict", "--target", "0"], ["compact"]])
def test_store_held_by_another_process(small, args):
    with lumarith.open(str(small)):  # this test's process holds the lock
        result = run(args[0], small, *args[1:])
    assert result.returncode == 2
    assert result.stderr.decode() == (
        f"lumarith: store at {small} is in use by another process\n")


@pytest.mark.parametrize("args, pattern", [
    (["info"], r"keys: +6\n"),
    (["ls", "--prefix", "new"], r"\Anew\n\Z"),
    (["get", "new"], r"\Afresh\Z"),
    (["top", "-n", "1"], r"3 +6 B"),
])
def test_looking_beside_the_process_that_holds_the_store(small, args,
                                                         pattern):
    # Looking takes no lock, and sees what the holder has committed.
    with lumarith.open(str(small)) as store:
        store.put("new", b"fresh")
        result = run(args[0], small, *args[1:])
        assert store.get("new") == b"fresh"
    assert result.returncode == 0, result.stderr
    assert re.search(pattern, result.stdout.decode()), result.stdout


# ---------------------------------------------------------------------------
# Stores in the states real use leaves them in, and the command lines that
# meet them.

# A value shown by the table's files: {tmp}/NAME holds these bytes.
FILES = {"x": b"x", "empty": b"", "warm": b"warm", "hot": b"hot",
         "spaced": b"one   two"}
DATA = pathlib.Path(__file__).with_name("data")


@pytest.fixture(scope="module")
def worn_template(tmp_path_factory):
    """A store used for a while: the object three keys shared was evicted
    (the keys stay), one object has two keys, one has one, an empty value
    is stored, and every object is more than a second old."""
    path = tmp_path_factory.mktemp("worn") / "store"
    with lumarith.open(str(path)) as store:
        store.put_many([("hot/1", b"hot"), ("hot/2", b"hot"),
                        ("hot/3", b"hot")])
        store.put_many([("warm/1", b"warm"), ("warm/2", b"warm"),
                        ("cold", b"cold"), ("empty", b"")])
        # The least recently used object goes first: the hot one only.
        assert store.evict_lru(store.total_bytes - 3) == 1
        assert store.get("hot/1", None) is None
    time.sleep(1.1)  # for --ttl 1
    return path


@pytest.fixture(scope="module")
def expiring_template(tmp_path_factory):
    """A store created with a time to live of one second, which it
    recorded, holding one object older than that."""
    path = tmp_path_factory.mktemp("expiring") / "store"
    options = lumarith.Options()
    options.default_ttl_seconds = 1
    with lumarith.Store.open(str(path), options) as store:
        store.put("k", b"value")
    time.sleep(1.1)
    return path


def _whitespace_store(path):
    """A store created with whitespace normalization, which it recorded."""
    options = lumarith.Options()
    options.normalization_mode = lumarith.NormalizationMode.WHITESPACE
    with lumarith.Store.open(str(path), options) as store:
        store.put("a.txt", b"one two\n")
    return path


def _old_store(path):
    """A store written by a build from before stores recorded their
    settings, with whitespace normalization: a.txt "one  two\n", b.txt "one
    two" (one object) and c.txt "three"."""
    with tarfile.open(DATA / "store_before_settings.tar.gz") as archive:
        archive.extractall(path.parent, filter="data")
    assert path.name == "store"
    return path


@pytest.fixture
def mounts():
    """Read-only bind mounts for one test, unmounted afterwards whatever
    happens; skips when this process cannot mount."""
    made = []

    def mount_read_only(source, target):
        target.mkdir()
        for step in (["mount", "--bind", source, target],
                     ["mount", "-o", "remount,ro,bind", target]):
            result = subprocess.run(step, capture_output=True)
            if result.returncode != 0:
                if made and made[-1] == target:
                    subprocess.run(["umount", made.pop()])
                pytest.skip(f"cannot mount: {result.stderr.decode().strip()}")
            if step[1] == "--bind":
                made.append(target)
        return target

    yield mount_read_only
    for target in reversed(made):
        subprocess.run(["umount", target], check=True)


def unprivileged(tmp_path):
    """A command prefix under which file permission bits bind this user.
    Root ignores them, so for root the prefix drops every capability;
    skips when that is not possible."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        pytest.skip("root ignores permission bits and setpriv is missing")
    prefix = [setpriv, "--inh-caps=-all", "--ambient-caps=-all",
              "--bounding-set=-all", "--"]
    probe = tmp_path / "probe"
    probe.mkdir(mode=0o500)
    if subprocess.run([*prefix, "test", "!", "-w", probe]).returncode != 0:
        pytest.skip("cannot drop the capabilities that override permissions")
    probe.rmdir()
    return prefix


def _read_only_files(path):
    for dirpath, _, filenames in os.walk(path):
        for name in filenames:
            os.chmod(os.path.join(dirpath, name), 0o444)
        os.chmod(dirpath, 0o555)


# (arguments, pattern of standard output, pattern of standard error, exit
# status). Stores, each a fresh copy: {worn} the worn store; {ro} the worn
# store on a read-only mount; {nowrite} the worn store without write
# permission (the command runs without the capabilities that would override
# it); {bad} the worn store at a path that is not UTF-8; {expiring} the
# store with a recorded time to live; {ws} the store with recorded
# whitespace normalization; {old} the whitespace store from before stores
# recorded settings. {locked} is {tree} with a directory that cannot be read
# (the command runs as for {nowrite}). \udcff stands for the byte 0xff on
# the command line.
CASES = [
    # Objects that maintenance removed are passed over before counting.
    (["top", "{worn}", "-n", "1"],
     r"\A.*refs.*\n.*\n +2 +4 B +4 B +warm/1, warm/2\n\Z", r"\A\Z", 0),
    (["top", "{worn}"], r"\n +2 .*warm/1.*\n +1 +4 B .*cold.*\n"
     r" +1 +0 B .*empty *\n\Z", r"\A\Z", 0),
    # A key without a value says why.
    (["get", "{worn}", "hot/1"], r"\A\Z",
     r"key hot/1 in .* has no value: its object was removed", 1),
    (["get", "{worn}", "cold", "--ttl", "1"], r"\A\Z",
     r"key cold in .* has expired", 1),
    (["get", "{worn}", "nope"], r"\A\Z", r"no key nope in", 1),
    # What put says comes from the object, not from the byte counter.
    (["put", "{worn}", "cold", "{tmp}/x"], r"put cold: 1 B \(new object\)",
     r"\A\Z", 0),
    (["put", "{worn}", "new", "{tmp}/empty"],
     r"put new: 0 B \(content already stored\)", r"\A\Z", 0),
    (["put", "{worn}", "new", "{tmp}/warm"],
     r"put new: 4 B \(content already stored\)", r"\A\Z", 0),
    (["put", "{worn}", "warm/1", "{tmp}/warm"],
     r"\(content already stored\)", r"\A\Z", 0),
    (["put", "{worn}", "hot/1", "{tmp}/hot"], r"\(new object\)", r"\A\Z", 0),
    # Names that are not UTF-8 on the command line.
    (["get", "{worn}", "\udcff"], r"\A\Z", r"no key \\xff in", 1),
    (["rm", "{worn}", "k\udcff"], r"\A\Z", r"no key k\\xff", 1),
    (["ls", "{worn}", "--prefix", "\udcff"], r"\A\Z", r"\A\Z", 0),
    (["put", "{worn}", "k\udcff", "{tmp}/x"], r"put k\\xff: 1 B \(new object\)",
     r"\A\Z", 0),
    (["ingest", "{tmp}/s", "{tree}", "--prefix", "\udcff/"], r"files: +4\n",
     r"\A\Z", 0),
    (["ls", "{bad}", "--prefix", "w"], r"\Awarm/1\nwarm/2\n\Z", r"\A\Z", 0),
    (["put", "{bad}", "k", "{tmp}/x"], r"new object", r"\A\Z", 0),
    (["checkpoint", "{bad}", "{tmp}/copy\udcff"], r"written to .*copy\\xff",
     r"\A\Z", 0),
    # ingest: a directory that cannot be read is skipped and counted, the
    # store is left out of a tree that holds it, and any skip is status 1.
    (["ingest", "{tmp}/s", "{locked}"], r"files: +4 \(1 skipped\)",
     r"skipped .*locked: Permission denied", 1),
    (["ingest", "{tree}/store", "{tree}"], r"files: +4\n",
     r"leaving out .*/tree/store: the store itself", 0),
    (["ingest", "{worn}", "{worn}"], r"\A\Z", r"is the store itself", 2),
    # A store that cannot be written: looking works, writing says why.
    (["info", "{ro}"], r"keys: +7\n", r"\A\Z", 0),
    (["ls", "{ro}", "--limit", "1"], r"\Acold\n\Z", r"\A\Z", 0),
    (["get", "{ro}", "warm/2"], r"\Awarm\Z", r"\A\Z", 0),
    (["top", "{ro}", "-n", "1"], r"warm/1", r"\A\Z", 0),
    (["check", "{ro}"], r"no corruption found", r"\A\Z", 0),
    (["put", "{ro}", "k", "{tmp}/x"], r"\A\Z",
     r"cannot open store at .* for writing: .*Read-only file system", 1),
    (["sweep", "{ro}"], r"\A\Z", r"Read-only file system", 1),
    (["checkpoint", "{ro}", "{tmp}/copy"], r"\A\Z", r"Read-only file system",
     1),
    (["info", "{nowrite}"], r"keys: +7\n", r"\A\Z", 0),
    (["get", "{nowrite}", "cold"], r"\Acold\Z", r"\A\Z", 0),
    (["rm", "{nowrite}", "cold"], r"\A\Z",
     r"cannot open store at .* for writing: .*Permission denied", 1),
    # Recorded settings are used; --ttl overrides the time to live.
    (["info", "{worn}"], r"normalization: +none \(recorded\)\n"
     r"time to live: +none \(recorded\)", r"\A\Z", 0),
    (["info", "{worn}", "--ttl", "1"],
     r"expired: +3\n.*time to live: +1s \(--ttl\)", r"\A\Z", 0),
    (["sweep", "{worn}", "--ttl", "1"], r"removed 3 objects", r"\A\Z", 0),
    (["info", "{expiring}"], r"expired: +1\n.*time to live: +1s \(recorded\)",
     r"\A\Z", 0),
    (["get", "{expiring}", "k"], r"\A\Z", r"key k in .* has expired", 1),
    (["get", "{expiring}", "k", "--ttl", "0"], r"\Avalue\Z", r"\A\Z", 0),
    (["sweep", "{expiring}"], r"removed 1 object,", r"\A\Z", 0),
    (["info", "{ws}"], r"normalization: +whitespace \(recorded\)", r"\A\Z",
     0),
    (["check", "{ws}"], r"no corruption found", r"\A\Z", 0),
    (["put", "{ws}", "b.txt", "{tmp}/spaced"],
     r"\(content already stored\)", r"\A\Z", 0),
    (["put", "{ws}", "b.txt", "{tmp}/spaced", "--normalize", "whitespace"],
     r"\(content already stored\)", r"\A\Z", 0),
    (["put", "{ws}", "b.txt", "{tmp}/spaced", "--normalize", "ascii"],
     r"\A\Z", r"created with --normalize whitespace; it cannot be used with "
     r"--normalize ascii", 2),
    (["ingest", "{ws}", "{tree}"], r"files: +4\n", r"\A\Z", 0),
    (["check", "{ws}", "--normalize", "none"], r"\A\Z",
     r"created with --normalize whitespace", 2),
    # A store from before the record: today's defaults unless told.
    (["info", "{old}"], r"normalization: +none \(not recorded\)", r"\A\Z", 0),
    (["check", "{old}"], r"CORRUPTION +digest_mismatch", r"\A\Z", 1),
    (["check", "{old}", "--normalize", "whitespace"], r"no corruption found",
     r"\A\Z", 0),
    (["put", "{old}", "d.txt", "{tmp}/spaced", "--normalize", "whitespace"],
     r"\(content already stored\)", r"\A\Z", 0),
    (["put", "{old}", "d.txt", "{tmp}/spaced"], r"\(new object\)", r"\A\Z",
     0),
]


@pytest.fixture
def case_paths(request, worn_template, expiring_template, tree, tmp_path):
    """Makes the stores a case names, and says whether it must run without
    the capabilities that override permissions."""

    def copy(template, name):
        path = tmp_path / name
        shutil.copytree(template, path)
        return path

    def locked():
        (tree / "locked" / "in").mkdir(parents=True)
        (tree / "locked" / "in" / "file").write_bytes(b"unseen")
        os.chmod(tree / "locked", 0)
        request.addfinalizer(lambda: os.chmod(tree / "locked", 0o700))
        return tree

    def nowrite():
        path = copy(worn_template, "nowrite")
        _read_only_files(path)
        return path

    makers = {
        "worn": lambda: copy(worn_template, "worn"),
        "ro": lambda: request.getfixturevalue("mounts")(
            copy(worn_template, "ro-source"), tmp_path / "ro"),
        "nowrite": nowrite,
        "bad": lambda: copy(worn_template, "st\udcffre"),
        "expiring": lambda: copy(expiring_template, "expiring"),
        "ws": lambda: _whitespace_store(tmp_path / "ws"),
        "old": lambda: _old_store(tmp_path / "old" / "store"),
        "locked": locked,
    }
    for name, data in FILES.items():
        (tmp_path / name).write_bytes(data)

    def fill(args):
        names = {n for a in args for n in re.findall(r"\{(\w+)\}", a)}
        paths = {"tmp": tmp_path, "tree": tree}
        paths.update((n, makers[n]()) for n in names if n in makers)
        prefix = (unprivileged(tmp_path)
                  if names & {"nowrite", "locked"} else [])
        return [a.format(**paths) for a in args], prefix

    return fill


@pytest.mark.parametrize("args, out, err, status", CASES,
                         ids=[" ".join(c[0][:3]) for c in CASES])
def test_case(case_paths, args, out, err, status):
    args, prefix = case_paths(args)
    result = run(*args, prefix=prefix)
    stdout = result.stdout.decode("utf-8", "replace")
    stderr = result.stderr.decode("utf-8", "replace")
    assert result.returncode == status, stderr
    assert re.search(out, stdout, re.DOTALL), stdout
    assert re.search(err, stderr), stderr
    assert "Traceback" not in stderr


@pytest.mark.parametrize("key", ["--", "--ttl"])
def test_keys_that_look_like_options(small, tmp_path, key):
    # After "--" every word is a key, a file or a store, whatever it spells.
    (tmp_path / "value").write_bytes(b"dashes")
    put = run("put", small, "--", key, tmp_path / "value")
    assert put.returncode == 0, put.stderr
    assert run("get", small, "--", key).stdout == b"dashes"
    with lumarith.open(str(small)) as store:
        assert store.get(key) == b"dashes"
    removed = run("rm", small, "--", key, "a.txt")
    assert removed.returncode == 0, removed.stderr
    assert removed.stdout.decode() == f"removed {key}\nremoved a.txt\n"
    missing = run("get", "--", small, key)
    assert missing.returncode == 1
    assert missing.stderr.decode().startswith(f"lumarith: no key {key} in")


def test_repeated_puts_share_one_object_under_a_recorded_mode(tmp_path):
    # Without the record, the second put took the default mode and stored
    # another copy of the same content.
    store = tmp_path / "store"
    (tmp_path / "a").write_bytes(b"one  two\n")
    (tmp_path / "b").write_bytes(b"one two")
    assert run("put", store, "a", tmp_path / "a", "--normalize",
               "whitespace").returncode == 0
    assert b"content already stored" in run("put", store, "b",
                                            tmp_path / "b").stdout
    assert lumarith.stored_settings(str(store))["normalization_mode"] == (
        lumarith.NormalizationMode.WHITESPACE)


@pytest.fixture(scope="module")
def unsorted_template(tmp_path_factory):
    """About 100 MB of distinct values in tables never compacted: a full
    compaction takes most of a second here."""
    path = tmp_path_factory.mktemp("unsorted") / "store"
    with lumarith.open(str(path)) as store:
        for batch in range(40):
            store.put_many({f"k{batch}-{i}": f"{batch}-{i}:".encode() * 250
                            for i in range(2500)})
    return path


# The command, with its compaction saying when it begins.
ANNOUNCED_COMPACT = textwrap.dedent("""
    import sys
    import lumarith
    from lumarith import cli

    compact = lumarith.Store.compact

    def announced(store):
        print("compacting", flush=True)
        compact(store)

    lumarith.Store.compact = announced
    sys.exit(cli.main(["compact", sys.argv[1]]))
""")


def test_ctrl_c_cancels_a_compaction(unsorted_template, tmp_path):
    path = tmp_path / "store"
    shutil.copytree(unsorted_template, path)
    child = subprocess.Popen(
        [sys.executable, "-c", ANNOUNCED_COMPACT, str(path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"compacting\n"
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 130, err
    assert err.decode().endswith(
        "compact: interrupted; the compaction was cancelled and the store is "
        "intact, only less compacted\n"), err
    assert lumarith.check(str(path))["ok"]


@pytest.mark.parametrize("report, shown", [
    ({"damaged_log": None, "lru_entries_removed": 0, "lru_entries_added": 0},
     r"\A\S+: no damaged log and a whole LRU index; nothing changed\n\Z"),
    ({"damaged_log": None, "lru_entries_removed": 300,
      "lru_entries_added": 27},
     r"\Alru index: +300 stray entries removed, 27 missing entries added.*\n"
     r"result: +its LRU index matches the objects again\n\Z"),
    ({"damaged_log": "/s/000012.log", "damage_offset": 4096,
      "dropped_log_bytes": 100, "dropped_later_logs": 1,
      "lru_entries_removed": 0, "lru_entries_added": 2},
     r"\Adamaged log: +/s/000012\.log \(first bad record at byte 4096\)\n"
     r"dropped: +100 log bytes, 1 later logs\n"
     r"lru index: +0 stray entries removed, 2 missing entries added.*\n"
     r"result: +the store opens again; its LRU index matches"),
], ids=["nothing", "lru", "log-and-lru"])
def test_repair_says_what_it_changed(small, monkeypatch, capsys, report,
                                     shown):
    monkeypatch.setattr(lumarith, "repair", lambda path: report)
    assert cli.main(["repair", str(small)]) == 0
    assert re.search(shown, capsys.readouterr().out)


@pytest.mark.parametrize("kinds, hint", [
    (["stray_lru"], True), (["lru_missing", "dangling_key"], True),
    (["dangling_key"], False), ([], False),
])
def test_check_points_to_repair_for_the_lru_index(small, monkeypatch, capsys,
                                                   kinds, hint):
    corrupt = [k for k in kinds if k != "dangling_key"]
    report = {"ok": not corrupt, "keys": 5, "objects": 3,
              "corruption": len(corrupt), "findings": {
                  kind: {"count": 1, "corruption": kind in corrupt,
                         "samples": ["00ff"]} for kind in kinds}}
    monkeypatch.setattr(lumarith, "check", lambda path, options: report)
    assert cli.main(["check", str(small)]) == (1 if corrupt else 0)
    out = capsys.readouterr().out
    line = f"repair:     `lumarith repair {small}` rebuilds the LRU index\n"
    assert (line in out) == hint, out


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


# ---------------------------------------------------------------------------
# Through a server: `lumarith serve` runs one, and every command goes
# through the server running for its store.


@pytest.fixture
def serve():
    """serve(store, *flags, env=None): `lumarith serve` in a subprocess,
    returned once its socket answers; every one stopped afterwards (SIGTERM,
    then SIGKILL), and each must exit 0."""
    started = []

    def start(store, *flags, env=None):
        serving.binary_or_skip()
        process = subprocess.Popen(
            [str(BIN / "lumarith"), "serve", str(store), *flags],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=None if env is None else dict(os.environ, **env))
        started.append(process)
        deadline = time.monotonic() + serving.START_TIMEOUT
        while lumarith.remote.probe(os.path.join(store, "lumarith.sock"),
                                    timeout=1.0) is None:
            if process.poll() is not None:
                pytest.fail("lumarith serve exited with "
                            f"{process.returncode}: "
                            f"{process.stderr.read().decode()}")
            assert time.monotonic() < deadline, "the server did not start"
            time.sleep(0.02)
        return process

    yield start
    statuses = []
    for process in started:
        if process.poll() is None:
            process.terminate()
        try:
            statuses.append(process.wait(serving.STOP_TIMEOUT))
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(serving.STOP_TIMEOUT)
            statuses.append("killed")
        process.stderr.close()
    assert all(status == 0 for status in statuses), \
        statuses


def _connections(store):
    """Connections the server running for ``store`` has accepted."""
    with lumarith.connect(str(store)) as client:
        text = client._call(b"INFO", b"stats").decode()
    return int(re.search(r"total_connections_received:(\d+)", text)[1])


SERVED = [c for c in COMMANDS if c[0][1] == "{store}"]


@pytest.mark.parametrize("args, pattern, status", SERVED,
                         ids=[" ".join(c[0][:3]) for c in SERVED])
def test_command_through_a_server(small, tree, tmp_path, serve, args,
                                  pattern, status):
    serve(small)
    before = _connections(small)
    args = [a.format(store=small, tmp=tmp_path, tree=tree) for a in args]
    result = run(*args, stdin=b"hello")
    out = result.stdout.decode("utf-8", "replace")
    assert result.returncode == status, result.stderr
    assert re.search(pattern, out, re.DOTALL), out
    assert "\x1b" not in out
    assert b"Traceback" not in result.stderr
    # It went through the server (this check's own connection is one).
    assert _connections(small) - before >= 2
    with lumarith.connect(str(small)) as client:
        assert client.check()["ok"]


def test_commands_beside_a_client_of_the_server(small, tmp_path, serve):
    serve(small)
    (tmp_path / "value").write_bytes(b"from the tool")
    with lumarith.connect(str(small)) as client:
        client.put("new", b"fresh")
        assert run("get", small, "new").stdout == b"fresh"
        assert run("put", small, "tool", tmp_path / "value").returncode == 0
        assert client.get("tool") == b"from the tool"
        assert run("rm", small, "new").returncode == 0
        assert client.get("new", None) is None
        assert re.search(r"keys: +6\n", run("info", small).stdout.decode())
        info = json.loads(run("info", small, "--json").stdout)
        assert info["server"] == "unix://" + str(small / "lumarith.sock")


def test_serve_adopts_the_recorded_settings(tmp_path, serve):
    store = _whitespace_store(tmp_path / "ws")
    (tmp_path / "spaced").write_bytes(b"one   two")
    serve(store)
    out = run("info", store).stdout.decode()
    assert re.search(r"normalization: +whitespace \(served\)", out), out
    assert b"content already stored" in run("put", store, "b.txt",
                                            tmp_path / "spaced").stdout


# (arguments, start of the one line on standard error, exit status), with
# a server on {store}.
SERVED_ERRORS = [
    (["get", "{store}", "a.txt", "--ttl", "5"],
     "time to live of none; --ttl cannot change it", 2),
    (["put", "{store}", "k", "-", "--normalize", "ascii"],
     "it cannot be used with --normalize ascii", 2),
    (["check", "{store}", "--normalize", "ascii"],
     "it cannot be used with --normalize ascii", 2),
    (["repair", "{store}"], "a server is running for it; stop the server", 2),
    (["get", "{store}", "nope"], "no key nope in", 1),
    (["rm", "{store}", "nope"], "no key nope", 1),
    (["checkpoint", "{store}", "{store}"],
     "checkpoint directory is not empty", 1),
]


@pytest.mark.parametrize("args, message, status", SERVED_ERRORS,
                         ids=[" ".join(c[0][:2]) for c in SERVED_ERRORS])
def test_error_through_a_server(small, serve, args, message, status):
    serve(small)
    result = run(*[a.format(store=small) for a in args])
    err = result.stderr.decode()
    assert result.returncode == status, err
    assert len(err.splitlines()) == 1, err
    assert message in err


def test_a_server_with_a_password(small, serve):
    serve(small, env={"LUMARITH_PASSWORD": "s3cret"})
    refused = run("ls", small)
    assert refused.returncode == 2
    assert refused.stderr.decode() == (
        f"lumarith: the server running for {small} requires a password: "
        "set LUMARITH_PASSWORD\n")
    wrong = run("ls", small, env={"LUMARITH_PASSWORD": "wrong"})
    assert wrong.returncode == 1 and b"WRONGPASS" in wrong.stderr
    allowed = run("ls", small, env={"LUMARITH_PASSWORD": "s3cret"})
    assert allowed.returncode == 0 and b"a.txt\n" in allowed.stdout


def test_serve_without_the_server_program(small):
    result = run("serve", small,
                 env={"LUMARITH_SERVER_BINARY": str(small / "absent")})
    assert result.returncode == 1
    assert result.stderr.decode().startswith("lumarith: serve: ")
    assert len(result.stderr.splitlines()) == 1


def test_serve_passes_its_options_on(tmp_path):
    serving.binary_or_skip()
    result = run("serve", tmp_path / "s", "--bind", "0.0.0.0", "--port",
                 "1")
    # The server's own refusal: beyond loopback without a password.
    assert result.returncode == 2
    assert b"protected mode" in result.stderr


@pytest.fixture
def near_identical(tmp_path):
    """Two 64 KiB files that differ in one byte, and a small one."""
    root = tmp_path / "near"
    root.mkdir()
    data = bytearray(os.urandom(64 << 10))
    (root / "one.bin").write_bytes(data)
    data[1000] ^= 1
    (root / "two.bin").write_bytes(data)
    (root / "small.txt").write_bytes(b"small\n")
    return root


# (the server's flags, ingest's, the one line ingest refuses with); {store}
# is the store.
SERVED_INGEST_REFUSALS = [
    ((), ["--chunk"], "ingest --chunk: the server running for {store} stores "
     "values whole; start it with `lumarith serve {store} "
     "--chunk-min-value-bytes 16384` (or stop it"),
    ((), ["--chunk", "32K"], "--chunk-min-value-bytes 32768`"),
    (("--chunk-min-value-bytes", "16384"), ["--chunk", "64K"],
     "the server running for {store} chunks values of 16384 bytes or more; "
     "leave SIZE out, or start it with `lumarith serve {store} "
     "--chunk-min-value-bytes 65536`"),
    (("--read-only", "yes"), [], "serves it read-only; ingest cannot store"),
]


@pytest.mark.parametrize("flags, options, message", SERVED_INGEST_REFUSALS)
def test_ingest_refuses_what_the_server_would_not_do(small, near_identical,
                                                      serve, flags, options,
                                                      message):
    serve(small, *flags)
    result = run("ingest", small, near_identical, *options)
    err = result.stderr.decode()
    assert result.returncode == 2, err
    assert len(err.splitlines()) == 1, err
    assert message.format(store=small) in err
    with lumarith.connect(str(small)) as client:
        assert client.count_keys() == 5  # nothing was stored


def test_ingest_chunks_through_a_server_that_chunks(small, near_identical,
                                                    serve):
    serve(small, "--chunk-min-value-bytes", "16384")
    result = run("ingest", small, near_identical, "--chunk")
    assert result.returncode == 0, result.stderr
    saved = re.search(r"saved by chunks: +([\d.]+) KiB", result.stdout.decode())
    assert saved and float(saved[1]) > 32, result.stdout
    with lumarith.connect(str(small)) as client:
        assert client.object_info("two.bin")["chunked"]


def test_ingest_skips_the_files_the_store_refuses(small, near_identical,
                                                  serve):
    # The server refuses a request over 32 KiB: each 64 KiB file, and any
    # batch holding one. The small file goes in all the same.
    serve(small, "--max-request-bytes", "32768")
    result = run("ingest", small, near_identical)
    out, err = result.stdout.decode(), result.stderr.decode()
    assert result.returncode == 1, err
    assert re.search(r"files: +1 \(2 skipped\)", out), out
    assert re.fullmatch(r"(skipped \S+/near/(one|two)\.bin: .*\n){2}", err), err
    with lumarith.connect(str(small)) as client:
        assert client.get("small.txt") == b"small\n"
        assert client.get("one.bin", None) is None


# The command, with its compaction saying when it begins, through a server.
ANNOUNCED_REMOTE_COMPACT = ANNOUNCED_COMPACT.replace(
    "lumarith.Store.compact", "lumarith.RemoteStore.compact")


def test_ctrl_c_leaves_the_compaction_to_the_server(unsorted_template,
                                                    tmp_path, serve):
    path = tmp_path / "store"
    shutil.copytree(unsorted_template, path)
    serve(path)
    child = subprocess.Popen(
        [sys.executable, "-c", ANNOUNCED_REMOTE_COMPACT, str(path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline() == b"compacting\n"
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 130, err
    assert err.decode().endswith(
        "compact: interrupted; the compaction goes on in the server\n"), err
    with lumarith.connect(str(path)) as client:
        assert client.count_keys() == 100000


def test_semantic_ingest_similar_and_near_dups(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    words = [f"w{i}" for i in range(60)]
    for n in range(3):
        words[n * 5] = f"edit{n}"
        (tree / f"v{n}.txt").write_text(" ".join(words))
    (tree / "copy.txt").write_text(" ".join(words))  # same as v2
    (tree / f"{EVIL}.txt").write_text(" ".join(f"z{i}" for i in range(60)))
    (tree / "binary.bin").write_bytes(b"\0" * 300)
    store = tmp_path / "store"
    assert run("ingest", store, tree, "--semantic").returncode == 0
    assert lumarith.stored_settings(str(store))["dedup_mode"] == \
        lumarith.DedupMode.SEMANTIC

    found = run("similar", store, "v0.txt", "--min-score", "0.5", "--json")
    assert found.returncode == 0, found.stderr
    answers = json.loads(found.stdout)
    assert [a["keys"] for a in answers] == [["v1.txt"], ["copy.txt", "v2.txt"]]
    table = run("similar", store, "v0.txt", "--min-score", "0.5").stdout
    assert b"copy.txt, v2.txt" in table

    groups = run("near-dups", store, "--min-score", "0.5", "--json")
    assert groups.returncode == 0, groups.stderr
    lines = [json.loads(line) for line in groups.stdout.splitlines()]
    covered = {k for g in lines
               for k in g["keys"] + [k for m in g["members"]
                                     for k in m["keys"]]}
    assert covered == {"v0.txt", "v1.txt", "v2.txt", "copy.txt"}
    # Keys reach the terminal escaped, and usage errors are refused.
    assert run("similar", store, f"{EVIL}.txt").returncode == 0
    assert run("similar", store, "v0.txt", "--min-score", "2").returncode == 2
    missing = run("similar", store, "nope")
    assert missing.returncode == 1 and b"not found" in missing.stderr
    # A store made without --semantic keeps its mode.
    plain = tmp_path / "plain"
    assert run("ingest", plain, tree).returncode == 0
    refused = run("similar", plain, "v0.txt")
    assert refused.returncode == 1
    assert b"need dedup mode SEMANTIC" in refused.stderr
    assert run("ingest", plain, tree, "--semantic").returncode != 0
