import pytest

import lumarith


def options_with(**settings):
    options = lumarith.Options()
    for name, value in settings.items():
        setattr(options, name, value)
    return options


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "db")


@pytest.fixture
def store(db_path):
    s = lumarith.Store.open(db_path)
    yield s
    s.close()


@pytest.fixture
def make_store(db_path):
    """Opens stores with given Options settings; closes them afterwards."""
    opened = []

    def make(path=db_path, **settings):
        s = lumarith.Store.open(path, options_with(**settings))
        opened.append(s)
        return s

    yield make
    for s in opened:
        s.close()


@pytest.fixture
def closed_store(store):
    store.put("k", "v")
    store.close()
    return store
