"""The ``lumarith`` command: look inside a store, load files into it, keep it
small and back it up. ``python -m lumarith`` is the same command.

Exit status: 0 on success; 1 when the command ran and failed (a missing key,
corruption found, an error from the store, files ``ingest`` skipped); 2 for
a usage error, a path with no store, or a store held open by another
process; 130 when interrupted. Errors are one line on standard error;
``--debug`` shows the traceback instead.

``lumarith serve STORE [options]`` runs ``lumarith-server`` on the store in
place of this process, with the options given (``lumarith serve STORE
--help`` lists them); it adds the settings the store recorded, and
``--count-bytes-on-open yes``, unless told otherwise or given ``--config``.
While a server runs for a store (its ``STORE/lumarith.sock`` answers), every
other command goes through it instead of opening the store, so that they
work beside the processes the server serves; ``LUMARITH_PASSWORD`` gives
the password of a server that wants one. Through a server, ``--ttl`` and
``--normalize`` must agree with what it serves, ``get`` records the access
like any read, an interrupted ``compact`` goes on in the server, and
``repair`` refuses until the server stops.

A cluster configuration file (see :func:`lumarith.open_cluster`) works in
place of a store directory in every command: PATH names a cluster store
when it is a file. Any number of processes open a cluster store at once, so
no server is looked for; ``check`` runs the cluster checker, ``repair``
recounts the references, and ``checkpoint`` is for local stores.

The commands that only look (``info``, ``ls``, ``get``, ``top``) never
create a store and open it read-only: they write nothing, not even access
times (so looking does not change the eviction order) or a lock, so they
work on read-only media, without write permission and beside the process
that holds the store, which they see as it was when they opened it.
``checkpoint`` flushes the store's write buffer before it copies, so it
opens the store for writing like the commands that change it.

Every command opens a store, a cluster store too, with the settings it
recorded at its creation (normalization mode, default time to live).
Stores made before stores recorded them take ``--normalize`` (``put``,
``ingest``, ``check``) and ``--ttl`` (``info``, ``get``, ``put``,
``ingest``, ``sweep``); ``--ttl`` also overrides a recorded time to live
for one run, while a ``--normalize`` other than the recorded mode is
refused.

Keys, prefixes and paths are taken as the bytes the command line gave, so
names that are not UTF-8 work, as keys too: ``ingest`` stores every file
name as the file system gives it. After ``--`` every word is a path or a
key, even one spelled like an option (a key named ``--``). Every key and
value-derived text that reaches the terminal has its non-printable
characters escaped (see :func:`escape`).
"""

import argparse
import collections
import itertools
import json
import os
import re
import shlex
import stat
import sys
import threading
import time

import lumarith
from lumarith import _health
from lumarith._settings import adopt, is_store
from lumarith._protocol import SOCKET_NAME

# Exit statuses.
OK, FAILED, USAGE, INTERRUPTED = 0, 1, 2, 130


class CommandError(Exception):
    """A failure reported as one line, with the exit status it carries."""

    def __init__(self, message, status=FAILED):
        super().__init__(message)
        self.status = status


# ---------------------------------------------------------------------------
# Text: escaping, sizes and durations.

_NAMED_ESCAPES = {"\n": "\\n", "\r": "\\r", "\t": "\\t", "\\": "\\\\"}


def escape(key):
    """``key`` (bytes or str) as printable text that cannot forge output.

    Bytes that are not UTF-8 become ``\\xNN``; control and other
    non-printable characters (newline, escape, bidirectional overrides)
    become ``\\n``, ``\\xNN``, ``\\uNNNN``; a backslash is doubled, so that an
    escaped form cannot be mistaken for a key that spells it out.
    """
    if isinstance(key, (bytes, bytearray, memoryview)):
        key = bytes(key).decode("utf-8", "surrogateescape")
    out = []
    for ch in key:
        code = ord(ch)
        if ch in _NAMED_ESCAPES:
            out.append(_NAMED_ESCAPES[ch])
        elif 0xDC80 <= code <= 0xDCFF:  # an undecodable byte
            out.append(f"\\x{code - 0xDC00:02x}")
        elif ch.isprintable():
            out.append(ch)
        elif code < 0x100:
            out.append(f"\\x{code:02x}")
        elif code < 0x10000:
            out.append(f"\\u{code:04x}")
        else:
            out.append(f"\\U{code:08x}")
    return "".join(out)


_SIZE_UNITS = {
    "": 1, "b": 1,
    "k": 1 << 10, "kib": 1 << 10, "kb": 10**3,
    "m": 1 << 20, "mib": 1 << 20, "mb": 10**6,
    "g": 1 << 30, "gib": 1 << 30, "gb": 10**9,
    "t": 1 << 40, "tib": 1 << 40, "tb": 10**12,
}
_DURATION_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}


def parse_size(text):
    """"10GiB", "512M", "1.5 GB", "4096" -> bytes. K, M, G, T and KiB...TiB
    are powers of 1024; KB...TB powers of 1000."""
    match = re.fullmatch(r"\s*(\d+(?:\.\d*)?)\s*([a-zA-Z]*)\s*", text)
    unit = match and _SIZE_UNITS.get(match.group(2).lower())
    if unit is None:
        raise argparse.ArgumentTypeError(
            f"invalid size {text!r} (use for example 500M, 10GiB or 2GB)")
    return int(float(match.group(1)) * unit)


def parse_duration(text):
    """"7d", "12h", "1h30m", "90" (seconds) -> seconds."""
    parts = re.findall(r"(\d+(?:\.\d*)?)([smhdw]?)", text.strip())
    rebuilt = "".join(number + unit for number, unit in parts)
    if not parts or rebuilt != text.strip():
        raise argparse.ArgumentTypeError(
            f"invalid duration {text!r} (use for example 90s, 12h, 7d or 1h30m)")
    return int(sum(float(number) * _DURATION_UNITS[unit or "s"]
                   for number, unit in parts))


