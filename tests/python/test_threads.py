"""Several Python threads on one store: close racing other calls, lock
cycles between writers, reads under write contention, and hostile settings.

Whatever can crash the interpreter runs in a subprocess, so that a crash
fails one test instead of ending the run."""

import os
import random
import subprocess
import sys
import textwrap
import threading

import pytest

import lumarith

# One engine call of every kind, by name; each takes (store, i).
CALLS = {
    "put": "lambda s, i: s.put(f'k{i % 20}', f'v{i % 7}')",
    "get": "lambda s, i: s.get(f'k{i % 20}', None)",
    "delete": "lambda s, i: s.delete(f'k{i % 20}')",
    "contains": "lambda s, i: f'k{i % 20}' in s",
    "count_keys": "lambda s, i: s.count_keys()",
    "count_unique_values": "lambda s, i: s.count_unique_values()",
    "len": "lambda s, i: len(s)",
    "list_keys": "lambda s, i: s.list_keys()",
    "sweep": "lambda s, i: s.sweep()",
    "prune": "lambda s, i: s.prune(3600, 3600)",
    "evict_lru": "lambda s, i: s.evict_lru(1 << 40)",
    "get_health": "lambda s, i: s.get_health()",
    "get_object_id": "lambda s, i: s.get_object_id('k0')",
    "flush": "lambda s, i: s.flush()",
    "total_bytes": "lambda s, i: s.total_bytes",
}

CLOSE_RACE = textwrap.dedent("""
    import sys, threading, lumarith
    call = eval(sys.argv[2])
    closer = sys.argv[3]
    store = lumarith.open(sys.argv[1])
    for i in range(20):
        store.put(f"k{i}", b"v")
    started = threading.Barrier(5)
    errors = []

    def worker(t):
        started.wait()
        i = t
        while True:
            try:
                call(store, i)
            except ValueError as e:
                if str(e) != "Store is closed":
                    errors.append(repr(e))
                return
            except (lumarith.NotFoundError, lumarith.TimedOutError):
                pass
            except Exception as e:
                errors.append(repr(e))
                return
            i += 4

    workers = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
    for w in workers:
        w.start()
    started.wait()
    if closer == "close":
        store.close()
    elif closer == "two_closers":
        other = threading.Thread(target=store.close)
        other.start()
        store.close()
        other.join()
    else:
        store.__exit__(None, None, None)
    for w in workers:
        w.join()
    assert store.closed
    assert not errors, errors
    # Closed means closed: the directory opens again at once.
    lumarith.open(sys.argv[1]).close()
    report = lumarith.check(sys.argv[1])
    assert report["ok"], report
    print("ok")
""")


def run_python(code, *args, timeout=120):
    return subprocess.run([sys.executable, "-c", code, *args],
                          capture_output=True, text=True, timeout=timeout)


# Every method against close(); the other ways of closing against one each.
CLOSE_CASES = [(name, "close") for name in CALLS] + [
    ("get", "two_closers"), ("put", "two_closers"), ("get", "exit")]


@pytest.mark.parametrize("name,closer", CLOSE_CASES,
                         ids=[f"{n}-{c}" for n, c in CLOSE_CASES])
def test_close_while_other_threads_call(tmp_path, name, closer):
    result = run_python(CLOSE_RACE, str(tmp_path / "db"), CALLS[name], closer)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "ok"


def test_dropped_while_another_thread_calls(tmp_path):
    # The last reference goes away while a thread is inside a call: the call
    # keeps the store alive, and the store closes when it returns.
    code = textwrap.dedent("""
        import sys, threading, lumarith
        store = lumarith.open(sys.argv[1])
        for i in range(2000):
            store.put(f"k{i}", b"v" * 100)
        done = []
        t = threading.Thread(target=lambda s: done.append(s.count_keys()),
                             args=(store,))
        t.start()
        del store
        t.join()
        assert done == [2000], done
        lumarith.open(sys.argv[1]).close()
        print("ok")
    """)
    result = run_python(code, str(tmp_path / "db"))
    assert result.returncode == 0, result.stderr[-3000:]


def test_use_after_close_from_another_thread(store):
    store.put("k", b"v")
    store.close()
    errors = []

    def use():
        try:
            store.get("k")
        except ValueError as e:
            errors.append(str(e))

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert errors == ["Store is closed"]


