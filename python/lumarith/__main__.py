"""Command line: ``python -m lumarith check PATH`` and
``python -m lumarith repair PATH``.

check prints a short report of the store's consistency and exits with 0 when
no corruption was found, 1 when some was (damaged table data or logs
included), and 2 when the store could not be opened at all (missing, locked,
not a store).

repair makes a store whose write-ahead log is damaged open again, accepting
the loss of the writes from the damage on; it prints what was dropped and
exits with 0, or 2 when the store could not be repaired.
"""

import argparse
import sys

import lumarith


def _check(args):
    options = lumarith.Options()
    if args.normalization:
        options.normalization_mode = lumarith.NormalizationMode.__members__[
            args.normalization.upper()]
    try:
        report = lumarith.check(args.path, options)
    except lumarith.LumarithError as e:
        print(f"cannot check {args.path}: {e}", file=sys.stderr)
        return 2
    print(f"store:      {args.path}")
    print(f"keys:       {report['keys']}")
    print(f"objects:    {report['objects']}")
    for kind, finding in report["findings"].items():
        label = "CORRUPTION" if finding["corruption"] else "note"
        samples = ", ".join(finding["samples"])
        print(f"{label:10}  {kind}: {finding['count']} (e.g. {samples})")
    if report["ok"]:
        print("result:     ok, no corruption found")
        return 0
    print(f"result:     {report['corruption']} corrupt records")
    return 1


def _repair(args):
    try:
        report = lumarith.repair(args.path)
    except lumarith.LumarithError as e:
        print(f"cannot repair {args.path}: {e}", file=sys.stderr)
        return 2
    if report["damaged_log"] is None:
        print(f"{args.path}: no damaged log, nothing dropped")
        return 0
    print(f"damaged log:  {report['damaged_log']} "
          f"(first bad record at byte {report['damage_offset']})")
    print(f"dropped:      {report['dropped_log_bytes']} log bytes, "
          f"{report['dropped_later_logs']} later logs")
    print("result:       the store opens again")
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m lumarith")
    commands = parser.add_subparsers(dest="command", required=True)
    check = commands.add_parser("check", help="check a store for damage")
    check.add_argument("path", help="the store directory")
    check.add_argument(
        "--normalization",
        choices=["none", "whitespace", "ascii", "unicode"],
        help="normalization mode the store was written with (default none)")
    repair = commands.add_parser(
        "repair", help="open a store with a damaged log, accepting the loss")
    repair.add_argument("path", help="the store directory")
    args = parser.parse_args(argv)
    return _check(args) if args.command == "check" else _repair(args)


if __name__ == "__main__":
    sys.exit(main())
