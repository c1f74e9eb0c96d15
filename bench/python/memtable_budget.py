"""Puts against the write-buffer memory budget.

    .venv/bin/python bench/python/memtable_budget.py [--seconds S] [--reps N]
        [--budgets 64,16,8,4,2] [--baseline OTHER_VENV/bin/python]

One process puts 140-byte values under fresh keys for S seconds (default 3)
into a fresh store opened with ``Options.memtable_budget_bytes`` at each
budget (MiB), and counts the puts and the table files the store holds when
the time is up. Each row gives the medians of N repetitions (default 3),
interleaved across the budgets and, with --baseline, across the two builds
(another virtual environment's Python, for example one with the commit
before a change). Writes bench/results/memtable_budget.txt.
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile

from benchkit import ROOT


# Runs in the Python being measured; prints puts/s and table files.
ONE_RUN = r"""
import glob, json, os, sys, time
import lumarith
path, budget, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
opts = lumarith.Options()
opts.memtable_budget_bytes = budget
value = b"v" * 140
with lumarith.Store.open(path, opts) as store:
    n = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(100):
            store.put(b"k%012d" % n, value + str(n % 97).encode())
            n += 1
        now = time.perf_counter()
        if now >= deadline:
            break
    rate = n / (now - start)
    tables = len(glob.glob(os.path.join(path, "*.sst")))
print(json.dumps({"rate": rate, "tables": tables}))
"""


def run(python, budget_mib, seconds):
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run(
            [python, "-c", ONE_RUN, os.path.join(tmp, "db"),
             str(budget_mib << 20), str(seconds)],
            check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--budgets", default="64,16,8,4,2")
    parser.add_argument("--baseline", help="another build's Python")
    parser.add_argument("--out", default=os.path.join(
        ROOT, "bench", "results", "memtable_budget.txt"))
    args = parser.parse_args()
    budgets = [int(b) for b in args.budgets.split(",")]
    builds = {"lumarith": sys.executable}
    if args.baseline:
        builds["baseline"] = args.baseline
    results = {(b, name): [] for b in budgets for name in builds}
    for _ in range(args.reps):
        for budget in budgets:
            for name, python in builds.items():
                results[budget, name].append(
                    run(python, budget, args.seconds))

    lines = [f"# memtable_budget_bytes against put rate: {args.seconds:g} s "
             f"of 140-byte puts, medians of {args.reps}",
             f"# {platform.node()}, {os.cpu_count()} CPUs",
             "budget MiB | " + " | ".join(
                 f"{name} puts/s | {name} tables" for name in builds)]
    for budget in budgets:
        cells = []
        for name in builds:
            runs = results[budget, name]
            cells.append("%d | %d" % (
                statistics.median(r["rate"] for r in runs),
                statistics.median(r["tables"] for r in runs)))
        lines.append(f"{budget} | " + " | ".join(cells))
    text = "\n".join(lines) + "\n"
    print(text, end="")
    with open(args.out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
