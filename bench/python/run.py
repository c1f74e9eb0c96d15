"""lumarith beside the stores a Python user would pick instead.

    bash scripts/bench.sh            # or: .venv/bin/python bench/python/run.py

Every workload runs on every store in the same process on the same data,
repetitions interleaved across stores; figures are medians. Writes a
Markdown table and a PNG chart to bench/results/.
"""

import argparse
import json
import os
import platform
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
import stores  # noqa: E402
from benchkit import ROOT, in_threads, key, timed  # noqa: E402


class Workloads:
    def __init__(self, n, base, files):
        self.n = n
        self.base = base
        rng = random.Random(42)
        self.small = [rng.randbytes(100) for _ in range(n)]
        self.large = [rng.randbytes(4096) for _ in range(n // 2)]
        # Each of n/20 contents under 10 keys, shuffled.
        contents = [rng.randbytes(4096) for _ in range(n // 20)]
        self.repeated = [contents[i % len(contents)] for i in range(n // 2)]
        rng.shuffle(self.repeated)
        self.order = list(range(n))
        rng.shuffle(self.order)
        self.files = files

    # Each returns {metric: value}; rates are operations per second.
    def put_100(self, cls):
        s = stores.fresh(cls, self.base, "put100")
        t = timed(lambda: [s.put(key(i), v) for i, v in enumerate(self.small)])
        s.close()
        return {"put 100 B": self.n / t}

    def put_4k(self, cls):
        s = stores.fresh(cls, self.base, "put4k")
        t = timed(lambda: [s.put(key(i), v) for i, v in enumerate(self.large)])
        s.close()
        return {"put 4 KiB": len(self.large) / t}

    def put_repeated(self, cls):
        s = stores.fresh(cls, self.base, "repeat")
        t = timed(lambda: [s.put(key(i), v) for i, v in enumerate(self.repeated)])
        s.close()
        out = {"put 4 KiB x10 repeated": len(self.repeated) / t,
               "disk MiB, repeated": stores.dir_bytes(s.path) / 2**20}
        s = cls(s.path)
        if s.compact():
            s.close()
            out["disk MiB, repeated, compacted"] = stores.dir_bytes(s.path) / 2**20
        else:
            s.close()
            out["disk MiB, repeated, compacted"] = out["disk MiB, repeated"]
        return out

    def reads_and_delete(self, cls):
        s = stores.fresh(cls, self.base, "read")
        for i, v in enumerate(self.small):
            s.put(key(i), v)
        present = [key(i) for i in self.order]
        missing = [b"absent-%010d" % i for i in self.order]
        t_get = timed(lambda: [s.get(k) for k in present])
        t_miss = timed(lambda: [s.get(k) for k in missing])
        t_del = timed(lambda: [s.delete(k) for k in present])
        s.close()
        return {"get present": self.n / t_get, "get missing": self.n / t_miss,
                "delete": self.n / t_del}

    def threads(self, cls):
        """Puts, then gets, with one thread and with two (same total work)."""
        out = {}
        for label, n_threads in (("1 thread", 1), ("2 threads", 2)):
            s = stores.fresh(cls, self.base, f"threads{n_threads}")
            per = self.n // n_threads

            def putter(t):
                for i in range(t * per, (t + 1) * per):
                    s.put(key(i), self.small[i])

            def getter(t):
                for i in range(t * per, (t + 1) * per):
                    s.get(key(self.order[i]))

            out[f"put, {label}"] = per * n_threads / in_threads(n_threads, putter)
            out[f"get, {label}"] = per * n_threads / in_threads(n_threads, getter)
            s.close()
        out["put scaling 2/1"] = out["put, 2 threads"] / out["put, 1 thread"]
        out["get scaling 2/1"] = out["get, 2 threads"] / out["get, 1 thread"]
        return out

    def batches(self, cls):
        """put 100 B and get in batches of 1,000 (same data as the single
        put and get rows)."""
        s = stores.fresh(cls, self.base, "batch")
        items = [(key(i), v) for i, v in enumerate(self.small)]
        t_put = timed(lambda: [s.put_batch(items[i:i + 1000])
                               for i in range(0, len(items), 1000)])
        present = [key(i) for i in self.order]
        t_get = timed(lambda: [s.get_batch(present[i:i + 1000])
                               for i in range(0, len(present), 1000)])
        s.close()
        return {"put_many 1000 x 100 B": self.n / t_put,
                "get_many 1000": self.n / t_get}

    def ingest(self, cls):
        if not self.files:
            return {}
        s = stores.fresh(cls, self.base, "ingest")
        t = timed(lambda: [s.put(k, v) for k, v in self.files])
        s.close()
        out = {"ingest files/s": len(self.files) / t,
               "ingest disk MiB": stores.dir_bytes(s.path) / 2**20}
        s = cls(s.path)
        compacted = s.compact()
        s.close()
        out["ingest disk MiB, compacted"] = (
            stores.dir_bytes(s.path) / 2**20 if compacted
            else out["ingest disk MiB"])
        return out


def asyncio_gets(n, base, coroutines=8):
    """lumarith only: n gets from `coroutines` concurrent coroutines on
    lumarith.aio, beside the same gets from one thread through get_many in
    batches of 1,000. Both read the same store, reopened, after one untimed
    pass that brings its blocks into the cache. Returns both rates."""
    import asyncio
    import lumarith
    import lumarith.aio
    s = stores.fresh(stores.Lumarith, base, "aio")
    rng = random.Random(11)
    keys = [key(i) for i in range(n)]
    s.db.put_many([(k, rng.randbytes(100)) for k in keys])
    order = keys[:]
    rng.shuffle(order)
    path = s.path
    s.close()

    def many_pass(db):
        for i in range(0, n, 1000):
            db.get_many(order[i:i + 1000])

    with lumarith.open(path) as db:
        many_pass(db)
        t_many = timed(lambda: many_pass(db))

    async def run():
        store = await lumarith.aio.open(path, workers=coroutines)

        async def reader(c):
            for k in order[c::coroutines]:
                await store.get(k, None)

        async def aio_pass():
            await asyncio.gather(*(reader(c) for c in range(coroutines)))

        await aio_pass()
        t0 = time.perf_counter()
        await aio_pass()
        elapsed = time.perf_counter() - t0
        await store.close()
        return elapsed

    t_aio = asyncio.run(run())
    return n / t_aio, n / t_many


def engine_put_rate():
    """The C++ engine's Put of new 100 B content, if the benchmark is built:
    (puts per second, number of puts it made)."""
    exe = os.path.join(ROOT, "build", "bench", "bench", "store_bench")
    if not os.path.exists(exe):
        return None, 0
    out = subprocess.run(
        [exe, "--benchmark_filter=^BM_PutNew/100$", "--benchmark_format=json",
         "--benchmark_min_time=0.5"], capture_output=True, text=True,
        check=True)
    bench = json.loads(out.stdout)["benchmarks"][0]
    assert bench["time_unit"] == "ns"
    return 1e9 / bench["real_time"], int(bench["iterations"])


def lumarith_put_rate(n, base):
    """Python's Store.put of n new 100 B values on a fresh store: the same
    work as the engine benchmark, whose rate depends on the store's size."""
    s = stores.fresh(stores.Lumarith, base, "engine-compare")
    rng = random.Random(7)
    values = [rng.randbytes(100) for _ in range(n)]
    t = timed(lambda: [s.db.put(key(i), v) for i, v in enumerate(values)])
    s.close()
    return n / t


def machine_line():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 2**20
    return (f"{cpu}, {os.cpu_count()} cores, {mem} GiB, "
            f"{platform.platform()}, Python {platform.python_version()}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--corpus", default="/usr/share/doc")
    ap.add_argument("--corpus-mib", type=int, default=64)
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"))
    args = ap.parse_args()
    classes = stores.available()
    files = stores.corpus(args.corpus, args.corpus_mib << 20) if os.path.isdir(args.corpus) else []
    results = {cls.name: {} for cls in classes}
    with tempfile.TemporaryDirectory() as base:
        w = Workloads(args.n, base, files)
        jobs = [w.put_100, w.put_4k, w.put_repeated, w.reads_and_delete,
                w.batches, w.threads, w.ingest]
        for rep in range(args.reps):
            for job in jobs:
                # Interleaved: every store runs this job before the next one.
                for cls in classes:
                    for metric, value in job(cls).items():
                        results[cls.name].setdefault(metric, []).append(value)
                print(f"rep {rep + 1}/{args.reps}: {job.__name__} done", flush=True)
        engine, engine_n = engine_put_rate()
        py_rates = [lumarith_put_rate(engine_n or args.n, base)
                    for _ in range(args.reps)]
        aio = [asyncio_gets(args.n, base) for _ in range(args.reps)]
    medians = {name: {m: statistics.median(v) for m, v in metrics.items()}
               for name, metrics in results.items()}
    aio_rate = statistics.median(a for a, _ in aio)
    many_rate = statistics.median(m for _, m in aio)
    write_report(args, classes, medians, files,
                 statistics.median(py_rates), engine, (aio_rate, many_rate))


def write_report(args, classes, medians, files, py_put, engine_put, aio):
    os.makedirs(args.out, exist_ok=True)
    names = [c.name for c in classes]
    peers = names[1:]
    metrics = list(medians["lumarith"].keys())
    lower_is_better = lambda m: "MiB" in m  # noqa: E731
    lines = [
        "# lumarith beside other Python key-value stores",
        "",
        f"Machine: {machine_line()}.",
        f"{args.n} operations per workload ({args.n // 2} for 4 KiB), "
        f"medians of {args.reps} interleaved repetitions; corpus: "
        f"{len(files)} files, {sum(len(v) for _, v in files) / 2**20:.1f} MiB "
        f"from {args.corpus}. Rates in operations per second; ratios are "
        "lumarith / peer (above 1 is better for lumarith, except sizes, where "
        "below 1 is better).",
        "",
        "| workload | " + " | ".join(names) + " | " +
        " | ".join(f"ratio vs {p}" for p in peers) + " |",
        "|---" * (1 + len(names) + len(peers)) + "|",
    ]
    for m in metrics:
        row = [m]
        for n in names:
            v = medians[n].get(m)
            row.append("" if v is None else (f"{v:.2f}" if v < 100 else f"{v:,.0f}"))
        for p in peers:
            a, b = medians["lumarith"].get(m), medians[p].get(m)
            row.append(f"{a / b:.2f}" if a and b else "")
        lines.append("| " + " | ".join(row) + " |")
    lines.append("")
    lines.append(f"Python `Store.put` of new 100 B values on a fresh store: "
                 f"{py_put:,.0f}/s.")
    if engine_put:
        lines.append(f"C++ engine `Store::Put` of as many new 100 B values on "
                     f"a fresh store (bench/store_bench): {engine_put:,.0f}/s; "
                     f"Python / engine = {py_put / engine_put:.2f}.")
    single_put = medians["lumarith"].get("put 100 B")
    batch_put = medians["lumarith"].get("put_many 1000 x 100 B")
    single_get = medians["lumarith"].get("get present")
    batch_get = medians["lumarith"].get("get_many 1000")
    if single_put and batch_put and single_get and batch_get:
        lines.append(f"lumarith batches of 1,000 beside single calls on the "
                     f"same data: put_many / put = {batch_put / single_put:.2f}, "
                     f"get_many / get = {batch_get / single_get:.2f}.")
    aio_rate, many_rate = aio
    lines.append(f"lumarith.aio, 8 coroutines doing gets: {aio_rate:,.0f}/s; "
                 f"the same gets through get_many from one thread: "
                 f"{many_rate:,.0f}/s; aio / get_many = "
                 f"{aio_rate / many_rate:.2f}.")
    lines.append("")
    lines.append(stores.__doc__.strip().split("\n\n", 1)[1])
    report = "\n".join(lines) + "\n"
    with open(os.path.join(args.out, "results.md"), "w") as f:
        f.write(report)
    print(report)
    chart(args.out, names, metrics, medians, lower_is_better)


def chart(out, names, metrics, medians, lower_is_better):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    shown = [m for m in metrics if "scaling" not in m]
    fig, ax = plt.subplots(figsize=(12, 6))
    width = 0.8 / len(names)
    for i, n in enumerate(names):
        # Each bar is the store's figure relative to lumarith's (1 = equal);
        # for sizes the ratio is inverted so that taller is better throughout.
        vals = []
        for m in shown:
            a, b = medians["lumarith"].get(m), medians[n].get(m)
            if not a or not b:
                vals.append(0)
            else:
                vals.append(a / b if lower_is_better(m) else b / a)
        ax.bar([x + i * width for x in range(len(shown))], vals, width, label=n)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xticks([x + width * (len(names) - 1) / 2 for x in range(len(shown))])
    ax.set_xticklabels(shown, rotation=35, ha="right", fontsize=8)
    ax.set_ylabel("relative to lumarith (higher is better)")
    ax.set_title("Python key-value stores, relative to lumarith")
    ax.legend()
    fig.tight_layout()
    fig.savefig(os.path.join(out, "chart.png"), dpi=110)


if __name__ == "__main__":
    main()
