"""Dedup mode SEMANTIC against EXACT, side by side in one run, on 4 KiB
documents cut from the text files of this machine's Python standard
libraries (near-duplicates across releases included):

- put: documents per second into a SEMANTIC and an EXACT store, medians
  of interleaved repetitions, and their ratio;
- background indexing: documents per second the indexing thread signs
  and writes alone, on a store reopened with its whole queue waiting;
- query: the latencies of similar() by key over the indexed store, and
  the time of a whole listing of near_duplicates();
- space: the index's bytes (after a compaction) against the documents'.

    python bench/python/semantic.py [--docs N] [--reps R] [--queries Q]
"""

import argparse
import glob
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

import benchkit  # noqa: F401  (the benchmarks' shared path set-up)

import lumarith

DOC_BYTES = 4096


def corpus(limit):
    """Up to ``limit`` distinct 4 KiB documents of text."""
    roots = sorted(set(glob.glob("/usr/lib/python3*") +
                       glob.glob(os.path.expanduser(
                           "~/.pyenv/versions/*/lib/python3*")) +
                       [os.path.dirname(os.__file__), "/usr/include",
                        "/usr/share/doc"]))
    docs, seen = [], set()
    for root in roots:
        for directory, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith((".py", ".txt", ".rst", ".c", ".h",
                                      ".html", ".md", ".json", ".xml")):
                    continue
                try:
                    with open(os.path.join(directory, name), "rb") as f:
                        data = f.read()
                except OSError:
                    continue
                for at in range(0, len(data) - DOC_BYTES + 1, DOC_BYTES):
                    doc = data[at:at + DOC_BYTES]
                    if doc in seen:
                        continue
                    try:
                        doc.decode()
                    except UnicodeDecodeError:
                        continue
                    seen.add(doc)
                    docs.append(doc)
                    if len(docs) == limit:
                        return docs
    return docs


def options(semantic):
    o = lumarith.Options()
    if semantic:
        o.dedup_mode = lumarith.DedupMode.SEMANTIC
    return o


def put_rate(path, docs, semantic):
    shutil.rmtree(path, ignore_errors=True)
    store = lumarith.Store.open(path, options(semantic))
    t0 = time.perf_counter()
    for i, doc in enumerate(docs):
        store.put(b"d%08d" % i, doc)
    seconds = time.perf_counter() - t0
    store.close()
    return len(docs) / seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--docs", type=int, default=20000)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--queries", type=int, default=500)
    parser.add_argument("--index-docs", type=int, default=100000,
                        help="documents in the store the queries run on")
    args = parser.parse_args()

    docs = corpus(max(args.docs, args.index_docs))
    if len(docs) < args.docs:
        sys.exit(f"only {len(docs)} documents of text found")
    work = tempfile.mkdtemp(prefix="lumarith-semantic-")
    try:
        rates = {True: [], False: []}
        for _ in range(args.reps):
            for semantic in (False, True):
                rates[semantic].append(
                    put_rate(os.path.join(work, "put"), docs[:args.docs],
                             semantic))
        exact = statistics.median(rates[False])
        semantic = statistics.median(rates[True])
        print(f"{args.docs} documents of {DOC_BYTES} bytes, "
              f"medians of {args.reps} interleaved repetitions")
        print(f"put, EXACT:    {exact:10,.0f} documents/s")
        print(f"put, SEMANTIC: {semantic:10,.0f} documents/s "
              f"({semantic / exact:.2f}x)")

        # Background indexing alone: the queue of a store written and
        # closed at once, drained after a reopen.
        indexed = docs[:args.index_docs]
        path = os.path.join(work, "index")
        store = lumarith.Store.open(path, options(True))
        store.put_many([(b"d%08d" % i, d) for i, d in enumerate(indexed)])
        store.close()
        t0 = time.perf_counter()
        store = lumarith.Store.open(path, options(True))
        pending = store.semantic_status()["pending"]
        store.wait_for_indexing()
        seconds = time.perf_counter() - t0
        print(f"background indexing: {pending:,} queued documents in "
              f"{seconds:.2f} s, {pending / seconds:,.0f} documents/s")

        rng = random.Random(1)
        latencies = []
        found = 0
        for _ in range(args.queries):
            key = b"d%08d" % rng.randrange(len(indexed))
            t0 = time.perf_counter()
            found += len(store.similar(key.decode(), k=10))
            latencies.append(time.perf_counter() - t0)
        latencies.sort()
        print(f"similar() at {len(indexed):,} documents: p50 "
              f"{latencies[len(latencies) // 2] * 1e3:.2f} ms, p99 "
              f"{latencies[int(len(latencies) * 0.99)] * 1e3:.2f} ms, "
              f"{found / args.queries:.1f} answers per query")

        t0 = time.perf_counter()
        groups = members = 0
        for group in store.near_duplicates():
            groups += 1
            members += len(group.members)
        print(f"near_duplicates() over {len(indexed):,} documents: "
              f"{time.perf_counter() - t0:.1f} s, {groups:,} groups of "
              f"{members:,} members")

        store.compact()
        status = store.semantic_status()
        logical = sum(len(d) for d in indexed)
        print(f"index: {status['index_bytes']:,} bytes for {logical:,} bytes "
              f"of documents ({status['index_bytes'] / logical:.1%}); "
              f"{status['indexed']:,} indexed, {status['not_text']} not "
              f"text, {status['too_small']} too small")
        store.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