def human_size(n):
    """1536 -> "1.5 KiB"; whole bytes below 1 KiB."""
    if n < 1024:
        return f"{n} B"
    for unit in ("KiB", "MiB", "GiB", "TiB"):
        n /= 1024
        if n < 1024 or unit == "TiB":
            return f"{n:.1f} {unit}"


def human_duration(seconds):
    """Two largest units: 3d 4h, 5m 2s, 12s; under 10 s with a decimal."""
    if seconds < 10:
        return f"{seconds:.1f}s" if seconds % 1 else f"{int(seconds)}s"
    seconds = int(seconds)
    parts = []
    for unit, size in (("d", 86400), ("h", 3600), ("m", 60), ("s", 1)):
        if seconds >= size or (unit == "s" and not parts):
            parts.append(f"{seconds // size}{unit}")
            seconds %= size
    return " ".join(parts[:2])


# ---------------------------------------------------------------------------
# Opening stores.


def _is_store(path):
    return is_store(path)


def _is_cluster(path):
    """Whether PATH names a cluster store: a store is a directory, so a
    file is taken as a cluster configuration (and read as one)."""
    return os.path.isfile(path)


def _mode_name(mode):
    return mode.name.lower()


def _settings(args):
    """(Options, recorded settings or None) for the store at ``args.path``.

    A store's recorded settings win; a store without them (made before
    stores recorded them, or not made yet) takes ``--normalize``; ``--ttl``
    overrides either for this run. A ``--normalize`` other than the
    recorded mode is refused here, in the tool's words, before the engine
    would refuse the open.
    """
    options = lumarith.Options()
    mode = getattr(args, "normalize", None)
    ttl = getattr(args, "ttl", None)
    try:
        recorded = (lumarith.stored_settings(os.fsencode(args.path))
                    if _is_store(args.path) or _is_cluster(args.path)
                    else None)
    except lumarith.LumarithError:
        # Opening the store says what is wrong, in fuller words (a damaged
        # log by name, an unreachable database), and the engine refuses a
        # mode the store did not record in any case. A cluster database
        # without a store yet has nothing recorded.
        recorded = None
    if recorded is not None:
        if mode is not None and mode != recorded["normalization_mode"]:
            raise CommandError(
                f"store at {escape(args.path)} was created with --normalize "
                f"{_mode_name(recorded['normalization_mode'])}; it cannot be "
                f"used with --normalize {_mode_name(mode)}", USAGE)
        adopt(options, recorded)
    elif mode is not None:
        options.normalization_mode = mode
    if ttl is not None:
        options.default_ttl_seconds = ttl
    return options, recorded


def _held_elsewhere(error):
    """Whether an open failed because another open store holds the lock.

    RocksDB says "While lock file" when another process holds it and "lock
    hold by current process" for this one. Failing to open or create the
    lock file (read-only media, no write permission) is another matter.
    """
    text = str(error)
    return "While lock file" in text or "lock hold by current process" in text


def _server_for(path):
    """A RemoteStore on the server running for the store at ``path`` (its
    default socket answers), or None when none runs."""
    socket_path = os.path.join(os.fsencode(path), os.fsencode(SOCKET_NAME))
    address = b"unix://" + socket_path
    state = lumarith.remote.probe(address)
    if state is None:
        return None
    password = os.environ.get("LUMARITH_PASSWORD") or None
    if state == "password" and password is None:
        raise CommandError(
            f"the server running for {escape(path)} requires a password: "
            "set LUMARITH_PASSWORD", USAGE)
    try:
        return lumarith.connect(address, password=password)
    except (ConnectionError, lumarith.LumarithError) as e:
        raise CommandError(f"cannot use the server running for "
                           f"{escape(path)}: {escape(str(e))}") from e


def _agree_with_server(args, store):
    """Refuses a --normalize or --ttl other than what the server serves the
    store with: it cannot change for one command."""
    served = store.settings()
    mode = getattr(args, "normalize", None)
    if mode is not None and mode != served["normalization_mode"]:
        raise CommandError(
            f"the server running for {escape(args.path)} serves it with "
            f"--normalize {_mode_name(served['normalization_mode'])}; it "
            f"cannot be used with --normalize {_mode_name(mode)}", USAGE)
    ttl = getattr(args, "ttl", None)
    if ttl is not None and ttl != served["default_ttl_seconds"]:
        current = served["default_ttl_seconds"]
        raise CommandError(
            f"the server running for {escape(args.path)} serves it with a "
            f"time to live of {human_duration(current) if current else 'none'}"
            "; --ttl cannot change it for one command (stop the server, or "
            "leave --ttl out)", USAGE)
    return served


def _open(args, *, create=False, looking=False, count_bytes=False,
          options=None):
    """Opens the store at ``args.path`` for one command: through the server
    running for it, if there is one, else directly.

    ``create`` lets a writing command make a new store; ``looking`` opens it
    read-only; ``count_bytes`` seeds ``total_bytes`` with what the store
    holds. ``options`` is what :func:`_settings` gave, if the caller needed
    it already.
    """
    path = args.path
    if _is_cluster(path):
        return _open_cluster(args, options, count_bytes=count_bytes)
    if not create and not _is_store(path):
        raise CommandError(f"no store at {escape(path)}", USAGE)
    if options is None:
        options, _ = _settings(args)
    served = _server_for(path)
    if served is not None:
        try:
            _agree_with_server(args, served)
        except BaseException:
            served.close()
            raise
        return served
    if looking:
        options.read_only = True
        # A command that reads once gains nothing from a large cache, and
        # on a long listing it would only grow the process.
        options.block_cache_bytes = 8 << 20
    options.count_bytes_on_open = count_bytes
    try:
        return lumarith.Store.open(os.fsencode(path), options)
    except lumarith.IOError as e:
        if _held_elsewhere(e):
            raise CommandError(
                f"store at {escape(path)} is in use by another process",
                USAGE) from e
        raise CommandError(
            f"cannot open store at {escape(path)}"
            f"{'' if looking else ' for writing'}: {escape(str(e))}") from e


