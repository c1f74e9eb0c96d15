"""``lumarith repair``: open a store with a damaged log again, and rebuild
its LRU index; a cluster store's reference counts set from its keys."""

from lumarith.cli._common import OK
from lumarith.cli._target import repair
from lumarith.cli._text import escape


def register(command):
    command("repair", run,
            "open a store with a damaged log again, accepting the loss, and "
            "rebuild its LRU index")


def run(args):
    what, report = repair(args)
    if what == "recount":
        print(f"{escape(args.path)}: reference counts of {report:,} objects "
              "set from their keys" if report else
              f"{escape(args.path)}: every reference count matches its keys; "
              "nothing changed")
        return OK
    damaged = report["damaged_log"] is not None
    removed, added = report["lru_entries_removed"], report["lru_entries_added"]
    lost, dropped = (report.get("lost_value_files", 0),
                     report.get("dropped_keys", []))
    if not damaged and not removed and not added and not lost:
        print(f"{escape(args.path)}: no damaged log and a whole LRU index; "
              "nothing changed")
        return OK
    results = []
    if damaged:
        print(f"damaged log:  {escape(report['damaged_log'])} "
              f"(first bad record at byte {report['damage_offset']})")
        print(f"dropped:      {report['dropped_log_bytes']} log bytes, "
              f"{report['dropped_later_logs']} later logs")
        results.append("the store opens again")
    if lost:
        print(f"value files:  {lost:,} lost; {len(dropped):,} keys that "
              "pointed at them removed")
        for key in dropped[:10]:
            print(f"  {escape(key)}")
        if len(dropped) > 10:
            print(f"  ... and {len(dropped) - 10:,} more")
        results.append("every key left reads its value")
    if removed or added:
        print(f"lru index:    {removed:,} stray entries removed, {added:,} "
              "missing entries added, from the objects' access times")
        results.append("its LRU index matches the objects again")
    print("result:       " + "; ".join(results))
    return OK
