"""The cluster store against the real test cluster: Ceph OSDs and
PostgreSQL failing under load, many processes writing one store, the
store served by lumarith-server and used by the lumarith command, and
configurations that must be refused without leaving anything behind.

The tests open stores only in other processes: lumarith-server, the
lumarith command, and workers, which are this file run as a script
(``python test_cluster_store.py ROLE ARGS_JSON``) printing one JSON line
per operation with its start and end on the system-wide monotonic clock. A
hang or a crash is then a subprocess's own and shows as a timeout or an
exit status; every worker stops at an operation count, a time limit or the
test's stop file, whichever comes first, and is killed when its test
ends."""

import hashlib
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

THIS_FILE = os.path.abspath(__file__)

# Sizes around the default inline limit (64 KiB): up to it a value lives in
# PostgreSQL, above it in RADOS.
INLINE_LIMIT = 65536
LARGE = 200 << 10
SMALL = 1 << 10

# Long enough for a dead OSD to be marked down and its placement groups to
# peer again (the test cluster's osd_heartbeat_grace is 6 s), so that one
# dead OSD stalls an operation but does not fail it; short enough that
# operations on an inactive placement group fail within a test.
OSD_OP_TIMEOUT = 30

# Bounds of every load loop, whatever its test is waiting for.
MAX_OPS = 20000
MAX_SECONDS = 600


def value_of(seed, size):
    return random.Random(seed).randbytes(size)


def digest(data):
    return hashlib.sha256(data).hexdigest()


# ---------------------------------------------------------------------------
# The worker side: runs without pytest.


_emit_lock = threading.Lock()


def _emit(entry):
    line = json.dumps(entry, default=repr)
    with _emit_lock:  # a worker's threads print whole lines
        print(line, flush=True)


def _call(store_errors, name, keys, vals, fn):
    """Runs one store call and returns its record: ok, or the lumarith error
    it raised; any other exception is recorded as "unexpected"."""
    entry = {"op": name, "keys": keys, "vals": vals, "t0": time.monotonic()}
    try:
        result = fn()
        entry["ok"] = True
        if name == "get":
            entry["got"] = digest(result)
    except store_errors as e:
        entry["ok"] = False
        entry["err"] = type(e).__name__
        entry["msg"] = str(e)
    except Exception as e:  # noqa: BLE001 - what the test must see
        entry["ok"] = False
        entry["err"] = "unexpected"
        entry["msg"] = f"{type(e).__name__}: {e}"
    entry["t1"] = time.monotonic()
    return entry


def _in_threads(n, loop):
    """Runs loop(t) on n threads, t = 0 .. n - 1, and waits for them all."""
    running = [threading.Thread(target=loop, args=(t,)) for t in range(n)]
    for thread in running:
        thread.start()
    for thread in running:
        thread.join()


def _stopped(args, deadline):
    return os.path.exists(args["stop"]) or time.monotonic() > deadline


def work_load(args):
    """Puts fresh values (sizes cycled) under `keys` keys in turn, each
    followed by a read of a key put earlier and a pause; with `threads`,
    that many threads share the operations (operation i on thread i mod
    threads). With `batch`, each put is a put_many of that many keys in
    turn; with `deletes`, every third put is followed by a delete of a key
    the thread wrote (a delete_many of two with `batch`)."""
    import lumarith

    store = lumarith.open_cluster(args["conf"])
    deadline = time.monotonic() + min(args["max_seconds"], MAX_SECONDS)
    threads = args.get("threads", 1)
    batch = args.get("batch", 1)
    errors = lumarith.LumarithError

    def loop(t):
        rng = random.Random(args["seed"] * 100 + t)
        written = []
        for i in range(t, min(args["max_ops"], MAX_OPS), threads):
            if _stopped(args, deadline):
                break
            size = args["sizes"][i % len(args["sizes"])]
            keys = [f"k{(i * batch + j) % args['keys']}" for j in range(batch)]
            items = {key: value_of(args["seed"] * 1_000_000 + i * batch + j,
                                   size) for j, key in enumerate(keys)}
            vals = [digest(items[key]) for key in keys]
            if batch == 1:
                key, data = keys[0], items[keys[0]]
                entry = _call(errors, "put", keys, vals,
                              lambda: store.put(key, data))
            else:
                entry = _call(errors, "put_many", keys, vals,
                              lambda: store.put_many(items))
            _emit(entry)
            if entry["ok"]:
                written.extend(k for k in keys if k not in written)
            if args.get("deletes") and i % 3 == 2 and len(written) > 4:
                gone = [written.pop(rng.randrange(len(written)))
                        for _ in range(1 if batch == 1 else 2)]
                if batch == 1:
                    _emit(_call(errors, "delete", gone, [None],
                                lambda: store.delete(gone[0])))
                else:
                    _emit(_call(errors, "delete_many", gone, [None, None],
                                lambda: store.delete_many(gone)))
            if written:
                key = rng.choice(written)
                _emit(_call(lumarith.LumarithError, "get", [key], [],
                            lambda: store.get(key)))
            # Paced, so that what the cluster must recover after a fault
            # stays small; a failing cluster refuses at once and needs no
            # spinning.
            time.sleep(args["pause"])

    _in_threads(threads, loop)
    store.close()
    _emit({"op": "end"})


def work_threads(args):
    """`threads` threads each put `each` fresh small values under keys of
    their own; thread 0's every tenth put goes to a key "poison-N"."""
    import lumarith

    store = lumarith.open_cluster(args["conf"])

    def loop(t):
        for i in range(min(args["each"], MAX_OPS)):
            poison = t == 0 and i % 10 == 5
            key = f"poison-{i}" if poison else f"t{t}-{i}"
            data = value_of(t * 1_000_000 + i, SMALL)
            _emit(_call(lumarith.LumarithError, "put", [key], [digest(data)],
                        lambda: store.put(key, data)))

    _in_threads(args["threads"], loop)
    store.close()
    _emit({"op": "end"})


