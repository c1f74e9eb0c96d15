"""``lumarith checkpoint``: a consistent copy of the store, while in use."""

import os
import time

from lumarith.cli._common import OK
from lumarith.cli._target import open_target
from lumarith.cli._text import escape, human_duration


def register(command):
    checkpoint = command("checkpoint", run,
                         "write a consistent copy of the store, while in use")
    checkpoint.add_argument("dest", metavar="DEST",
                            help="a directory that does not exist or is empty")


def run(args):
    # Not a looking open: the checkpoint first writes the store's write
    # buffer to a table file of its own, so that the copy replays little.
    with open_target(args) as target:
        store = target.store
        started = time.monotonic()
        store.checkpoint(os.fsencode(args.dest))
        elapsed = time.monotonic() - started
    print(f"checkpoint of {escape(args.path)} written to {escape(args.dest)} "
          f"in {human_duration(elapsed)}")
    return OK