# ---------------------------------------------------------------------------
# Output helpers.


def _console(stderr=False):
    from rich.console import Console

    stream = sys.stderr if stderr else sys.stdout
    # Keys are escaped already; rich must not read them as markup either.
    # Into a pipe or file, lines are not wrapped at a guessed width.
    return Console(stderr=stderr, highlight=False, markup=False,
                   emoji=False, soft_wrap=False,
                   width=None if stream.isatty() else 100_000)


def _print_table(columns, rows):
    from rich import box
    from rich.table import Table
    from rich.text import Text

    table = Table(box=box.SIMPLE_HEAD, show_edge=False, pad_edge=False)
    for name, justify in columns:
        table.add_column(name, justify=justify,
                         overflow="fold" if justify == "left" else "ellipsis")
    for row in rows:
        table.add_row(*(Text(str(cell)) for cell in row))
    _console().print(table)


def _print_fields(fields):
    width = max(len(name) for name, _ in fields) + 2
    for name, value in fields:
        print(f"{name + ':':{width}}{value}")


# ---------------------------------------------------------------------------
# Commands. Each takes the parsed arguments and returns the exit status.


def _served_rocksdb(store):
    """(version, build) of the RocksDB the server runs on, from INFO."""
    fields = store.server_info("server")
    return (fields.get("rocksdb_version", "?"),
            fields.get("rocksdb_build", "?"))


def _open_cluster(args, options=None, count_bytes=False):
    """The cluster store whose configuration file is ``args.path``, with
    the settings it recorded, as a local store (--normalize and --ttl as
    :func:`_settings` takes them). ``count_bytes`` seeds ``total_bytes``
    with the sizes of every object the store holds (one sum in the
    database)."""
    if options is None:
        options, _ = _settings(args)
    options.count_bytes_on_open = count_bytes
    try:
        return lumarith.open_cluster(os.fsencode(args.path), options)
    except lumarith.LumarithError as e:
        raise CommandError(f"cannot open the cluster store "
                           f"{escape(args.path)}: {escape(str(e))}",
                           USAGE) from e


def cmd_info(args):
    options, recorded = _settings(args)
    with _open(args, looking=True, options=options) as store:
        health = store.get_health()
        disk = store.disk_usage()
        remote = isinstance(store, lumarith.RemoteStore)
        if remote:
            adopt(options, store.settings())
            rocksdb, build = _served_rocksdb(store)
            server = store.address
        elif _is_cluster(args.path):
            rocksdb = build = None  # PostgreSQL and RADOS hold it
            server = None
        else:
            rocksdb = lumarith._rocksdb["version"]
            build = lumarith._rocksdb["source"]
            server = None
    ttl = options.default_ttl_seconds
    figures = _figures(health)
    info = {"path": args.path}
    for key, _, value in figures:
        info[key] = value
        if key == "logical_bytes":
            info["disk_bytes"] = disk
    info.update({
        "normalization": _mode_name(options.normalization_mode),
        "default_ttl_s": ttl,
        "settings_recorded": recorded is not None,
        "rocksdb": rocksdb,
        "server": server,
    })
    if args.json:
        print(json.dumps(info, indent=2))
        return OK
    source = "recorded" if recorded is not None else "not recorded"
    ttl_source = "--ttl" if getattr(args, "ttl", None) is not None else source
    if server is not None:
        source = ttl_source = "served"
    lines = [("store", escape(args.path))]
    for key, label, _ in figures:
        text = _FIGURE_TEXT[key](info)
        if label is not None and text is not None:
            lines.append((label, text))
        if key == "logical_bytes":
            lines.append(("disk usage", human_size(disk)))
    _print_fields([
        *lines,
        ("normalization", f"{info['normalization']} ({source})"),
        ("time to live", f"{human_duration(ttl) if ttl else 'none'} "
         f"({ttl_source})"),
        *([("rocksdb", f"{info['rocksdb']} ({build})")] if rocksdb else
          [("backend", "cluster (PostgreSQL and Ceph RADOS)")]),
        *([("server", escape(server))] if server is not None else []),
    ])
    return OK


# How `info` shows the health figures, in its order: the key in its JSON
# (historical names for the first three) and the label of its text line
# (None: the figure is part of another line). Figures it leaves out map to
# None; a figure not named here follows these, under its own name.
_SHOWN = {
    "total_keys": ("keys", "keys"),
    "total_objects": ("objects", "objects"),
    "total_bytes": ("logical_bytes", "logical bytes"),
    "dedup_ratio": ("dedup_ratio", "dedup ratio"),
    "chunked_objects": ("chunked_objects", "chunked"),
    "chunk_bytes": ("chunk_bytes", None),
    "chunk_saved_bytes": ("chunk_saved_bytes", None),
    "expired_objects": ("expired_objects", "expired"),
    "orphaned_objects": ("orphaned_objects", "orphaned"),
    "oldest_object_age_s": ("oldest_object_age_s", "oldest object"),
    "newest_access_age_s": ("newest_access_age_s", "newest access"),
    "chunked_object_bytes": None,
    "chunks": None,
}


