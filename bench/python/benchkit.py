"""What the benchmarks in this directory share: where the repository and
the interpreter's scripts are, the keys, timing, and starting threads,
processes and lumarith-server so that the measured work begins together.

The benchmarks run as scripts (``python bench/python/NAME.py``), which
puts this directory first on the import path: ``import benchkit`` needs
nothing more."""

import os
import subprocess
import sys
import threading
import time

# The repository's root, and the directory of the running interpreter's
# console scripts (the lumarith command installed beside it).
ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.path.dirname(sys.executable)

# Bound on a server's start-up.
SERVER_START_TIMEOUT = 30


def key(i):
    """The i-th key: fixed width, so that every key has the same size."""
    return b"key-%010d" % i


def timed(fn):
    """Seconds that fn() takes."""
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def in_threads(n, fn):
    """Runs fn(thread_index) on n threads; returns the wall time from the
    first start to the last finish."""
    threads = [threading.Thread(target=fn, args=(t,)) for t in range(n)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.perf_counter() - t0


def processes_together(ctx, target, worker_args, settle, timeout):
    """One process of the multiprocessing context ``ctx`` per tuple in
    ``worker_args``, each running target(*args, start, results): it sets
    itself up, waits on the Event ``start``, does the measured work and
    puts one result on the Queue ``results``. ``start`` is set ``settle``
    seconds after the last process started, time for every one to import
    and connect, so that the measured work of all of them overlaps.
    Returns the results in the order they came (each within ``timeout``
    seconds)."""
    start, results = ctx.Event(), ctx.Queue()
    processes = [ctx.Process(target=target, args=(*args, start, results))
                 for args in worker_args]
    for process in processes:
        process.start()
    time.sleep(settle)
    start.set()
    outcomes = [results.get(timeout=timeout) for _ in processes]
    for process in processes:
        process.join(60)
    return outcomes


def start_server(store, sock, *flags):
    """lumarith-server on ``store`` listening on the Unix socket ``sock``,
    its output discarded; returns the process once it answers a PING, or
    exits the benchmark when it does not."""
    from lumarith import _server, remote

    server = subprocess.Popen(
        [_server.binary_path(), store, "--unix", sock, *flags],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + SERVER_START_TIMEOUT
    while remote.probe(sock) != "live":
        if server.poll() is not None or time.monotonic() > deadline:
            server.kill()
            sys.exit("lumarith-server did not start")
        time.sleep(0.05)
    return server
