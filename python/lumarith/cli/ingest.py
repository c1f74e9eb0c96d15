"""``lumarith ingest``: every regular file under a directory, keyed by its
relative path, in atomic batches."""

import collections
import os
import stat
import sys
import time

import lumarith
from lumarith.cli._args import positive_arg, size_arg
from lumarith.cli._common import FAILED, OK, USAGE, CommandError
from lumarith.cli._output import console, print_fields
from lumarith.cli._target import (
    DEFAULT_CHUNK,
    holds_store,
    open_target,
    settings_for,
)
from lumarith.cli._text import escape, human_duration, human_size


def register(command):
    ingest = command("ingest", run,
                     "store every regular file under DIR, keyed by its "
                     "relative path; exit status 1 when any was skipped",
                     ["normalize", "ttl"])
    ingest.add_argument("dir", metavar="DIR")
    ingest.add_argument("--batch", type=positive_arg, default=32, metavar="N",
                        help="files per atomic batch (default 32)")
    ingest.add_argument("--prefix", default="", metavar="P",
                        help="put P in front of every key")
    ingest.add_argument("--chunk", type=size_arg, nargs="?", const=None,
                        default=0, metavar="SIZE",
                        help="store files of SIZE or more (default 16K) as "
                        "content-defined chunks, so that near-identical "
                        "files share their unchanged parts; through a "
                        "server, only when the server was started with "
                        "--chunk-min-value-bytes")
    ingest.add_argument("--semantic", action="store_true",
                        help="make the store with dedup mode SEMANTIC: "
                        "identical files are still stored once, and near-"
                        "duplicates are indexed for 'similar' and "
                        "'near-dups' (a store keeps the mode it was made "
                        "with)")


def walk_files(root, on_error=None, leave_out=None):
    """(key relative to root as bytes, path, size) of every regular file,
    in a stable order. Links are not followed. A directory that cannot be
    listed and a file that cannot be examined go to ``on_error(path,
    OSError)`` when it is given. ``leave_out``, a directory relative to
    root, is not entered."""
    root_bytes = os.fsencode(root)
    on_error = on_error or (lambda path, error: None)

    def walk_error(e):
        on_error(e.filename, e)

    for dirpath, dirnames, filenames in os.walk(root_bytes,
                                                onerror=walk_error):
        dirnames.sort()
        if leave_out is not None:
            dirnames[:] = [
                name for name in dirnames if os.path.relpath(
                    os.path.join(dirpath, name), root_bytes) != leave_out]
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            try:
                st = os.lstat(path)
            except OSError as e:
                on_error(path, e)
                continue
            if stat.S_ISREG(st.st_mode):
                yield os.path.relpath(path, root_bytes), path, st.st_size


def _store_within(root, store):
    """Where the store directory lies within ``root``, as a path relative to
    it (bytes), or None when it lies elsewhere."""
    root = os.path.realpath(os.fsencode(root))
    store = os.path.realpath(os.fsencode(store))
    if store == root or store.startswith(os.path.join(root, b"")):
        return os.path.relpath(store, root)
    return None


def _progress(total_files, total_bytes):
    """A progress display on standard error and its one task, which counts
    bytes and carries the files done."""
    from rich.progress import (
        BarColumn,
        DownloadColumn,
        Progress,
        TextColumn,
        TimeRemainingColumn,
        TransferSpeedColumn,
    )

    progress = Progress(
        TextColumn("ingest"), BarColumn(),
        TextColumn("{task.fields[files]:,}/" f"{total_files:,} files"),
        DownloadColumn(binary_units=True), TransferSpeedColumn(),
        TimeRemainingColumn(), console=console(stderr=True))
    task = progress.add_task("ingest", total=total_bytes, files=0)
    return progress, task


class _Batcher:
    """Collects (key, value) pairs and puts them in atomic batches of at
    most ``count`` files or about 8 MiB, whichever comes first.

    Two worker threads write batches while the caller reads the files of
    the next (the store releases the interpreter lock), so that reading,
    hashing and writing overlap on two cores; at most three batches are
    held at a time. A file the store refuses (InvalidArgumentError: a key
    longer than a cluster store takes, a value larger than a server takes)
    goes to ``on_refused(path, size, error)`` and the others are stored."""

    _MAX_BATCH_BYTES = 8 << 20
    _WRITERS = 2

    def __init__(self, store, count, on_put, on_refused):
        from concurrent.futures import ThreadPoolExecutor

        self._store = store
        self._count = count
        self._on_put = on_put
        self._on_refused = on_refused
        self._items = []
        self._paths = []
        self._bytes = 0
        self._writers = ThreadPoolExecutor(max_workers=self._WRITERS)
        self._pending = collections.deque()  # (future, files, bytes)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        # On an error the batches in flight still end before the store
        # closes; their own errors, if any, give way to the first one.
        self._writers.shutdown(wait=True)
        return False

    def add(self, key, value, path):
        self._items.append((key, value))
        self._paths.append(path)
        self._bytes += len(value)
        if (len(self._items) >= self._count
                or self._bytes >= self._MAX_BATCH_BYTES):
            self._submit()

    def finish(self):
        self._submit()
        while self._pending:
            self._wait_oldest()

    def _put(self, items, paths):
        """Puts one batch; returns the files the store refused, as (path,
        size, error)."""
        try:
            self._store.put_many(items)
            return []
        except lumarith.InvalidArgumentError:
            pass
        # The refusal of one file fails its batch whole (nothing of it is
        # written): the batch goes again file by file, so that only the
        # refused ones are left out.
        refused = []
        for (key, value), path in zip(items, paths):
            try:
                self._store.put(key, value)
            except lumarith.InvalidArgumentError as e:
                refused.append((path, len(value), e))
        return refused

    def _submit(self):
        if not self._items:
            return
        if len(self._pending) >= self._WRITERS:
            self._wait_oldest()
        future = self._writers.submit(self._put, self._items, self._paths)
        self._pending.append((future, len(self._items), self._bytes))
        self._items, self._paths, self._bytes = [], [], 0

    def _wait_oldest(self):
        future, files, size = self._pending.popleft()
        refused = future.result()
        for path, length, error in refused:
            self._on_refused(path, length, error)
        self._on_put(files - len(refused),
                     size - sum(length for _, length, _ in refused))


