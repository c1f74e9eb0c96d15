"""The cluster backend (PostgreSQL + Ceph RADOS) measured side by side with
raw `rados bench` on the same pool and with the local store, in one run.

    .venv/bin/python bench/python/cluster_bench.py [--conf CLUSTER.conf]
        [--large 200] [--threads 16] [--small 4000] [--batch 100]
        [--metadata 1000000]

Without --conf it starts a private cluster with scripts/cluster.sh (as
root, on loopback) and stops it at the end. Parts:

* large: 4 MiB values, put and get throughput with --threads threads
  against `rados bench` write and seq with as many ops in flight;
* small: 1 KiB values, 4 processes each putting, getting, then deleting
  --small keys, one at a time and then in batches of --batch; then one
  process of 8 threads doing as many one at a time; each against the
  local store (through lumarith-server, the way several processes share
  it) in the same run; every cluster row on a new store (a schema of its
  own);
* metadata: PostgreSQL bytes per object (tables and indexes) after putting
  --metadata small distinct values.
"""

import argparse
import concurrent.futures
import multiprocessing
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import lumarith
from benchkit import ROOT, processes_together, start_server

CLUSTER_SH = Path(ROOT) / "scripts" / "cluster.sh"
MIB = 1 << 20


def read_conf(path):
    out = {}
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            out[key.strip()] = value.strip()
    return out


def rados_bench(conf, seconds, threads):
    """(write MB/s, seq read MB/s) of rados bench on the cluster's pool."""
    settings = read_conf(conf)
    base = ["rados", "-c", settings["ceph_conf"], "--id",
            settings["ceph_client"].removeprefix("client."), "-p",
            settings["rados_pool"]]

    def bandwidth(mode, *extra):
        out = subprocess.run(
            [*base, "bench", str(seconds), mode, "-t", str(threads), *extra],
            capture_output=True, text=True, check=True, timeout=600).stdout
        return float(re.search(r"Bandwidth \(MB/sec\):\s+([\d.]+)",
                               out).group(1))

    write = bandwidth("write", "--no-cleanup")
    read = bandwidth("seq")
    subprocess.run([*base, "cleanup"], capture_output=True, timeout=600)
    return write, read


def large(conf, count, threads):
    """(put MB/s, get MB/s) of 4 MiB values through threads."""
    values = [random.Random(i).randbytes(4 * MIB) for i in range(count)]
    with lumarith.open_cluster(conf) as store:
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            started = time.perf_counter()
            list(pool.map(lambda i: store.put(f"large/{i}", values[i]),
                          range(count)))
            put = count * 4 / (time.perf_counter() - started)
            started = time.perf_counter()
            got = list(pool.map(lambda i: len(store.get(f"large/{i}")),
                                range(count)))
            get = count * 4 / (time.perf_counter() - started)
            assert got == [4 * MIB] * count
        store.delete_many([f"large/{i}" for i in range(count)])
    return put * MIB / 1e6, get * MIB / 1e6


def _small_worker(kind, where, n, seed, threads, batch, start, results):
    store = (lumarith.open_cluster(where) if kind == "cluster"
             else lumarith.connect(where))
    rng = random.Random(seed)
    values = [rng.randbytes(1024) for _ in range(n)]
    keys = [f"small/{seed}/{i}" for i in range(n)]

    def each(fn, items):
        # The store releases the interpreter during its calls: threads
        # overlap in the engine.
        if threads == 1:
            for item in items:
                fn(item)
            return
        with concurrent.futures.ThreadPoolExecutor(threads) as pool:
            list(pool.map(lambda t: [fn(i) for i in items[t::threads]],
                          range(threads)))

    pairs = list(zip(keys, values))
    if batch > 1:
        def chunks(items):
            return [items[i:i + batch] for i in range(0, len(items), batch)]
        put, get, delete = store.put_many, store.get_many, store.delete_many
        pairs, keys = chunks(pairs), chunks(keys)
    else:
        put, get, delete = (lambda kv: store.put(*kv)), store.get, store.delete

    start.wait()
    t0 = time.perf_counter()
    each(put, pairs)
    t1 = time.perf_counter()
    each(get, keys)
    t2 = time.perf_counter()
    each(delete, keys)
    t3 = time.perf_counter()
    store.close()
    results.put((t0, t1, t2, t3))


