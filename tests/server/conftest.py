"""Fixtures for the server tests: each server runs in a subprocess on a
unix socket in a short temporary directory, and is stopped (SIGTERM, then
SIGKILL) when the test ends, failed or not."""

import os
import shutil
import tempfile

import pytest

from serverkit import ServerProcess


@pytest.fixture
def sock_dir():
    # Socket paths are limited to 107 bytes; pytest's tmp_path can be longer.
    path = tempfile.mkdtemp(prefix="lsrv-", dir="/tmp")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def start_server(tmp_path, sock_dir):
    """start_server(*args, store=None, sock=None, env=None, wait=True,
    nofile=None)."""
    started = []

    def start(*args, store=None, sock=None, env=None, wait=True, nofile=None):
        store = store or str(tmp_path / "store")
        sock = sock or os.path.join(sock_dir, f"s{len(started)}.sock")
        full_env = dict(os.environ)
        full_env.pop("LUMARITH_PASSWORD", None)
        full_env.update(env or {})
        server = ServerProcess(
            store,
            sock,
            args,
            full_env,
            str(tmp_path / f"server{len(started)}.log"),
            nofile=nofile,
        )
        started.append(server)
        if wait:
            server.wait_ready()
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def server(start_server):
    return start_server()


@pytest.fixture
def r(server):
    client = server.client()
    yield client
    client.close()
