"""Fixtures for the server tests: each server runs in a subprocess on a
unix socket in a short temporary directory, and is stopped (SIGTERM, then
SIGKILL) when the test ends, failed or not."""

import os
import shutil

import pytest

from serving import Server, Servers, short_dir


@pytest.fixture
def sock_dir():
    path = short_dir("lsrv-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def start_server(tmp_path, sock_dir):
    """start_server(*args, store=None, sock=None, env=None, wait=True,
    nofile=None)."""
    started = Servers()

    def start(*args, store=None, sock=None, env=None, wait=True, nofile=None):
        n = len(started)
        store = store or str(tmp_path / "store")
        sock = sock or os.path.join(sock_dir, f"s{n}.sock")
        full_env = dict(os.environ)
        full_env.pop("LUMARITH_PASSWORD", None)
        full_env.update(env or {})
        server = Server(
            store,
            *args,
            socket=sock,
            env=full_env,
            log_path=str(tmp_path / f"server{n}.log"),
            nofile=nofile,
        )
        return started.add(server).start(wait=wait)

    yield start
    started.close()


@pytest.fixture
def server(start_server):
    return start_server()


@pytest.fixture
def r(server):
    client = server.client()
    yield client
    client.close()
