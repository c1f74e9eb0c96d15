"""Batches and asyncio beside single calls, side by side in one run:

    .venv/bin/python bench/python/batch_ratios.py [--n N] [--reps R]

- put_many (batches of 1,000 new 100 B values) beside single puts, each on
  a fresh store;
- get_many (batches of 1,000) beside single gets on the store just written;
- lumarith.aio with 8 coroutines doing gets beside get_many from one
  thread, both on the same reopened store after an untimed warm pass.
"""

import argparse
import asyncio
import random
import shutil
import tempfile
import time

import lumarith
import lumarith.aio
from benchkit import timed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20000)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    n = args.n
    rng = random.Random(1)
    values = [rng.randbytes(100) for _ in range(n)]
    keys = [f"key{i:08d}" for i in range(n)]
    order = keys[:]
    rng.shuffle(order)
    items = list(zip(keys, values))
    base = tempfile.mkdtemp(prefix="lumarith-ratios-")
    try:
        for rep in range(args.reps):
            path = f"{base}/{rep}"
            with lumarith.open(path + "-single") as s:
                put = n / timed(lambda: [s.put(k, v) for k, v in items])
            with lumarith.open(path) as s:
                put_many = n / timed(lambda: [
                    s.put_many(items[i:i + 1000]) for i in range(0, n, 1000)])
                get = n / timed(lambda: [s.get(k, None) for k in order])
                get_many = n / timed(lambda: [
                    s.get_many(order[i:i + 1000]) for i in range(0, n, 1000)])
            with lumarith.open(path) as s:
                passes = lambda: [s.get_many(order[i:i + 1000])  # noqa: E731
                                  for i in range(0, n, 1000)]
                passes()
                reopened_many = n / timed(passes)

            async def aio():
                store = await lumarith.aio.open(path, workers=8)

                async def reader(c):
                    for k in order[c::8]:
                        await store.get(k, None)

                async def one_pass():
                    await asyncio.gather(*(reader(c) for c in range(8)))

                await one_pass()
                t0 = time.perf_counter()
                await one_pass()
                elapsed = time.perf_counter() - t0
                await store.close()
                return n / elapsed

            aio_rate = asyncio.run(aio())
            print(f"rep {rep}: put_many/put {put_many / put:.2f} "
                  f"({put_many:,.0f} / {put:,.0f}); "
                  f"get_many/get {get_many / get:.2f} "
                  f"({get_many:,.0f} / {get:,.0f}); "
                  f"aio/get_many {aio_rate / reopened_many:.2f} "
                  f"({aio_rate:,.0f} / {reopened_many:,.0f})")
    finally:
        shutil.rmtree(base)


if __name__ == "__main__":
    main()