def small(kind, where, n, processes=4, first_seed=0, threads=1, batch=1):
    """(puts/s, gets/s, deletes/s) of `processes` processes of `threads`
    threads, each process putting, getting, then deleting n keys of its
    own, named and filled from its seed, in calls of `batch` keys."""
    # Three seconds for every worker to import and open.
    spans = processes_together(
        multiprocessing.get_context("spawn"), _small_worker,
        [(kind, where, n, seed, threads, batch)
         for seed in range(first_seed, first_seed + processes)], settle=3,
        timeout=900)
    t0 = min(s[0] for s in spans)
    t1 = max(s[1] for s in spans)
    # Puts end at the last put; gets (and deletes) start when every worker
    # is past its puts, which the workers do not wait for: their spans are
    # measured per worker and taken from the slowest.
    get_span = max(s[2] - s[1] for s in spans)
    delete_span = max(s[3] - s[2] for s in spans)
    return (processes * n / (t1 - t0), processes * n / get_span,
            processes * n / delete_span)


def new_store(conf, home, name, extra=""):
    """The configuration of a new, empty store on the cluster of `conf`: a
    PostgreSQL schema and a RADOS namespace of its own, named `name`."""
    settings = read_conf(conf)
    subprocess.run(["psql", "-X", "-w", "-q", "-v", "ON_ERROR_STOP=1", "-d",
                    settings["postgres"], "-c", f"CREATE SCHEMA {name}"],
                   check=True, capture_output=True, timeout=60)
    settings["postgres"] += f" options='-c search_path={name}'"
    settings["rados_namespace"] = name
    path = os.path.join(home, f"{name}.conf")
    Path(path).write_text("".join(f"{k} = {v}\n" for k, v in settings.items())
                          + extra)
    return path


META_VALUE_BYTES = 100


def metadata_bytes(conf, count):
    """(PostgreSQL bytes, objects) after count distinct 100-byte values,
    each under a 13-byte key, in a store of their own."""
    with lumarith.open_cluster(conf) as store:
        for first in range(0, count, 1000):
            store.put_many([(f"meta/{i:08d}",
                             b"m%08d" % i + bytes(META_VALUE_BYTES - 9))
                            for i in range(first, min(first + 1000, count))])
        objects = store.count_unique_values()
    settings = read_conf(conf)
    query = ("SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c "
             "JOIN pg_namespace n ON n.oid = c.relnamespace "
             "WHERE c.relkind = 'r' AND n.nspname = current_schema()")
    out = subprocess.run(["psql", settings["postgres"], "-At", "-c",
                          "VACUUM ANALYZE"], capture_output=True, text=True)
    out = subprocess.run(["psql", settings["postgres"], "-At", "-c", query],
                         capture_output=True, text=True, check=True)
    total = int(out.stdout.strip())
    return total, objects


