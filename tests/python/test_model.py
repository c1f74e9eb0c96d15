"""Random sequences of operations against a plain dict model."""

import hypothesis.strategies as st
from hypothesis import HealthCheck, settings
from hypothesis.stateful import (RuleBasedStateMachine, initialize,
                                 invariant, precondition, rule)

import lumarith

# A small key space so that operations collide; str and bytes keys that
# name the same entry, the empty key, NUL bytes and invalid UTF-8.
KEYS = st.sampled_from(["", "a", "b", "é", "a\x00b", b"a", b"\xff\xfe",
                        b"\x00", b"c\x00"])
VALUES = st.one_of(
    st.sampled_from([b"", b"shared", "shared", b"\x00\x00", b"\xff\xc3",
                     "ünïcode", b"x" * 1000]),
    st.binary(max_size=64))


def raw(key):
    return key.encode() if isinstance(key, str) else key


def raw_value(value):
    return value.encode() if isinstance(value, str) else value


class StoreModel(RuleBasedStateMachine):
    def __init__(self):
        super().__init__()
        self.model = {}

    @initialize(gc=st.booleans())
    def open_store(self, gc):
        import tempfile
        self.tmp = tempfile.TemporaryDirectory()
        self.path = self.tmp.name + "/store"
        opts = lumarith.Options()
        opts.enable_gc = gc
        self.store = lumarith.Store.open(self.path, opts)

    @rule(key=KEYS, value=VALUES)
    def put(self, key, value):
        self.store.put(key, value)
        self.model[raw(key)] = raw_value(value)

    @rule(key=KEYS, value=VALUES)
    def setitem(self, key, value):
        self.store[key] = value
        self.model[raw(key)] = raw_value(value)

    @rule(key=KEYS)
    def get(self, key):
        expected = self.model.get(raw(key))
        if expected is None:
            try:
                self.store.get(key)
            except lumarith.NotFoundError:
                pass
            else:
                raise AssertionError(f"{key!r} should be missing")
        else:
            assert self.store.get(key) == expected
            assert self.store[key] == expected

    @rule(key=KEYS, default=st.sampled_from([None, 0, "", b"d"]))
    def get_default(self, key, default):
        result = self.store.get(key, default)
        expected = self.model.get(raw(key))
        assert result is default if expected is None else result == expected

    @rule(key=KEYS)
    def get_decoded(self, key):
        expected = self.model.get(raw(key))
        if expected is None:
            assert self.store.get(key, None, True) is None
            return
        try:
            text = expected.decode()
        except UnicodeDecodeError:
            try:
                self.store.get(key, decode=True)
            except UnicodeDecodeError:
                return
            raise AssertionError("invalid UTF-8 decoded") from None
        assert self.store.get(key, decode=True) == text

    @rule(key=KEYS)
    def delete(self, key):
        if raw(key) in self.model:
            self.store.delete(key)
            del self.model[raw(key)]
        else:
            try:
                del self.store[key]
            except lumarith.NotFoundError:
                pass
            else:
                raise AssertionError(f"deleted missing {key!r}")

    @rule(key=KEYS)
    def contains(self, key):
        assert (key in self.store) == (raw(key) in self.model)

    @rule()
    def counts(self):
        assert self.store.count_keys() == len(self.model)
        assert self.store.count_unique_values() == len(set(self.model.values()))

    @precondition(lambda self: all(self._utf8(k) for k in self.model))
    @rule(prefix=st.sampled_from(["", "a", "b", "é"]),
          limit=st.integers(0, 3))
    def list_keys(self, prefix, limit):
        expected = sorted(k for k in self.model if k.startswith(prefix.encode()))
        if limit:
            expected = expected[:limit]
        assert self.store.list_keys(limit, prefix) == [k.decode() for k in expected]

    @staticmethod
    def _utf8(key):
        try:
            key.decode()
            return True
        except UnicodeDecodeError:
            return False

    @invariant()
    def object_ids_follow_content(self):
        if not hasattr(self, "store"):
            return
        ids = {}
        for key, value in self.model.items():
            ids.setdefault(value, set()).add(self.store.get_object_id(key))
        assert all(len(found) == 1 for found in ids.values())
        assert len(set().union(*ids.values()) if ids else set()) == len(ids)

    def teardown(self):
        if hasattr(self, "store"):
            self.store.close()
            report = lumarith.check(self.path)
            assert report["ok"], report["findings"]
            self.tmp.cleanup()


StoreModel.TestCase.settings = settings(
    max_examples=60, stateful_step_count=40, deadline=None,
    suppress_health_check=[HealthCheck.too_slow])
TestStoreModel = StoreModel.TestCase
