"""The local store: :class:`Store`, a Python class over the extension's.

The engine's calls are the extension's; this class adds what reads better
in Python (the streaming listings, ``bool()``, the warning of an eviction
that cannot see what the store held when it was opened) and forwards the
rest. Instances come only from :meth:`Store.open` and
:meth:`Store.open_cluster`, which wrap the extension's store.

The extension's own class makes its instances in C++, so a Python subclass
could never be what ``open`` returns: this class holds one instead. The
cost is one Python call per method, about 0.2 microseconds.
"""

import functools

from lumarith import _lumarith, _settings
from lumarith._listing import Listing
from lumarith._lumarith import LumarithError

_Native = _lumarith.Store


def _native(function):
    """Gives a forwarding method the name and docstring of the extension's
    method of the same name, the one the stub documents."""
    return functools.wraps(getattr(_Native, function.__name__))(function)


def _native_property(name):
    return property(lambda self: getattr(self._native, name),
                    doc=getattr(_Native, name).__doc__)


class Store(Listing):
    __doc__ = _Native.__doc__
    __module__ = _Native.__module__
    __slots__ = ("_native", "_uncounted", "__weakref__")

    def __init__(self, *args, **kwargs):
        # Refused in the extension's words: a store comes from open().
        _Native(*args, **kwargs)

    @classmethod
    def _wrap(cls, native, uncounted=False):
        store = object.__new__(cls)
        store._native = native
        # total_bytes started at 0 although the store held keys, so that
        # evict_lru cannot see what it held.
        store._uncounted = uncounted
        return store

    @staticmethod
    @_native
    def open(*args, **kwargs):
        store = Store._wrap(_Native.open(*args, **kwargs))
        options = kwargs.get("options", args[1] if len(args) > 1 else None)
        if options is None or not (options.count_bytes_on_open
                                   or options.read_only):
            try:
                held = bool(store)
            except LumarithError:
                held = True  # cannot tell: better a warning than a miss
            store._uncounted = held
        return store

    @staticmethod
    @_native
    def open_cluster(*args, **kwargs):
        return Store._wrap(_Native.open_cluster(*args, **kwargs))

    @_native
    def evict_lru(self, *args, **kwargs):
        if self._uncounted:
            _settings.warn_uncounted(served=False)
        return self._native.evict_lru(*args, **kwargs)

    @_native
    def __enter__(self):
        self._native.__enter__()
        return self

    def __reduce_ex__(self, protocol):
        # Refused as the extension refuses its store, copies too.
        return self._native.__reduce_ex__(protocol)

    # -- forwarded as they are ----------------------------------------------

    total_bytes = _native_property("total_bytes")
    path = _native_property("path")
    closed = _native_property("closed")

    @_native
    def put(self, *args, **kwargs):
        return self._native.put(*args, **kwargs)

    @_native
    def get(self, *args, **kwargs):
        return self._native.get(*args, **kwargs)

    @_native
    def _get_from_memory(self, *args, **kwargs):
        return self._native._get_from_memory(*args, **kwargs)

    @_native
    def delete(self, *args, **kwargs):
        return self._native.delete(*args, **kwargs)

    @_native
    def put_many(self, *args, **kwargs):
        return self._native.put_many(*args, **kwargs)

    @_native
    def get_many(self, *args, **kwargs):
        return self._native.get_many(*args, **kwargs)

    @_native
    def delete_many(self, *args, **kwargs):
        return self._native.delete_many(*args, **kwargs)

    @_native
    def count_keys(self, *args, **kwargs):
        return self._native.count_keys(*args, **kwargs)

    @_native
    def count_unique_values(self, *args, **kwargs):
        return self._native.count_unique_values(*args, **kwargs)

    @_native
    def list_keys(self, *args, **kwargs):
        return self._native.list_keys(*args, **kwargs)

    @_native
    def get_object_id(self, *args, **kwargs):
        return self._native.get_object_id(*args, **kwargs)

    @_native
    def object_info(self, *args, **kwargs):
        return self._native.object_info(*args, **kwargs)

    @_native
    def get_health(self, *args, **kwargs):
        return self._native.get_health(*args, **kwargs)

    @_native
    def disk_usage(self, *args, **kwargs):
        return self._native.disk_usage(*args, **kwargs)

    @_native
    def sweep(self, *args, **kwargs):
        return self._native.sweep(*args, **kwargs)

    @_native
    def recount(self, *args, **kwargs):
        return self._native.recount(*args, **kwargs)

    @_native
    def prune(self, *args, **kwargs):
        return self._native.prune(*args, **kwargs)

    @_native
    def compact(self, *args, **kwargs):
        return self._native.compact(*args, **kwargs)

    @_native
    def checkpoint(self, *args, **kwargs):
        return self._native.checkpoint(*args, **kwargs)

    @_native
    def flush(self, *args, **kwargs):
        return self._native.flush(*args, **kwargs)

    @_native
    def close(self, *args, **kwargs):
        return self._native.close(*args, **kwargs)

    @_native
    def __exit__(self, *args, **kwargs):
        return self._native.__exit__(*args, **kwargs)

    @_native
    def __contains__(self, *args, **kwargs):
        return self._native.__contains__(*args, **kwargs)

    @_native
    def __getitem__(self, *args, **kwargs):
        return self._native.__getitem__(*args, **kwargs)

    @_native
    def __setitem__(self, *args, **kwargs):
        return self._native.__setitem__(*args, **kwargs)

    @_native
    def __delitem__(self, *args, **kwargs):
        return self._native.__delitem__(*args, **kwargs)

    @_native
    def __len__(self, *args, **kwargs):
        return self._native.__len__(*args, **kwargs)

    @_native
    def __repr__(self, *args, **kwargs):
        return self._native.__repr__(*args, **kwargs)


# The extension's module names this class too: ``lumarith._lumarith.Store``
# is what its stub describes (the listings included), and the package's
# name and the extension's stay one class.
_lumarith.Store = Store
