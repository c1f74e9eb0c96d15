"""Security defaults and the server's life: protected mode, the socket's
mode, authentication, stopping with calls in flight, restarting, stale
and live sockets, bounds on clients and output."""

import os
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest
import redis

import lumarith
from serving import Raw, as_dict, command, run_cli, server_binary


def run_server(*args, env=None, timeout=30):
    """Runs the server to completion; for starts that must be refused."""
    full_env = dict(os.environ)
    full_env.pop("LUMARITH_PASSWORD", None)
    full_env.update(env or {})
    proc = subprocess.run(
        [server_binary(), *args], capture_output=True, timeout=timeout, env=full_env
    )
    return proc.returncode, proc.stderr.decode(errors="replace")


@pytest.mark.parametrize("bind", ["0.0.0.0", "::", "127.0.0.1 192.0.2.1"])
def test_protected_mode_refuses_tcp_beyond_loopback(tmp_path, sock_dir, bind):
    store = tmp_path / "store"
    code, err = run_server(
        str(store), "--unix", os.path.join(sock_dir, "s.sock"), "--port", "1", "--bind", bind
    )
    assert code != 0
    assert "protected mode" in err
    # Refused before anything was opened or bound.
    assert not store.exists()
    assert os.listdir(sock_dir) == []


def test_tcp_on_loopback_and_password_over_tcp(start_server, tmp_path):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    pw = tmp_path / "pw"
    pw.write_text("tcp-secret")
    server = start_server("--port", str(port), "--requirepass-file", str(pw))
    r = redis.Redis(host="127.0.0.1", port=port, password="tcp-secret", socket_timeout=30)
    assert r.set("k", "v") and r.get("k") == b"v"
    r.close()
    bad = redis.Redis(host="127.0.0.1", port=port, password="nope", socket_timeout=30)
    with pytest.raises(redis.AuthenticationError):
        bad.ping()
    bad.close()
    # RESP3 with HELLO 3 AUTH, as redis-py does it.
    r3 = redis.Redis(unix_socket_path=server.sock, password="tcp-secret", protocol=3)
    assert r3.get("k") == b"v"
    r3.close()


def test_password_from_environment(start_server):
    server = start_server(env={"LUMARITH_PASSWORD": "env-pw"})
    with pytest.raises(redis.AuthenticationError):
        server.client().get("k")
    assert server.client(password="env-pw").ping()
    assert server.client(username="default", password="env-pw").ping()
    with pytest.raises(redis.AuthenticationError):
        server.client(username="admin", password="env-pw").ping()


def test_socket_mode_and_path_length(server, tmp_path, sock_dir):
    mode = os.stat(server.sock).st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o600
    long_path = os.path.join(sock_dir, "x" * (108 - len(sock_dir)))
    code, err = run_server(str(tmp_path / "other"), "--unix", long_path)
    assert code != 0 and "--unix" in err and "bytes" in err


def test_default_socket_in_store(start_server, tmp_path, sock_dir):
    # Without --unix the socket is STORE/lumarith.sock.
    store = os.path.join(sock_dir, "st")
    proc = subprocess.Popen(
        [server_binary(), store], stderr=subprocess.PIPE, stdin=subprocess.DEVNULL
    )
    try:
        sock = os.path.join(store, "lumarith.sock")
        deadline = time.monotonic() + 30
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert run_cli(sock, "PING")[1].strip() == "PONG"
    finally:
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=30) == 0
    assert not os.path.exists(sock)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_with_calls_in_flight_then_restart(start_server, signum):
    server = start_server()
    acked = []
    stop = threading.Event()

    def writer(n):
        try:
            c = server.client(socket_timeout=30)
            i = 0
            while not stop.is_set() and i < 100000:
                c.set(f"w{n}:{i}", f"v{i}")
                acked.append(f"w{n}:{i}")
                i += 1
        except (redis.ConnectionError, redis.ResponseError, OSError):
            pass  # the server went away mid-call: that call is not acknowledged

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    time.sleep(1)
    server.signal(signum)
    assert server.wait() == 0
    stop.set()
    for t in threads:
        t.join(timeout=60)
    log = server.log()
    assert "started:" in log and f"stopped ({signal.Signals(signum).name})" in log
    assert not os.path.exists(server.sock)
    assert acked

    again = start_server(store=server.store, sock=server.sock)
    r = again.client()
    values = r.mget(acked)
    missing = [k for k, v in zip(acked, values) if v is None]
    assert not missing
    r.close()


def test_shutdown_command(server):
    code, out = run_cli(server.sock, "SHUTDOWN", "NOSAVE")
    assert server.wait() == 0
    assert "stopped (SHUTDOWN)" in server.log()
    assert not os.path.exists(server.sock)


def test_stale_socket_replaced_and_live_one_reported(start_server, tmp_path, sock_dir):
    sock = os.path.join(sock_dir, "stale.sock")
    dead = socket.socket(socket.AF_UNIX)
    dead.bind(sock)  # a socket file nobody listens on
    dead.close()
    server = start_server(sock=sock)
    assert "replaced a stale socket" in server.log()
    assert server.client().ping()

    # A second server for the same store and socket: the clear error.
    code, err = run_server(server.store, "--unix", sock)
    assert code != 0
    assert f"a server is already running for {server.store}" in err
    # Same store, another socket: the store's lock stops it.
    code, err = run_server(server.store, "--unix", os.path.join(sock_dir, "other.sock"))
    assert code != 0 and "another process holds it" in err
    assert not os.path.exists(os.path.join(sock_dir, "other.sock"))
    assert server.client().ping()

    # Something that is not a socket is left alone.
    regular = os.path.join(sock_dir, "file.sock")
    open(regular, "w").close()
    code, err = run_server(str(tmp_path / "s2"), "--unix", regular)
    assert code != 0 and "not a socket" in err
    assert os.path.isfile(regular)


