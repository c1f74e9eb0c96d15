"""Puts of content the store already holds, with and without a time to live.

    .venv/bin/python bench/python/ttl_put.py [--puts N] [--reps R]

Each repetition opens a fresh store, puts one 100-byte value, then puts it
again under N (default 50,000) new keys: every put a dedup hit. With a time
to live each such put also renews the object's creation time. Prints the
medians of R (default 3) repetitions, interleaved, and their ratio.
"""

import argparse
import statistics
import tempfile
import time

import lumarith


def dedup_hit_rate(ttl_seconds, puts):
    options = lumarith.Options()
    options.default_ttl_seconds = ttl_seconds
    with tempfile.TemporaryDirectory() as tmp, \
            lumarith.Store.open(tmp + "/db", options) as store:
        value = b"x" * 100
        store.put("seed", value)
        start = time.perf_counter()
        for i in range(puts):
            store.put(b"k%d" % i, value)
        return puts / (time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--puts", type=int, default=50_000)
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    rates = {0: [], 3600: []}
    for _ in range(args.reps):
        for ttl in rates:
            rates[ttl].append(dedup_hit_rate(ttl, args.puts))
    off, on = (statistics.median(rates[t]) for t in (0, 3600))
    print(f"dedup-hit puts/s, no time to live: {off:,.0f}")
    print(f"dedup-hit puts/s, time to live 1 h: {on:,.0f}")
    print(f"ratio with/without: {on / off:.2f}")


if __name__ == "__main__":
    main()