def _figures(health):
    """(JSON key, text label, value) of each health figure `info` shows, in
    its order; one loop over the store's list of figures."""
    order = list(_SHOWN)
    figures = []
    for name, kind in sorted(_health.FIELDS, key=lambda field: (
            order.index(field[0]) if field[0] in _SHOWN else len(order))):
        shown = _SHOWN.get(name, (name, name))
        if shown is None:
            continue
        key, label = shown
        figures.append((key, label, health.get(name, _health.KINDS[kind]())))
    return figures


def _plain(key):
    def text(info):
        value = info[key]
        return f"{value:,}" if isinstance(value, int) else f"{value:.2f}"
    return text


def _age(key, suffix):
    def text(info):
        return ("-" if info["objects"] == 0 else
                human_duration(info[key]) + suffix)
    return text


def _chunked(info):
    if not info["chunked_objects"]:
        return None
    return (f"{info['chunked_objects']:,} objects in "
            f"{human_size(info['chunk_bytes'])} of chunks, "
            f"{human_size(info['chunk_saved_bytes'])} saved by chunking")


class _FigureText(dict):
    """The text of each figure's line, by JSON key; a plain number for a
    figure without a form of its own."""

    def __missing__(self, key):
        return _plain(key)


_FIGURE_TEXT = _FigureText({
    "logical_bytes": lambda info: human_size(info["logical_bytes"]),
    "dedup_ratio": lambda info: f"{info['dedup_ratio']:.2f} keys per object",
    "chunked_objects": _chunked,
    "oldest_object_age_s": _age("oldest_object_age_s", " old"),
    "newest_access_age_s": _age("newest_access_age_s", " ago"),
})


def cmd_ls(args):
    with _open(args, looking=True) as store:
        # The listing is resumable and batched, and -l reads each object's
        # records rather than its value: memory stays bounded whatever the
        # number of keys or the size of the values.
        keys = store.iter_keys(os.fsencode(args.prefix))
        if args.limit:
            keys = itertools.islice(keys, args.limit)
        for key in keys:
            if not args.long:
                print(escape(key))
                continue
            try:
                info = store.object_info(key)
                size, object_id = str(info["size"]), info["id"].hex()
            except lumarith.NotFoundError:
                # Removed by eviction, pruning or expiry, while the key
                # stayed; or the key was deleted since it was listed.
                try:
                    size, object_id = "-", store.get_object_id(key).hex()
                except lumarith.NotFoundError:
                    continue
            print(f"{size:>12}  {object_id}  {escape(key)}")
    return OK


def _object_id(store, key):
    try:
        return store.get_object_id(key)
    except lumarith.NotFoundError:
        return None


def _why_missing(store, key, ttl, path):
    """Why reading ``key`` found nothing, in one line: the read itself says
    only "not found"; the key's object records tell the rest."""
    where = f"{escape(key)} in {escape(path)}"
    try:
        info = store.object_info(key)
    except lumarith.NotFoundError:
        if _object_id(store, key) is None:
            return f"no key {where}"
        return (f"key {where} has no value: its object was removed "
                "(evicted, pruned, or swept after it expired); delete the "
                "key or put it again")
    now_us = time.time_ns() // 1000
    if ttl and info["created_at_us"] + ttl * 1_000_000 <= now_us:
        return (f"key {where} has expired: its object is older than the "
                f"time to live ({human_duration(ttl)})")
    return f"no value for key {where}"


def cmd_get(args):
    key = os.fsencode(args.key)
    options, _ = _settings(args)
    with _open(args, looking=True, options=options) as store:
        ttl = (store.settings()["default_ttl_seconds"]
               if isinstance(store, lumarith.RemoteStore)
               else options.default_ttl_seconds)
        try:
            value = store.get(key)
        except lumarith.NotFoundError:
            raise CommandError(_why_missing(store, key, ttl,
                                            args.path)) from None
    if args.output:
        with open(args.output, "wb") as f:
            f.write(value)
    else:
        sys.stdout.buffer.write(value)
        sys.stdout.buffer.flush()
    return OK


def cmd_put(args):
    key = os.fsencode(args.key)
    if args.file == "-":
        value = sys.stdin.buffer.read()
    else:
        with open(args.file, "rb") as f:
            value = f.read()
    with _open(args, create=True) as store:
        before = _object_id(store, key)
        started_us = time.time_ns() // 1000
        store.put(key, value)
        # The object's own records say whether this put made it: a new one
        # is another object than the key had, was created during the put
        # and has this key alone (an expired object the put renewed, which
        # no other key holds, counts as new). One the key had already, or
        # one other keys share, is content already stored. The byte counter
        # cannot tell: it also drops by what the put released.
        try:
            info = store.object_info(key)
            new = (info["id"] != before and info["refs"] == 1
                   and info["created_at_us"] >= started_us)
        except lumarith.NotFoundError:
            new = None  # removed meanwhile by another process
    what = {True: "new object", False: "content already stored",
            None: "stored"}[new]
    print(f"put {escape(key)}: {human_size(len(value))} ({what})")
    return OK


def cmd_rm(args):
    missing = 0
    with _open(args) as store:
        for key in map(os.fsencode, args.keys):
            try:
                store.delete(key)
            except lumarith.NotFoundError:
                print(f"no key {escape(key)}", file=sys.stderr)
                missing += 1
                continue
            print(f"removed {escape(key)}")
    return FAILED if missing else OK


def _walk_files(root, on_error=None, leave_out=None):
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
    from rich.progress import (BarColumn, DownloadColumn, Progress,
                               TextColumn, TimeRemainingColumn,
                               TransferSpeedColumn)

    progress = Progress(
        TextColumn("ingest"), BarColumn(),
        TextColumn("{task.fields[files]:,}/" f"{total_files:,} files"),
        DownloadColumn(binary_units=True), TransferSpeedColumn(),
        TimeRemainingColumn(), console=_console(stderr=True))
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


