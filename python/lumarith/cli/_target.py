"""The store a command works on, and what differs between its kinds.

A PATH names one of three kinds of store: a store this process opens
itself (:class:`Local`), a cluster store (:class:`Cluster`: PATH is its
configuration file, and any number of processes open it at once), or a
local store that a server runs for (:class:`Served`: its socket in the
store's directory answers, and the command goes through the server). The
commands ask the target what they need, never which kind it is.
"""

import os
import shlex

import lumarith
from lumarith._protocol import SOCKET_NAME
from lumarith._settings import adopt, is_store
from lumarith.cli._common import FAILED, USAGE, CommandError
from lumarith.cli._text import escape, human_duration, mode_name

# What `ingest --chunk` without SIZE chunks: files of 16 KiB or more.
DEFAULT_CHUNK = 16384


def is_cluster(path):
    """Whether PATH names a cluster store: a store is a directory, so a
    file is taken as a cluster configuration (and read as one)."""
    return os.path.isfile(path)


def holds_store(path):
    """Whether PATH names a store of any kind (without opening it)."""
    return is_store(path) or is_cluster(path)


def settings_for(args):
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
                    if holds_store(args.path) else None)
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
                f"{mode_name(recorded['normalization_mode'])}; it cannot be "
                f"used with --normalize {mode_name(mode)}", USAGE)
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


def server_for(path):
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
            f"--normalize {mode_name(served['normalization_mode'])}; it "
            f"cannot be used with --normalize {mode_name(mode)}", USAGE)
    ttl = getattr(args, "ttl", None)
    if ttl is not None and ttl != served["default_ttl_seconds"]:
        current = served["default_ttl_seconds"]
        raise CommandError(
            f"the server running for {escape(args.path)} serves it with a "
            f"time to live of {human_duration(current) if current else 'none'}"
            "; --ttl cannot change it for one command (stop the server, or "
            "leave --ttl out)", USAGE)
    return served


# ---------------------------------------------------------------------------
# The kinds of target.


class Local:
    """A store this process opens itself."""

    # Closing the store cancels a long call that another thread runs on it.
    cancels_on_close = True

    def __init__(self, args, store, options):
        self.args = args
        self.store = store
        self.options = options

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return self.store.__exit__(*exc_info)

    def settings_in_use(self, options):
        """``options`` with the settings the store is used with."""
        return options

    def backend(self):
        """(RocksDB version, its build, the server's address), None where
        there is none."""
        return lumarith._rocksdb["version"], lumarith._rocksdb["source"], None

    def default_ttl(self):
        """The time to live the store is used with, in seconds."""
        return self.options.default_ttl_seconds

    def agree_to_ingest(self):
        """Refuses an ingest the store would not do as asked."""

    def uncounted_note(self):
        """Why an eviction may see less than the store holds, or None."""
        return None


class Cluster(Local):
    """A cluster store: PostgreSQL and Ceph RADOS hold it."""

    def backend(self):
        return None, None, None


class Served(Local):
    """A local store through the server running for it."""

    # Closing the client leaves a call running in the server.
    cancels_on_close = False

    def settings_in_use(self, options):
        return adopt(options, self.store.settings())

    def backend(self):
        fields = self.store.server_info("server")
        return (fields.get("rocksdb_version", "?"),
                fields.get("rocksdb_build", "?"), self.store.address)

    def default_ttl(self):
        return self.store.settings()["default_ttl_seconds"]

    def agree_to_ingest(self):
        """Refuses an ingest through a server that would not do what it
        asks: store nothing (served read-only), or store whole values where
        --chunk asks for chunks (the server's chunking is its own, fixed at
        start)."""
        args = self.args
        served = self.store.settings()
        where = escape(args.path)
        if served.get("read_only"):
            raise CommandError(f"the server running for {where} serves it "
                               "read-only; ingest cannot store anything",
                               USAGE)
        if not args.chunk and args.chunk is not None:
            return
        size = served.get("chunk_min_value_bytes", 0)
        wanted = DEFAULT_CHUNK if args.chunk is None else args.chunk
        if size and (args.chunk is None or args.chunk == size):
            return
        restart = (f"lumarith serve {shlex.quote(where)} "
                   f"--chunk-min-value-bytes {wanted}")
        if not size:
            raise CommandError(
                f"ingest --chunk: the server running for {where} stores "
                f"values whole; start it with `{restart}` (or stop it, and "
                "ingest without a server)", USAGE)
        raise CommandError(
            f"ingest --chunk: the server running for {where} chunks values "
            f"of {size} bytes or more; leave SIZE out, or start it with "
            f"`{restart}`", USAGE)

    def uncounted_note(self):
        if self.store.settings()["count_bytes_on_open"]:
            return None
        return ("note: the server did not count what the store held when "
                "it started (--count-bytes-on-open no), so eviction sees "
                "only what was written since")


