"""``lumarith near-dups``: groups of near-duplicate values."""

import json

from lumarith import _similar
from lumarith.cli._args import positive_arg
from lumarith.cli._common import OK
from lumarith.cli._output import print_table
from lumarith.cli._scores import score_arg
from lumarith.cli._target import open_target
from lumarith.cli._text import escape
from lumarith.cli.similar import shown_keys


def register(command):
    near = command("near-dups", run,
                   "groups of near-duplicate values, in a store made with "
                   "--semantic: each an object and those close to it")
    near.add_argument("--min-score", type=score_arg,
                      default=_similar.DEFAULT_MIN_SCORE, metavar="S",
                      help="estimated similarity from 0 to 1 a member "
                           "reaches (default "
                           f"{_similar.DEFAULT_MIN_SCORE})")
    near.add_argument("--limit", type=positive_arg, default=None, metavar="N",
                      help="at most N groups")
    near.add_argument("--json", action="store_true",
                      help="one JSON object per group and line")


def run(args):
    with open_target(args, looking=True) as target:
        # Groups are printed as they come: the listing is streamed.
        groups = target.store.near_duplicates(min_score=args.min_score,
                                              limit=args.limit)
        rows = []
        for group in groups:
            if args.json:
                print(json.dumps({
                    "keys": shown_keys(group.keys),
                    "members": [{"keys": shown_keys(m.keys),
                                 "score": m.score} for m in group.members]}))
                continue
            rows.append(("", ", ".join(escape(k) for k in group.keys)))
            rows.extend((f"{m.score:.2f}",
                         "  " + ", ".join(escape(k) for k in m.keys))
                        for m in group.members)
    if not args.json:
        if rows:
            print_table([("score", "right"), ("group", "left")], rows)
        else:
            print(f"no near-duplicates at {args.min_score:g}")
    return OK
