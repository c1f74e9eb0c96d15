"""Shared by every Python test directory: the modules that more than one
of them imports are made importable here, once, so that no test file
touches the import path; and the servers fixture.

tests/ holds the server harness (serving.py); tests/cluster holds the
cluster's helpers (clustering.py), which the contract suite in
tests/python also uses for its cluster stores."""

import sys
from pathlib import Path

import pytest

_HERE = Path(__file__).resolve().parent
for _directory in (_HERE, _HERE / "cluster"):
    if str(_directory) not in sys.path:
        sys.path.insert(0, str(_directory))

from serving import Servers  # noqa: E402


@pytest.fixture
def servers():
    """servers(store=None, *flags, socket=None, env=None) starts a
    lumarith-server (serving.Servers); all are stopped when the test ends."""
    started = Servers()
    yield started
    started.close()
