"""Exit statuses, the error a command reports, and small store helpers the
commands share."""

import lumarith
from lumarith.cli._text import human_size

# Exit statuses.
OK, FAILED, USAGE, INTERRUPTED = 0, 1, 2, 130


class CommandError(Exception):
    """A failure reported as one line, with the exit status it carries."""

    def __init__(self, message, status=FAILED):
        super().__init__(message)
        self.status = status


def object_id_of(store, key):
    """The id of the object ``key`` points at, or None without one."""
    try:
        return store.get_object_id(key)
    except lumarith.NotFoundError:
        return None


def removal_report(what, removed, before, after):
    noun = "object" if removed == 1 else "objects"
    print(f"{what}: removed {removed:,} {noun}, "
          f"{human_size(max(before - after, 0))}; "
          f"{human_size(after)} of objects left")