def test_log_file(start_server, tmp_path):
    log = tmp_path / "server.log"
    server = start_server("--log-file", str(log))
    server.stop()
    lines = log.read_text().splitlines()
    assert len(lines) == 2
    assert "started:" in lines[0] and "RocksDB" in lines[0] and server.sock in lines[0]
    assert "stopped (SIGTERM)" in lines[1]


def test_config_file_and_bad_numbers(start_server, tmp_path, sock_dir):
    conf = tmp_path / "server.conf"
    conf.write_text("# settings\ndefault-ttl-seconds 3600\nnormalization-mode whitespace\n")
    server = start_server("--config", str(conf))
    settings = as_dict(server.client().execute_command("LUM.SETTINGS"))
    assert settings["default_ttl_seconds"] == 3600
    assert settings["normalization_mode"] == b"whitespace"
    for args, words in [
        (["--port", "http"], "--port: 'http'"),
        (["--maxclients", "0"], "--maxclients: '0'"),
        # Every write would fail with TimedOut.
        (["--max-retries", "0"], "--max-retries: '0' is not a whole number from 1"),
        (["--block-cache-bytes", "-1"], "--block-cache-bytes: '-1'"),
        (["--track-access-time", "sometimes"], "--track-access-time"),
    ]:
        code, err = run_server(
            str(tmp_path / "x"), "--unix", os.path.join(sock_dir, "x.sock"), *args
        )
        assert code == 2 and words in err, err


def test_maxclients(start_server):
    server = start_server("--maxclients", "3")
    held = [Raw(server.sock) for _ in range(3)]
    for raw in held:
        raw.send(command("PING"))
        assert raw.read_line() == b"+PONG\r\n"
    extra = Raw(server.sock)
    assert extra.read_until_closed().startswith(b"-ERR max number of clients reached")
    held.pop().close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        r = Raw(server.sock)
        try:
            # Until the server has seen the close, a new client is still
            # refused, and closed, maybe before the PING is sent.
            r.send(command("PING"))
            line = r.read_line()
        except (BrokenPipeError, ConnectionResetError):
            line = b""
        finally:
            r.close()
        if line == b"+PONG\r\n":
            break
        time.sleep(0.05)
    else:
        pytest.fail("a freed slot was not given to a new client")


def test_idle_timeout(start_server):
    server = start_server("--idle-timeout", "1")
    # Closed by the server well within the read's own timeout.
    raw = Raw(server.sock, timeout=15)
    assert raw.read_until_closed() == b""
    busy = server.client()
    for _ in range(3):
        assert busy.ping()
        time.sleep(0.5)


def test_output_bound_does_not_deadlock(start_server):
    """A client that pipelines large replies without reading is read from
    no further once its unsent replies pass the bound; other clients go
    on, and reading later gets every reply in order."""
    server = start_server("--max-output-bytes", "65536")
    r = server.client()
    value = b"v" * 10000
    r.set("big", value)
    raw = Raw(server.sock, timeout=60)
    n = 2000  # 20 MB of replies
    request = command("GET", "big") * n
    sender = threading.Thread(target=raw.send, args=(request,))
    sender.start()
    time.sleep(1)
    # The server serves others while that client's output is full.
    assert r.ping() and r.get("big") == value
    info = {c["id"]: c for c in r.client_list()}
    assert len(info) == 2
    reply = b"$10000\r\n" + value + b"\r\n"
    got = raw.read_exactly(len(reply) * n)
    sender.join(timeout=60)
    assert got == reply * n
    r.close()


def test_kill_while_four_clients_write(start_server):
    """SIGKILL during writes: after a restart every acknowledged put is
    there, no MSET is half applied, and the checker finds nothing."""
    server = start_server()
    acked_sets = []
    acked_msets = []
    stop = threading.Event()

    def writer(n):
        try:
            c = server.client(socket_timeout=30)
            for i in range(100000):
                if stop.is_set():
                    return
                if i % 3 == 0:
                    keys = [f"m{n}:{i}:{j}" for j in range(5)]
                    c.mset({k: f"batch{i % 7}" for k in keys})
                    acked_msets.append(keys)
                else:
                    c.set(f"s{n}:{i}", f"v{i % 11}")
                    acked_sets.append(f"s{n}:{i}")
        except (redis.ConnectionError, OSError):
            pass

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    time.sleep(1.5)
    server.kill()
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert acked_sets and acked_msets

    again = start_server(store=server.store, sock=server.sock)
    r = again.client()
    assert None not in r.mget(acked_sets)
    # Every batch, acknowledged or not, is whole or absent.
    cursor_keys = [k.decode() for k in r.scan_iter(match="m*", count=1000)]
    batches = {}
    for key in cursor_keys:
        batches.setdefault(key.rsplit(":", 1)[0], []).append(key)
    assert all(len(keys) == 5 for keys in batches.values())
    for keys in acked_msets:
        assert keys[0].rsplit(":", 1)[0] in batches
    r.close()
    again.stop()
    report = lumarith.check(server.store)
    assert report["ok"], report