def work_mix(args):
    """Random puts, deletes, batches and reads over shared keys and a shared
    pool of values, as one of several processes."""
    import lumarith

    store = lumarith.open_cluster(args["conf"])
    rng = random.Random(args["seed"])
    pool = [value_of(seed, size) for seed, size in args["pool"]]
    keys = [f"m{i}" for i in range(args["keys"])]
    # All start together once every one is ready, so that they overlap.
    _emit({"op": "ready"})
    deadline = time.monotonic() + min(args["max_seconds"], MAX_SECONDS)
    while not os.path.exists(args["go"]) and not _stopped(args, deadline):
        time.sleep(0.01)
    errors = lumarith.LumarithError
    for _ in range(min(args["max_ops"], MAX_OPS)):
        if _stopped(args, deadline):
            break
        r = rng.random()
        two = rng.sample(keys, 2)
        if r < 0.45:
            key, data = rng.choice(keys), rng.choice(pool)
            entry = _call(errors, "put", [key], [digest(data)],
                          lambda: store.put(key, data))
        elif r < 0.6:
            key = rng.choice(keys)
            entry = _call(errors, "delete", [key], [None],
                          lambda: store.delete(key))
        elif r < 0.7:
            items = {k: rng.choice(pool) for k in two}
            entry = _call(errors, "put_many", two,
                          [digest(items[k]) for k in two],
                          lambda: store.put_many(items))
        elif r < 0.8:
            entry = _call(errors, "delete_many", two, [None, None],
                          lambda: store.delete_many(two))
        else:
            key = rng.choice(keys)
            entry = _call(errors, "get", [key], [], lambda: store.get(key))
        _emit(entry)
    store.close()
    _emit({"op": "end"})


def work_inspect(args):
    """Every key's value (a digest, or the error reading it), the checker's
    report, and with `repair` the same after recount and sweep."""
    import lumarith

    store = lumarith.open_cluster(args["conf"])
    values = {}
    for key in store.iter_keys():
        try:
            values[key] = digest(store.get(key))
        except lumarith.LumarithError as e:
            values[key] = f"{type(e).__name__}: {e}"
    out = {"values": values, "check": lumarith.check_cluster(args["conf"])}
    if args.get("repair"):
        out["fixed"] = store.recount()
        out["swept"] = store.sweep()
        out["check_after"] = lumarith.check_cluster(args["conf"])
    out["unique"] = store.count_unique_values()
    store.close()
    _emit(out)


def work_open(args):
    """Opens the store once: ok, or the exception's class and message."""
    import lumarith

    entry = _call(lumarith.LumarithError, "open", [""], [],
                  lambda: lumarith.open_cluster(args["conf"]).close())
    _emit(entry)
    _emit({"op": "end"})


def work_collect(args):
    """Puts large values and makes them durable, deletes them (an async
    commit), then sweeps: with LUMARITH_TEST_CLUSTER_CRASH=after_collect
    the process dies right after the sweep's first deletion from RADOS."""
    import lumarith

    store = lumarith.open_cluster(args["conf"])
    keys = [f"c{i}" for i in range(args["keys"])]
    store.put_many({k: value_of(i, LARGE) for i, k in enumerate(keys)})
    store.flush()
    store.delete_many(keys)
    _emit({"op": "deleted"})
    store.sweep()
    store.close()
    _emit({"op": "end"})


def work_gc_race(args):
    """Puts one large value under a fresh key and deletes it again, over
    and over, while another thread sweeps: with no grace period every
    delete queues the value's bytes for deletion and the next put of the
    same content takes them back. Ends with one put that stays."""
    import lumarith

    store = lumarith.open_cluster(args["conf"])
    data = value_of(7, LARGE)
    errors = lumarith.LumarithError
    deadline = time.monotonic() + min(args["max_seconds"], MAX_SECONDS)
    done = threading.Event()

    def sweeper():
        while not done.is_set():
            _emit(_call(errors, "sweep", [""], [], store.sweep))

    sweeping = threading.Thread(target=sweeper)
    sweeping.start()
    try:
        for i in range(min(args["max_ops"], MAX_OPS)):
            if _stopped(args, deadline):
                break
            key = f"g{i}"
            _emit(_call(errors, "put", [key], [digest(data)],
                        lambda: store.put(key, data)))
            _emit(_call(errors, "delete", [key], [None],
                        lambda: store.delete(key)))
    finally:
        done.set()
        sweeping.join()
    _emit(_call(errors, "put", ["last"], [digest(data)],
                lambda: store.put("last", data)))
    store.close()
    _emit({"op": "end"})


ROLES = {"load": work_load, "mix": work_mix, "inspect": work_inspect,
         "collect": work_collect, "open": work_open, "threads": work_threads,
         "gc_race": work_gc_race}

if __name__ == "__main__":
    ROLES[sys.argv[1]](json.loads(sys.argv[2]))
    sys.exit(0)


# ---------------------------------------------------------------------------
# The test side.

import pytest  # noqa: E402

import lumarith  # noqa: E402
from clustering import new_store_conf, psql, read_conf  # noqa: E402
from serving import Server, binary_or_skip  # noqa: E402

WORKER_TIMEOUT = 120  # a worker's exit after its stop file appears


class Worker:
    """A worker process and the operations it has reported so far."""

    def __init__(self, role, args, directory):
        self.role = role
        self.stop_file = os.path.join(directory, f"stop-{id(self)}")
        self.stderr_path = os.path.join(directory, f"stderr-{id(self)}")
        args = dict(args, stop=self.stop_file)
        with open(self.stderr_path, "w") as err:
            self.process = subprocess.Popen(
                [sys.executable, THIS_FILE, role, json.dumps(args)],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                text=True)
        self.ops = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            try:
                self.ops.append(json.loads(line))
            except ValueError:
                self.ops.append({"op": "junk", "line": line})

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()[-3000:]

    def wait_for(self, what, predicate, timeout):
        """Waits until predicate(operations so far) holds."""
        deadline = time.monotonic() + timeout
        while not predicate(list(self.ops)):
            if self.process.poll() is not None:
                self._reader.join(10)
                if predicate(list(self.ops)):
                    return
                pytest.fail(f"the {self.role} worker exited with "
                            f"{self.process.returncode} before {what}: "
                            f"{self.stderr()}")
            if time.monotonic() > deadline:
                pytest.fail(f"no {what} within {timeout} s; the last "
                            f"operations: {self.ops[-4:]}")
            time.sleep(0.1)

    def finish(self):
        """Stops the worker; returns its operations once it exited cleanly."""
        Path(self.stop_file).touch()
        try:
            rc = self.process.wait(WORKER_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f"the {self.role} worker did not stop within "
                        f"{WORKER_TIMEOUT} s; the last operations: "
                        f"{self.ops[-4:]}")
        self._reader.join(10)
        assert rc == 0, f"the {self.role} worker exited with {rc}: " \
                        f"{self.stderr()}"
        assert self.ops and self.ops[-1]["op"] == "end"
        ops = [o for o in self.ops[:-1] if o["op"] != "ready"]
        assert [o for o in ops if o["op"] == "junk"] == []
        return ops

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)


