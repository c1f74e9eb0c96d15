"""``lumarith rm``: remove keys."""

import os
import sys

import lumarith
from lumarith.cli._common import FAILED, OK
from lumarith.cli._target import open_target
from lumarith.cli._text import escape


def register(command):
    rm = command("rm", run, "remove keys")
    rm.add_argument("keys", metavar="KEY", nargs="+")


def run(args):
    missing = 0
    with open_target(args) as target:
        store = target.store
        for key in map(os.fsencode, args.keys):
            try:
                store.delete(key)
            except lumarith.NotFoundError:
                print(f"no key {escape(key)}", file=sys.stderr)
                missing += 1
                continue
            print(f"removed {escape(key)}")
    return FAILED if missing else OK
