"""Helpers of the server tests: a server in a subprocess, redis-cli, raw
connections. The fixtures that use them are in conftest.py."""

import resource
import signal
import socket
import subprocess
import time

from lumarith import _server

START_TIMEOUT = 30
STOP_TIMEOUT = 30


def server_binary():
    return _server.binary_path()


class ServerProcess:
    """One lumarith-server; `sock` is its unix socket."""

    def __init__(self, store, sock, args, env, log_path, nofile=None):
        """`nofile`: the (soft, hard) open-files limit to start under."""
        self.store = store
        self.sock = sock
        self.args = list(args)
        self.log_path = log_path
        self._log = open(log_path, "ab")
        cmd = [server_binary(), store, "--unix", sock, *self.args]
        preexec = None
        if nofile is not None:
            preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, nofile)  # noqa: E731
        self.proc = subprocess.Popen(
            cmd,
            stdout=self._log,
            stderr=subprocess.STDOUT,
            env=env,
            stdin=subprocess.DEVNULL,
            preexec_fn=preexec,
        )

    def wait_ready(self, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}: {self.log()}")
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.settimeout(1)
                    s.connect(self.sock)
                return self
            except OSError:
                time.sleep(0.02)
        raise AssertionError(f"server not ready after {timeout}s: {self.log()}")

    def log(self):
        self._log.flush()
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def signal(self, signum):
        if self.proc.poll() is None:
            self.proc.send_signal(signum)

    def wait(self, timeout=STOP_TIMEOUT):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        """SIGTERM and wait; SIGKILL when it does not stop in time."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=STOP_TIMEOUT)
        self._log.close()
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=STOP_TIMEOUT)

    def client(self, **kwargs):
        import redis

        kwargs.setdefault("socket_timeout", 30)
        return redis.Redis(unix_socket_path=self.sock, **kwargs)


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
