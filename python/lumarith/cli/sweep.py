"""``lumarith sweep``: remove orphaned and expired objects."""

from lumarith.cli._common import OK, removal_report
from lumarith.cli._target import open_target


def register(command):
    command("sweep", run, "remove orphaned and expired objects",
            ["ttl"])


def run(args):
    with open_target(args, count_bytes=True) as target:
        store = target.store
        before = store.total_bytes
        removed = store.sweep()
        removal_report("sweep (orphaned and expired)", removed, before,
                       store.total_bytes)
    return OK
