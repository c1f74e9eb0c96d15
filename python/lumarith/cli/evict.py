"""``lumarith evict``: remove least recently used objects down to a size."""

import sys

from lumarith.cli._args import size_arg
from lumarith.cli._common import OK, removal_report
from lumarith.cli._target import open_target
from lumarith.cli._text import human_size


def register(command):
    evict = command("evict", run,
                    "remove least recently used objects down to a size")
    evict.add_argument("--target", type=size_arg, required=True,
                       metavar="SIZE",
                       help="bytes of objects to keep, for example 10GiB")


def run(args):
    with open_target(args, count_bytes=True) as target:
        store = target.store
        note = target.uncounted_note()
        if note is not None:
            print(note, file=sys.stderr)
        before = store.total_bytes
        removed = store.evict_lru(args.target)
        removal_report(f"evict (target {human_size(args.target)})", removed,
                       before, store.total_bytes)
    return OK
