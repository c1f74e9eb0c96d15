"""Kill-and-recover testing: a writer process is killed with SIGKILL at random
moments; after each kill the store is reopened, checked for damage, and
compared with what the writer had been told succeeded.

Run on demand for a long run:

    .venv/bin/python tests/python/crash_driver.py --cycles 200

The writer logs every operation to a file before it starts it ("B") and
after it returned ("E"), and every completed flush ("F"). Writes reach the
log with unbuffered write calls, so they survive the kill like the store's
own log does. After a kill the store must hold exactly the effect of every
completed operation; the one operation in flight may or may not have taken
effect. That contains the weaker promise of the API: everything
acknowledged before the last completed flush is there.
"""

import argparse
import os
import random
import signal
import subprocess
import sys
import time

import lumarith

KEYS = [f"k{i}" for i in range(16)]
SMALL = [(f"content-{i}-" * (1 + i * 7)).encode() for i in range(6)]
# On both sides of the default min_blob_size, most in blob files.
LARGE = [(f"large-{i}-" * (600 + i * 4000)).encode() for i in range(6)]
CONTENTS = SMALL


def writer(store_path, log_path, seed, large):
    """Runs random puts, overwrites and deletes until killed. With `large`
    values, write buffers are small enough that flushes, which write the
    blob files, run all the time."""
    global CONTENTS
    CONTENTS = LARGE if large else SMALL
    rng = random.Random(seed)
    fd = os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    opts = lumarith.Options()
    opts.enable_gc = rng.random() < 0.7
    if large:
        opts.memtable_budget_bytes = 256 << 10
    store = lumarith.Store.open(store_path, opts)
    os.write(fd, b"S\n")
    while True:
        r = rng.random()
        key = rng.choice(KEYS)
        if r < 0.1:
            store.flush()
            os.write(fd, b"F\n")
        elif r < 0.7:
            value = rng.randrange(len(CONTENTS))
            os.write(fd, f"B put {key} {value}\n".encode())
            store.put(key, CONTENTS[value])
            os.write(fd, b"E\n")
        else:
            os.write(fd, f"B del {key}\n".encode())
            try:
                store.delete(key)
            except lumarith.NotFoundError:
                pass
            os.write(fd, b"E\n")


def read_state(store):
    return {k: store.get(k) for k in store.list_keys()}


def apply(state, op):
    state = dict(state)
    if op[0] == "put":
        state[op[1]] = CONTENTS[int(op[2])]
    else:
        state.pop(op[1], None)
    return state


def expected_states(before, log_text):
    """The state after the completed operations, and the state with the op
    in flight applied too (when there is one)."""
    state = before
    in_flight = None
    flushed = dict(before)
    for line in log_text.splitlines():
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "B":
            in_flight = parts[1:]
        elif parts[0] == "E":
            state = apply(state, in_flight)
            in_flight = None
        elif parts[0] == "F":
            flushed = dict(state)
    candidates = [state]
    if in_flight is not None:
        candidates.append(apply(state, in_flight))
    return candidates, flushed


def run(cycles, workdir, seed=0, min_ms=30, max_ms=400, verbose=False,
        large=False):
    """Runs `cycles` kill cycles, with values in blob files when `large`;
    returns a summary dict. Raises AssertionError on the first damage or
    lost write."""
    global CONTENTS
    CONTENTS = LARGE if large else SMALL
    rng = random.Random(seed)
    store_path = os.path.join(workdir, "store")
    log_path = os.path.join(workdir, "ops.log")
    state = {}
    ops_total = 0
    in_flight_applied = 0
    for cycle in range(cycles):
        if os.path.exists(log_path):
            os.remove(log_path)
        proc = subprocess.Popen(
            [sys.executable, __file__, "--writer", store_path, log_path,
             str(rng.randrange(1 << 30)), str(int(large))])
        # Let it open the store before the clock starts.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if os.path.exists(log_path) and os.path.getsize(log_path) > 0:
                break
            if proc.poll() is not None:
                raise AssertionError(f"writer exited early: {proc.returncode}")
            time.sleep(0.005)
        time.sleep(rng.uniform(min_ms, max_ms) / 1000)
        proc.send_signal(signal.SIGKILL)
        proc.wait()

        with open(log_path) as f:
            log_text = f.read()
        candidates, flushed = expected_states(state, log_text)
        ops_total += log_text.count("\nE") + log_text.startswith("E")

        report = lumarith.check(store_path)
        assert report["ok"], f"cycle {cycle}: damage {report['findings']}"
        assert "dangling_key" not in report["findings"], report["findings"]
        with lumarith.Store.open(store_path) as store:
            actual = read_state(store)
        for key, value in flushed.items():
            # Keys untouched since the last flush must read as flushed.
            if all(c.get(key) == value for c in candidates):
                assert actual.get(key) == value, (
                    f"cycle {cycle}: flushed {key} lost")
        assert actual in candidates, (
            f"cycle {cycle}: state differs from every possible outcome")
        if len(candidates) > 1 and actual == candidates[1]:
            in_flight_applied += 1
        state = actual
        if verbose:
            print(f"cycle {cycle}: {len(actual)} keys, ok", flush=True)
    return {"cycles": cycles, "operations": ops_total,
            "in_flight_applied": in_flight_applied}


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--writer":
        writer(sys.argv[2], sys.argv[3], int(sys.argv[4]),
               bool(int(sys.argv[5])))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--workdir", default=None)
    parser.add_argument("--large", action="store_true",
                        help="values in blob files, flushed all the time")
    args = parser.parse_args()
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        summary = run(args.cycles, args.workdir or tmp, args.seed,
                      verbose=True, large=args.large)
    print(f"{summary['cycles']} kill cycles, {summary['operations']} "
          f"completed operations, 0 anomalies "
          f"(in-flight operation applied in {summary['in_flight_applied']})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
