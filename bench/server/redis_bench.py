"""redis-benchmark against lumarith-server and Debian's redis-server, in the
same run, over unix sockets; then the server's memory with many idle
connections and under one client that pipelines without reading.

    flock /tmp/lumarith-build.lock .venv/bin/python bench/server/redis_bench.py

Both servers are started here, each on its own socket in a temporary
directory (redis-server with --save "" --appendonly no, lumarith-server
with its defaults), and stopped at the end. Every run: 50 clients,
100-byte values, random keys over 100,000. The rows alternate between the
two servers so that the machine's other load falls on both alike.
Options: --rounds N (best of N per row, default 3), --scale X (request
counts times X), --server PATH (another lumarith-server build),
--server-args '...' (more lumarith-server options), --value-bytes N and
--keys N (the values' size and the key space; large values want few keys:
--value-bytes 1048576 --keys 100 --scale 0.01), --rows NAME... (only
these rows, and no memory figures).
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

TARGETS = {"GET": 0.8, "SET": 0.5, "GET -P 16": 0.5}

# (row name, requests, redis-benchmark arguments after the common ones)
ROWS = [
    ("SET", 200_000, ["-t", "set"]),
    ("GET", 200_000, ["-t", "get"]),
    ("GET -P 16", 1_000_000, ["-t", "get", "-P", "16"]),
    ("MSET (10 keys)", 50_000, ["-t", "mset"]),
    ("MGET (10 keys)", 100_000, ["MGET"] + ["key:__rand_int__"] * 10),
]


def server_binary(explicit):
    if explicit:
        return explicit
    from lumarith import _server

    return _server.binary_path()


def wait_for(sock, proc, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"server exited: {proc.args}")
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(sock)
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"server not ready: {proc.args}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run_benchmark(sock, requests, args, value_bytes=100, keys=100_000):
    cmd = ["redis-benchmark", "-s", sock, "-c", "50", "-d", str(value_bytes),
           "-r", str(keys), "-n", str(requests), "--csv", *args]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=900, check=True).stdout
    # --csv: a header line, then "name","rps",...
    for line in out.splitlines():
        fields = [f.strip('"') for f in line.split(",")]
        if len(fields) > 1 and fields[0] != "test":
            return float(fields[1])
    raise RuntimeError(f"no figure in: {out!r}")


def idle_connections(sock, pid, n=1000):
    before = rss_kib(pid)
    conns = []
    for _ in range(n):
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock)
        conns.append(s)
    # One round trip each, so every connection is accepted and set up.
    for s in conns:
        s.sendall(b"*1\r\n$4\r\nPING\r\n")
    for s in conns:
        assert s.recv(16) == b"+PONG\r\n"
    time.sleep(0.5)
    after = rss_kib(pid)
    for s in conns:
        s.close()
    return before, after


def unread_pipeline(sock, pid, n=100_000):
    """One client sends n SETs without reading a reply; RSS once the server
    has read all it will read."""
    before = rss_kib(pid)
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock)
    s.setblocking(False)
    payload = b"".join(
        b"*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$100\r\n%s\r\n"
        % (len(k), k, b"v" * 100)
        for k in (b"pipe:%d" % i for i in range(n))
    )
    sent = 0
    stalled_since = None
    peak = before
    while sent < len(payload):
        try:
            sent += s.send(payload[sent:sent + 65536])
            stalled_since = None
        except BlockingIOError:
            stalled_since = stalled_since or time.monotonic()
            if time.monotonic() - stalled_since > 3:
                break  # the server reads no further: its output bound holds
            time.sleep(0.01)
        peak = max(peak, rss_kib(pid))
    time.sleep(1)
    peak = max(peak, rss_kib(pid))
    s.setblocking(True)
    s.close()
    return before, peak, sent, len(payload)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--server")
    parser.add_argument("--server-args", default="",
                        help="more lumarith-server options, e.g. '--threads 1'")
    parser.add_argument("--value-bytes", type=int, default=100)
    parser.add_argument("--keys", type=int, default=100_000)
    parser.add_argument("--rows", nargs="*", default=None,
                        help="only these rows, by name (SET, GET, ...)")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="lumbench-", dir="/tmp")
    lum_sock = os.path.join(work, "lumarith.sock")
    redis_sock = os.path.join(work, "redis.sock")
    procs = []
    try:
        lum = subprocess.Popen(
            [server_binary(args.server), os.path.join(work, "store"), "--unix", lum_sock,
             *args.server_args.split()],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "lumarith.log"), "w"))
        procs.append(lum)
        red = subprocess.Popen(
            ["redis-server", "--port", "0", "--unixsocket", redis_sock, "--save", "",
             "--appendonly", "no", "--dir", work, "--maxclients", "10000"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(red)
        wait_for(lum_sock, lum)
        wait_for(redis_sock, red)
        version = subprocess.run(["redis-server", "--version"], capture_output=True,
                                 text=True).stdout.split()[2]
        print(f"redis-benchmark: 50 clients, {args.value_bytes:,}-byte values, "
              f"random keys over {args.keys:,}, "
              f"unix sockets; best of {args.rounds}; redis-server {version}; "
              f"{os.cpu_count()} cores; lumarith-server {args.server_args or '(defaults)'}")
        print(f"{'row':<16}{'lumarith':>12}{'redis':>12}{'ratio':>8}  target")
        for name, requests, extra in ROWS:
            if args.rows is not None and name not in args.rows:
                continue
            n = max(1000, int(requests * args.scale))
            best = {"lumarith": 0.0, "redis": 0.0}
            for _ in range(args.rounds):
                for label, sock in (("lumarith", lum_sock), ("redis", redis_sock)):
                    best[label] = max(best[label], run_benchmark(
                        sock, n, extra, args.value_bytes, args.keys))
            ratio = best["lumarith"] / best["redis"]
            target = TARGETS.get(name)
            verdict = "" if target is None else f">= {target} {'met' if ratio >= target else 'NOT met'}"
            print(f"{name:<16}{best['lumarith']:>12,.0f}{best['redis']:>12,.0f}{ratio:>8.2f}  {verdict}")

        if args.rows is not None:
            return
        print("\nmemory (VmRSS)")
        for label, sock, proc in (("lumarith-server", lum_sock, lum), ("redis-server", redis_sock, red)):
            before, after = idle_connections(sock, proc.pid)
            print(f"{label:<16} 1,000 idle connections: {before / 1024:.1f} MiB -> "
                  f"{after / 1024:.1f} MiB ({(after - before) / 1000:.1f} KiB each)")
        for label, sock, proc in (("lumarith-server", lum_sock, lum), ("redis-server", redis_sock, red)):
            before, peak, sent, total = unread_pipeline(sock, proc.pid)
            print(f"{label:<16} 100,000 SETs pipelined, none read: {before / 1024:.1f} MiB -> "
                  f"peak {peak / 1024:.1f} MiB; the server took {sent / 1e6:.1f} of "
                  f"{total / 1e6:.1f} MB")
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