def in_threads(n, work):
    """Runs work(t) on n threads and returns what they raised, as reprs:
    any exception in a worker is a finding of the test."""
    errors = []

    def guarded(t):
        try:
            work(t)
        except Exception as e:  # noqa: BLE001 - reported to the test
            errors.append(repr(e))

    threads = [threading.Thread(target=guarded, args=(t,)) for t in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


class Model:
    """What the store should hold: key -> value, under a lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.data = {}


def test_shared_pool_writers_never_fail(make_store, db_path):
    # Writers on disjoint keys whose values come from a small shared pool:
    # every put, overwrite and delete meets lock cycles on the shared
    # objects, which must be resolved at once and retried, never failed.
    store = make_store(lock_timeout_ms=2000)
    pool = [f"shared-{i}".encode() * 8 for i in range(10)]
    model = Model()

    def writer(t):
        rng = random.Random(t)
        keys = [f"t{t}-{i}" for i in range(6)]
        for _ in range(600):
            key = rng.choice(keys)
            if rng.random() < 0.65:
                value = rng.choice(pool)
                store.put(key, value)
                with model.lock:
                    model.data[key] = value
            else:
                if store.get(key, None) is not None:
                    store.delete(key)
                with model.lock:
                    model.data.pop(key, None)

    errors = in_threads(8, writer)
    assert not errors, errors[:5]
    assert {k: store.get(k) for k in store.list_keys()} == model.data
    assert store.count_keys() == len(model.data)
    assert store.count_unique_values() == len(set(model.data.values()))
    store.close()
    report = lumarith.check(db_path)
    assert report["ok"], report


def test_reads_under_write_contention_never_fail(make_store):
    # Reads take no lock of their own; their access-time touch is best
    # effort and must not make a read wait for a writer or fail.
    store = make_store(lru_update_interval_seconds=0)
    pool = [f"value-{i}".encode() for i in range(4)]

    def worker(t):
        rng = random.Random(100 + t)
        for _ in range(800):
            key = f"k{rng.randrange(8)}"
            r = rng.random()
            if r < 0.3:
                store.put(key, rng.choice(pool))
            elif r < 0.45:
                try:
                    store.delete(key)
                except lumarith.NotFoundError:
                    pass
            else:
                value = store.get(key, None)
                assert value is None or value in pool, value

    errors = in_threads(4, worker)
    assert not errors, errors[:5]


def test_shared_reads_keep_the_lru_index_whole(make_store, db_path):
    # Every read is due for a touch; batched and single reads of the same
    # keys fail each other's locks all the time, and a batch commits the
    # touches that worked. Each must have landed whole or not at all.
    store = make_store(lru_update_interval_seconds=0)
    keys = [f"k{i}" for i in range(200)]
    store.put_many({k: f"value {k}" for k in keys})

    def reader(t):
        rng = random.Random(t)
        for _ in range(150):
            if t % 2 == 0:
                assert None not in store.get_many(keys[t % 3::2])
            else:
                for key in rng.sample(keys, 10):
                    store.get(key)

    errors = in_threads(4, reader)
    assert not errors, errors[:5]
    store.close()
    report = lumarith.check(db_path)
    assert report["ok"], report["findings"]


HUGE = [2**63, 2**64 - 1, 2**64 // 1_000_000 + 1]


@pytest.mark.parametrize("seconds", HUGE)
def test_huge_prune_limits_remove_nothing_young(store, seconds):
    store.put("a", b"x")
    store.put("b", b"y")
    assert store.prune(max_age_seconds=seconds) == 0
    assert store.prune(max_idle_seconds=seconds) == 0
    assert store.prune(seconds, seconds) == 0
    assert store.get("a") == b"x" and store.get("b") == b"y"


@pytest.mark.parametrize("seconds", HUGE)
def test_huge_time_to_live_never_expires(make_store, seconds):
    store = make_store(default_ttl_seconds=seconds,
                       lru_update_interval_seconds=seconds)
    store.put("a", b"x")
    assert store.get("a") == b"x"
    assert store.sweep() == 0
    health = store.get_health()
    assert health["expired_objects"] == 0
    assert health["total_objects"] == 1


# Settings and arguments that once crashed, hung or wrote where they should
# not; each runs in its own process with a time limit.
HOSTILE = {
    "jitter_huge": ("retry_jitter_factor", 1e308),
    "jitter_negative_huge": ("retry_jitter_factor", -1e308),
    "jitter_inf": ("retry_jitter_factor", float("inf")),
    "jitter_nan": ("retry_jitter_factor", float("nan")),
}

CONTENDED_PUTS = textwrap.dedent("""
    import sys, threading, lumarith
    options = lumarith.Options()
    setattr(options, sys.argv[2], float(sys.argv[3]))
    options.lock_timeout_ms = 0     # every contended lock is a retry
    options.max_retries = 1000
    options.retry_max_delay_us = 2000
    store = lumarith.open(sys.argv[1], options)
    def hammer(t):
        for i in range(300):
            store.put("same", f"{t}-{i % 3}")
    threads = [threading.Thread(target=hammer, args=(t,)) for t in range(3)]
    for t in threads: t.start()
    for t in threads: t.join()
    store.close()
    print("ok")
""")


@pytest.mark.parametrize("setting", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_retry_settings_end(tmp_path, setting):
    name, value = setting
    result = run_python(CONTENDED_PUTS, str(tmp_path / "db"), name,
                        repr(value), timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]


@pytest.mark.parametrize("path", ["a\x00b", "\x00", b"dir\x00/x"], ids=repr)
def test_nul_in_path_creates_nothing(tmp_path, path):
    code = textwrap.dedent("""
        import os, sys, lumarith
        os.chdir(sys.argv[1])
        path = eval(sys.argv[2])
        try:
            lumarith.open(path)
        except lumarith.InvalidArgumentError as e:
            assert "NUL" in str(e), e
        else:
            raise SystemExit("opened")
        assert os.listdir(".") == [], os.listdir(".")
        print("ok")
    """)
    result = run_python(code, str(tmp_path), repr(path))
    assert result.returncode == 0, result.stderr[-3000:]
    assert os.listdir(tmp_path) == []
