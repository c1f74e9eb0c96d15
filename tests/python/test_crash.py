"""A short kill-and-recover run; crash_driver.py runs the long one."""

import os

import pytest

import crash_driver


# "large": values in blob files and write buffers flushed every few puts,
# so that kills land while flushes write blob files.
@pytest.mark.parametrize("large", [False, True], ids=["small", "large"])
def test_kill_cycles_lose_nothing_acknowledged(tmp_path, large):
    cycles = int(os.environ.get("LUMARITH_CRASH_CYCLES", "20"))
    summary = crash_driver.run(cycles, str(tmp_path), seed=1, large=large)
    assert summary["cycles"] == cycles
    assert summary["operations"] > 0
