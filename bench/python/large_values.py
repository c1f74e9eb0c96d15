"""Large values: lumarith beside diskcache and rocksdict, side by side.

    .venv/bin/python bench/python/large_values.py [--reps 3] [--sizes ...]
        [--write-amp] [--stored-again] [--corpus /usr/share/doc]
        [--out bench/results]

For each value size (100 B, 4 KiB, 64 KiB, 1 MiB, 16 MiB; random, so
incompressible) every store, on a fresh directory, puts each value once
(timed), then reads every key three times in a shuffled order (timed).
Repetitions are interleaved across stores and figures are medians, in MB/s
of value bytes (10^6 bytes).

--corpus also puts the files under a directory (compressible text), reads
them back, and reports the store's size on disk after close.

--stored-again puts 100 1 MiB values, then times putting each again under
a new key: a content-addressed store writes nothing the second time.

--write-amp writes 1 GiB of 1 MiB values onto 512 keys (each key written
twice, the second time with new content), closes the store, and reports the
bytes the process wrote to files per byte put: write(2) bytes (`wchar` of
/proc/self/io, which every file write of every thread counts) and the bytes
sent to the block device (`write_bytes` less `cancelled_write_bytes`). Then
it compacts the store and reports the same after compaction.

The lumarith measured is the one the running interpreter imports.
--baseline PYTHON adds "lumarith-base": the lumarith that interpreter
imports (another build, in another virtual environment), run in a
subprocess of its own on the same values, in turn with the other stores.
"""

import argparse
import gc
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(__file__))
import stores  # noqa: E402
from benchkit import key, timed  # noqa: E402

# (label, value bytes, number of values): about what the issue measured,
# and at least 80 MB of values per row above 100 B.
SIZES = {
    "100B": ("100 B", 100, 100_000),
    "4K": ("4 KiB", 4096, 20_000),
    "64K": ("64 KiB", 65536, 2_000),
    "1M": ("1 MiB", 1 << 20, 400),
    "16M": ("16 MiB", 16 << 20, 40),
}
GET_PASSES = 3


class Lumarith(stores.Lumarith):
    def compact(self):
        self.db.compact()
        return True


class Baseline:
    """lumarith-base: put_get and write_amp in a subprocess that runs this
    file with the baseline's interpreter."""
    name = "lumarith-base"
    python = None


def store_classes(names):
    by_name = {"lumarith": Lumarith, "diskcache": stores.DiskCache,
               "rocksdict": stores.RocksDict}
    return [by_name[n] for n in names]


def values_for(size_name, scale):
    label, size, count = SIZES[size_name]
    count = max(1, int(count * scale))
    rng = random.Random(size)
    values = [rng.randbytes(size) for _ in range(count)]
    order = list(range(count))
    rng.shuffle(order)
    return label, count, values, order


