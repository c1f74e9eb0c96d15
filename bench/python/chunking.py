"""Content-defined chunking beside whole-value dedup, side by side in one run:

    .venv/bin/python bench/python/chunking.py [--threshold BYTES] [--quick]

- the .py files of the standard library of every Python on the machine
  (each interpreter's sysconfig stdlib path, site-packages left out), each
  file one value, put in batches of 32 as `lumarith ingest` does: bytes
  saved and ingest throughput with chunking (at --threshold, 16 KiB by
  default) and without;
- gets of 1 MiB values, chunked and whole;
- 1,000 versions of a 256 KiB document, each with one random 100-byte
  edit: stored bytes, chunked and whole;
- 8 threads putting values that share chunks (a 32 KiB run of zeros and
  four shared blocks in every value): puts per second, and calls failed.
"""

import argparse
import glob
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import lumarith
from benchkit import in_threads

MiB = 1 << 20


def stdlib_dirs():
    pythons = sorted(glob.glob("/root/.pyenv/versions/*/bin/python3")) + \
        sorted(glob.glob("/usr/bin/python3.[0-9]*"))
    dirs = []
    for py in pythons:
        try:
            out = subprocess.run(
                [py, "-c", "import sysconfig;"
                 "print(sysconfig.get_paths()['stdlib'])"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                timeout=30, check=True).stdout.decode().strip()
        except (subprocess.SubprocessError, OSError):
            continue
        if os.path.isdir(out) and out not in dirs:
            dirs.append(out)
    return dirs


def corpus(dirs):
    files = []
    for root in dirs:
        for here, subdirs, names in os.walk(root):
            subdirs[:] = [d for d in subdirs
                          if d not in ("site-packages", "dist-packages")]
            for name in names:
                if name.endswith(".py"):
                    path = os.path.join(here, name)
                    try:
                        with open(path, "rb") as f:
                            files.append((path.encode(), f.read()))
                    except OSError:
                        pass
    return files


def open_store(path, threshold):
    options = lumarith.Options()
    options.chunk_min_value_bytes = threshold
    options.track_access_time = False
    return lumarith.open(path, options)


def stored_bytes(health):
    """Bytes of values the store keeps: whole values plus distinct chunks."""
    return (health["total_bytes"] - health["chunked_object_bytes"]
            + health["chunk_bytes"])


def ingest(path, files, threshold):
    with open_store(path, threshold) as store:
        started = time.perf_counter()
        for i in range(0, len(files), 32):
            store.put_many(files[i:i + 32])
        elapsed = time.perf_counter() - started
        return elapsed, stored_bytes(store.get_health())


def get_throughputs(tmp, threshold, n=64, passes=5, rounds=5):
    """MiB/s of 1 MiB gets, whole and chunked, in alternating passes: a
    median each, so that a slow moment of a shared machine falls on both."""
    values = [random.Random(i).randbytes(MiB) for i in range(n)]
    stores = {}
    try:
        for name, t in (("whole", 0), ("chunked", threshold)):
            store = stores[name] = open_store(os.path.join(tmp, "g-" + name), t)
            for i, v in enumerate(values):
                store.put(f"v{i}", v)
            assert store.object_info("v0")["chunked"] == (t != 0)
            for i in range(n):
                store.get(f"v{i}")  # warm
        rates = {name: [] for name in stores}
        for _ in range(passes):
            for name, store in stores.items():
                started = time.perf_counter()
                for _ in range(rounds):
                    for i in range(n):
                        store.get(f"v{i}")
                rates[name].append(
                    n * rounds * MiB / (time.perf_counter() - started))
        return {name: statistics.median(r) for name, r in rates.items()}
    finally:
        for store in stores.values():
            store.close()


def versions(path, threshold, count=1000, size=256 << 10):
    rng = random.Random(3)
    base = rng.randbytes(size)
    with open_store(path, threshold) as store:
        started = time.perf_counter()
        for i in range(count):
            at = rng.randrange(size - 100)
            store.put(f"doc{i}",
                      base[:at] + rng.randbytes(100) + base[at + 100:])
        elapsed = time.perf_counter() - started
        return stored_bytes(store.get_health()), elapsed


def contention(path, threshold, threads=8, seconds=5.0):
    zeros = bytes(32 << 10)
    shared = [random.Random(100 + i).randbytes(16 << 10) for i in range(4)]
    done = [0] * threads
    failed = [0] * threads
    with open_store(path, threshold) as store:
        deadline = time.monotonic() + seconds

        def work(t):
            rng = random.Random(t)
            while time.monotonic() < deadline:
                value = (zeros + shared[rng.randrange(4)] +
                         rng.randbytes(4000) + zeros)
                try:
                    store.put(f"t{t}/{rng.randrange(50)}", value)
                    done[t] += 1
                except lumarith.LumarithError:
                    failed[t] += 1

        in_threads(threads, work)
    return sum(done) / seconds, sum(failed)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--threshold", type=int, default=16384)
    ap.add_argument("--quick", action="store_true",
                    help="two stdlibs, 200 versions: a smoke run")
    args = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="lumarith-chunk-bench-")
    try:
        dirs = stdlib_dirs()
        if args.quick:
            dirs = dirs[:2]
        files = corpus(dirs)
        put = sum(len(v) for _, v in files)
        print(f"corpus: {len(files):,} .py files, {put / MiB:.1f} MiB, "
              f"from {len(dirs)} stdlibs: {', '.join(dirs)}")
        rows = {}
        for name, threshold in (("whole", 0), ("chunked", args.threshold)):
            elapsed, stored = ingest(os.path.join(tmp, "c-" + name), files,
                                     threshold)
            rows[name] = (put - stored, put / elapsed / MiB)
            print(f"  {name:8} saved {(put - stored) / MiB:7.1f} MiB "
                  f"({(put - stored) / put:5.1%}), ingest "
                  f"{put / elapsed / MiB:6.1f} MiB/s")
        print(f"  saved chunked/whole: {rows['chunked'][0] / rows['whole'][0]:.2f}x"
              f" (target >= 1.4x); ingest chunked/whole: "
              f"{rows['chunked'][1] / rows['whole'][1]:.2f}x (target >= 0.6x)")

        rates = get_throughputs(tmp, args.threshold)
        whole, chunked = rates["whole"], rates["chunked"]
        print(f"get 1 MiB (medians of 5 alternating passes): whole "
              f"{whole / MiB:.0f} MiB/s, chunked {chunked / MiB:.0f} MiB/s: "
              f"{chunked / whole:.2f}x (target >= 0.5x)")

        count = 200 if args.quick else 1000
        w_bytes, w_time = versions(os.path.join(tmp, "v-whole"), 0, count)
        c_bytes, c_time = versions(os.path.join(tmp, "v-chunked"),
                                   args.threshold, count)
        print(f"{count} versions of 256 KiB, one 100 B edit each: whole "
              f"{w_bytes / MiB:.1f} MiB in {w_time:.1f} s, chunked "
              f"{c_bytes / MiB:.2f} MiB in {c_time:.1f} s: "
              f"{c_bytes / w_bytes:.2%} (target <= 5%)")

        for name, threshold in (("whole", 0), ("chunked", args.threshold)):
            rate, failed = contention(os.path.join(tmp, "t-" + name),
                                      threshold)
            print(f"8 threads, shared chunks, {name:8}: {rate:6.0f} puts/s, "
                  f"{failed} failed")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