# What `ingest --chunk` without SIZE chunks: files of 16 KiB or more.
_DEFAULT_CHUNK = 16384


def _reason(error):
    """An engine error's message without the status's own name in front."""
    text = str(error)
    for name in ("Invalid argument: ", "INVALID ", "TOOBIG "):
        if text.startswith(name):
            return text[len(name):]
    return text


def _agree_to_ingest(args, store):
    """Refuses an ingest through a server that would not do what it asks:
    store nothing (served read-only), or store whole values where --chunk
    asks for chunks (the server's chunking is its own, fixed at start)."""
    served = store.settings()
    where = escape(args.path)
    if served.get("read_only"):
        raise CommandError(f"the server running for {where} serves it "
                           "read-only; ingest cannot store anything", USAGE)
    if not args.chunk and args.chunk is not None:
        return
    size = served.get("chunk_min_value_bytes", 0)
    wanted = _DEFAULT_CHUNK if args.chunk is None else args.chunk
    if size and (args.chunk is None or args.chunk == size):
        return
    restart = (f"lumarith serve {shlex.quote(where)} "
               f"--chunk-min-value-bytes {wanted}")
    if not size:
        raise CommandError(
            f"ingest --chunk: the server running for {where} stores values "
            f"whole; start it with `{restart}` (or stop it, and ingest "
            "without a server)", USAGE)
    raise CommandError(
        f"ingest --chunk: the server running for {where} chunks values of "
        f"{size} bytes or more; leave SIZE out, or start it with "
        f"`{restart}`", USAGE)