def small_part(conf, home, keys, batch):
    """Prints the small values' tables."""
    sock = os.path.join(home, "local.sock")
    # Each cluster row on a store of its own, so that every row starts
    # from empty tables.
    tag = f"b{os.getpid()}"
    sync_conf = new_store(conf, home, f"{tag}s")
    async_conf = new_store(conf, home, f"{tag}a", "durability = async\n")
    threaded_conf = new_store(conf, home, f"{tag}t")
    batch_conf = new_store(conf, home, f"{tag}b")
    batch_async_conf = new_store(conf, home, f"{tag}c",
                                 "durability = async\n")
    shapes = [(4, 1, 1, [("sync", sync_conf), ("async", async_conf)]),
              (1, 8, 1, [("sync", threaded_conf)])]
    if batch > 1:
        shapes.append((4, 1, batch, [("sync", batch_conf),
                                     ("async", batch_async_conf)]))
    for processes, threads, per_call, rows in shapes:
        n = keys * 4 // processes
        seed = 1000 * threads + per_call
        local = small("local", sock, n, processes, seed, threads, per_call)
        calls = "one key" if per_call == 1 else f"{per_call} keys"
        print(f"\n1 KiB values, {processes} process(es) of {threads} "
              f"thread(s), {n} keys each, {calls} a call:")
        print("| | puts/s | gets/s | deletes/s | ratio |\n"
              "|---|---:|---:|---:|---:|")
        print("| local store through lumarith-server "
              + "".join(f"| {x:,.0f} " for x in local) + "| 1 |")
        for durability, store_conf in rows:
            got = small("cluster", store_conf, n, processes, seed, threads,
                        per_call)
            print(f"| cluster store, durability = {durability} "
                  + "".join(f"| {x:,.0f} " for x in got) + "| "
                  + ", ".join(f"{x / y:.2f}" for x, y in zip(got, local))
                  + " |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--conf", help="a running cluster's cluster.conf")
    # 200 values take a few seconds, where 48 took under one against
    # rados bench's ten.
    parser.add_argument("--large", type=int, default=200,
                        help="4 MiB values put and read back (0: skip)")
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--small", type=int, default=4000,
                        help="1 KiB keys per process (0: skip)")
    parser.add_argument("--batch", type=int, default=100,
                        help="keys per call of the batch rows (0: skip)")
    parser.add_argument("--metadata", type=int, default=1000000,
                        help="objects for the metadata measure (0: skip)")
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="lcb-", dir="/tmp")
    os.chmod(home, 0o755)  # the database runs as postgres, who must reach it
    conf = args.conf
    server = None
    try:
        if conf is None:
            started = time.monotonic()
            out = subprocess.run(["bash", str(CLUSTER_SH), "start",
                                  os.path.join(home, "c")],
                                 capture_output=True, text=True, timeout=600)
            if out.returncode != 0:
                sys.exit("cluster.sh start failed: " + out.stderr[-500:])
            conf = out.stdout.strip().splitlines()[-1]
            print(f"cluster started in {time.monotonic() - started:.1f} s")

        if args.metadata:
            # First, while the database holds nothing else.
            started = time.monotonic()
            total, objects = metadata_bytes(conf, args.metadata)
            per = total / max(objects, 1)
            print(f"metadata: {total:,} bytes in PostgreSQL (tables, indexes, "
                  f"TOAST) for {objects:,} objects of {META_VALUE_BYTES} B "
                  f"under 13-byte keys: {per:.0f} bytes per object, "
                  f"{per - META_VALUE_BYTES:.0f} besides the inline value "
                  f"(put in {time.monotonic() - started:.0f} s)")

        if args.large:
            write, read = rados_bench(conf, 10, args.threads)
            put, get = large(new_store(conf, home, f"b{os.getpid()}l"),
                             args.large, args.threads)
            print(f"\n4 MiB values, {args.threads} in flight:")
            print("| | put MB/s | get MB/s |\n|---|---:|---:|")
            print(f"| rados bench (write, seq) | {write:,.0f} "
                  f"| {read:,.0f} |")
            print(f"| cluster store | {put:,.0f} | {get:,.0f} |")
            print(f"| ratio | {put / write:.2f} | {get / read:.2f} |")

        if args.small:
            server = start_server(os.path.join(home, "local"),
                                  os.path.join(home, "local.sock"))
            small_part(conf, home, args.small, args.batch)

    finally:
        if server is not None:
            server.terminate()
            server.wait(30)
        if args.conf is None and conf is not None:
            subprocess.run(["bash", str(CLUSTER_SH), "stop",
                            os.path.join(home, "c")], capture_output=True)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
