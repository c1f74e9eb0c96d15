"""The program travels with the package and says what it was built with."""

import os
import subprocess

import pytest

from lumarith import _server


def test_binary_path_and_version():
    path = _server.binary_path()
    assert os.path.isabs(path) and os.access(path, os.X_OK)
    out = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0 and out.stdout.startswith("lumarith-server ")
    assert "RocksDB" in out.stdout
    usage = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=30)
    assert "--requirepass-file" in usage.stdout and "--block-cache-bytes" in usage.stdout


def test_override_must_name_a_program(monkeypatch, tmp_path):
    monkeypatch.setenv("LUMARITH_SERVER_BINARY", str(tmp_path / "nothing"))
    with pytest.raises(FileNotFoundError, match="LUMARITH_SERVER_BINARY"):
        _server.binary_path()