@pytest.fixture
def workers(tmp_path):
    """workers(role, **args) starts a worker; all are killed at the end."""
    started = []

    def start(role, **args):
        worker = Worker(role, args, str(tmp_path))
        started.append(worker)
        return worker

    yield start
    for worker in started:
        worker.kill()


def run_role(role, timeout=300, **args):
    """Runs a worker to its end; returns the first record it printed."""
    result = subprocess.run(
        [sys.executable, THIS_FILE, role, json.dumps(dict(args, stop=""))],
        capture_output=True, text=True, timeout=timeout,
        stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr[-3000:]
    return json.loads(result.stdout.splitlines()[0])


def new_store(cluster, directory, **extra):
    return new_store_conf(cluster.conf, str(directory), **extra)


def short_osd_timeout_conf(cluster, directory):
    """A copy of the cluster's ceph.conf whose clients give an OSD operation
    OSD_OP_TIMEOUT seconds."""
    path = Path(directory) / "ceph-short.conf"
    path.write_text(Path(cluster.ceph_conf).read_text() +
                    f"\n[client]\nrados_osd_op_timeout = {OSD_OP_TIMEOUT}\n")
    return str(path)


def count(ops, name, ok=True, after=0.0):
    return sum(1 for o in ops
               if o["op"] == name and o["ok"] == ok and o["t0"] > after)


def replay(ops, failed_puts_apply):
    """The values (digests; None for no key) each key may hold after one
    process's operations, in order. A write (put, delete, or a batch of
    either) that failed may or may not have happened when
    `failed_puts_apply` (a commit whose answer was lost); a
    read narrows what a key holds to what it saw, and must see a value that
    the operations before it could have left."""
    possible = {}
    for o in ops:
        key = o["keys"][0]
        if o["op"] in ("put", "put_many", "delete", "delete_many"):
            # A deletion's values are None: no key.
            for key, val in zip(o["keys"], o["vals"]):
                if o["ok"]:
                    possible[key] = {val}
                elif failed_puts_apply:
                    possible.setdefault(key, {None}).add(val)
        elif o["op"] == "get" and (o["ok"] or o["err"] == "NotFoundError"):
            got = o.get("got")
            assert got in possible.get(key, {None}), \
                f"{key} read {got}, not one of {possible.get(key)}: {o}"
            possible[key] = {got}
    return possible


def assert_holds(values, possible):
    """The store's keys and values (from inspect) are among the possible."""
    for key, got in values.items():
        assert key in possible, f"{key} holds {got} but was never put"
        assert got in possible[key], \
            f"{key} holds {got}, not one of {possible[key]}"
    for key, could in possible.items():
        if key not in values:
            assert None in could, f"{key} is gone; it held one of {could}"


def findings(report):
    return {kind: f["count"] for kind, f in report["findings"].items()}


def rados_objects(cluster, namespace):
    result = subprocess.run(
        ["rados", "-c", cluster.ceph_conf, "--id", cluster.client_id,
         "-p", cluster.pool, "-N", namespace, "ls"],
        capture_output=True, text=True, timeout=90, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


# ---------------------------------------------------------------------------
# Ceph faults.


def test_osd_failures_under_a_large_value_load(cluster, tmp_path, workers):
    """One OSD of three down: puts and reads of large values go on, also
    those in flight while the cluster notices. Two down: they fail with a
    RADOS error within the configured operation timeout and publish
    nothing. Both back: the same client works again, every key holds its
    last acknowledged value, and once recount and sweep have run the
    checker is clean and the namespace holds exactly the keys' values."""
    conf = new_store(cluster, tmp_path / "store", gc_grace_seconds=0,
                     ceph_conf=short_osd_timeout_conf(cluster, tmp_path))
    load = workers("load", conf=conf, keys=6, sizes=[LARGE], seed=1,
                   pause=0.1, max_ops=MAX_OPS, max_seconds=MAX_SECONDS)
    load.wait_for("large puts and reads", lambda ops: count(ops, "put") >= 4
                  and count(ops, "get") >= 4, 120)
    down = []
    try:
        cluster.kill_osd(0)
        down.append(0)
        deadline = time.monotonic() + 120
        while cluster.osd_up(0):
            assert time.monotonic() < deadline, "osd.0 is never marked down"
            time.sleep(0.5)
        # Enough fresh values that some land in every placement group.
        t_one = time.monotonic()
        load.wait_for("puts and reads with osd.0 down",
                      lambda ops: count(ops, "put", after=t_one) >= 40 and
                      count(ops, "get", after=t_one) >= 40, 4 * OSD_OP_TIMEOUT)

        t_two = time.monotonic()
        cluster.kill_osd(1)
        down.append(1)
        load.wait_for("a failed put and a failed read with two OSDs down",
                      lambda ops: count(ops, "put", False, t_two) >= 1 and
                      count(ops, "get", False, t_two) >= 1,
                      6 * OSD_OP_TIMEOUT)

        while down:
            cluster.start_osd(down[0])
            down.pop(0)
        cluster.wait_ready()
        t_back = time.monotonic()
        load.wait_for("puts and reads after the OSDs came back",
                      lambda ops: count(ops, "put", after=t_back) >= 3 and
                      count(ops, "get", after=t_back) >= 3, 4 * OSD_OP_TIMEOUT)
    finally:
        for n in down:
            cluster.start_osd(n)
        if down:
            cluster.wait_ready()
    ops = load.finish()

    failed = [o for o in ops if not o["ok"]]
    assert [o for o in failed if o["t1"] < t_two or o["t0"] > t_back] == []
    for o in failed:
        assert o["err"] in ("IOError", "TimedOutError"), o
        assert "RADOS" in o["msg"], o
    # A put refused by RADOS never reaches its publication.
    possible = replay(ops, failed_puts_apply=False)
    report = run_role("inspect", conf=conf, repair=True)
    assert_holds(report["values"], possible)
    assert report["check"]["ok"], report["check"]
    assert report["check_after"]["ok"], report["check_after"]
    assert findings(report["check_after"]) == {}
    # Under normalization NONE a large value's RADOS object is named by its
    # digest: the bytes of failed uploads and of overwritten values are gone.
    assert sorted(rados_objects(cluster, read_conf(conf)["rados_namespace"])) \
        == sorted(set(report["values"].values()))


# ---------------------------------------------------------------------------
# PostgreSQL going away.


def restart(cluster, worker):
    cluster.restart_postgres()


def crash(cluster, worker):
    cluster.kill_postgres()
    try:
        t_down = time.monotonic()
        worker.wait_for("a call failing while PostgreSQL is down",
                        lambda ops: any(not o["ok"] and o["t0"] > t_down
                                        for o in ops), 60)
    finally:
        cluster.start_postgres()


@pytest.mark.parametrize("shape", [{}, {"deletes": True},
                                   {"batch": 3, "deletes": True}],
                         ids=["puts", "deletes", "batches"])
@pytest.mark.parametrize("fault", [restart, crash], ids=["restart", "crash"])
def test_postgres_going_away_during_writes(cluster, tmp_path, workers, fault,
                                           shape):
    """Every acknowledged write holds; a call in flight either completes
    or fails with a lumarith error naming PostgreSQL; the first call after
    the server is back works, in the same process."""
    conf = new_store(cluster, tmp_path / "store")
    put = "put_many" if "batch" in shape else "put"
    load = workers("load", conf=conf, keys=8, sizes=[SMALL, LARGE], seed=2,
                   pause=0.01, max_ops=MAX_OPS, max_seconds=MAX_SECONDS,
                   **shape)
    load.wait_for("puts", lambda ops: count(ops, put) >= 10, 120)
    try:
        fault(cluster, load)
    finally:
        cluster.start_postgres()  # a no-op when it runs
    t_back = time.monotonic()
    load.wait_for("puts and reads after PostgreSQL came back",
                  lambda ops: count(ops, put, after=t_back) >= 10 and
                  count(ops, "get", after=t_back) >= 10, 120)
    ops = load.finish()

    if shape:
        assert count(ops, "delete_many" if "batch" in shape else "delete") \
            >= 3
    failed = [o for o in ops if not o["ok"]]
    for o in failed:
        assert o["err"] == "IOError" and "PostgreSQL" in o["msg"], o
    assert [o for o in failed if o["t0"] > t_back] == []
    possible = replay(ops, failed_puts_apply=True)
    report = run_role("inspect", conf=conf, repair=True)
    assert_holds(report["values"], possible)
    # A put cut off between its steps may leave its pin: a reference too
    # many, which the counts and the checker agree on until recount.
    assert report["check"]["ok"], report["check"]
    assert set(findings(report["check"])) <= {"stale_pin"}
    assert report["check_after"]["ok"], report["check_after"]
    assert findings(report["check_after"]) == {}


@pytest.mark.parametrize("durability, threads, batch",
                         [("async", 1, 1), ("sync", 1, 1), ("sync", 8, 1),
                          ("async", 1, 4), ("sync", 1, 4)],
                         ids=["async", "sync", "sync-shared-commits",
                              "async-batches", "sync-batches"])
def test_postgres_crash_loses_at_most_the_last_puts(cluster, tmp_path,
                                                    workers, durability,
                                                    threads, batch):
    """A crash of PostgreSQL under a stream of puts of fresh keys (or
    batches of them): with async durability the puts acknowledged before it
    that are lost are the last ones, with sync none is (also when threads
    share commits), a batch is kept or lost whole, and the store is
    consistent either way."""
    conf = new_store(cluster, tmp_path / "store", durability=durability)
    put = "put" if batch == 1 else "put_many"
    load = workers("load", conf=conf, keys=MAX_OPS * batch, sizes=[SMALL],
                   seed=3, pause=0, max_ops=MAX_OPS, max_seconds=MAX_SECONDS,
                   threads=threads, batch=batch)
    load.wait_for("puts", lambda ops: count(ops, put) >= 300, 120)
    try:
        t_down = time.monotonic()
        cluster.kill_postgres()
    finally:
        cluster.start_postgres()
    t_back = time.monotonic()
    load.wait_for("puts after PostgreSQL came back",
                  lambda ops: count(ops, put, after=t_back) >= 20, 120)
    ops = load.finish()

    report = run_role("inspect", conf=conf)
    values = report["values"]

    def held(o):
        """Each key of `o` holds its value (True), none does (False), or
        some do (None: a batch half kept)."""
        there = {values.get(k) == v for k, v in zip(o["keys"], o["vals"])}
        return there.pop() if len(there) == 1 else None

    before = [o for o in ops if o["op"] == put and o["ok"]
              and o["t1"] < t_down]
    kept = [held(o) for o in before]
    assert len(before) >= 300
    assert None not in kept
    if durability == "sync":
        assert all(kept)
    else:
        # Trues, then Falses: only a suffix is lost.
        assert kept == sorted(kept, reverse=True), kept.index(False)
    for o in ops:
        if o["op"] == put and o["ok"] and o["t0"] > t_back:
            assert held(o), o
    assert report["check"]["ok"], report["check"]


def test_a_process_killed_in_shared_commits_loses_no_acknowledged_put(
        cluster, tmp_path, workers):
    """SIGKILL of a process whose eight threads share sync commits: a group
    dies with its transaction, and every put acknowledged before stays."""
    conf = new_store(cluster, tmp_path / "store")
    load = workers("load", conf=conf, keys=MAX_OPS, sizes=[SMALL], seed=5,
                   pause=0, max_ops=MAX_OPS, max_seconds=MAX_SECONDS,
                   threads=8)
    load.wait_for("puts", lambda ops: count(ops, "put") >= 500, 120)
    load.kill()
    load._reader.join(10)
    ops = [o for o in load.ops if o["op"] == "put"]

    report = run_role("inspect", conf=conf)
    values = report["values"]
    acknowledged = {o["keys"][0]: o["vals"][0] for o in ops if o["ok"]}
    for key, val in acknowledged.items():
        assert values.get(key) == val, key
    # Besides, at most the put each thread had in flight.
    assert len(set(values) - set(acknowledged)) <= 8
    assert report["check"]["ok"], report["check"]


def test_shared_commits_keep_each_puts_outcome(cluster, tmp_path):
    """Threads of one process putting under durability sync share
    transactions; a key the database refuses (a trigger standing for any
    error of one put) fails that put alone, and every other put commits."""
    conf = new_store(cluster, tmp_path / "store")
    run_role("open", conf=conf)
    postgres = read_conf(conf)["postgres"]
    # Each key's transaction, as the trigger saw it: shared commits show as
    # keys that share one.
    psql(postgres, """
        CREATE TABLE key_txn (key bytea, txn bigint);
        CREATE FUNCTION refuse_poison() RETURNS trigger LANGUAGE plpgsql AS $$
        BEGIN
          IF NEW.key LIKE 'poison%' THEN
            RAISE EXCEPTION 'poisoned key';
          END IF;
          INSERT INTO key_txn VALUES (NEW.key, txid_current());
          RETURN NEW;
        END $$;
        CREATE TRIGGER refuse_poison BEFORE INSERT ON lumarith_keys
          FOR EACH ROW EXECUTE FUNCTION refuse_poison();""")
    threads, each = 8, 200
    result = subprocess.run(
        [sys.executable, THIS_FILE, "threads",
         json.dumps({"conf": conf, "threads": threads, "each": each,
                     "stop": ""})],
        capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr[-3000:]
    ops = [json.loads(line) for line in result.stdout.splitlines()][:-1]
    assert len(ops) == threads * each
    poisoned = [o for o in ops if o["keys"][0].startswith("poison")]
    assert len(poisoned) == each // 10
    for o in poisoned:
        assert not o["ok"] and o["err"] == "IOError", o
        assert "poisoned key" in o["msg"], o
    assert [o for o in ops if o not in poisoned and not o["ok"]] == []

    good = len(ops) - len(poisoned)
    assert psql(postgres, "SELECT count(*) FROM key_txn") == [str(good)]
    txns = int(psql(postgres,
                    "SELECT count(DISTINCT txn) FROM key_txn")[0])
    assert txns < good, "no two puts shared a commit"
    report = run_role("inspect", conf=conf)
    assert report["values"] == {o["keys"][0]: o["vals"][0]
                                for o in ops if o["ok"]}
    assert report["check"]["ok"], report["check"]


def test_collection_after_async_deletes_survives_a_crash(cluster, tmp_path):
    """Deletes committed asynchronously, a sweep that deletes their values'
    bytes from the pool and dies there, then a crash of PostgreSQL before
    its log writer flushed the deletes: the sweep made them durable before
    the first byte went, so no key comes back naming bytes that are gone."""
    conf = new_store(cluster, tmp_path / "store", durability="async",
                     gc_grace_seconds=0)
    # Long enough that only a synchronous commit puts the deletes on disk.
    cluster.set_postgres("wal_writer_delay", "10s")
    try:
        result = subprocess.run(
            [sys.executable, THIS_FILE, "collect",
             json.dumps({"conf": conf, "keys": 4, "stop": ""})],
            capture_output=True, text=True, timeout=300,
            stdin=subprocess.DEVNULL,
            env=dict(os.environ, LUMARITH_TEST_CLUSTER_CRASH="after_collect"))
        assert result.returncode == 86, result.stderr[-3000:]
        cluster.kill_postgres()
    finally:
        cluster.start_postgres()
        cluster.set_postgres("wal_writer_delay", "default")
    report = run_role("inspect", conf=conf, repair=True)
    assert report["values"] == {}, report["values"]
    assert report["check"]["ok"], report["check"]
    assert report["check_after"]["ok"], report["check_after"]


def test_collection_racing_puts_of_its_content_survives_a_crash(
        cluster, tmp_path, workers):
    """Sweeps deleting a value's bytes while puts of the same content take
    them back, with async commits and a crash of PostgreSQL in between: no
    row that survives names bytes that are gone."""
    conf = new_store(cluster, tmp_path / "store", durability="async",
                     gc_grace_seconds=0)
    race = workers("gc_race", conf=conf, max_ops=MAX_OPS,
                   max_seconds=MAX_SECONDS)
    race.wait_for("puts and sweeps",
                  lambda ops: count(ops, "put") >= 40 and
                  count(ops, "sweep") >= 10, 120)
    try:
        cluster.kill_postgres()
    finally:
        cluster.start_postgres()
    t_back = time.monotonic()
    race.wait_for("puts after PostgreSQL came back",
                  lambda ops: count(ops, "put", after=t_back) >= 20, 120)
    ops = race.finish()
    assert ops[-1]["keys"] == ["last"] and ops[-1]["ok"], ops[-1]

    report = run_role("inspect", conf=conf)
    assert report["check"]["ok"], report["check"]
    assert report["values"].get("last") == ops[-1]["vals"][0]
    assert set(report["values"].values()) == {ops[-1]["vals"][0]}


# ---------------------------------------------------------------------------
# Many processes on one store.

# Values the processes share: empty, inline, at the inline limit and just
# past it, and large.
SHARED_POOL = [(900 + i, size) for i, size in enumerate(
    [0, 100, 4096, INLINE_LIMIT, INLINE_LIMIT + 1, LARGE, 1 << 20])]


def final_candidates(ops):
    """For each key, the values the last write to it can have left: a write
    can be the last unless another one began after it ended. A delete that
    found no key left none all the same."""
    writes = {}
    for o in ops:
        if o["op"] == "get":
            continue
        if not (o["ok"] or (o["op"] == "delete" and
                            o["err"] == "NotFoundError")):
            continue
        for key, val in zip(o["keys"], o["vals"]):
            writes.setdefault(key, []).append((o["t0"], o["t1"], val))
    candidates = {}
    for key, ws in writes.items():
        last_start = max(t0 for t0, _, _ in ws)
        candidates[key] = {val for _, t1, val in ws if t1 >= last_start}
    return candidates


def test_many_processes_share_one_store(cluster, tmp_path, workers):
    """Six processes write and delete the same keys with the same values,
    small and large: the store ends in a state the acknowledged operations
    allow, reads only ever see whole values, and every reference count is
    exact without a recount."""
    conf = new_store(cluster, tmp_path / "store")
    go = tmp_path / "go"
    procs = [workers("mix", conf=conf, seed=10 + n, pool=SHARED_POOL,
                     keys=12, go=str(go), max_ops=150, max_seconds=300)
             for n in range(6)]
    for proc in procs:
        proc.wait_for("its store open", lambda o: o[:1] and
                      o[0]["op"] == "ready", 120)
    go.touch()
    ops = []
    for proc in procs:
        proc.wait_for("the end of its operations",
                      lambda o: o and o[-1]["op"] == "end", 360)
        ops += proc.finish()

    errors = [o for o in ops if not o["ok"] and not (
        o["op"] in ("delete", "get") and o["err"] == "NotFoundError")]
    assert errors == []
    pool_digests = {digest(value_of(s, n)) for s, n in SHARED_POOL}
    assert {o["got"] for o in ops if o["op"] == "get" and o["ok"]} \
        <= pool_digests
    report = run_role("inspect", conf=conf)
    assert_holds(report["values"], final_candidates(ops))
    assert report["check"]["ok"], report["check"]
    assert findings(report["check"]) == {}
    assert report["unique"] == len(set(report["values"].values()))


# Every open takes this PostgreSQL advisory lock ("lumarith" in ASCII)
# while it creates or checks the tables.
SCHEMA_LOCK = int.from_bytes(b"lumarith", "big")


def advisory_waiters(conninfo, key, granted=False):
    """Sessions waiting for the advisory lock ``key`` (holding it, with
    ``granted``)."""
    return int(psql(conninfo, (
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' "
        f"AND {'' if granted else 'NOT '}granted AND objsubid = 1 "
        f"AND classid = {key >> 32} AND objid = {key & 0xffffffff}"))[0])


def test_first_opens_of_a_new_store_at_once(cluster, tmp_path, workers):
    """Processes that open a new, empty store together: one creates the
    tables while the others wait for it, and then every open succeeds. The
    schema lock is held until all of them wait, so that they do."""
    conf = new_store(cluster, tmp_path / "store")
    holder = subprocess.Popen(
        ["psql", "-X", "-q", "-w", "-v", "ON_ERROR_STOP=1", "-d",
         cluster.postgres], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, text=True)
    opens = []
    try:
        holder.stdin.write(f"SELECT pg_advisory_lock({SCHEMA_LOCK});\n")
        holder.stdin.flush()
        deadline = time.monotonic() + 120
        # Held before the opens start, or a loaded machine lets them pass.
        while not advisory_waiters(cluster.postgres, SCHEMA_LOCK,
                                   granted=True):
            assert time.monotonic() < deadline, "the lock was never taken"
            assert holder.poll() is None, "psql ended"
            time.sleep(0.05)
        opens = [workers("open", conf=conf) for _ in range(4)]
        while advisory_waiters(cluster.postgres, SCHEMA_LOCK) < len(opens):
            assert time.monotonic() < deadline, "the opens never waited"
            assert all(w.process.poll() is None for w in opens), \
                [w.stderr() for w in opens]
            time.sleep(0.1)
        holder.stdin.write(f"SELECT pg_advisory_unlock({SCHEMA_LOCK});\n")
        holder.stdin.close()
        holder.wait(60)
    finally:
        holder.kill()
        holder.wait(60)
    results = [w.finish() for w in opens]
    assert [o for ops in results for o in ops if not o["ok"]] == []


# ---------------------------------------------------------------------------
# lumarith-server in front of a cluster store.

SERVER_START_TIMEOUT = 60


@pytest.fixture(scope="module")
def served(cluster, tmp_path_factory):
    """Two servers on one cluster store: (conf, [socket A, socket B])."""
    binary_or_skip()
    home = tempfile.mkdtemp(prefix="lcs-", dir="/tmp")  # short socket paths
    conf = new_store(cluster, tmp_path_factory.mktemp("served"))
    servers = []
    try:
        for name in "ab":
            server = Server(None, "--cluster", conf,
                            socket=os.path.join(home, name),
                            log_path=os.path.join(home, f"{name}.log"))
            servers.append(server)
            server.start(wait=False).wait_ready(SERVER_START_TIMEOUT)
        yield conf, [s.sock for s in servers]
        for s in servers:
            assert s.stop() == 0, s.log()[-2000:]
    finally:
        for s in servers:
            s.close()
        shutil.rmtree(home, ignore_errors=True)


def redis_cli(sock, *args, data=None):
    result = subprocess.run(["redis-cli", "-s", sock, *args], input=data,
                            capture_output=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return result.stdout


def lumarith_put(sock, key, data):
    with lumarith.connect(sock, timeout=120) as store:
        store.put(key, data)


def lumarith_get(sock, key):
    with lumarith.connect(sock, timeout=120) as store:
        return store.get(key)


def redis_set(sock, key, data):
    # -x: the value is standard input, byte for byte.
    assert redis_cli(sock, "-x", "SET", key, data=data) == b"OK\n"


def redis_get(sock, key):
    out = redis_cli(sock, "GET", key)
    assert out.endswith(b"\n")
    return out[:-1]


# (writer, the server it writes through, reader, the server it reads from,
# value size): each server sees what the other one wrote.
SERVED_CASES = [
    (lumarith_put, 0, lumarith_get, 1, 10),
    (lumarith_put, 1, lumarith_get, 0, LARGE),
    (redis_set, 0, redis_get, 1, 10),
    (redis_set, 1, lumarith_get, 0, LARGE),
    (lumarith_put, 0, redis_get, 1, 100),
]


@pytest.mark.parametrize(
    "writer, via, reader, seen_by, size", SERVED_CASES,
    ids=[f"{w.__name__}-{'ab'[v]}-{r.__name__}-{'ab'[s]}-{n}"
         for w, v, r, s, n in SERVED_CASES])
def test_servers_share_the_cluster_store(served, writer, via, reader,
                                         seen_by, size):
    _, socks = served
    key = f"served-{writer.__name__}-{via}-{size}"
    # redis-cli prints a reply as text: printable bytes for its GET.
    data = (bytes(random.Random(size).choices(b"abcdefgh", k=size))
            if reader is redis_get else value_of(size, size))
    writer(socks[via], key, data)
    assert reader(socks[seen_by], key) == data


def test_served_cluster_store_maintenance(served):
    """A delete through one server is seen by the other; the checker,
    recount and the settings run against the cluster store."""
    conf, socks = served
    a = lumarith.connect(socks[0], timeout=120)
    b = lumarith.connect(socks[1], timeout=120)
    try:
        assert a.settings()["path"] == conf
        a.put("maint-large", value_of(5, LARGE))
        b.delete("maint-large")
        with pytest.raises(lumarith.NotFoundError):
            a.get("maint-large")
        report = b.check()
        assert report["ok"], report
        assert findings(report) == {}
        assert a.recount() == 0
    finally:
        a.close()
        b.close()


def test_served_cluster_store_refuses_a_multi_block(served):
    """A cluster store has no one transaction for a MULTI block's writes:
    EXEC refuses the block whole, and nothing of it is applied."""
    import redis

    _, socks = served
    r = redis.Redis(unix_socket_path=socks[0], socket_timeout=120)
    try:
        r.set("block-kept", "before")
        pipe = r.pipeline()
        pipe.set("block-new", "x")
        pipe.delete("block-kept")
        with pytest.raises(redis.exceptions.ExecAbortError,
                           match="cannot apply a block's writes"):
            pipe.execute()
        assert r.mget("block-new", "block-kept") == [None, b"before"]
    finally:
        r.close()


# ---------------------------------------------------------------------------
# The lumarith command with a cluster configuration as PATH.


# The console script installed beside this interpreter.
LUMARITH = os.path.join(os.path.dirname(sys.executable), "lumarith")


def lumarith_cmd(args, env=None, timeout=120):
    return subprocess.run(
        [LUMARITH, *args], capture_output=True,
        timeout=timeout, stdin=subprocess.DEVNULL,
        env=None if env is None else {**os.environ, **env})


def test_command_on_a_cluster_configuration(cluster, tmp_path):
    """The commands in order on one cluster store, each with its exit
    status and what it prints. A put that dies after its upload leaves a
    pin that check notes and repair takes back."""
    conf = new_store(cluster, tmp_path / "store")
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "a.txt").write_bytes(b"hello\n")
    (tree / "sub" / "b.txt").write_bytes(b"hello\n")
    big = value_of(7, 300_000)
    (tree / "sub" / "big.bin").write_bytes(big)
    (tmp_path / "crash.bin").write_bytes(value_of(8, LARGE))
    out = tmp_path / "out.bin"
    dest = tmp_path / "checkpoint"
    crash_after_upload = {"LUMARITH_TEST_CLUSTER_CRASH": "after_upload"}
    # (arguments, environment, exit status, what stdout has: all of it as a
    # string, or a list of parts; parts it must not have; its stderr)
    rows = [
        (["ingest", conf, tree], None, 0,
         ["files:        3\n", "dedup ratio:  1.50 keys per object "
          "(3 keys, 2 objects in the store)\n"], [], ""),
        (["ls", conf], None, 0, "a.txt\nsub/b.txt\nsub/big.bin\n", [], ""),
        (["get", conf, "a.txt"], None, 0, "hello\n", [], ""),
        (["get", conf, "sub/big.bin", "-o", out], None, 0, "", [], ""),
        (["info", conf], None, 0,
         [f"store:         {conf}\n", "keys:          3\n",
          "objects:       2\n", "normalization: none (recorded)\n"], [],
         ""),
        (["put", conf, "crashed", tmp_path / "crash.bin"],
         crash_after_upload, 86, "", [], ""),
        (["get", conf, "crashed"], None, 1, "", [],
         f"lumarith: no key crashed in {conf}\n"),
        (["check", conf], None, 0,
         ["note        stale_pin: 1 (e.g. ",
          "result:     ok, no corruption found\n"], ["CORRUPTION"], ""),
        (["repair", conf], None, 0,
         f"{conf}: reference counts of 1 objects set from their keys\n", [],
         ""),
        (["check", conf], None, 0,
         ["keys:    3\n", "objects: 2\n",
          "result:     ok, no corruption found\n"], ["note", "CORRUPTION"], ""),
        (["repair", conf], None, 0,
         f"{conf}: every reference count matches its keys; nothing "
         "changed\n", [], ""),
        (["checkpoint", conf, dest], None, 1, "", [],
         "lumarith: checkpoint: Not implemented: a cluster store has no "
         "checkpoint: back up its PostgreSQL database (pg_dump) and its "
         "RADOS pool\n"),
    ]
    for args, env, status, wanted, unwanted, stderr in rows:
        result = lumarith_cmd([str(a) for a in args], env)
        stdout = result.stdout.decode()
        where = f"lumarith {args[0]}: {stdout}{result.stderr.decode()}"
        assert result.returncode == status, where
        if isinstance(wanted, str):
            assert stdout == wanted, where
        else:
            assert [w for w in wanted if w not in stdout] == [], where
        assert [u for u in unwanted if u in stdout] == [], where
        # The crashed put's own output is whatever it had written by then.
        if status != 86:
            assert result.stderr.decode() == stderr, where
    assert out.read_bytes() == big
    assert not dest.exists()


def test_commands_use_the_settings_the_cluster_store_recorded(cluster,
                                                              tmp_path):
    """A cluster store records its time to live and normalization mode as
    a local store does; every command, stored_settings and `lumarith serve
    --cluster` use them."""
    conf = new_store(cluster, tmp_path / "store")
    (tmp_path / "value").write_bytes(b"short-lived")
    # The open that creates the store records the time to live it is given.
    created = lumarith_cmd(["put", conf, "k", str(tmp_path / "value"),
                            "--ttl", "1"])
    assert created.returncode == 0, created.stderr
    time.sleep(1.1)
    recorded = subprocess.run(
        [sys.executable, "-c", "import lumarith, sys; "
         "print(lumarith.stored_settings(sys.argv[1]))", conf],
        capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
    assert recorded.stdout.decode() == (
        "{'normalization_mode': <NormalizationMode.NONE: 0>, "
        "'default_ttl_seconds': 1, 'dedup_mode': <DedupMode.EXACT: 0>}\n"
    ), recorded.stderr
    # (arguments, exit status, parts of stdout, start of stderr)
    rows = [
        (["info", conf], 0, ["expired:       1\n",
                             "normalization: none (recorded)\n",
                             "time to live:  1s (recorded)\n"], ""),
        (["get", conf, "k"], 1, [], f"lumarith: key k in {conf} has expired"),
        (["put", conf, "k2", tmp_path / "value", "--normalize", "ascii"], 2,
         [], f"lumarith: store at {conf} was created with --normalize none"),
        (["sweep", conf], 0, ["removed 1 object, 11 B; 0 B of objects left"],
         ""),
        (["info", conf], 0, ["objects:       0\n", "expired:       0\n"], ""),
    ]
    for args, status, wanted, stderr in rows:
        result = lumarith_cmd([str(a) for a in args])
        stdout = result.stdout.decode()
        where = f"lumarith {args[0]}: {stdout}{result.stderr.decode()}"
        assert result.returncode == status, where
        assert [w for w in wanted if w not in stdout] == [], where
        assert result.stderr.decode().startswith(stderr), where

    sock = os.path.join(tempfile.mkdtemp(prefix="lsv-", dir="/tmp"), "s.sock")
    server = subprocess.Popen(
        [LUMARITH, "serve", "--cluster", conf, "--unix", sock],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 60
        while lumarith.remote.probe(sock, timeout=1.0) is None:
            assert server.poll() is None, server.stderr.read().decode()
            assert time.monotonic() < deadline, "the server did not start"
            time.sleep(0.05)
        with lumarith.connect(sock, timeout=120) as served:
            assert served.settings()["default_ttl_seconds"] == 1
    finally:
        server.terminate()
        try:
            server.wait(60)
        finally:
            server.kill()
            server.wait()
            server.stderr.close()
            shutil.rmtree(os.path.dirname(sock), ignore_errors=True)


def test_ingest_skips_keys_too_long_and_maintenance_counts(cluster,
                                                            tmp_path):
    """A file whose key is longer than the store takes is skipped and
    counted; the others are stored. Maintenance then reports what the
    whole store holds, as info does, not only what it wrote itself."""
    from lumarith.cli import human_size

    conf = new_store(cluster, tmp_path / "store")
    tree = tmp_path / "tree"
    deep = tree.joinpath("deep", *["d" * 200] * 11)
    deep.mkdir(parents=True)
    (deep / "far.txt").write_bytes(b"far away\n")
    for name, seed, size in (("a.txt", 1, 1000), ("b.bin", 2, LARGE),
                             ("z.txt", 3, 500)):
        (tree / name).write_bytes(value_of(seed, size))
    key_bytes = len(os.path.relpath(deep / "far.txt", tree).encode())
    assert key_bytes > 2048

    ingest = lumarith_cmd(["ingest", conf, str(tree)])
    out, err = ingest.stdout.decode(), ingest.stderr.decode()
    assert ingest.returncode == 1, out + err
    assert "files:        3 (1 skipped)\n" in out, out
    assert err == (f"skipped {deep}/far.txt: key is {key_bytes} bytes; a "
                   "cluster store takes keys of at most 2048 bytes\n"), err
    listed = lumarith_cmd(["ls", conf]).stdout.decode()
    assert listed == "a.txt\nb.bin\nz.txt\n", listed

    def held():
        info = lumarith_cmd(["info", conf, "--json"])
        return json.loads(info.stdout)["logical_bytes"]

    assert held() == 1000 + LARGE + 500
    for args in (["prune", conf, "--max-age", "1d"], ["sweep", conf],
                 ["evict", conf, "--target", str(LARGE + 600)]):
        result = lumarith_cmd(args)
        assert result.returncode == 0, result.stderr
        left = f"; {human_size(held())} of objects left\n"
        assert result.stdout.decode().endswith(left), result.stdout
    assert 0 < held() <= LARGE + 600


# ---------------------------------------------------------------------------
# Refused configurations.


def closed_port():
    """A loopback TCP port that nothing listens on (just released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def set_key(conf, key, value):
    lines = [line for line in Path(conf).read_text().splitlines()
             if not line.startswith(f"{key} =")]
    Path(conf).write_text("\n".join(lines + [f"{key} = {value}"]) + "\n")


def unreachable_postgres(conf, directory):
    words = [w for w in read_conf(conf)["postgres"].split()
             if not w.startswith("port=")]
    set_key(conf, "postgres", " ".join(words + [f"port={closed_port()}"]))


def wrong_password(conf, directory):
    fields = dict(w.split("=", 1) for w in read_conf(conf)["postgres"].split()
                  if w.startswith(("port=", "passfile=")))
    passfile = Path(directory) / "wrong.pgpass"
    passfile.write_text(
        f"127.0.0.1:{fields['port']}:lumarith:lumarith:not-the-password\n")
    passfile.chmod(0o600)
    set_key(conf, "postgres", read_conf(conf)["postgres"].replace(
        f"passfile={fields['passfile']}", f"passfile={passfile}"))


def missing_pool(conf, directory):
    set_key(conf, "rados_pool", "no_such_pool")


def missing_ceph_conf(conf, directory):
    set_key(conf, "ceph_conf", Path(directory) / "absent.conf")


def unknown_key(conf, directory):
    with open(conf, "a") as f:
        f.write("colour = blue\n")


# (how the configuration is spoiled, the exception, what its message says)
BAD_CONFIGURATIONS = [
    (unreachable_postgres, "IOError", ["PostgreSQL: ", "Connection refused"]),
    (wrong_password, "IOError",
     ["PostgreSQL: ", "password authentication failed for user \"lumarith\""]),
    (missing_pool, "InvalidArgumentError",
     ["RADOS pool no_such_pool does not exist"]),
    (missing_ceph_conf, "IOError", ["RADOS: cannot read ", "absent.conf"]),
    (unknown_key, "InvalidArgumentError", ["cluster.conf:", "unknown key colour"]),
]


@pytest.mark.parametrize("spoil, error, phrases", BAD_CONFIGURATIONS,
                         ids=[c[0].__name__ for c in BAD_CONFIGURATIONS])
def test_bad_configuration_is_refused_and_creates_nothing(
        cluster, tmp_path, spoil, error, phrases):
    conf = new_store(cluster, tmp_path / "store")
    name = read_conf(conf)["rados_namespace"]
    spoil(conf, tmp_path)
    result = run_role("open", timeout=120, conf=conf)
    assert not result["ok"], result
    assert result["err"] == error, result
    assert [p for p in phrases if p not in result["msg"]] == [], result
    assert psql(cluster.postgres, "SELECT count(*) FROM pg_tables "
                f"WHERE schemaname = '{name}'") == ["0"]
    assert rados_objects(cluster, name) == []
