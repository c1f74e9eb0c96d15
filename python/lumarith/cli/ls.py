"""``lumarith ls``: the keys in order, with sizes and object ids on -l."""

import itertools
import os

import lumarith
from lumarith.cli._args import positive_arg
from lumarith.cli._common import OK
from lumarith.cli._target import open_target
from lumarith.cli._text import escape


def register(command):
    ls = command("ls", run, "list keys in order")
    ls.add_argument("--prefix", default="", help="only keys starting with P",
                    metavar="P")
    ls.add_argument("--limit", type=positive_arg, default=0, metavar="N",
                    help="at most N keys")
    ls.add_argument("-l", dest="long", action="store_true",
                    help="with each key's size and object id")


def run(args):
    with open_target(args, looking=True) as target:
        store = target.store
        # The listing is resumable and batched, and -l reads each object's
        # records rather than its value: memory stays bounded whatever the
        # number of keys or the size of the values.
        keys = store.iter_keys(os.fsencode(args.prefix))
        if args.limit:
            keys = itertools.islice(keys, args.limit)
        for key in keys:
            if not args.long:
                print(escape(key))
                continue
            try:
                info = store.object_info(key)
                size, object_id = str(info["size"]), info["id"].hex()
            except lumarith.NotFoundError:
                # Removed by eviction, pruning or expiry, while the key
                # stayed; or the key was deleted since it was listed.
                try:
                    size, object_id = "-", store.get_object_id(key).hex()
                except lumarith.NotFoundError:
                    continue
            print(f"{size:>12}  {object_id}  {escape(key)}")
    return OK
