"""Command line: ``python -m lumarith check PATH``.

Prints a short report of the store's consistency and exits with 0 when no
corruption was found, 1 when some was, and 2 when the store could not be
checked.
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


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m lumarith")
    commands = parser.add_subparsers(dest="command", required=True)
    check = commands.add_parser("check", help="check a store for damage")
    check.add_argument("path", help="the store directory")
    check.add_argument(
        "--normalization",
        choices=["none", "whitespace", "ascii", "unicode"],
        help="normalization mode the store was written with (default none)")
    args = parser.parse_args(argv)
    return _check(args)


if __name__ == "__main__":
    sys.exit(main())
