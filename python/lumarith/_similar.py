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


def query(key_or_value, k, min_score):
    """``(by_key, what, k, min_score)`` of a query: a str is a key, a
    bytes-like object a value."""
    if isinstance(k, bool) or not isinstance(k, int):
        raise TypeError(f"k must be an int, not {type(k).__name__}")
    if k <= 0:
        raise InvalidArgumentError("k must be positive")
    if isinstance(min_score, bool) or not isinstance(min_score, (int, float)):
        raise TypeError("min_score must be a number, not "
                        f"{type(min_score).__name__}")
    if isinstance(key_or_value, str):
        return True, key_or_value, k, float(min_score)
    if isinstance(key_or_value, (bytes, bytearray, memoryview)):
        return False, bytes(key_or_value), k, float(min_score)
    raise TypeError("similar() takes a key (str) or a value (bytes), "
                    f"not {type(key_or_value).__name__}")
