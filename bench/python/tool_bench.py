"""The lumarith command and the storage operations behind it, measured.

    .venv/bin/python bench/python/tool_bench.py [--objects N] [--doc DIR]

Rows (written to bench/results/tool.md):
- ingest of DIR (default /usr/share/doc) by ``lumarith ingest`` beside the
  Python example that puts file by file (examples/quickstart.py), each a
  whole process on a fresh store, interleaved, medians of five;
- disk usage of a 50 MiB store of unique values, after deleting half of
  the keys and after ``compact()``;
- peak resident memory of ``lumarith ls`` (and ``ls -l``) over N keys
  (default 1,000,000), beside the same listing stopped after 1,000 keys;
- Store.open on N objects with and without ``count_bytes_on_open``,
  medians of three, each in a fresh process.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import lumarith
from benchkit import BIN, ROOT, timed



def run_process(args):
    """Wall time of one child process."""
    return timed(lambda: subprocess.run(args, check=True,
                                        stdout=subprocess.DEVNULL))


def peak_rss_kib(args):
    """Peak resident memory of one process, through /usr/bin/time."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M", *args], check=True,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True)
    return int(out.stderr.strip().splitlines()[-1])


def bench_ingest(doc, base, reps=5):
    """Medians of whole-process times on fresh stores, interleaved."""
    tool, example = [], []
    for _ in range(reps):
        store = os.path.join(base, "ingest")
        tool.append(run_process([os.path.join(BIN, "lumarith"), "ingest",
                                 store, doc]))
        shutil.rmtree(store)
        example.append(run_process([
            sys.executable, os.path.join(ROOT, "examples", "quickstart.py"),
            doc, store]))
        shutil.rmtree(store)
    from lumarith import cli

    files = sum(1 for _ in cli._walk_files(doc))  # regular files, as stored
    return files, statistics.median(tool), statistics.median(example)


def bench_compact(base):
    path = os.path.join(base, "compact")
    value_bytes, count = 4096, (50 << 20) // 4096
    with lumarith.open(path) as store:
        for start in range(0, count, 500):
            store.put_many((f"k{i}", os.urandom(value_bytes))
                           for i in range(start, min(start + 500, count)))
        store.compact()
        full = store.disk_usage()
        store.delete_many(f"k{i}" for i in range(0, count, 2))
        deleted = store.disk_usage()
        started = time.perf_counter()
        store.compact()
        elapsed = time.perf_counter() - started
        compacted = store.disk_usage()
    shutil.rmtree(path)
    return full, deleted, compacted, elapsed


def build_store(path, n):
    with lumarith.open(path) as store:
        for start in range(0, n, 1000):
            store.put_many((b"key-%010d" % i, b"value-%026d" % i)
                           for i in range(start, min(start + 1000, n)))


def bench_ls(path):
    lumarith_bin = os.path.join(BIN, "lumarith")
    return {
        "ls, first 1,000 keys": peak_rss_kib(
            [lumarith_bin, "ls", path, "--limit", "1000"]),
        "ls, all keys": peak_rss_kib([lumarith_bin, "ls", path]),
        "ls -l, all keys": peak_rss_kib([lumarith_bin, "ls", "-l", path]),
    }


OPEN_SCRIPT = """
import sys, time, lumarith
options = lumarith.Options()
options.count_bytes_on_open = sys.argv[2] == "1"
started = time.perf_counter()
store = lumarith.Store.open(sys.argv[1], options)
elapsed = time.perf_counter() - started
print(elapsed, store.total_bytes)
store.close()
"""


def bench_open(path, reps=3):
    out = {}
    for count in (0, 1, 0, 1, 0, 1)[:2 * reps]:
        result = subprocess.run(
            [sys.executable, "-c", OPEN_SCRIPT, path, str(count)],
            check=True, capture_output=True, text=True)
        seconds, total = result.stdout.split()
        out.setdefault(count, []).append((float(seconds), int(total)))
    return {count: (statistics.median(s for s, _ in runs), runs[0][1])
            for count, runs in out.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objects", type=int, default=1_000_000)
    parser.add_argument("--doc", default="/usr/share/doc")
    parser.add_argument("--out",
                        default=os.path.join(ROOT, "bench", "results",
                                             "tool.md"))
    args = parser.parse_args()
    lines = [
        "# The lumarith command and storage operations",
        "",
        f"Machine: {os.cpu_count()} cores, {platform.platform()}, RocksDB "
        f"{lumarith._rocksdb['version']} ({lumarith._rocksdb['source']}, "
        f"{lumarith._rocksdb['build']}), load average "
        f"{os.getloadavg()[0]:.1f} at the start. Command: "
        "`.venv/bin/python bench/python/tool_bench.py`.",
        "",
        "| row | figure |",
        "|---|---|",
    ]
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR")) as base:
        files, tool, example = bench_ingest(args.doc, base)
        lines += [
            f"| ingest {args.doc} ({files:,} files), `lumarith ingest`, "
            f"whole process | {tool:.2f} s ({files / tool:,.0f} files/s) |",
            f"| the same, examples/quickstart.py (one put per file) | "
            f"{example:.2f} s ({files / example:,.0f} files/s) |",
        ]
        print("\n".join(lines[-2:]), flush=True)

        full, deleted, compacted, seconds = bench_compact(base)
        lines += [
            f"| 50 MiB of unique 4 KiB values, disk usage | {full:,} B |",
            f"| after deleting half of the keys | {deleted:,} B |",
            f"| after compact() ({seconds:.2f} s) | {compacted:,} B "
            f"({1 - compacted / full:.1%} less than full) |",
        ]
        print("\n".join(lines[-3:]), flush=True)

        path = os.path.join(base, "million")
        started = time.perf_counter()
        build_store(path, args.objects)
        print(f"built {args.objects:,} objects in "
              f"{time.perf_counter() - started:.0f} s", flush=True)
        for name, kib in bench_ls(path).items():
            lines.append(f"| `lumarith {name}` of {args.objects:,}, peak "
                         f"RSS | {kib / 1024:.0f} MiB |")
            print(lines[-1], flush=True)
        opened = bench_open(path)
        for count, (seconds, total) in sorted(opened.items()):
            lines.append(
                f"| Store.open on {args.objects:,} objects, "
                f"count_bytes_on_open={bool(count)} | {seconds * 1000:.0f} ms "
                f"(total_bytes {total:,}) |")
            print(lines[-1], flush=True)
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
