"""lumarith-server in a subprocess, for the tests: started on a store, ready
once its socket answers, always stopped."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

from lumarith import _server, remote

# Bounds on everything that waits for a server.
START_TIMEOUT = 30.0
STOP_TIMEOUT = 30.0


def binary_or_skip():
    try:
        return _server.binary_path()
    except FileNotFoundError as e:
        pytest.skip(f"lumarith-server is not built: {e}")


def short_dir(prefix="lum-"):
    """A directory with a short path: a Unix socket's path has at most 107
    bytes, and pytest's temporary paths can be longer."""
    return tempfile.mkdtemp(prefix=prefix, dir="/tmp")


# Options attribute -> server flag, for the settings the tests vary.
_FLAGS = {
    "default_ttl_seconds": "--default-ttl-seconds",
    "normalization_mode": "--normalization-mode",
    "track_access_time": "--track-access-time",
    "lru_update_interval_seconds": "--lru-update-interval-seconds",
    "count_bytes_on_open": "--count-bytes-on-open",
    "lock_timeout_ms": "--lock-timeout-ms",
    "max_retries": "--max-retries",
}


def flags_for(**settings):
    """Server flags with the meaning of these Options settings."""
    out = []
    for name, value in settings.items():
        if isinstance(value, bool):
            value = "yes" if value else "no"
        elif hasattr(value, "name"):
            value = value.name.lower()
        out += [_FLAGS[name], str(value)]
    return out


class Server:
    """One lumarith-server process on ``store``, listening on ``socket``."""

    def __init__(self, store, *flags, socket=None, env=None):
        self.binary = binary_or_skip()
        self.store = str(store)
        self.socket = socket or os.path.join(self.store, "lumarith.sock")
        self.flags = list(flags)
        self.env = env
        self.process = None
        self.log_path = None

    def start(self):
        fd, self.log_path = tempfile.mkstemp(prefix="lumarith-server-",
                                             suffix=".log")
        args = [self.binary, self.store, "--unix", self.socket, *self.flags]
        self.process = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=fd, stderr=fd,
            env=None if self.env is None else {**os.environ, **self.env})
        os.close(fd)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(
                    f"lumarith-server exited with {self.process.returncode}:"
                    f" {self.log()}")
            if remote.probe(self.socket, timeout=1.0) is not None:
                return self
            if time.monotonic() > deadline:
                self.kill()
                raise RuntimeError(f"lumarith-server did not answer within "
                                   f"{START_TIMEOUT} s: {self.log()}")
            time.sleep(0.02)

    def log(self):
        if self.log_path is None:
            return ""
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        """SIGTERM, then SIGKILL if it has not exited in time; returns the
        exit status."""
        if self.process is None or self.process.poll() is not None:
            return None if self.process is None else self.process.returncode
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.kill()
            raise

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(STOP_TIMEOUT)

    def close(self):
        try:
            self.stop()
        finally:
            self.kill()
            if self.log_path is not None:
                os.unlink(self.log_path)
                self.log_path = None


class Servers:
    """Starts servers for one test and stops every one of them afterwards,
    whatever the test did."""

    def __init__(self):
        self._started = []
        self._dirs = []

    def __call__(self, store=None, *flags, socket=None, env=None):
        if store is None:
            home = short_dir()
            self._dirs.append(home)
            store = os.path.join(home, "store")
        server = Server(store, *flags, socket=socket, env=env)
        self._started.append(server)
        return server.start()

    def close(self):
        for server in reversed(self._started):
            server.close()
        for home in self._dirs:
            shutil.rmtree(home, ignore_errors=True)
