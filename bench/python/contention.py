"""Writers on disjoint keys over a small pool of shared values.

    .venv/bin/python bench/python/contention.py [--threads 8] [--ops 20000]

Every put, overwrite and delete of shared content contends for the same few
objects' records, in orders that form lock cycles. Reports the number of
failed calls, the worst and the 99.9th-percentile single-call latency, and
whether the final store equals a model of the operations and checks clean.
"""

import argparse
import os
import random
import sys
import tempfile
import threading
import time

import lumarith
from benchkit import in_threads


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--ops", type=int, default=20000,
                        help="operations over all threads")
    parser.add_argument("--pool", type=int, default=10)
    args = parser.parse_args()

    path = os.path.join(tempfile.mkdtemp(prefix="lumarith-contention-"), "db")
    store = lumarith.open(path)
    pool = [f"shared-{i}".encode() * 16 for i in range(args.pool)]
    model, model_lock = {}, threading.Lock()
    latencies, failures = [], []
    per_thread = args.ops // args.threads

    def writer(t):
        rng = random.Random(t)
        keys = [f"t{t}-{i}" for i in range(8)]
        mine = []
        for _ in range(per_thread):
            key = rng.choice(keys)
            put = rng.random() < 0.65
            value = rng.choice(pool)
            t0 = time.perf_counter()
            try:
                if put:
                    store.put(key, value)
                else:
                    store.delete(key)
            except lumarith.NotFoundError:
                pass
            except lumarith.LumarithError as e:
                failures.append(repr(e))
                continue
            finally:
                mine.append(time.perf_counter() - t0)
            with model_lock:
                if put:
                    model[key] = value
                else:
                    model.pop(key, None)
        latencies.extend(mine)

    wall = in_threads(args.threads, writer)

    same = {k: store.get(k) for k in store.list_keys()} == model
    store.close()
    report = lumarith.check(path)
    latencies.sort()
    p999 = latencies[int(len(latencies) * 0.999)]
    print(f"threads {args.threads}, values {args.pool}, "
          f"calls {len(latencies)} in {wall:.2f} s")
    print(f"failed calls:      {len(failures)} {failures[:3]}")
    print(f"worst latency:     {latencies[-1] * 1000:.1f} ms")
    print(f"p99.9 latency:     {p999 * 1000:.2f} ms")
    print(f"equals the model:  {same}")
    print(f"checker clean:     {report['ok']}")
    return 0 if same and report["ok"] and not failures else 1


if __name__ == "__main__":
    sys.exit(main())
