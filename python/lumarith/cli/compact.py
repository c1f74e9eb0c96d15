"""``lumarith compact``: give back the disk space of removed data."""

import threading
import time

from lumarith.cli._common import INTERRUPTED, OK, CommandError
from lumarith.cli._target import open_target
from lumarith.cli._text import human_duration, human_size


def register(command):
    command("compact", run,
            "give back the disk space of removed data")


class _Interrupted(Exception):
    """Ctrl-C during a call that closing the store cancelled (or that had
    completed by then: ``completed``)."""

    def __init__(self, completed):
        super().__init__()
        self.completed = completed


def _interruptible(target, call):
    """Runs ``call`` (one long engine call on the target's store) on a
    thread of its own, so that Ctrl-C reaches this one at once rather than
    when the call returns. On Ctrl-C, closes the store, which cancels the
    call, waits for it and raises _Interrupted. Through a server, the call goes on there:
    Ctrl-C raises _Interrupted at once, leaving the thread behind."""
    goes_on = not target.cancels_on_close
    outcome = {}

    def work():
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            outcome["error"] = e

    worker = threading.Thread(target=work, name="lumarith-" + call.__name__,
                              daemon=goes_on)
    try:
        # Started inside: the call may begin, and Ctrl-C come, before this
        # thread would reach a try after it.
        worker.start()
        # With a timeout the wait is a lock wait that a signal interrupts.
        while worker.is_alive():
            worker.join(0.25)
    except KeyboardInterrupt:
        if goes_on:
            raise _Interrupted(completed=None) from None
        target.store.close()
        if worker.ident is not None:
            worker.join()
        raise _Interrupted(completed="error" not in outcome) from None
    if "error" in outcome:
        raise outcome["error"]


def run(args):
    with open_target(args) as target:
        store = target.store
        before = store.disk_usage()
        started = time.monotonic()
        try:
            _interruptible(target, store.compact)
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
