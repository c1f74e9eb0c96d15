"""The store checker from Python and from the command line."""

import subprocess
import sys

import pytest

import lumarith


def _run_cli(*args):
    return subprocess.run([sys.executable, "-m", "lumarith", *args],
                          capture_output=True, text=True, timeout=60)


@pytest.fixture
def filled(tmp_path):
    path = str(tmp_path / "store")
    opts = lumarith.Options()
    opts.enable_gc = False
    with lumarith.Store.open(path, opts) as s:
        s.put("a", b"shared")
        s.put("b", b"shared")
        s.put("c", b"orphan")
        s.delete("c")
    return path


def test_clean_store_reports_ok_with_expected_notes(filled):
    report = lumarith.check(filled)
    assert report["ok"] is True
    assert report["corruption"] == 0
    assert (report["keys"], report["objects"]) == (2, 2)
    assert report["findings"]["orphan"]["corruption"] is False
    assert report["findings"]["orphan"]["count"] == 1


def test_check_runs_beside_an_open_writer(filled):
    with lumarith.Store.open(filled) as s:
        s.put("d", b"more")
        assert lumarith.check(filled)["keys"] == 3


def test_evicted_objects_leave_dangling_keys_not_corruption(tmp_path):
    path = str(tmp_path / "store")
    with lumarith.open(path) as s:
        s.put("x", b"x" * 100)
        assert s.evict_lru(0) == 1
    report = lumarith.check(path)
    assert report["ok"]
    assert report["findings"]["dangling_key"]["samples"] == ["x"]


def test_missing_store_raises(tmp_path):
    with pytest.raises(lumarith.LumarithError):
        lumarith.check(str(tmp_path / "nothing-here"))


def test_command_line(filled, tmp_path):
    ok = _run_cli("check", filled)
    assert ok.returncode == 0, ok.stderr
    assert "no corruption" in ok.stdout
    missing = _run_cli("check", str(tmp_path / "absent"))
    assert missing.returncode == 2
    assert "cannot check" in missing.stderr


def test_command_line_exit_status_on_corruption(monkeypatch, capsys):
    """Damage cannot be made from Python; feed the command a damaged report."""
    from lumarith import __main__ as cli

    report = {"ok": False, "keys": 1, "objects": 1, "corruption": 2,
              "findings": {"refcount_mismatch": {
                  "count": 2, "corruption": True, "samples": ["00ff"]}}}
    monkeypatch.setattr(lumarith, "check", lambda path, options: report)
    assert cli.main(["check", "somewhere"]) == 1
    out = capsys.readouterr().out
    assert "CORRUPTION  refcount_mismatch: 2 (e.g. 00ff)" in out
    assert "2 corrupt records" in out
