"""Eight processes sharing one store: lumarith through lumarith-server
(RemoteStore) against diskcache's Cache, in the same run.

    .venv/bin/python -m pip install diskcache      # or: pip install '.[bench]'
    .venv/bin/python bench/python/remote_bench.py [--workers 8] [--ops 20000]
        [--threads 1,2]

Each worker process runs the same mixed workload on its own random stream:
90% gets of keys that exist, 10% puts of 1 KiB values, half of those a
value from a small shared pool (content already stored) and half new
content. The systems take turns, --rounds times, on stores preloaded with
--keys keys. Reported per system: total throughput (all workers' calls
over the wall time from a common start to the last finish), latency
percentiles of single calls, and the ratios.

What limits the remote store is measured beside it: the client's CPU per
call (process time in the workers), the server's CPU per call (from
/proc), and two floors over the same socket with the same eight
processes: PING through the client (a round trip that does no work) and a
raw socket with hiredis alone (the same round trip without the client).
"""

import argparse
import multiprocessing
import os
import random
import shutil
import socket
import statistics
import tempfile
import time

import hiredis

import benchkit
import lumarith
from benchkit import processes_together

VALUE_BYTES = 1024
POOL = [(b"pooled %d " % i) * 128 for i in range(64)]
POOL = [v[:VALUE_BYTES] for v in POOL]


def key_of(i):
    return b"key/%08d" % i


# ---------------------------------------------------------------------------
# Workers.


def _open(system, where):
    if system == "lumarith":
        store = lumarith.connect(where)
        return store.get, store.put, None
    if system == "diskcache":
        import diskcache

        cache = diskcache.Cache(where)
        return cache.get, cache.set, None
    if system == "ping":
        store = lumarith.connect(where)
        ping = lambda *_: store._call(b"PING")  # noqa: E731
        return ping, ping, None
    if system == "hiredis":
        sock = socket.socket(socket.AF_UNIX)
        sock.connect(where)
        reader = hiredis.Reader()
        pack = hiredis.pack_command

        def call(*args):
            sock.sendall(pack(args))
            while True:
                reply = reader.gets()
                if reply is not False:
                    return reply
                reader.feed(sock.recv(65536))

        return (lambda k: call(b"GET", k)), (lambda k, v: call(b"SET", k, v)), \
            sock
    raise ValueError(system)


def worker(system, where, seed, ops, keys, start, results):
    get, put, _ = _open(system, where)
    rng = random.Random(seed)
    plan = []
    for _ in range(ops):
        key = key_of(rng.randrange(keys))
        if rng.random() < 0.9:
            plan.append((key, None))
        elif rng.random() < 0.5:
            plan.append((key, rng.choice(POOL)))
        else:
            plan.append((key, rng.randbytes(VALUE_BYTES)))
    latencies = []
    clock = time.perf_counter_ns
    start.wait()
    began = time.perf_counter()
    cpu = time.process_time()
    for key, value in plan:
        t0 = clock()
        if value is None:
            get(key)
        else:
            put(key, value)
        latencies.append(clock() - t0)
    cpu = time.process_time() - cpu
    results.put((began, time.perf_counter(), cpu, latencies))


def run_workers(system, where, args, round_):
    # Half a second for every worker to connect and plan.
    outcomes = processes_together(
        multiprocessing.get_context("fork"), worker,
        [(system, where, round_ * 1000 + n, args.ops, args.keys)
         for n in range(args.workers)], settle=0.5, timeout=600)
    began = min(o[0] for o in outcomes)
    ended = max(o[1] for o in outcomes)
    latencies = [x for o in outcomes for x in o[3]]
    calls = len(latencies)
    return {"ops_per_s": calls / (ended - began),
            "client_cpu_us": sum(o[2] for o in outcomes) / calls * 1e6,
            "latencies": latencies, "calls": calls}


# ---------------------------------------------------------------------------
# Stores.


def preload_lumarith(address, keys):
    with lumarith.connect(address) as store:
        rng = random.Random(0)
        for first in range(0, keys, 1000):
            store.put_many({key_of(i): rng.choice(POOL)
                            for i in range(first, min(first + 1000, keys))})


def preload_diskcache(path, keys):
    import diskcache

    rng = random.Random(0)
    with diskcache.Cache(path) as cache:
        for i in range(keys):
            cache.set(key_of(i), rng.choice(POOL))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1,
                             int(len(sorted_values) * fraction))] / 1000


