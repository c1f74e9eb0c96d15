"""``lumarith info``: a store's figures, as text or JSON."""

import json

from lumarith import _health
from lumarith.cli._common import OK
from lumarith.cli._output import print_fields
from lumarith.cli._target import open_target, settings_for
from lumarith.cli._text import escape, human_duration, human_size, mode_name


def register(command):
    info = command("info", run, "show a store's figures", ["ttl"])
    info.add_argument("--json", action="store_true",
                      help="print the figures as JSON")


def run(args):
    options, recorded = settings_for(args)
    with open_target(args, looking=True, options=options) as target:
        store = target.store
        health = store.get_health()
        disk = store.disk_usage()
        target.settings_in_use(options)
        # A cluster store has no RocksDB: PostgreSQL and RADOS hold it.
        rocksdb, build, server = target.backend()
    ttl = options.default_ttl_seconds
    figures = _figures(health)
    info = {"path": args.path}
    for key, _, value in figures:
        info[key] = value
        if key == "logical_bytes":
            info["disk_bytes"] = disk
    info.update({
        "normalization": mode_name(options.normalization_mode),
        "default_ttl_s": ttl,
        "settings_recorded": recorded is not None,
        "rocksdb": rocksdb,
        "server": server,
    })
    if args.json:
        print(json.dumps(info, indent=2))
        return OK
    source = "recorded" if recorded is not None else "not recorded"
    ttl_source = "--ttl" if getattr(args, "ttl", None) is not None else source
    if server is not None:
        source = ttl_source = "served"
    lines = [("store", escape(args.path))]
    for key, label, _ in figures:
        text = _FIGURE_TEXT[key](info)
        if label is not None and text is not None:
            lines.append((label, text))
        if key == "logical_bytes":
            lines.append(("disk usage", human_size(disk)))
    print_fields([
        *lines,
        ("normalization", f"{info['normalization']} ({source})"),
        ("time to live", f"{human_duration(ttl) if ttl else 'none'} "
         f"({ttl_source})"),
        *([("rocksdb", f"{info['rocksdb']} ({build})")] if rocksdb else
          [("backend", "cluster (PostgreSQL and Ceph RADOS)")]),
        *([("server", escape(server))] if server is not None else []),
    ])
    return OK


# How `info` shows the health figures, in its order: the key in its JSON
# (historical names for the first three) and the label of its text line
# (None: the figure is part of another line). Figures it leaves out map to
# None; a figure not named here follows these, under its own name.
_SHOWN = {
    "total_keys": ("keys", "keys"),
    "total_objects": ("objects", "objects"),
    "total_bytes": ("logical_bytes", "logical bytes"),
    "dedup_ratio": ("dedup_ratio", "dedup ratio"),
    "chunked_objects": ("chunked_objects", "chunked"),
    "chunk_bytes": ("chunk_bytes", None),
    "chunk_saved_bytes": ("chunk_saved_bytes", None),
    "expired_objects": ("expired_objects", "expired"),
    "orphaned_objects": ("orphaned_objects", "orphaned"),
    "oldest_object_age_s": ("oldest_object_age_s", "oldest object"),
    "newest_access_age_s": ("newest_access_age_s", "newest access"),
    "chunked_object_bytes": None,
    "chunks": None,
}


def _figures(health):
    """(JSON key, text label, value) of each health figure `info` shows, in
    its order; one loop over the store's list of figures."""
    order = list(_SHOWN)
    figures = []
    for name, kind in sorted(_health.FIELDS, key=lambda field: (
            order.index(field[0]) if field[0] in _SHOWN else len(order))):
        shown = _SHOWN.get(name, (name, name))
        if shown is None:
            continue
        key, label = shown
        figures.append((key, label, health.get(name, _health.KINDS[kind]())))
    return figures


def _plain(key):
    def text(info):
        value = info[key]
        return f"{value:,}" if isinstance(value, int) else f"{value:.2f}"
    return text


def _age(key, suffix):
    def text(info):
        return ("-" if info["objects"] == 0 else
                human_duration(info[key]) + suffix)
    return text


def _chunked(info):
    if not info["chunked_objects"]:
        return None
    return (f"{info['chunked_objects']:,} objects in "
            f"{human_size(info['chunk_bytes'])} of chunks, "
            f"{human_size(info['chunk_saved_bytes'])} saved by chunking")


class _FigureText(dict):
    """The text of each figure's line, by JSON key; a plain number for a
    figure without a form of its own."""

    def __missing__(self, key):
        return _plain(key)


_FIGURE_TEXT = _FigureText({
    "logical_bytes": lambda info: human_size(info["logical_bytes"]),
    "dedup_ratio": lambda info: f"{info['dedup_ratio']:.2f} keys per object",
    "chunked_objects": _chunked,
    "oldest_object_age_s": _age("oldest_object_age_s", " old"),
    "newest_access_age_s": _age("newest_access_age_s", " ago"),
})