def in_baseline(*args):
    out = subprocess.run([Baseline.python, os.path.abspath(__file__),
                          "--worker", *map(str, args)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def worker(args):
    """The baseline's side: one measurement, printed as JSON."""
    base = tempfile.mkdtemp(prefix="lumarith-lvw-", dir=args.dir)
    try:
        if args.worker[0] == "write_amp":
            result = write_amp(Lumarith, base)
        else:
            size_name, scale = args.worker[0], float(args.worker[1])
            _, _, values, order = values_for(size_name, scale)
            result = put_get(Lumarith, base, values, order)
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print(json.dumps(result))


def put_get(cls, base, values, order):
    s = stores.fresh(cls, base, "lv")
    total = sum(len(v) for v in values)
    t_put = timed(lambda: [s.put(key(i), v) for i, v in enumerate(values)])
    keys = [key(i) for i in order]

    def reads():
        for _ in range(GET_PASSES):
            for k in keys:
                v = s.get(k)
                assert v is not None
                del v

    t_get = timed(reads)
    s.close()
    shutil.rmtree(s.path, ignore_errors=True)
    return total / t_put / 1e6, GET_PASSES * total / t_get / 1e6


def put_again(cls, base, values):
    """Puts of content the store already holds, under new keys: MB/s."""
    s = stores.fresh(cls, base, "again")
    for i, v in enumerate(values):
        s.put(key(i), v)
    n = len(values)
    t = timed(lambda: [s.put(key(n + i), v) for i, v in enumerate(values)])
    s.close()
    shutil.rmtree(s.path, ignore_errors=True)
    return sum(len(v) for v in values) / t / 1e6


def corpus_run(cls, base, files):
    s = stores.fresh(cls, base, "corpus")
    total = sum(len(v) for _, v in files)
    t_put = timed(lambda: [s.put(k, v) for k, v in files])
    t_get = timed(lambda: [s.get(k) for k, _ in files])
    s.close()
    disk = stores.dir_bytes(s.path)
    shutil.rmtree(s.path, ignore_errors=True)
    return total / t_put / 1e6, total / t_get / 1e6, disk / 2**20


def io_counters():
    out = {}
    with open("/proc/self/io") as f:
        for line in f:
            name, value = line.split(":")
            out[name] = int(value)
    return out


def written(before, after):
    wchar = after["wchar"] - before["wchar"]
    device = ((after["write_bytes"] - before["write_bytes"]) -
              (after["cancelled_write_bytes"] - before["cancelled_write_bytes"]))
    return wchar, device


def write_amp(cls, base, seed=5):
    """1 GiB of 1 MiB values onto 512 keys, each written twice."""
    rng = random.Random(seed)
    n_keys, passes, size = 512, 2, 1 << 20
    path = os.path.join(base, f"{cls.name}-wa")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    put = 0
    os.sync()
    start = io_counters()
    s = cls(path)
    for _ in range(passes):
        for i in range(n_keys):
            s.put(key(i), rng.randbytes(size))
            put += size
    s.close()
    os.sync()
    after_close = io_counters()
    disk_closed = stores.dir_bytes(path)
    s = cls(path)
    compacted = s.compact()
    s.close()
    os.sync()
    after_compact = io_counters()
    disk_compacted = stores.dir_bytes(path)
    shutil.rmtree(path, ignore_errors=True)
    w_close = written(start, after_close)
    w_compact = written(start, after_compact)
    return {
        "put MiB": put / 2**20,
        "wchar/put, at close": w_close[0] / put,
        "device/put, at close": w_close[1] / put,
        "wchar/put, after compact": w_compact[0] / put if compacted else None,
        "device/put, after compact": w_compact[1] / put if compacted else None,
        "disk MiB, at close": disk_closed / 2**20,
        "disk MiB, after compact": disk_compacted / 2**20 if compacted else None,
    }


def fmt(v):
    if v is None:
        return ""
    if v >= 100:
        return f"{v:,.0f}"
    return f"{v:.2f}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--sizes", nargs="*", default=list(SIZES),
                    choices=list(SIZES))
    ap.add_argument("--stores", nargs="*",
                    default=["lumarith", "diskcache", "rocksdict"])
    ap.add_argument("--scale", type=float, default=1.0,
                    help="multiplies the number of values of every size")
    ap.add_argument("--corpus", default=None)
    ap.add_argument("--corpus-mib", type=int, default=64)
    ap.add_argument("--write-amp", action="store_true")
    ap.add_argument("--stored-again", action="store_true",
                    help="also time puts of 1 MiB values the store holds "
                         "already, under new keys")
    ap.add_argument("--dir", default=None,
                    help="where the stores go (default: a temporary "
                         "directory under /tmp)")
    ap.add_argument("--out", default=None,
                    help="also write the Markdown report to this file")
    ap.add_argument("--baseline", default=None, metavar="PYTHON",
                    help="also measure the lumarith this interpreter imports")
    ap.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        return worker(args)
    classes = store_classes(args.stores)
    if args.baseline:
        Baseline.python = args.baseline
        classes.insert(1, Baseline)
    names = [c.name for c in classes]
    import lumarith
    lines = [
        f"lumarith {lumarith.__version__} from {os.path.dirname(lumarith.__file__)}"
        f", RocksDB {lumarith._rocksdb['version']} "
        f"({lumarith._rocksdb['build']}); {os.cpu_count()} cores; "
        f"medians of {args.reps}; MB/s of value bytes.",
        "",
        "    " + " ".join(["python", *sys.argv]),
        "",
    ]
    if args.baseline:
        lines[1:1] = ["", f"lumarith-base: the lumarith {args.baseline} "
                          "imports."]
    base = tempfile.mkdtemp(prefix="lumarith-lv-", dir=args.dir)
    try:
        rows = []
        for size_name in args.sizes:
            label, count, values, order = values_for(size_name, args.scale)
            results = {n: ([], []) for n in names}
            for rep in range(args.reps):
                for cls in classes:
                    gc.collect()
                    if cls is Baseline:
                        put, get = in_baseline(size_name, args.scale)
                    else:
                        put, get = put_get(cls, base, values, order)
                    results[cls.name][0].append(put)
                    results[cls.name][1].append(get)
                print(f"{label} x {count}: rep {rep + 1}/{args.reps}",
                      file=sys.stderr, flush=True)
            del values
            med = {n: (statistics.median(p), statistics.median(g))
                   for n, (p, g) in results.items()}
            rows.append((f"{label} x {count:,}", med))
        lines.append("| values | " + " | ".join(
            f"{n} put / get" for n in names) + " | " + " | ".join(
            f"put, get vs {n}" for n in names[1:]) + " |")
        lines.append("|---" * (1 + 2 * len(names) - 1) + "|")
        for label, med in rows:
            cells = [f"{fmt(med[n][0])} / {fmt(med[n][1])}" for n in names]
            first = names[0]
            cells += [f"{med[first][0] / med[n][0]:.2f}, "
                      f"{med[first][1] / med[n][1]:.2f}" for n in names[1:]]
            lines.append(f"| {label} | " + " | ".join(cells) + " |")
        lines.append("")

        if args.corpus:
            files = stores.corpus(args.corpus, args.corpus_mib << 20)
            total = sum(len(v) for _, v in files)
            res = {n: [] for n in names}
            for _ in range(args.reps):
                for cls in classes:
                    if cls is not Baseline:
                        res[cls.name].append(corpus_run(cls, base, files))
            lines.append(f"Corpus: {len(files)} files, {total / 2**20:.1f} "
                         f"MiB from {args.corpus}, put once and read once.")
            lines.append("")
            lines.append("| store | put MB/s | get MB/s | disk MiB at close |")
            lines.append("|---|---|---|---|")
            for n in names:
                if not res[n]:
                    continue
                cols = list(zip(*res[n]))
                lines.append(f"| {n} | " + " | ".join(
                    fmt(statistics.median(c)) for c in cols) + " |")
            lines.append("")

        if args.stored_again:
            _, _, values, _ = values_for("1M", args.scale / 4)
            res = {cls.name: [] for cls in classes if cls is not Baseline}
            for _ in range(args.reps):
                for cls in classes:
                    if cls is not Baseline:
                        res[cls.name].append(put_again(cls, base, values))
            lines.append(f"Puts of {len(values)} 1 MiB values the store "
                         "already holds, under new keys (MB/s):")
            lines.append("")
            lines.append("| " + " | ".join(res) + " |")
            lines.append("|---" * len(res) + "|")
            lines.append("| " + " | ".join(
                fmt(statistics.median(r)) for r in res.values()) + " |")
            lines.append("")

        if args.write_amp:
            lines.append("Write amplification: 1 GiB of 1 MiB random values "
                         "onto 512 keys (each written twice), bytes written "
                         "per byte put.")
            lines.append("")
            wa = {cls.name: in_baseline("write_amp") if cls is Baseline
                  else write_amp(cls, base) for cls in classes}
            metrics = list(next(iter(wa.values())).keys())
            lines.append("| | " + " | ".join(names) + " |")
            lines.append("|---" * (1 + len(names)) + "|")
            for m in metrics:
                lines.append(f"| {m} | " + " | ".join(
                    fmt(wa[n][m]) for n in names) + " |")
            lines.append("")
    finally:
        shutil.rmtree(base, ignore_errors=True)
    report = "\n".join(lines)
    print(report)
    if args.out:
        with open(args.out, "w") as f:
            f.write(report + "\n")


if __name__ == "__main__":
    main()
