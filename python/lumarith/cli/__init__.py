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
import os
import sys

import lumarith
from lumarith.cli import (
    check,
    checkpoint,
    compact,
    evict,
    get,
    info,
    ingest,
    ls,
    near_dups,
    prune,
    put,
    repair,
    rm,
    serve,
    similar,
    sweep,
    top,
)
from lumarith.cli._args import duration_arg, mode_arg
from lumarith.cli._common import FAILED, INTERRUPTED, OK, USAGE, CommandError
from lumarith.cli._text import (
    escape,
    human_duration,
    human_size,
    parse_duration,
    parse_size,
)

# The benchmarks walk a tree as ingest does.
from lumarith.cli.ingest import walk_files as _walk_files  # noqa: F401

__all__ = ["CommandError", "build_parser", "escape", "human_duration",
           "human_size", "main", "parse_duration", "parse_size"]

# The commands, in the order the help lists them. Each module registers
# its command's arguments and gives ``run(args)``, which returns the exit
# status; ``serve`` is read before parsing.
COMMANDS = (info, ls, get, put, rm, ingest, top, similar, near_dups, sweep,
            prune, evict, compact, checkpoint, check, repair)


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
                "--normalize", "--normalization", type=mode_arg, metavar="MODE",
                help="content identity: none (default), whitespace, ascii, "
                     "unicode; a store records it at creation, so this is "
                     "for new stores and stores older than that record")
        if "ttl" in settings:
            sub.add_argument(
                "--ttl", type=duration_arg, metavar="DURATION",
                help="time to live of the objects, for example 30d; 0 for "
                     "none (default: what the store recorded, else none)")
        return sub

    for module in COMMANDS:
        module.register(command)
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
    words = serve.serve_argv(argv)
    if words is not None:
        return serve.run(words, prog)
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
        return INTERRUPTED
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