def start_server(home, threads):
    sock = os.path.join(home, f"s{threads}.sock")
    server = benchkit.start_server(os.path.join(home, f"store-{threads}"),
                                   sock, "--threads", str(threads))
    return server, sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--ops", type=int, default=20000,
                        help="calls per worker per round")
    parser.add_argument("--keys", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--threads", default="1,2",
                        help="the server's connection threads: one server, "
                             "on a store of its own, per number listed")
    args = parser.parse_args()
    thread_counts = [int(t) for t in args.threads.split(",")]

    home = tempfile.mkdtemp(prefix="lum-bench-", dir="/tmp")
    cache = os.path.join(home, "diskcache")
    servers = {}
    try:
        for threads in thread_counts:
            servers[threads] = start_server(home, threads)
            preload_lumarith(servers[threads][1], args.keys)
        preload_diskcache(cache, args.keys)
        first = servers[thread_counts[0]]

        # (row name, system, where, server process or None)
        plan = [(f"lumarith-{t}", "lumarith", sock, server)
                for t, (server, sock) in servers.items()]
        plan += [("diskcache", "diskcache", cache, None),
                 ("ping", "ping", first[1], first[0]),
                 ("hiredis", "hiredis", first[1], first[0])]
        rows = {name: [] for name, *_ in plan}
        server_cpu = {name: [] for name, *_ in plan}
        for round_ in range(args.rounds):
            for name, system, where, server in plan:
                before = cpu_seconds(server.pid) if server else 0
                result = run_workers(system, where, args, round_)
                if server is not None:
                    server_cpu[name].append(
                        (cpu_seconds(server.pid) - before)
                        / result["calls"] * 1e6)
                rows[name].append(result)
                print(f"round {round_ + 1} {name:12s} "
                      f"{result['ops_per_s']:9,.0f} calls/s", flush=True)
    finally:
        for server, _ in servers.values():
            server.terminate()
            server.wait(60)
        shutil.rmtree(home, ignore_errors=True)

    def summary(results):
        # The median round by throughput, and latencies over all rounds.
        ops = statistics.median(r["ops_per_s"] for r in results)
        lat = sorted(x for r in results for x in r["latencies"])
        return {"ops": ops, "p50": percentile(lat, 0.5),
                "p99": percentile(lat, 0.99), "p999": percentile(lat, 0.999),
                "cpu": statistics.median(r["client_cpu_us"] for r in results)}

    shown = {name: summary(results) for name, results in rows.items()}
    dc = shown["diskcache"]
    print()
    print(f"{args.workers} processes, {args.ops:,} calls each per round, "
          f"{args.rounds} rounds, {args.keys:,} keys of {VALUE_BYTES} B; "
          f"{os.cpu_count()} CPUs")
    print()
    print("| workload | calls/s (median round) | vs diskcache | p50 µs | "
          "p99 µs | p99.9 µs | client CPU µs/call | server CPU µs/call |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    labels = {"diskcache": "diskcache.Cache, 90% get / 10% set",
              "ping": f"floor: RemoteStore PING ({thread_counts[0]} thr.)",
              "hiredis": "floor: raw socket + hiredis, same mix "
                         f"({thread_counts[0]} thr.)"}
    for t in thread_counts:
        labels[f"lumarith-{t}"] = (f"RemoteStore, 90% get / 10% put, server "
                                   f"with {t} connection thread"
                                   f"{'s' if t > 1 else ''}")
    for name, row in shown.items():
        cpu = (f"{statistics.median(server_cpu[name]):.1f}"
               if server_cpu[name] else "-")
        print(f"| {labels[name]} | {row['ops']:,.0f} | "
              f"{row['ops'] / dc['ops']:.2f} | {row['p50']:.0f} | "
              f"{row['p99']:.0f} | {row['p999']:.0f} | {row['cpu']:.1f} | "
              f"{cpu} |")
    print()
    for t in thread_counts:
        row = shown[f"lumarith-{t}"]
        print(f"{t} server thread(s): throughput {row['ops'] / dc['ops']:.2f}x "
              f"diskcache's, p99 {row['p99'] / dc['p99']:.2f}x diskcache's")


if __name__ == "__main__":
    main()