def cmd_ingest(args):
    if not os.path.isdir(args.dir):
        raise CommandError(f"not a directory: {escape(args.dir)}", USAGE)
    if (not _is_store(args.path) and not _is_cluster(args.path)
            and os.path.exists(args.path)
            and (not os.path.isdir(args.path) or os.listdir(args.path))):
        raise CommandError(f"{escape(args.path)} exists and is not a store",
                           USAGE)
    prefix = os.fsencode(args.prefix)
    leave_out = _store_within(args.dir, args.path)
    if leave_out == b".":
        raise CommandError(f"{escape(args.dir)} is the store itself", USAGE)
    options, _ = _settings(args)
    # --chunk without SIZE is None: the default size, or a server's own.
    chunk = _DEFAULT_CHUNK if args.chunk is None else args.chunk
    options.chunk_min_value_bytes = chunk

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
        files = list(_walk_files(args.dir, unreadable, leave_out))
        progress, task = _progress(
            len(files), sum(size for _, _, size in files))
    else:
        files = _walk_files(args.dir, unreadable, leave_out)

    def on_put(count, size):
        done["files"] += count
        done["bytes"] += size
        if progress is not None:
            progress.update(task, files=done["files"],
                            completed=done["bytes"] + done["skipped_bytes"])

    started = time.monotonic()
    with _open(args, create=True, options=options) as store:
        if isinstance(store, lumarith.RemoteStore):
            _agree_to_ingest(args, store)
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
    _print_fields([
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


def cmd_top(args):
    with _open(args, looking=True) as store:
        # One entry per object: its number of keys and the first three.
        objects = {}
        for key in store.iter_keys():
            try:
                object_id = store.get_object_id(key)
            except lumarith.NotFoundError:
                continue  # deleted meanwhile
            entry = objects.get(object_id)
            if entry is None:
                objects[object_id] = [1, [key]]
            else:
                entry[0] += 1
                if len(entry[1]) < 3:
                    entry[1].append(key)
        # Objects that maintenance removed still have their keys, and are
        # passed over as they are met, before any is counted towards N.
        # Among objects with as many keys, the larger saves more: sizes are
        # read for every object that could still make the list.
        by_refs = sorted(objects.values(), key=lambda entry: -entry[0])
        del objects
        ranked = []
        floor = None
        for refs, keys in by_refs:
            if floor is not None and refs < floor:
                break
            try:
                size = store.object_info(keys[0])["size"]
            except lumarith.NotFoundError:
                continue  # removed by maintenance: nothing to show
            ranked.append((refs, size, keys))
            if len(ranked) == args.n:
                floor = refs
        ranked.sort(key=lambda row: (-row[0], -row[1]))
        rows = []
        for refs, size, keys in ranked[:args.n]:
            shown = ", ".join(escape(k) for k in keys)
            if refs > len(keys):
                shown += ", ..."
            rows.append((refs, human_size(size), human_size(size * (refs - 1)),
                         shown))
    if not rows:
        print("no objects")
        return OK
    _print_table([("refs", "right"), ("size", "right"), ("saved", "right"),
                  ("keys", "left")], rows)
    return OK


def _removal_report(what, removed, before, after):
    noun = "object" if removed == 1 else "objects"
    print(f"{what}: removed {removed:,} {noun}, "
          f"{human_size(max(before - after, 0))}; "
          f"{human_size(after)} of objects left")


def cmd_sweep(args):
    with _open(args, count_bytes=True) as store:
        before = store.total_bytes
        removed = store.sweep()
        _removal_report("sweep (orphaned and expired)", removed, before,
                        store.total_bytes)
    return OK


def cmd_prune(args):
    if not args.max_age and not args.max_idle:
        raise CommandError("prune needs --max-age or --max-idle", USAGE)
    with _open(args, count_bytes=True) as store:
        before = store.total_bytes
        removed = store.prune(args.max_age or 0, args.max_idle or 0)
        tests = []
        if args.max_age:
            tests.append(f"older than {human_duration(args.max_age)}")
        if args.max_idle:
            tests.append(f"idle for {human_duration(args.max_idle)}")
        _removal_report("prune (" + " or ".join(tests) + ")", removed, before,
                        store.total_bytes)
    return OK


def cmd_evict(args):
    with _open(args, count_bytes=True) as store:
        if isinstance(store, lumarith.RemoteStore) and not \
                store.settings()["count_bytes_on_open"]:
            print("note: the server did not count what the store held when "
                  "it started (--count-bytes-on-open no), so eviction sees "
                  "only what was written since", file=sys.stderr)
        before = store.total_bytes
        removed = store.evict_lru(args.target)
        _removal_report(f"evict (target {human_size(args.target)})", removed,
                        before, store.total_bytes)
    return OK


class _Interrupted(Exception):
    """Ctrl-C during a call that closing the store cancelled (or that had
    completed by then: ``completed``)."""

    def __init__(self, completed):
        super().__init__()
        self.completed = completed


def _interruptible(store, call):
    """Runs ``call`` (one long engine call on ``store``) on a thread of its
    own, so that Ctrl-C reaches this one at once rather than when the call
    returns. On Ctrl-C, closes the store, which cancels the call, waits for
    it and raises _Interrupted. Through a server, the call goes on there:
    Ctrl-C raises _Interrupted at once, leaving the thread behind."""
    remote = isinstance(store, lumarith.RemoteStore)
    outcome = {}

    def run():
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            outcome["error"] = e

    worker = threading.Thread(target=run, name="lumarith-" + call.__name__,
                              daemon=remote)
    try:
        # Started inside: the call may begin, and Ctrl-C come, before this
        # thread would reach a try after it.
        worker.start()
        # With a timeout the wait is a lock wait that a signal interrupts.
        while worker.is_alive():
            worker.join(0.25)
    except KeyboardInterrupt:
        if remote:
            raise _Interrupted(completed=None) from None
        store.close()
        if worker.ident is not None:
            worker.join()
        raise _Interrupted(completed="error" not in outcome) from None
    if "error" in outcome:
        raise outcome["error"]


def cmd_compact(args):
    with _open(args) as store:
        before = store.disk_usage()
        started = time.monotonic()
        try:
            _interruptible(store, store.compact)
        except _Interrupted as e:
            raise CommandError(
                "compact: interrupted; " + (
                    "the compaction goes on in the server"
                    if e.completed is None else
                    "the compaction had finished" if e.completed else
                    "the compaction was cancelled and the store is intact, "
                    "only less compacted"), INTERRUPTED) from None
        elapsed = time.monotonic() - started
        after = store.disk_usage()
    change = (f"{human_size(before - after)} freed" if after <= before else
              f"{human_size(after - before)} more")
    print(f"disk usage: {human_size(before)} -> {human_size(after)} "
          f"({change}) in {human_duration(elapsed)}")
    return OK


def cmd_checkpoint(args):
    # Not a looking open: the checkpoint first writes the store's write
    # buffer to a table file of its own, so that the copy replays little.
    with _open(args) as store:
        started = time.monotonic()
        store.checkpoint(os.fsencode(args.dest))
        elapsed = time.monotonic() - started
    print(f"checkpoint of {escape(args.path)} written to {escape(args.dest)} "
          f"in {human_duration(elapsed)}")
    return OK


def cmd_check(args):
    # The checker reads a recorded normalization mode itself; --normalize is
    # for stores without one, and is refused when it contradicts it.
    options = (_settings(args)[0] if args.normalize is not None
               and _is_store(args.path) else lumarith.Options())
    served = _server_for(args.path) if _is_store(args.path) else None
    try:
        if _is_cluster(args.path):
            report = lumarith.check_cluster(os.fsencode(args.path), options)
        elif served is not None:
            with served:
                # The server's checker runs with the mode it serves.
                _agree_with_server(args, served)
                report = served.check()
        else:
            report = lumarith.check(os.fsencode(args.path), options)
    except lumarith.LumarithError as e:
        reason = str(e) if _is_store(args.path) or _is_cluster(
            args.path) else (
            f"no store at {escape(args.path)}")
        raise CommandError(f"cannot check {escape(args.path)}: {reason}",
                           USAGE) from e
    _print_fields([("store", escape(args.path)), ("keys", report["keys"]),
                   ("objects", report["objects"])])
    for kind, finding in report["findings"].items():
        label = "CORRUPTION" if finding["corruption"] else "note"
        samples = ", ".join(escape(s) for s in finding["samples"])
        print(f"{label:10}  {kind}: {finding['count']} (e.g. {samples})")
    if {"stray_lru", "lru_missing"} & report["findings"].keys():
        print("repair:     `lumarith repair "
              f"{shlex.quote(escape(args.path))}` rebuilds the LRU index")
    if report["ok"]:
        print("result:     ok, no corruption found")
        return OK
    print(f"result:     {report['corruption']} corrupt records")
    return FAILED


def _recount(args):
    with _open_cluster(args) as store:
        try:
            fixed = store.recount()
        except lumarith.LumarithError as e:
            raise CommandError(f"cannot repair {escape(args.path)}: {e}",
                               FAILED) from e
    print(f"{escape(args.path)}: reference counts of {fixed:,} objects "
          "set from their keys" if fixed else
          f"{escape(args.path)}: every reference count matches its keys; "
          "nothing changed")
    return OK


def cmd_repair(args):
    if _is_cluster(args.path):
        return _recount(args)
    if not _is_store(args.path):
        raise CommandError(
            f"cannot repair {escape(args.path)}: no store at "
            f"{escape(args.path)}", USAGE)
    served = _server_for(args.path)
    if served is not None:
        served.close()
        raise CommandError(
            f"cannot repair {escape(args.path)}: a server is running for it;"
            " stop the server first", USAGE)
    try:
        report = lumarith.repair(os.fsencode(args.path))
    except lumarith.LumarithError as e:
        raise CommandError(f"cannot repair {escape(args.path)}: {e}",
                           USAGE) from e
    damaged = report["damaged_log"] is not None
    removed, added = report["lru_entries_removed"], report["lru_entries_added"]
    if not damaged and not removed and not added:
        print(f"{escape(args.path)}: no damaged log and a whole LRU index; "
              "nothing changed")
        return OK
    results = []
    if damaged:
        print(f"damaged log:  {escape(report['damaged_log'])} "
              f"(first bad record at byte {report['damage_offset']})")
        print(f"dropped:      {report['dropped_log_bytes']} log bytes, "
              f"{report['dropped_later_logs']} later logs")
        results.append("the store opens again")
    if removed or added:
        print(f"lru index:    {removed:,} stray entries removed, {added:,} "
              "missing entries added, from the objects' access times")
        results.append("its LRU index matches the objects again")
    print("result:       " + "; ".join(results))
    return OK


# ---------------------------------------------------------------------------
# Serving.


def _server_words(argv):
    """(the store, {option name: its last value}) of lumarith-server's
    arguments: options take '--name value' or '--name=value', every other
    word is the store."""
    store, given = None, {}
    words = iter(argv)
    for word in words:
        if word.startswith("--"):
            name, equals, value = word[2:].partition("=")
            given[name] = value if equals else next(words, None)
        elif store is None and not word.startswith("-"):
            store = word
    return store, given


def _no_attempts(text):
    """Whether a --max-retries value leaves a write no attempt at all."""
    try:
        return int(text) <= 0
    except (TypeError, ValueError):
        return False  # the server refuses it in its own words


def cmd_serve(argv, prog):
    """``lumarith serve STORE [options]``: lumarith-server in place of this
    process, with the store's recorded settings and byte counting added
    unless the options (or a --config file) say otherwise."""
    from lumarith import _server

    store, given = _server_words(argv)
    if "max-retries" in given and _no_attempts(given["max-retries"]):
        # The engine takes 0 as "no attempt": every write would fail with
        # TimedOut while reads went on, which looks like a working server.
        print(f"{prog}: serve: --max-retries {given['max-retries']} would "
              "fail every write with TimedOut; give 1 or more (the default "
              "is 16)", file=sys.stderr)
        return USAGE
    try:
        binary = _server.binary_path()
    except FileNotFoundError as e:
        print(f"{prog}: serve: {e}", file=sys.stderr)
        return FAILED
    extra = []
    if not given.keys() & {"help", "version", "config"}:
        recorded = None
        # A cluster store records its settings as a local store does.
        where = given.get("cluster") or store
        if where is not None and (_is_store(where) or _is_cluster(where)):
            try:
                recorded = lumarith.stored_settings(os.fsencode(where))
            except lumarith.LumarithError:
                recorded = None  # the server says what is wrong on opening
        if recorded is not None:
            if "normalization-mode" not in given:
                extra += ["--normalization-mode",
                          _mode_name(recorded["normalization_mode"])]
            if "default-ttl-seconds" not in given:
                extra += ["--default-ttl-seconds",
                          str(recorded["default_ttl_seconds"])]
        # So that evict sees what the store held before the server began.
        if "count-bytes-on-open" not in given:
            extra += ["--count-bytes-on-open", "yes"]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(binary, [binary, *argv, *extra])


def _serve_argv(argv):
    """The arguments after ``serve`` when ``argv`` is a serve command line,
    else None."""
    rest = list(argv)
    while rest and rest[0] == "--debug":
        rest.pop(0)
    if rest and rest[0] == "serve":
        return rest[1:]
    return None


# ---------------------------------------------------------------------------
# Parsing.


class _Parser(argparse.ArgumentParser):
    """Usage errors as one line, exit status 2."""

    def error(self, message):
        # The words after "--" as the command line gave them, not their
        # stand-ins (see _parse); the longest stand-ins first.
        for stand_in in sorted(_stand_ins, key=len, reverse=True):
            message = message.replace(stand_in, _stand_ins[stand_in])
        self.exit(USAGE, f"{self.prog}: error: {message}\n")


# The stand-ins of the words after "--" while _parse runs.
_stand_ins = {}


def _size(text):
    return parse_size(text)


def _duration(text):
    return parse_duration(text)


_MODES = ["none", "whitespace", "ascii", "unicode"]


def _mode(text):
    if text.lower() not in _MODES:
        raise argparse.ArgumentTypeError(
            f"invalid mode {text!r} (use {', '.join(_MODES)})")
    return lumarith.NormalizationMode.__members__[text.upper()]


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(
            f"invalid count {text!r} (a whole number, 1 or more)")
    return value


def build_parser(prog="lumarith"):
    parser = _Parser(
        prog=prog,
        description="Inspect, load, maintain and back up a lumarith store.")
    parser.add_argument("--debug", action="store_true",
                        help="show the traceback of an error")
    commands = parser.add_subparsers(dest="command", required=True,
                                     metavar="COMMAND", parser_class=_Parser)

    def command(name, func, help_text, settings=()):
        sub = commands.add_parser(name, help=help_text, description=help_text)
        sub.add_argument("path", metavar="PATH",
                         help="the store directory, or a cluster "
                              "configuration file")
        sub.set_defaults(func=func)
        if "normalize" in settings:
            sub.add_argument(
                "--normalize", "--normalization", type=_mode, metavar="MODE",
                help="content identity: none (default), whitespace, ascii, "
                     "unicode; a store records it at creation, so this is "
                     "for new stores and stores older than that record")
        if "ttl" in settings:
            sub.add_argument(
                "--ttl", type=_duration, metavar="DURATION",
                help="time to live of the objects, for example 30d; 0 for "
                     "none (default: what the store recorded, else none)")
        return sub

    info = command("info", cmd_info, "show a store's figures", ["ttl"])
    info.add_argument("--json", action="store_true",
                      help="print the figures as JSON")

    ls = command("ls", cmd_ls, "list keys in order")
    ls.add_argument("--prefix", default="", help="only keys starting with P",
                    metavar="P")
    ls.add_argument("--limit", type=_positive, default=0, metavar="N",
                    help="at most N keys")
    ls.add_argument("-l", dest="long", action="store_true",
                    help="with each key's size and object id")

    get = command("get", cmd_get, "write a value to standard output or a file",
                  ["ttl"])
    get.add_argument("key", metavar="KEY")
    get.add_argument("-o", dest="output", metavar="FILE",
                     help="write to FILE instead")

    put = command("put", cmd_put, "store a file (or standard input) under KEY",
                  ["normalize", "ttl"])
    put.add_argument("key", metavar="KEY")
    put.add_argument("file", metavar="FILE", nargs="?", default="-",
                     help="the value's file; - (default) reads standard input")

    rm = command("rm", cmd_rm, "remove keys")
    rm.add_argument("keys", metavar="KEY", nargs="+")

    ingest = command("ingest", cmd_ingest,
                     "store every regular file under DIR, keyed by its "
                     "relative path; exit status 1 when any was skipped",
                     ["normalize", "ttl"])
    ingest.add_argument("dir", metavar="DIR")
    ingest.add_argument("--batch", type=_positive, default=32, metavar="N",
                        help="files per atomic batch (default 32)")
    ingest.add_argument("--prefix", default="", metavar="P",
                        help="put P in front of every key")
    ingest.add_argument("--chunk", type=_size, nargs="?", const=None,
                        default=0, metavar="SIZE",
                        help="store files of SIZE or more (default 16K) as "
                        "content-defined chunks, so that near-identical "
                        "files share their unchanged parts; through a "
                        "server, only when the server was started with "
                        "--chunk-min-value-bytes")

    top = command("top", cmd_top, "the most shared objects")
    top.add_argument("-n", type=_positive, default=20, metavar="N",
                     help="how many (default 20)")

    command("sweep", cmd_sweep, "remove orphaned and expired objects",
            ["ttl"])
    prune = command("prune", cmd_prune,
                    "remove objects by age or by time since last read")
    prune.add_argument("--max-age", type=_duration, metavar="AGE",
                       help="older than AGE, for example 7d")
    prune.add_argument("--max-idle", type=_duration, metavar="IDLE",
                       help="not read for IDLE, for example 12h")
    evict = command("evict", cmd_evict,
                    "remove least recently used objects down to a size")
    evict.add_argument("--target", type=_size, required=True, metavar="SIZE",
                       help="bytes of objects to keep, for example 10GiB")

    command("compact", cmd_compact,
            "give back the disk space of removed data")
    checkpoint = command("checkpoint", cmd_checkpoint,
                         "write a consistent copy of the store, while in use")
    checkpoint.add_argument("dest", metavar="DEST",
                            help="a directory that does not exist or is empty")

    command("check", cmd_check, "check a store for damage, read-only",
            ["normalize"])
    command("repair", cmd_repair,
            "open a store with a damaged log again, accepting the loss, and "
            "rebuild its LRU index")
    # Handled before parsing (every word after it is the server's); here
    # for the list of commands.
    commands.add_parser(
        "serve", add_help=False,
        help="share the store: run lumarith-server on it (lumarith serve "
             "STORE --help lists its options)")
    return parser


def _parse(parser, argv):
    """``parser.parse_args(argv)``, with every word after the first "--"
    taken as it is, "--" included (a key may be named "--").

    argparse drops a "--" from the values of positionals, a key's as well
    as the separator. So the words after the separator go to it as
    stand-ins that cannot be mistaken for anything (no command-line word
    holds a NUL), and come back in the result.
    """
    try:
        cut = argv.index("--")
    except ValueError:
        return parser.parse_args(argv)
    words = argv[cut + 1:]
    stand_ins = {f"\0{i}": word for i, word in enumerate(words)}
    _stand_ins.update(stand_ins)
    try:
        args = parser.parse_args([*argv[:cut], "--", *stand_ins])
    finally:
        _stand_ins.clear()
    for name, value in vars(args).items():
        if isinstance(value, str) and value in stand_ins:
            setattr(args, name, stand_ins[value])
        elif isinstance(value, list):
            setattr(args, name, [stand_ins.get(v, v) if isinstance(v, str)
                                 else v for v in value])
    return args


def main(argv=None, prog=None):
    if prog is None:
        prog = os.path.basename(sys.argv[0]) or "lumarith"
        if prog == "__main__.py":
            prog = "python -m lumarith"
    argv = sys.argv[1:] if argv is None else list(argv)
    serve = _serve_argv(argv)
    if serve is not None:
        return cmd_serve(serve, prog)
    args = _parse(build_parser(prog), argv)
    if args.debug:
        return args.func(args)
    try:
        return args.func(args)
    except CommandError as e:
        print(f"{prog}: {e}", file=sys.stderr)
        return e.status
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader went away (``lumarith ls | head``): not an error, and
        # the interpreter must not complain when it flushes at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return OK
    except (lumarith.LumarithError, OSError, ValueError) as e:
        detail = e.strerror if isinstance(e, OSError) and e.strerror else e
        where = (f" {escape(os.fsdecode(e.filename))}:"
                 if getattr(e, "filename", None) else "")
        print(f"{prog}: {args.command}:{where} {escape(str(detail))}",
              file=sys.stderr)
        # A store that changed too fast to be read beside its writer is not
        # damaged or lost: like a store held by another process, it could
        # not be read this time (exit 2), and the command can be run again.
        if isinstance(e, lumarith.BusyError) and "changed too fast" in str(e):
            return USAGE
        return FAILED
