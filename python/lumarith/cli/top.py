"""``lumarith top``: the objects the most keys share."""

import lumarith
from lumarith.cli._args import positive_arg
from lumarith.cli._common import OK
from lumarith.cli._output import print_table
from lumarith.cli._target import open_target
from lumarith.cli._text import escape, human_size


def register(command):
    top = command("top", run, "the most shared objects")
    top.add_argument("-n", type=positive_arg, default=20, metavar="N",
                     help="how many (default 20)")


def run(args):
    with open_target(args, looking=True) as target:
        store = target.store
        # One entry per object: its number of keys and the first three.
        objects = {}
        for key in store.iter_keys():
            try:
                object_id = store.get_object_id(key)
            except lumarith.NotFoundError:
                continue  # deleted meanwhile
            entry = objects.get(object_id)
            if entry is None:
                objects[object_id] = [1, [key]]
            else:
                entry[0] += 1
                if len(entry[1]) < 3:
                    entry[1].append(key)
        # Objects that maintenance removed still have their keys, and are
        # passed over as they are met, before any is counted towards N.
        # Among objects with as many keys, the larger saves more: sizes are
        # read for every object that could still make the list.
        by_refs = sorted(objects.values(), key=lambda entry: -entry[0])
        del objects
        ranked = []
        floor = None
        for refs, keys in by_refs:
            if floor is not None and refs < floor:
                break
            try:
                size = store.object_info(keys[0])["size"]
            except lumarith.NotFoundError:
                continue  # removed by maintenance: nothing to show
            ranked.append((refs, size, keys))
            if len(ranked) == args.n:
                floor = refs
        ranked.sort(key=lambda row: (-row[0], -row[1]))
        rows = []
        for refs, size, keys in ranked[:args.n]:
            shown = ", ".join(escape(k) for k in keys)
            if refs > len(keys):
                shown += ", ..."
            rows.append((refs, human_size(size), human_size(size * (refs - 1)),
                         shown))
    if not rows:
        print("no objects")
        return OK
    print_table([("refs", "right"), ("size", "right"), ("saved", "right"),
                  ("keys", "left")], rows)
    return OK