def _reason(error):
    """An engine error's message without the status's own name in front."""
    text = str(error)
    for name in ("Invalid argument: ", "INVALID ", "TOOBIG "):
        if text.startswith(name):
            return text[len(name):]
    return text


def run(args):
    if not os.path.isdir(args.dir):
        raise CommandError(f"not a directory: {escape(args.dir)}", USAGE)
    if (not holds_store(args.path) and os.path.exists(args.path)
            and (not os.path.isdir(args.path) or os.listdir(args.path))):
        raise CommandError(f"{escape(args.path)} exists and is not a store",
                           USAGE)
    prefix = os.fsencode(args.prefix)
    leave_out = _store_within(args.dir, args.path)
    if leave_out == b".":
        raise CommandError(f"{escape(args.dir)} is the store itself", USAGE)
    options, _ = settings_for(args)
    # --chunk without SIZE is None: the default size, or a server's own.
    chunk = DEFAULT_CHUNK if args.chunk is None else args.chunk
    options.chunk_min_value_bytes = chunk
    if args.semantic:
        options.dedup_mode = lumarith.DedupMode.SEMANTIC

    done = {"files": 0, "bytes": 0, "skipped": 0, "skipped_bytes": 0}
    progress, task = None, None

    def skip(path, size, reason):
        done["skipped"] += 1
        done["skipped_bytes"] += size
        message = f"skipped {escape(path)}: {reason}"
        if progress is not None:
            progress.console.print(message)
        else:
            print(message, file=sys.stderr)

    def unreadable(path, error):
        skip(path, 0, error.strerror or error)

    def refused(path, size, error):
        skip(path, size, _reason(error))

    if leave_out is not None:
        # The store's files change while they are read, and they are no
        # content of the tree anyway.
        print(f"leaving out {escape(args.path)}: the store itself",
              file=sys.stderr)
    if sys.stderr.isatty():
        # The bar needs the totals up front; without it, walking and
        # storing overlap.
        files = list(walk_files(args.dir, unreadable, leave_out))
        progress, task = _progress(
            len(files), sum(size for _, _, size in files))
    else:
        files = walk_files(args.dir, unreadable, leave_out)

    def on_put(count, size):
        done["files"] += count
        done["bytes"] += size
        if progress is not None:
            progress.update(task, files=done["files"],
                            completed=done["bytes"] + done["skipped_bytes"])

    started = time.monotonic()
    with open_target(args, create=True, options=options) as target:
        store = target.store
        target.agree_to_ingest()
        # A server's counter holds what the store held before too.
        counted_before = store.total_bytes
        chunk_saved_before = (store.get_health()["chunk_saved_bytes"]
                              if chunk else 0)
        if progress is not None:
            progress.start()
        try:
            with _Batcher(store, args.batch, on_put, refused) as batcher:
                for key, path, size in files:
                    try:
                        with open(path, "rb") as f:
                            data = f.read()
                    except OSError as e:
                        skip(path, size, e.strerror or e)
                        continue
                    batcher.add(prefix + key, data, path)
                batcher.finish()
        finally:
            if progress is not None:
                progress.stop()
        elapsed = time.monotonic() - started
        # The counter grew by the bytes of the objects this run created,
        # less any it released.
        stored = store.total_bytes - counted_before
        health = store.get_health()

    put_files, put_bytes = done["files"], done["bytes"]
    saved = max(put_bytes - stored, 0)
    chunk_saved = max(health["chunk_saved_bytes"] - chunk_saved_before, 0)
    per_second = (lambda n: n / elapsed) if elapsed > 0 else (lambda n: 0)
    skipped = done["skipped"]
    print_fields([
        ("files", f"{put_files:,}" + (f" ({skipped:,} skipped)"
                                      if skipped else "")),
        ("bytes put", human_size(put_bytes)),
        ("bytes stored", human_size(stored)),
        ("saved", f"{human_size(saved)} ({saved / put_bytes:.1%})"
         if put_bytes else "0 B"),
        *([("saved by chunks",
            f"{human_size(chunk_saved)} ({chunk_saved / put_bytes:.1%}) "
            "more, within files that differ")]
          if chunk and put_bytes else []),
        ("dedup ratio", f"{health['dedup_ratio']:.2f} keys per object "
         f"({health['total_keys']:,} keys, {health['total_objects']:,} "
         "objects in the store)"),
        ("time", f"{human_duration(elapsed)} "
         f"({per_second(put_files):,.0f} files/s, "
         f"{human_size(int(per_second(put_bytes)))}/s)"),
    ])
    # Whatever was skipped is not in the store: a script must be able to
    # tell without reading the summary.
    return FAILED if skipped else OK
