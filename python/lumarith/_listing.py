"""The streaming listings and the exact truth value, written once over
``list_keys`` and ``get_many`` for every blocking store."""


class Listing:
    """``iter_keys``, ``iter_items`` and ``bool()`` for a class with
    ``list_keys(limit, prefix, start_after=)`` and ``get_many``."""

    __slots__ = ()

    def iter_keys(self, prefix="", *, batch=1000):
        """Yield the keys starting with ``prefix`` in ascending byte order,
        ``batch`` at a time from the store, holding nothing between
        batches."""
        if batch < 1:
            raise ValueError("batch must be at least 1")
        after = None
        while True:
            keys = self.list_keys(batch, prefix, start_after=after)
            yield from keys
            if len(keys) < batch:
                return
            after = keys[-1]

    def iter_items(self, prefix="", *, batch=1000, decode=False):
        """Yield ``(key, value)`` for the keys starting with ``prefix``, in
        ascending byte order, one ``get_many`` per batch of keys."""
        if batch < 1:
            raise ValueError("batch must be at least 1")
        after = None
        while True:
            keys = self.list_keys(batch, prefix, start_after=after)
            for key, value in zip(keys, self.get_many(keys, decode=decode)):
                if value is not None:
                    yield key, value
            if len(keys) < batch:
                return
            after = keys[-1]

    def __bool__(self):
        """True when the store holds at least one key; exact, unlike len()."""
        return bool(self.list_keys(1))
