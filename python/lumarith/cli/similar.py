"""``lumarith similar``: the stored values closest to a key's."""

import json
import os

from lumarith import _similar
from lumarith.cli._args import positive_arg
from lumarith.cli._common import OK
from lumarith.cli._output import print_table
from lumarith.cli._scores import score_arg
from lumarith.cli._target import open_target
from lumarith.cli._text import escape


def register(command):
    similar = command("similar", run,
                      "the stored values most similar to KEY's, in a store "
                      "made with --semantic")
    similar.add_argument("key", metavar="KEY")
    similar.add_argument("-n", type=positive_arg, default=10, metavar="N",
                         help="at most N answers (default 10)")
    similar.add_argument("--min-score", type=score_arg,
                         default=_similar.DEFAULT_MIN_SCORE, metavar="S",
                         help="estimated similarity from 0 to 1 an answer "
                              f"reaches (default {_similar.DEFAULT_MIN_SCORE})")
    similar.add_argument("--json", action="store_true",
                         help="the answers as JSON")


def shown_keys(keys):
    return [k if isinstance(k, str) else os.fsdecode(k) for k in keys]


def run(args):
    with open_target(args, looking=True) as target:
        found = target.store.similar(key=os.fsencode(args.key), k=args.n,
                                     min_score=args.min_score)
    if args.json:
        print(json.dumps([{"keys": shown_keys(m.keys), "score": m.score}
                          for m in found], indent=2))
    elif found:
        print_table([("score", "right"), ("keys", "left")],
                    [(f"{m.score:.2f}",
                      ", ".join(escape(k) for k in m.keys))
                     for m in found])
    else:
        print(f"no value within {args.min_score:g} of {escape(args.key)}'s")
    return OK
