"""The checker on a store as ingest leaves it, beside a compacted copy.

    .venv/bin/python bench/python/check_bench.py [DIR ...] [--reps N]

Builds a store the way an operator does, with one ``lumarith ingest`` run
per DIR (default: two Python standard libraries found on this machine, or
/usr/share/doc twice under two prefixes), so that it holds the level-0 and
level-1 table files a store has before any manual compaction. A checkpoint
of it is then compacted. ``lumarith.check`` runs on both, interleaved,
``--reps`` times (default 3); the row gives the medians, the table-file
counts and the ratio, written to bench/results/check.md.
"""

import argparse
import glob
import os
import platform
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

import lumarith
from benchkit import BIN, ROOT



def default_sources():
    """Two standard libraries of different Python versions, when there are."""
    found = sorted(glob.glob(os.path.expanduser(
        "~/.pyenv/versions/3.1[0-3]*/lib/python3.1[0-3]")))
    if len(found) >= 2:
        return found[-2:]
    return [sysconfig.get_paths()["stdlib"], "/usr/share/doc"]


def tables(path):
    return len(glob.glob(os.path.join(path, "*.sst")))


def timed_check(path):
    started = time.perf_counter()
    report = lumarith.check(path)
    elapsed = time.perf_counter() - started
    if not report["ok"]:
        raise SystemExit(f"check of {path} found damage: {report['findings']}")
    return elapsed, report


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dirs", nargs="*")
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    sources = args.dirs or default_sources()
    work = tempfile.mkdtemp(prefix="lumarith-check-bench-")
    try:
        store = os.path.join(work, "store")
        for n, source in enumerate(sources):
            subprocess.run([os.path.join(BIN, "lumarith"), "ingest", store,
                            source, "--prefix", f"run{n}/"], check=True,
                           stdout=subprocess.DEVNULL)
        copy = os.path.join(work, "compacted")
        with lumarith.open(store) as s:
            s.checkpoint(copy)
        with lumarith.open(copy) as s:
            s.compact()
        times = {"as ingested": [], "compacted": []}
        report = None
        for _ in range(args.reps):
            for name, path in (("as ingested", store), ("compacted", copy)):
                elapsed, report = timed_check(path)
                times[name].append(elapsed)
        medians = {k: statistics.median(v) for k, v in times.items()}
        ratio = medians["as ingested"] / medians["compacted"]
        lines = [
            "# The checker before and after compaction",
            "",
            f"`{' '.join(['bench/python/check_bench.py'] + sys.argv[1:])}` on "
            f"{platform.node() or 'this machine'}, RocksDB "
            f"{lumarith._rocksdb['version']} ({lumarith._rocksdb['build']}); "
            f"sources: {', '.join(sources)}.",
            "",
            f"Store: {report['keys']:,} keys, {report['objects']:,} objects.",
            "",
            "| store | table files | check, median of "
            f"{args.reps} (s) |",
            "|---|---|---|",
            f"| as ingested | {tables(store)} | {medians['as ingested']:.2f} |",
            f"| compacted copy | {tables(copy)} | {medians['compacted']:.2f} |",
            "",
            f"Ratio as ingested / compacted: {ratio:.2f}.",
            "",
        ]
        text = "\n".join(lines)
        print(text)
        out = os.path.join(ROOT, "bench", "results", "check.md")
        with open(out, "w") as f:
            f.write(text)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
