"""The local store: :class:`Store`, a Python subclass of the extension's.

The engine's calls are the extension's methods, inherited and called with
no layer between. This class adds what reads better in Python: the
streaming listings and ``bool()`` (:class:`Listing`, shared with the
served store), and the warning of an eviction that cannot see what the
store held when it was opened. Instances come only from :meth:`Store.open`
and :meth:`Store.open_cluster`.
"""

import atexit
import functools
import weakref

from lumarith import _lumarith, _settings, _similar
from lumarith._listing import Listing
from lumarith._lumarith import LumarithError

_Native = _lumarith.Store

# Stores whose indexing thread calls a Python embedder. They are closed
# before the interpreter begins to finalize: from then on that thread could
# never take the interpreter lock again, and closing would wait for it.
_embedding = weakref.WeakSet()


@atexit.register
def _close_embedding_stores():
    for store in list(_embedding):
        store.close()


def _native_doc(function):
    """Gives a method the name and docstring of the extension's method of
    the same name, the one the stub documents."""
    return functools.wraps(getattr(_Native, function.__name__))(function)


class Store(Listing, _Native):
    __doc__ = _Native.__doc__
    __module__ = _Native.__module__
    # Set on every instance by _adopt; no other attribute may be added.
    __slots__ = ("_uncounted",)

    def __init__(self, *args, **kwargs):
        raise TypeError(f"{_Native.__module__}.Store: No constructor defined!")

    @classmethod
    def _adopt(cls, native, uncounted=False):
        store = cls.__new__(cls)
        _Native.__init__(store, native)
        # total_bytes started at 0 although the store held keys, so that
        # evict_lru cannot see what it held.
        store._uncounted = uncounted
        return store

    @classmethod
    @_native_doc
    def open(cls, *args, **kwargs):
        store = cls._adopt(_Native.open(*args, **kwargs))
        options = kwargs.get("options", args[1] if len(args) > 1 else None)
        if options is not None and options.embedder is not None:
            _embedding.add(store)
        if options is None or not (options.count_bytes_on_open
                                   or options.read_only):
            try:
                held = bool(store)
            except LumarithError:
                held = True  # cannot tell: better a warning than a miss
            store._uncounted = held
        return store

    @classmethod
    @_native_doc
    def open_cluster(cls, *args, **kwargs):
        return cls._adopt(_Native.open_cluster(*args, **kwargs))

    @_native_doc
    def evict_lru(self, *args, **kwargs):
        if self._uncounted:
            _settings.warn_uncounted(served=False)
        return _Native.evict_lru(self, *args, **kwargs)

    def similar(self, key_or_value=None, k=10,
                min_score=_similar.DEFAULT_MIN_SCORE, *, key=None,
                value=None):
        """The at most ``k`` stored objects most similar to the value under
        a key (a ``str``, or ``key=`` of any type; the key's own object is
        left out) or to a value (``bytes``-like, or ``value=``), best
        first, each a :class:`Similar` with a score of at least
        ``min_score``. Needs a store opened with
        ``DedupMode.SEMANTIC``; finds only objects already indexed
        (``semantic_status()``, ``wait_for_indexing()``)."""
        by_key, what, k, min_score = _similar.query(key_or_value, k,
                                                    min_score, key, value)
        found = (self._similar_to_key if by_key else
                 self._similar_to_value)(what, k, min_score)
        return [_similar.Similar(keys, score) for keys, score in found]

    def near_duplicates(self, min_score=_similar.DEFAULT_MIN_SCORE,
                        limit=None):
        """Groups of near-duplicates, each a :class:`Group` of a centre
        object's keys and the objects within ``min_score`` of it, streamed
        a page at a time, at most ``limit`` (None: all). Every indexed
        object that has a near-duplicate is a centre, or a member of the
        group of a centre before it; members are close to their centre,
        never merged through a chain of near matches."""
        min_score, limit = _similar.check_bound(min_score, limit)
        return _similar.stream(
            lambda page, cursor: self._near_duplicates_page(min_score, page,
                                                            cursor), limit)

    def __reduce_ex__(self, protocol):
        # Refused in the extension's words, copies too: a store is an open
        # handle, not a value.
        raise TypeError(f"cannot pickle '{_Native.__module__}.Store' object")
