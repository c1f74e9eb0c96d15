"""A short kill-and-recover run; crash_driver.py runs the long one."""

import os

import crash_driver


def test_kill_cycles_lose_nothing_acknowledged(tmp_path):
    cycles = int(os.environ.get("LUMARITH_CRASH_CYCLES", "20"))
    summary = crash_driver.run(cycles, str(tmp_path), seed=1)
    assert summary["cycles"] == cycles
    assert summary["operations"] > 0