# ---------------------------------------------------------------------------
# Opening.


def open_target(args, *, create=False, looking=False, count_bytes=False,
                options=None):
    """Opens the store at ``args.path`` for one command: through the server
    running for it, if there is one, else directly.

    ``create`` lets a writing command make a new store; ``looking`` opens it
    read-only; ``count_bytes`` seeds ``total_bytes`` with what the store
    holds. ``options`` is what :func:`settings_for` gave, if the caller
    needed it already.
    """
    path = args.path
    if is_cluster(path):
        return open_cluster(args, options, count_bytes=count_bytes)
    if not create and not is_store(path):
        raise CommandError(f"no store at {escape(path)}", USAGE)
    if options is None:
        options, _ = settings_for(args)
    served = server_for(path)
    if served is not None:
        try:
            _agree_with_server(args, served)
        except BaseException:
            served.close()
            raise
        return Served(args, served, options)
    if looking:
        options.read_only = True
        # A command that reads once gains nothing from a large cache, and
        # on a long listing it would only grow the process.
        options.block_cache_bytes = 8 << 20
    options.count_bytes_on_open = count_bytes
    try:
        store = lumarith.Store.open(os.fsencode(path), options)
    except lumarith.IOError as e:
        if _held_elsewhere(e):
            raise CommandError(
                f"store at {escape(path)} is in use by another process",
                USAGE) from e
        raise CommandError(
            f"cannot open store at {escape(path)}"
            f"{'' if looking else ' for writing'}: {escape(str(e))}") from e
    return Local(args, store, options)


def open_cluster(args, options=None, count_bytes=False):
    """The cluster store whose configuration file is ``args.path``, with
    the settings it recorded, as a local store (--normalize and --ttl as
    :func:`settings_for` takes them). ``count_bytes`` seeds ``total_bytes``
    with the sizes of every object the store holds (one sum in the
    database)."""
    if options is None:
        options, _ = settings_for(args)
    options.count_bytes_on_open = count_bytes
    try:
        store = lumarith.open_cluster(os.fsencode(args.path), options)
    except lumarith.LumarithError as e:
        raise CommandError(f"cannot open the cluster store "
                           f"{escape(args.path)}: {escape(str(e))}",
                           USAGE) from e
    return Cluster(args, store, options)


# ---------------------------------------------------------------------------
# Checking and repairing, which open no store of their own.


def check(args):
    """The checker's report on the store at ``args.path``: the cluster
    checker for a cluster store, the server's checker through a server,
    else the local one."""
    path = args.path
    # The checker reads a recorded normalization mode itself; --normalize is
    # for stores without one, and is refused when it contradicts it.
    options = (settings_for(args)[0] if args.normalize is not None
               and is_store(path) else lumarith.Options())
    served = server_for(path) if is_store(path) else None
    try:
        if is_cluster(path):
            return lumarith.check_cluster(os.fsencode(path), options)
        if served is not None:
            with served:
                # The server's checker runs with the mode it serves.
                _agree_with_server(args, served)
                return served.check()
        return lumarith.check(os.fsencode(path), options)
    except lumarith.LumarithError as e:
        reason = str(e) if holds_store(path) else (
            f"no store at {escape(path)}")
        raise CommandError(f"cannot check {escape(path)}: {reason}",
                           USAGE) from e


def repair(args):
    """Repairs the store at ``args.path``: a cluster store's reference
    counts (returns ``("recount", objects changed)``), or a local store's
    log and LRU index (returns ``("repair", report)``); refuses while a
    server runs for it."""
    path = args.path
    if is_cluster(path):
        with open_cluster(args) as target:
            try:
                return "recount", target.store.recount()
            except lumarith.LumarithError as e:
                raise CommandError(f"cannot repair {escape(path)}: {e}",
                                   FAILED) from e
    if not is_store(path):
        raise CommandError(
            f"cannot repair {escape(path)}: no store at "
            f"{escape(path)}", USAGE)
    served = server_for(path)
    if served is not None:
        served.close()
        raise CommandError(
            f"cannot repair {escape(path)}: a server is running for it;"
            " stop the server first", USAGE)
    try:
        return "repair", lumarith.repair(os.fsencode(path))
    except lumarith.LumarithError as e:
        raise CommandError(f"cannot repair {escape(path)}: {e}",
                           USAGE) from e
