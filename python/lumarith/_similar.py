"""Near-duplicate queries, as the local and the served stores both take
them: the answer's type, the default bound, and what a query names."""

import typing

from lumarith._lumarith import InvalidArgumentError

# The score from which two values are reported as near-duplicates: on the
# standard libraries of five Python versions, every pair reported there had
# an exact Jaccard similarity of at least 0.5, and all but 3 of 15,440 pairs
# of at least 0.8 were reported.
DEFAULT_MIN_SCORE = 0.7


class Similar(typing.NamedTuple):
    """One stored object similar to a query: the keys that name it (at most
    100, in key order) and the estimated Jaccard similarity of the two
    values' word 5-shingles, 0 to 1."""
    keys: list
    score: float


class Group(typing.NamedTuple):
    """A group of near-duplicates: the keys of its centre object, and the
    objects close to it as :class:`Similar` answers, best first."""
    keys: list
    members: list


# Groups fetched per call while a listing of near-duplicates goes on.
PAGE_GROUPS = 256


def check_bound(min_score, limit):
    """``min_score`` and ``limit`` (None: no limit) of a listing of
    near-duplicates, checked."""
    if isinstance(min_score, bool) or not isinstance(min_score, (int, float)):
        raise TypeError("min_score must be a number, not "
                        f"{type(min_score).__name__}")
    if limit is not None:
        if isinstance(limit, bool) or not isinstance(limit, int):
            raise TypeError(f"limit must be an int, not {type(limit).__name__}")
        if limit <= 0:
            raise InvalidArgumentError("limit must be positive")
    return float(min_score), limit


def _page_size(limit, listed):
    return PAGE_GROUPS if limit is None else min(PAGE_GROUPS, limit - listed)


def _groups(page):
    return [Group(keys, [Similar(k, s) for k, s in members])
            for keys, members in page]


async def gather(fetch, limit):
    """As :func:`stream`, for a ``fetch`` that is a coroutine: the groups
    as a list."""
    out, cursor = [], b""
    while True:
        page, cursor = await fetch(_page_size(limit, len(out)), cursor)
        out.extend(_groups(page))
        if not cursor or (limit is not None and len(out) >= limit):
            return out[:limit] if limit is not None else out


def stream(fetch, limit):
    """The groups ``fetch(max_groups, cursor)`` gives page after page,
    ``(page, next cursor)`` each, at most ``limit``. The first page is
    fetched at once, so that a refused listing raises at the call."""
    page, cursor = fetch(_page_size(limit, 0), b"")

    def listing(page, cursor):
        listed = 0
        while True:
            for group in _groups(page):
                yield group
                listed += 1
                if limit is not None and listed == limit:
                    return
            if not cursor:
                return
            page, cursor = fetch(_page_size(limit, listed), cursor)

    return listing(page, cursor)


def query(key_or_value, k, min_score, key=None, value=None):
    """``(by_key, what, k, min_score)`` of a query: a str is a key, a
    bytes-like object a value; ``key=`` names a key of any type and
    ``value=`` a value of any type, in place of the first argument."""
    if isinstance(k, bool) or not isinstance(k, int):
        raise TypeError(f"k must be an int, not {type(k).__name__}")
    if k <= 0:
        raise InvalidArgumentError("k must be positive")
    if isinstance(min_score, bool) or not isinstance(min_score, (int, float)):
        raise TypeError("min_score must be a number, not "
                        f"{type(min_score).__name__}")
    given = [x is not None for x in (key_or_value, key, value)]
    if sum(given) != 1:
        raise TypeError("similar() takes one of key_or_value, key= and "
                        "value=")
    if key is not None:
        return True, key, k, float(min_score)
    if value is not None:
        if isinstance(value, str):
            value = value.encode()
        return False, bytes(value), k, float(min_score)
    if isinstance(key_or_value, str):
        return True, key_or_value, k, float(min_score)
    if isinstance(key_or_value, (bytes, bytearray, memoryview)):
        return False, bytes(key_or_value), k, float(min_score)
    raise TypeError("similar() takes a key (str) or a value (bytes), "
                    f"not {type(key_or_value).__name__}")
