"""The store's health figures, in the order ``get_health`` gives them.

One list for the client's reply parser and for ``lumarith info``. Each
field is ``(name, kind)``: a "count" is an int, a "ratio" a float. The
extension will carry the same tuple as ``_lumarith.HEALTH_FIELDS``; once it
does, ``FIELDS = _lumarith.HEALTH_FIELDS`` replaces the literal below.
"""

FIELDS = (
    ("total_keys", "count"),
    ("total_objects", "count"),
    ("total_bytes", "count"),
    ("expired_objects", "count"),
    ("orphaned_objects", "count"),
    ("oldest_object_age_s", "count"),
    ("newest_access_age_s", "count"),
    ("dedup_ratio", "ratio"),
    ("chunked_objects", "count"),
    ("chunked_object_bytes", "count"),
    ("chunks", "count"),
    ("chunk_bytes", "count"),
    ("chunk_saved_bytes", "count"),
)

# The Python type of each kind of figure.
KINDS = {"count": int, "ratio": float}
