"""Shared by every Python test directory: the modules that more than one
of them imports are made importable here, once, so that no test file
touches the import path.

tests/ holds the server harness (serving.py); tests/cluster holds the
cluster's helpers (clustering.py), which the contract suite in
tests/python also uses for its cluster stores."""

import sys
from pathlib import Path

_HERE = Path(__file__).resolve().parent
for _directory in (_HERE, _HERE / "cluster"):
    if str(_directory) not in sys.path:
        sys.path.insert(0, str(_directory))
