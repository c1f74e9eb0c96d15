"""Disk and memory over many calls: do they follow the data or the calls?

    .venv/bin/python bench/soak.py [--calls 200000] [--cycles 100]
        [--rss-calls 1500000] [--json OUT]

Three measurements, each on a fresh store in a temporary directory:

1. disk: put/get/delete calls in random order on 2,000 keys, then the
   store's files by kind (write-ahead logs, tables, info logs, the rest)
   while it is open, after close, and after a reopen;
2. cycles: open, 100 puts, close, repeated; the files left and the time of
   the last open;
3. rss: resident memory every tenth of a run of put/get/delete calls on
   20,000 keys with distinct values.

The figures are the report; nothing here passes or fails. To compare two
builds, run the same command against each installed package (for example
with PYTHONPATH pointing at another build).
"""

import argparse
import json
import os
import random
import resource
import tempfile
import time

import lumarith

MIB = 1024 * 1024


def files_by_kind(path):
    """Bytes (apparent and allocated) and counts of the store's files."""
    kinds = {}
    for name in os.listdir(path):
        st = os.stat(os.path.join(path, name))
        if name.endswith(".log"):
            kind = "wal"
        elif name.endswith(".sst"):
            kind = "table"
        elif name.startswith("LOG"):
            kind = "info_log"
        else:
            kind = "other"
        k = kinds.setdefault(kind, {"files": 0, "bytes": 0, "allocated": 0})
        k["files"] += 1
        k["bytes"] += st.st_size
        k["allocated"] += st.st_blocks * 512
    total = {f: sum(k[f] for k in kinds.values())
             for f in ("files", "bytes", "allocated")}
    return {"total": total, **kinds}


def rss_mib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def disk_run(base, calls, seed=1):
    path = os.path.join(base, "disk")
    rng = random.Random(seed)
    live = {}
    store = lumarith.open(path)
    for _ in range(calls):
        key = f"key-{rng.randrange(2000)}"
        op = rng.random()
        if op < 0.4:
            value = os.urandom(28).hex().encode()  # 56 bytes, never shared
            store.put(key, value)
            live[key] = len(value)
        elif op < 0.8:
            store.get(key, None)
        elif key in live:
            store.delete(key)
            del live[key]
    result = {"calls": calls, "live_keys": len(live),
              "live_value_bytes": sum(live.values()),
              "open": files_by_kind(path)}
    store.close()
    result["closed"] = files_by_kind(path)
    t0 = time.perf_counter()
    store = lumarith.open(path)
    result["reopen_s"] = time.perf_counter() - t0
    result["reopened"] = files_by_kind(path)
    store.close()
    return result


def cycles_run(base, cycles):
    path = os.path.join(base, "cycles")
    open_s = []
    for c in range(cycles):
        t0 = time.perf_counter()
        store = lumarith.open(path)
        open_s.append(time.perf_counter() - t0)
        for i in range(100):
            store.put(f"c{c}-{i}", f"value {c} {i}".encode() * 4)
        store.close()
    return {"cycles": cycles, "first_open_s": open_s[0],
            "last_open_s": open_s[-1], "files": files_by_kind(path)}


def rss_run(base, calls, seed=2):
    path = os.path.join(base, "rss")
    rng = random.Random(seed)
    store = lumarith.open(path)
    samples = [(0, rss_mib())]
    step = max(1, calls // 10)
    for n in range(1, calls + 1):
        key = f"key-{rng.randrange(20000)}"
        op = rng.random()
        if op < 0.5:
            store.put(key, b"%d-%s" % (n, b"x" * 100))
        elif op < 0.9:
            store.get(key, None)
        else:
            store.get(key, None) is not None and store.delete(key)
        if n % step == 0:
            samples.append((n, rss_mib()))
    store.close()
    return {"calls": calls, "rss_mib": samples,
            "max_rss_mib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            / 1024}


def mib(n):
    return f"{n / MIB:.2f} MiB"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--rss-calls", type=int, default=1_500_000)
    parser.add_argument("--json", help="also write the figures here")
    args = parser.parse_args()
    report = {"lumarith": lumarith.__file__}
    with tempfile.TemporaryDirectory(prefix="lumarith-soak-") as base:
        d = report["disk"] = disk_run(base, args.calls)
        print(f"disk: {d['calls']} calls, {d['live_keys']} live keys, "
              f"{mib(d['live_value_bytes'])} live values")
        for stage in ("open", "closed", "reopened"):
            f = d[stage]
            wal = f.get("wal", {"bytes": 0, "files": 0})
            table = f.get("table", {"bytes": 0})
            info = f.get("info_log", {"bytes": 0})
            print(f"  {stage:9} total {mib(f['total']['bytes'])} "
                  f"(allocated {mib(f['total']['allocated'])}): "
                  f"wal {mib(wal['bytes'])} in {wal['files']}, "
                  f"tables {mib(table['bytes'])}, info logs {mib(info['bytes'])}")
        print(f"  reopen took {d['reopen_s']:.3f} s")
        c = report["cycles"] = cycles_run(base, args.cycles)
        f = c["files"]
        print(f"cycles: {c['cycles']} x (open, 100 puts, close): "
              f"{f['total']['files']} files, {mib(f['total']['bytes'])}; "
              f"wal files {f.get('wal', {}).get('files', 0)}, "
              f"info log files {f.get('info_log', {}).get('files', 0)}; "
              f"open {c['first_open_s']:.3f} s first, "
              f"{c['last_open_s']:.3f} s last")
        r = report["rss"] = rss_run(base, args.rss_calls)
        print(f"rss: {r['calls']} calls: " + ", ".join(
            f"{n // 1000}k={m:.0f}" for n, m in r["rss_mib"]) + " MiB")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(report, out, indent=1)


if __name__ == "__main__":
    main()
