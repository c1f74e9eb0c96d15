"""Shared by every Python test directory: the modules that more than one
of them imports are made importable here, once, so that no test file
touches the import path.

tests/ holds the server harness (serving.py)."""

import sys
from pathlib import Path

_HERE = Path(__file__).resolve().parent
if str(_HERE) not in sys.path:
    sys.path.insert(0, str(_HERE))
