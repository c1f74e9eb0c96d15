"""``lumarith get``: a value to standard output or a file, or why there is
none."""

import os
import sys
import time

import lumarith
from lumarith.cli._common import OK, CommandError, object_id_of
from lumarith.cli._target import open_target
from lumarith.cli._text import escape, human_duration


def register(command):
    get = command("get", run, "write a value to standard output or a file",
                  ["ttl"])
    get.add_argument("key", metavar="KEY")
    get.add_argument("-o", dest="output", metavar="FILE",
                     help="write to FILE instead")


def _why_missing(store, key, ttl, path):
    """Why reading ``key`` found nothing, in one line: the read itself says
    only "not found"; the key's object records tell the rest."""
    where = f"{escape(key)} in {escape(path)}"
    try:
        info = store.object_info(key)
    except lumarith.NotFoundError:
        if object_id_of(store, key) is None:
            return f"no key {where}"
        return (f"key {where} has no value: its object was removed "
                "(evicted, pruned, or swept after it expired); delete the "
                "key or put it again")
    now_us = time.time_ns() // 1000
    if ttl and info["created_at_us"] + ttl * 1_000_000 <= now_us:
        return (f"key {where} has expired: its object is older than the "
                f"time to live ({human_duration(ttl)})")
    return f"no value for key {where}"


def run(args):
    key = os.fsencode(args.key)
    with open_target(args, looking=True) as target:
        store = target.store
        ttl = target.default_ttl()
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
