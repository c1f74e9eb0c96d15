"""``lumarith serve STORE [options]``: ``lumarith-server`` in place of this
process. Every word after ``serve`` is the server's, so the command line is
read here, before the tool's parser."""

import os
import sys

import lumarith
from lumarith.cli._common import FAILED, USAGE
from lumarith.cli._target import holds_store
from lumarith.cli._text import mode_name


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


def run(argv, prog):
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
        if where is not None and holds_store(where):
            try:
                recorded = lumarith.stored_settings(os.fsencode(where))
            except lumarith.LumarithError:
                recorded = None  # the server says what is wrong on opening
        if recorded is not None:
            if "normalization-mode" not in given:
                extra += ["--normalization-mode",
                          mode_name(recorded["normalization_mode"])]
            if "default-ttl-seconds" not in given:
                extra += ["--default-ttl-seconds",
                          str(recorded["default_ttl_seconds"])]
            if ("dedup-mode" not in given and recorded.get("dedup_mode")
                    == lumarith.DedupMode.SEMANTIC):
                extra += ["--dedup-mode", "semantic"]
        # So that evict sees what the store held before the server began.
        if "count-bytes-on-open" not in given:
            extra += ["--count-bytes-on-open", "yes"]
    sys.stdout.flush()
    sys.stderr.flush()
    os.execv(binary, [binary, *argv, *extra])


def serve_argv(argv):
    """The arguments after ``serve`` when ``argv`` is a serve command line,
    else None."""
    rest = list(argv)
    while rest and rest[0] == "--debug":
        rest.pop(0)
    if rest and rest[0] == "serve":
        return rest[1:]
    return None
