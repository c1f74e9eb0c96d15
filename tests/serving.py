"""lumarith-server in a subprocess, for the tests of tests/python and
tests/server: started on a store, ready once its socket answers, always
stopped; with the clients those tests talk to it through (redis-py,
redis-cli, a raw connection).

tests/conftest.py makes this module importable from every test directory;
the fixtures built on it live in each directory's conftest.py."""

import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from lumarith import _server, remote

# Bounds on everything that waits for a server.
START_TIMEOUT = 30.0
STOP_TIMEOUT = 30.0


def server_binary():
    """The built lumarith-server; FileNotFoundError when there is none."""
    return _server.binary_path()


def binary_or_skip():
    try:
        return server_binary()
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
    """One lumarith-server process on ``store``, listening on ``socket``
    (by default lumarith.sock inside the store). With ``store`` None the
    flags name what it serves (--cluster FILE), and ``socket`` is needed.

    ``env`` is the server's whole environment (None: this process's);
    ``log_path`` where its output goes (None: a temporary file, removed by
    close()); ``nofile`` the (soft, hard) open-files limit to start it
    under."""

    def __init__(self, store, *flags, socket=None, env=None, log_path=None,
                 nofile=None):
        self.binary = server_binary()
        self.store = None if store is None else str(store)
        self.socket = socket or os.path.join(self.store, "lumarith.sock")
        self.flags = list(flags)
        self.env = env
        self.nofile = nofile
        self.log_path = log_path
        self._own_log = log_path is None
        self.process = None

    # The short names the server tests use.
    @property
    def sock(self):
        return self.socket

    @property
    def proc(self):
        return self.process

    def start(self, wait=True):
        """Starts the process; with ``wait``, returns once it answers."""
        if self._own_log:
            fd, self.log_path = tempfile.mkstemp(prefix="lumarith-server-",
                                                 suffix=".log")
        else:
            fd = os.open(self.log_path,
                         os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        preexec = None
        if self.nofile is not None:
            limit = self.nofile
            preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, limit)  # noqa: E731
        try:
            self.process = subprocess.Popen(
                [self.binary, *([] if self.store is None else [self.store]),
                 "--unix", self.socket, *self.flags],
                stdin=subprocess.DEVNULL, stdout=fd, stderr=fd, env=self.env,
                preexec_fn=preexec)
        finally:
            os.close(fd)
        return self.wait_ready() if wait else self

    def wait_ready(self, timeout=START_TIMEOUT):
        """Returns once the server answers a PING (or asks for a password);
        fails with its log when it exits or stays silent."""
        deadline = time.monotonic() + timeout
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
                                   f"{timeout} s: {self.log()}")
            time.sleep(0.02)

    def log(self):
        if self.log_path is None:
            return ""
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def signal(self, signum):
        if self.process.poll() is None:
            self.process.send_signal(signum)

    def wait(self, timeout=STOP_TIMEOUT):
        return self.process.wait(timeout)

    def stop(self):
        """SIGTERM, then SIGKILL if it has not exited in time (and raises
        then); returns the exit status."""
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
            if self._own_log and self.log_path is not None:
                os.unlink(self.log_path)
                self.log_path = None

    def client(self, **kwargs):
        """A redis-py client on the server's socket."""
        import redis

        kwargs.setdefault("socket_timeout", 30)
        return redis.Redis(unix_socket_path=self.socket, **kwargs)


class Servers:
    """Starts servers for one test and stops every one of them afterwards,
    whatever the test did."""

    def __init__(self):
        self._started = []
        self._dirs = []

    def __len__(self):
        return len(self._started)

    def __call__(self, store=None, *flags, socket=None, env=None):
        """A started server on ``store`` (None: a new one in a short
        directory); ``env`` adds to this process's environment."""
        binary_or_skip()
        if store is None:
            home = short_dir()
            self._dirs.append(home)
            store = os.path.join(home, "store")
        server = Server(store, *flags, socket=socket,
                        env=None if env is None else {**os.environ, **env})
        return self.add(server).start()

    def add(self, server):
        """Takes ``server`` (not started yet) into the ones close() stops."""
        self._started.append(server)
        return server

    def close(self):
        failure = None
        for server in reversed(self._started):
            try:
                server.close()
            except Exception as e:  # the others are stopped all the same
                failure = failure or e
        for home in self._dirs:
            shutil.rmtree(home, ignore_errors=True)
        if failure is not None:
            raise failure


def run_cli(sock, *args, stdin=None, timeout=30, extra=()):
    """redis-cli against `sock`; returns (exit code, stdout)."""
    proc = subprocess.run(
        ["redis-cli", "-s", sock, *extra, *args],
        input=stdin,
        capture_output=True,
        timeout=timeout,
    )
    return proc.returncode, proc.stdout.decode(errors="replace")


class Raw:
    """A raw connection: send bytes, read what comes back."""

    def __init__(self, sock, timeout=10):
        self.s = socket.socket(socket.AF_UNIX)
        self.s.settimeout(timeout)
        self.s.connect(sock)

    def send(self, data):
        self.s.sendall(data)

    def read_until_closed(self, limit=1 << 24):
        """Everything until the server closes; raises on timeout."""
        chunks = []
        total = 0
        while total < limit:
            try:
                chunk = self.s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            chunks.append(chunk)
            total += len(chunk)
        return b"".join(chunks)

    def read_exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.s.recv(n - len(data))
            if not chunk:
                break
            data += chunk
        return data

    def read_line(self):
        data = b""
        while not data.endswith(b"\r\n"):
            chunk = self.s.recv(1)
            if not chunk:
                break
            data += chunk
        return data

    def close(self):
        self.s.close()


def command(*words):
    """A RESP multibulk request."""
    out = [b"*%d\r\n" % len(words)]
    for w in words:
        if isinstance(w, str):
            w = w.encode()
        out.append(b"$%d\r\n%s\r\n" % (len(w), w))
    return b"".join(out)


def as_dict(reply):
    """A map reply as a dict of str keys, under RESP2 (flat list) or RESP3."""
    if isinstance(reply, list):
        reply = dict(zip(reply[0::2], reply[1::2]))
    return {k.decode() if isinstance(k, bytes) else k: v for k, v in reply.items()}
