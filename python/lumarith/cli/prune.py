"""``lumarith prune``: remove objects by age or by time since last read."""

from lumarith.cli._args import duration_arg
from lumarith.cli._common import OK, USAGE, CommandError, removal_report
from lumarith.cli._target import open_target
from lumarith.cli._text import human_duration


def register(command):
    prune = command("prune", run,
                    "remove objects by age or by time since last read")
    prune.add_argument("--max-age", type=duration_arg, metavar="AGE",
                       help="older than AGE, for example 7d")
    prune.add_argument("--max-idle", type=duration_arg, metavar="IDLE",
                       help="not read for IDLE, for example 12h")


def run(args):
    if not args.max_age and not args.max_idle:
        raise CommandError("prune needs --max-age or --max-idle", USAGE)
    with open_target(args, count_bytes=True) as target:
        store = target.store
        before = store.total_bytes
        removed = store.prune(args.max_age or 0, args.max_idle or 0)
        tests = []
        if args.max_age:
            tests.append(f"older than {human_duration(args.max_age)}")
        if args.max_idle:
            tests.append(f"idle for {human_duration(args.max_idle)}")
        removal_report("prune (" + " or ".join(tests) + ")", removed, before,
                       store.total_bytes)
    return OK
