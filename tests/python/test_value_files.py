"""Large values in value files: one plain file per object under values/,
written once, read straight into the caller's memory and checked by the
CRC32C its metadata keeps; removed after the removal commits; orphans
swept; damage reported, never read as a value."""

import glob
import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest

import lumarith
from conftest import options_with

LIMIT = 64 << 10
OLDER_PYTHON = pathlib.Path(
    os.environ.get("LUMARITH_OLDER_PYTHON", "/nonexistent"))


def files_of(path):
    return sorted(glob.glob(os.path.join(path, "values", "??", "*")))


def read(store, key):
    try:
        return store.get(key)
    except lumarith.NotFoundError:
        return None


def big(n, size=LIMIT):
    return (b"%08d" % n * (size // 8 + 1))[:size]


@pytest.fixture
def store(db_path):
    with lumarith.Store.open(db_path,
                             options_with(file_min_value_bytes=LIMIT)) as s:
        yield s


# (value size, whether it goes to a file)
@pytest.mark.parametrize("size,in_file", [
    (LIMIT - 1, False), (LIMIT, True), (3 << 20, True), (0, False)])
def test_values_at_the_threshold_and_above_go_to_files(store, db_path, size,
                                                       in_file):
    value = big(1, size)
    store.put("k", value)
    assert len(files_of(db_path)) == int(in_file)
    assert store.get("k") == value
    assert store.get_many(["k", "missing"]) == [value, None]
    assert lumarith.check(db_path)["ok"]
    store.delete("k")
    assert files_of(db_path) == []


def test_one_file_per_content_until_its_last_key_goes(store, db_path):
    store.put("a", big(1))
    store.put("b", big(1))
    store.put_many({"c": big(1), "d": big(2)})
    names = files_of(db_path)
    assert len(names) <= 2
    store.put("a", big(3))  # an overwrite moves "a" to a new content
    store.delete_many(["b", "c"])
    assert store.get("a") == big(3) and store.get("d") == big(2)
    report = lumarith.check(db_path)
    assert report["ok"] and report["findings"] == {}, report
    store.delete_many(["a", "d"])
    assert files_of(db_path) == []


def test_synced_writes_read_back_after_a_reopen(db_path):
    options = options_with(file_min_value_bytes=LIMIT, sync=True)
    with lumarith.Store.open(db_path, options) as s:
        s.put("a", big(1))
        s.put_many({"b": big(2), "c": b"small"})
        s.delete("b")
    with lumarith.Store.open(db_path, options) as s:
        assert s.get("a") == big(1) and s.get("c") == b"small"
        assert read(s, "b") is None
    assert len(files_of(db_path)) == 1
    assert lumarith.check(db_path)["findings"] == {}


def test_the_first_file_marks_the_store(db_path):
    with lumarith.Store.open(db_path,
                             options_with(file_min_value_bytes=LIMIT)) as s:
        s.put("small", b"x")
    assert not os.path.exists(os.path.join(db_path, "values"))
    # A store without files stays readable by builds from before them; the
    # mark comes with the first file.
    with lumarith.Store.open(db_path,
                             options_with(file_min_value_bytes=LIMIT)) as s:
        s.put("big", big(1))
    with lumarith.Store.open(db_path,
                             options_with(file_min_value_bytes=0)) as s:
        # A store with files reads them whatever the option says.
        assert s.get("big") == big(1)
        s.put("big2", big(2))
    assert len(files_of(db_path)) == 1


def _damage(name, how):
    if how == "removed":
        os.unlink(name)
    elif how == "cut short":
        os.truncate(name, os.path.getsize(name) // 2)
    elif how == "emptied":
        os.truncate(name, 0)
    else:
        with open(name, "r+b") as f:
            f.seek(1000)
            byte = f.read(1)
            f.seek(1000)
            f.write(bytes([byte[0] ^ 1]))


@pytest.mark.parametrize("how,kind", [
    ("removed", "value_file_missing"),
    ("cut short", "value_file_damaged"),
    ("emptied", "value_file_damaged"),
    ("flipped byte", "value_file_damaged")])
def test_damage_is_reported_never_read(db_path, how, kind):
    options = options_with(file_min_value_bytes=LIMIT)
    with lumarith.Store.open(db_path, options) as s:
        s.put_many({"a": big(1), "b": big(1), "c": big(2), "small": b"s"})
    damaged = [n for n in files_of(db_path)
               if open(n, "rb").read(8) == b"00000001"][0]
    _damage(damaged, how)
    with lumarith.Store.open(db_path, options) as s:
        with pytest.raises(lumarith.CorruptionError, match="key 'a'"):
            s.get("a")
        with pytest.raises(lumarith.CorruptionError):
            s.get_many(["c", "b"])
        assert s.get("c") == big(2)
    report = lumarith.check(db_path)
    assert not report["ok"]
    assert list(report["findings"]) == [kind], report
    repaired = lumarith.repair(db_path)
    assert repaired["lost_value_files"] == 1
    assert repaired["dropped_keys"] == ["a", "b"]
    assert lumarith.check(db_path)["findings"] == {}
    with lumarith.Store.open(db_path, options) as s:
        assert read(s, "a") is None and s.get("c") == big(2)
        s.put("a", big(1))  # the content can be stored again
        assert s.get("a") == big(1)
    assert lumarith.check(db_path)["ok"]


def test_orphan_files_are_reported_and_swept(db_path):
    options = options_with(file_min_value_bytes=LIMIT)
    with lumarith.Store.open(db_path, options) as s:
        s.put("a", big(1))
    (name,) = files_of(db_path)
    # A file no object names, as a crash between a file's write and its
    # object's commit leaves one.
    orphan = os.path.join(db_path, "values", "ab", "ab" + "0" * 30)
    os.makedirs(os.path.dirname(orphan), exist_ok=True)
    with open(orphan, "wb") as f:
        f.write(b"left over")
    report = lumarith.check(db_path)
    assert report["ok"] and list(report["findings"]) == ["orphan_file"]
    with lumarith.Store.open(db_path, options) as s:
        assert not os.path.exists(orphan)  # the open swept it
        with open(orphan, "wb") as f:
            f.write(b"left over")
        s.sweep()
        assert not os.path.exists(orphan)
        assert s.get("a") == big(1)
    assert files_of(db_path) == [name]


def test_a_checkpoint_holds_the_files(store, db_path, tmp_path):
    store.put_many({"a": big(1), "b": big(2)})
    target = str(tmp_path / "copy")
    store.checkpoint(target)
    store.delete_many(["a", "b"])
    assert files_of(db_path) == []
    assert len(files_of(target)) == 2
    assert lumarith.check(target)["ok"]
    with lumarith.Store.open(target) as copy:
        assert copy.get("a") == big(1) and copy.get("b") == big(2)


def test_disk_usage_counts_the_files(store):
    before = store.disk_usage()
    store.put("a", big(1, 4 << 20))
    assert store.disk_usage() >= before + (4 << 20)


def test_a_view_beside_the_writer_reads_files_of_its_moment(store, db_path):
    store.put("a", big(1))
    with lumarith.Store.open(db_path, options_with(read_only=True)) as view:
        store.delete("a")
        store.put("b", big(2))
        assert len(files_of(db_path)) == 1  # b's
        assert view.get("a") == big(1)
        assert read(view, "b") is None
    assert lumarith.check(db_path)["ok"]


def test_threads_sharing_large_contents_leave_a_sound_store(store, db_path):
    contents = [big(n) for n in range(4)]
    errors = []

    def work(seed):
        try:
            for i in range(150):
                key = "k%d" % ((seed * 7 + i) % 10)
                op = (seed + i) % 5
                if op == 4:
                    store.delete_many([key])
                else:
                    store.put(key, contents[(seed + i) % 4])
                value = read(store, key)
                assert value is None or value in contents
        except Exception as e:  # reported below, with the thread's seed
            errors.append((seed, e))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors, errors
    report = lumarith.check(db_path)
    assert report["ok"] and report["findings"] == {}, report
    live = {store.get_object_id(k) for k in store.list_keys()}
    assert len(files_of(db_path)) == len(live - {None})


# A process killed at each point of a file's life, with the store then
# checked and compared with every put acknowledged before the kill.
KILLER = textwrap.dedent("""
    import os, signal, sys
    import lumarith
    sys.path.insert(0, sys.argv[3])
    from test_value_files import big
    path, point = sys.argv[1], sys.argv[2]
    opts = lumarith.Options()
    opts.file_min_value_bytes = 64 << 10
    store = lumarith.Store.open(path, opts)
    store.put("kept", big(1))
    store.put("gone", big(2))
    print("acknowledged", flush=True)
    if point == "after the commit":
        store.put("new", big(3))
        print("new acknowledged", flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    lib = __import__("ctypes").CDLL(None)
    lib.lumarith_test_arm_kill(point.encode())
    if point == "between the removal's commit and the unlink":
        store.delete("gone")
    elif point == "during the orphan sweep":
        store.sweep()
    else:
        store.put("new", big(3))
    sys.exit("not killed")
""")

SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

static char armed[64];
void lumarith_test_arm_kill(const char* point) {
  strncpy(armed, point, sizeof(armed) - 1);
}
static int is(const char* point) { return strcmp(armed, point) == 0; }
static void die(void) { kill(getpid(), SIGKILL); }

int linkat(int a, const char* from, int b, const char* to, int flags) {
  static int (*real)(int, const char*, int, const char*, int);
  if (!real) real = dlsym(RTLD_NEXT, "linkat");
  if (is("after the temporary write") && strstr(to, "/values/")) die();
  int rc = real(a, from, b, to, flags);
  if (is("after linkat") && strstr(to, "/values/")) die();
  return rc;
}

int unlink(const char* path) {
  static int (*real)(const char*);
  if (!real) real = dlsym(RTLD_NEXT, "unlink");
  if ((is("between the removal's commit and the unlink") ||
       is("during the orphan sweep")) && strstr(path, "/values/")) {
    die();
  }
  return real(path);
}
"""


@pytest.fixture(scope="module")
def kill_shim(tmp_path_factory):
    directory = tmp_path_factory.mktemp("shim")
    source = directory / "shim.c"
    source.write_text(SHIM)
    library = directory / "shim.so"
    # An installed wheel is tested where there is no compiler at all.
    if shutil.which("cc") is None:
        pytest.skip("no C compiler for the kill shim")
    built = subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library),
                            str(source), "-ldl"], capture_output=True)
    if built.returncode != 0:
        pytest.skip("no C compiler for the kill shim: " +
                    built.stderr.decode())
    return str(library)


@pytest.mark.parametrize("point", [
    "after the temporary write", "after linkat", "after the commit",
    "between the removal's commit and the unlink",
    "during the orphan sweep"])
def test_a_kill_at_each_point_loses_nothing_acknowledged(db_path, kill_shim,
                                                         point):
    if point == "during the orphan sweep":
        # An orphan for the sweep to be killed while removing.
        with lumarith.Store.open(db_path,
                                 options_with(file_min_value_bytes=LIMIT)):
            pass
        orphan = os.path.join(db_path, "values", "cd", "cd" + "1" * 30)
        os.makedirs(os.path.dirname(orphan))
        with open(orphan, "wb") as f:
            f.write(b"left over")
    result = subprocess.run(
        [sys.executable, "-c", KILLER, db_path, point,
         os.path.dirname(__file__)],
        env=dict(os.environ, LD_PRELOAD=kill_shim,
                 PYTHONPATH=os.path.dirname(__file__)),
        capture_output=True, timeout=120)
    assert result.returncode == -9, result.stderr.decode()
    out = result.stdout.decode()
    assert "acknowledged" in out, out
    report = lumarith.check(db_path)
    assert report["ok"], report
    options = options_with(file_min_value_bytes=LIMIT)
    with lumarith.Store.open(db_path, options) as s:
        assert s.get("kept") == big(1)
        if point == "between the removal's commit and the unlink":
            assert read(s, "gone") is None
        else:
            assert s.get("gone") == big(2)
        new = read(s, "new")
        if "new acknowledged" in out:
            assert new == big(3)
        else:
            assert new in (None, big(3))
        live = {s.get_object_id(k) for k in s.list_keys()}
    # The reopen swept what the kill left: one file per live large object.
    assert len(files_of(db_path)) == len(live - {None})
    assert lumarith.check(db_path)["findings"] == {}


@pytest.mark.skipif(not OLDER_PYTHON.exists(),
                    reason="LUMARITH_OLDER_PYTHON names no Python with a "
                    "build from before value files")
def test_builds_before_value_files(db_path):
    probe = subprocess.run(
        [str(OLDER_PYTHON), "-c",
         "import lumarith; print(hasattr(lumarith.Options(),"
         " 'file_min_value_bytes'))"], stdout=subprocess.PIPE, timeout=60)
    if probe.stdout.strip() != b"False":
        pytest.skip("the build there knows value files already")
    older = textwrap.dedent("""
        import sys, lumarith
        path, what = sys.argv[1], sys.argv[2]
        try:
            with lumarith.open(path) as s:
                if what == "make":
                    s.put("table", b"t" * 100)
                    s.put("blob", b"b" * 100000)
                print("opened")
        except lumarith.LumarithError as e:
            print("refused:", e)
    """)

    def run_older(what):
        return subprocess.run(
            [str(OLDER_PYTHON), "-c", older, db_path, what],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
            env=dict(os.environ, PYTHONPATH="")).stdout.decode()

    # A store the older build made opens here, reads, and takes new large
    # values as files.
    assert run_older("make").strip() == "opened"
    with lumarith.Store.open(db_path,
                             options_with(file_min_value_bytes=LIMIT)) as s:
        assert s.get("table") == b"t" * 100
        assert s.get("blob") == b"b" * 100000
        s.put("file", big(1))
    assert len(files_of(db_path)) == 1
    assert lumarith.check(db_path)["ok"]
    # The older build then refuses it rather than miss the file's value.
    assert run_older("open").startswith("refused:")


FILL_WITH_FILES = textwrap.dedent("""
    import json, sys
    import lumarith
    path = sys.argv[1]
    options = lumarith.Options()
    options.file_min_value_bytes = 64 << 10
    store = lumarith.open(path, options)
    acked, error = [], None
    while error is None and len(acked) < 1000:
        key = "k%d" % len(acked)
        try:
            store.put(key, key.encode().ljust(8, b".") * (512 << 7))
            acked.append(key)
        except lumarith.LumarithError as e:
            error = "%s: %s" % (type(e).__name__, e)
    # A small value still goes to the tables, or is refused as well.
    try:
        store.put("small", b"s")
        small = "ok"
    except lumarith.LumarithError as e:
        small = type(e).__name__
    store.close()
    print(json.dumps({"acked": acked, "error": error, "small": small}))
""")


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a tmpfs needs root")
def test_a_full_disk_refuses_the_file_and_loses_nothing(tmp_path):
    mount_point = tmp_path / "mnt"
    mount_point.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs",
                    str(mount_point)], check=True)
    try:
        path = str(mount_point / "store")
        result = subprocess.run([sys.executable, "-c", FILL_WITH_FILES, path],
                                capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr[-2000:]
        report = json.loads(result.stdout)
        assert report["acked"] and report["error"], report
        assert "no space left" in report["error"].lower(), report
        subprocess.run(["mount", "-o", "remount,size=64m", str(mount_point)],
                       check=True)
        with lumarith.open(path) as store:
            for key in report["acked"]:
                assert store.get(key) == key.encode().ljust(8, b".") * (
                    512 << 7)
        # Nothing half-written is left once the store reopened: no unnamed
        # file, no orphan.
        assert len(files_of(path)) == len(report["acked"])
        assert lumarith.check(path)["findings"] == {}
    finally:
        subprocess.run(["umount", "-l", str(mount_point)], check=True)


FEW_DESCRIPTORS = textwrap.dedent("""
    import os, resource, sys
    import lumarith
    path = sys.argv[1]
    options = lumarith.Options()
    options.file_min_value_bytes = 64 << 10
    store = lumarith.open(path, options)
    value = b"v" * (256 << 10)
    store.put("warm", value)
    before = len(os.listdir("/proc/self/fd"))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (before + 8, hard))
    refused = 0
    for i in range(300):
        try:
            store.put("k%d" % (i % 20), value + b"%d" % i)
            assert store.get("k%d" % (i % 20)) == value + b"%d" % i
            store.get_many(["k%d" % (i % 20), "warm"])
        except lumarith.LumarithError:
            refused += 1
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    after = len(os.listdir("/proc/self/fd"))
    store.close()
    print(before, after, refused)
""")


def test_no_descriptor_is_leaked_near_the_limit(db_path):
    result = subprocess.run([sys.executable, "-c", FEW_DESCRIPTORS, db_path],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    before, after, refused = map(int, result.stdout.split())
    assert after <= before, (before, after)
    assert lumarith.check(db_path)["ok"]
