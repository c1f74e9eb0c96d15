"""``lumarith put``: a file or standard input under a key."""

import os
import sys
import time

import lumarith
from lumarith.cli._common import OK, object_id_of
from lumarith.cli._target import open_target
from lumarith.cli._text import escape, human_size


def register(command):
    put = command("put", run, "store a file (or standard input) under KEY",
                  ["normalize", "ttl"])
    put.add_argument("key", metavar="KEY")
    put.add_argument("file", metavar="FILE", nargs="?", default="-",
                     help="the value's file; - (default) reads standard input")


def run(args):
    key = os.fsencode(args.key)
    if args.file == "-":
        value = sys.stdin.buffer.read()
    else:
        with open(args.file, "rb") as f:
            value = f.read()
    with open_target(args, create=True) as target:
        store = target.store
        before = object_id_of(store, key)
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
