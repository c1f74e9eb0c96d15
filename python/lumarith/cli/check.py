"""``lumarith check``: look for damage, read-only."""

import shlex

from lumarith.cli._common import FAILED, OK
from lumarith.cli._output import print_fields
from lumarith.cli._target import check
from lumarith.cli._text import escape


def register(command):
    command("check", run, "check a store for damage, read-only",
            ["normalize"])


def run(args):
    report = check(args)
    print_fields([("store", escape(args.path)), ("keys", report["keys"]),
                   ("objects", report["objects"])])
    for kind, finding in report["findings"].items():
        label = "CORRUPTION" if finding["corruption"] else "note"
        samples = ", ".join(escape(s) for s in finding["samples"])
        print(f"{label:10}  {kind}: {finding['count']} (e.g. {samples})")
    if {"stray_lru", "lru_missing"} & report["findings"].keys():
        print("repair:     `lumarith repair "
              f"{shlex.quote(escape(args.path))}` rebuilds the LRU index")
    if report["ok"]:
        print("result:     ok, no corruption found")
        return OK
    print(f"result:     {report['corruption']} corrupt records")
    return FAILED
