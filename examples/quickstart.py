"""Store a directory of real files in lumarith and show what deduplication saves.

Usage: python examples/quickstart.py [DIRECTORY [STORE_PATH]]

Every regular file under DIRECTORY (default /usr/share/doc) is stored under
its relative path. Files with identical content are stored once. The store
lives in STORE_PATH (default ./demo-store) and is reused by later runs.
"""

import os
import random
import sys
import time

import lumarith


def iter_files(root):
    """Yields (key, path) for every regular file under root, in a stable order."""
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if os.path.isfile(path) and not os.path.islink(path):
                # Keys are bytes so that file names that are not UTF-8 work.
                yield os.fsencode(os.path.relpath(path, root)), path


def human(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n:.1f} {unit}" if unit != "B" else f"{n} B"
        n /= 1024
    return f"{n:.1f} GiB"


def main(argv):
    root = argv[1] if len(argv) > 1 else "/usr/share/doc"
    store_path = argv[2] if len(argv) > 2 else "./demo-store"
    if not os.path.isdir(root):
        print(f"not a directory: {root}", file=sys.stderr)
        return 2

    started = time.monotonic()
    files = 0
    bytes_put = 0
    stored = []
    with lumarith.open(store_path) as store:
        for key, path in iter_files(root):
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError as e:
                print(f"\nskipped {path}: {e}", file=sys.stderr)
                continue
            store.put(key, data)
            files += 1
            bytes_put += len(data)
            if len(stored) < 1000:
                stored.append((key, path))
            if files % 500 == 0:
                print(f"\r  stored {files} files, {human(bytes_put)}",
                      end="", flush=True)
        elapsed = time.monotonic() - started
        print(f"\r  stored {files} files, {human(bytes_put)}")

        health = store.get_health()
        print(f"directory:        {root}")
        print(f"store:            {store_path}")
        print(f"keys:             {health['total_keys']}")
        print(f"unique objects:   {health['total_objects']}")
        print(f"bytes put:        {human(bytes_put)} ({bytes_put})")
        print(f"bytes stored:     {human(health['total_bytes'])} "
              f"({health['total_bytes']})")
        if bytes_put:
            saved = 1 - health["total_bytes"] / bytes_put
            print(f"space saved:      {saved:.1%}")
        print(f"dedup ratio:      {health['dedup_ratio']:.3f} keys per object")
        rate = files / elapsed if elapsed > 0 else float("inf")
        print(f"time:             {elapsed:.2f} s ({rate:.0f} files/s)")

        # Read a few files back and compare them with the originals.
        sample = random.Random(0).sample(stored, min(5, len(stored)))
        checked = 0
        for key, path in sample:
            with open(path, "rb") as f:
                if store.get(key) != f.read():
                    print(f"MISMATCH for {path}", file=sys.stderr)
                    return 1
            checked += 1
        print(f"read back:        {checked} files, all identical")

        # Files with the same content share one stored object.
        by_id = {}
        for key, _ in stored:
            by_id.setdefault(store.get_object_id(key), []).append(key)
        shared = [keys for keys in by_id.values() if len(keys) > 1]
        if shared:
            keys = shared[0][:3]
            names = ", ".join(os.fsdecode(k) for k in keys)
            print(f"one object for:   {names}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
