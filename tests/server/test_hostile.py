"""Hostile input through a raw socket, as a table: each request gets an
error or a closed connection, the server keeps serving the others, and
nothing of a refused request is stored."""

import socket
import threading
import time

import pytest

from serving import Raw, command

# (name, bytes sent, what the reply starts with, whether the server closes)
CASES = [
    ("truncated frame then close", b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\nab", b"", True),
    ("negative multibulk", b"*-3\r\n", b"-ERR Protocol error: invalid multibulk length", True),
    ("negative bulk", b"*2\r\n$3\r\nGET\r\n$-7\r\n", b"-ERR Protocol error: invalid bulk length", True),
    ("huge count", b"*9999999999\r\n", b"-TOOBIG ", True),
    ("count overflow", b"*99999999999999999999999\r\n", b"-ERR Protocol error", True),
    ("1 GB declared bulk", b"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1000000000\r\n" + b"x" * 1000, b"-TOOBIG ", True),
    ("unknown type byte", b"*1\r\n%4\r\nPING\r\n", b"-ERR Protocol error: expected '$', got '%'", True),
    ("binary garbage", b"\x00\x01\x02\xff\r\n", b"-ERR unknown command", False),
    ("payload without CRLF", b"*1\r\n$4\r\nPINGXX", b"-ERR Protocol error: bulk payload", True),
    ("endless inline line", b"A" * 70000, b"-ERR Protocol error: too big inline request", True),
    ("unbalanced quotes", b'SET "k v\r\n', b"-ERR Protocol error: unbalanced quotes", True),
    ("inline ping", b"PING\r\n", b"+PONG\r\n", False),
]


@pytest.mark.parametrize("name,data,reply,closes", CASES, ids=[c[0] for c in CASES])
def test_hostile_input(server, name, data, reply, closes):
    raw = Raw(server.sock)
    raw.send(data)
    if name == "truncated frame then close":
        raw.s.shutdown(socket.SHUT_WR)
    if closes:
        got = raw.read_until_closed()
    else:
        got = raw.read_line()
    assert got.startswith(reply), got
    raw.close()
    # The server goes on, and nothing of the refused request was stored.
    r = server.client()
    assert r.ping()
    assert r.get("k") is None
    assert r.dbsize() == 0
    r.close()


def test_ten_thousand_pipelined_commands(server):
    raw = Raw(server.sock, timeout=60)
    batch = b"".join(command("SET", f"k{i}", f"v{i % 3}") for i in range(10000))
    sender = threading.Thread(target=raw.send, args=(batch + command("QUIT"),))
    sender.start()
    got = raw.read_until_closed()
    sender.join(timeout=60)
    assert got == b"+OK\r\n" * 10001
    r = server.client()
    assert r.dbsize() == 10000
    assert r.execute_command("LUM.COUNT", "OBJECTS") == 3
    r.close()


def test_slow_client_one_byte_a_second(server):
    """A request trickling in does not hold up other clients."""
    raw = Raw(server.sock)
    request = command("SET", "slow", "v")
    other = server.client()
    for i, byte in enumerate(request[:5]):
        raw.send(bytes([byte]))
        assert other.set(f"fast{i}", "v")  # served meanwhile
        time.sleep(1)
    raw.send(request[5:])
    assert raw.read_line() == b"+OK\r\n"
    assert other.get("slow") == b"v"
    other.close()
    raw.close()


def test_toobig_value_stores_nothing(start_server):
    server = start_server("--max-request-bytes", "4096")
    raw = Raw(server.sock)
    raw.send(command("MSET", "a", "small", "b", "x" * 5000))
    assert raw.read_until_closed().startswith(b"-TOOBIG ")
    raw.close()
    r = server.client()
    assert r.get("a") is None and r.get("b") is None
    # A request just under the limit goes through.
    assert r.set("c", "x" * 4000)
    assert len(r.get("c")) == 4000
    r.close()


def test_commands_before_auth(start_server, tmp_path):
    pw = tmp_path / "pw"
    pw.write_text("sesame\n")
    server = start_server("--requirepass-file", str(pw))
    raw = Raw(server.sock)
    raw.send(command("SET", "k", "v") + command("GET", "k") + command("PING"))
    for _ in range(3):
        assert raw.read_line() == b"-NOAUTH Authentication required.\r\n"
    raw.send(command("AUTH", "wrong"))
    assert raw.read_line().startswith(b"-WRONGPASS")
    raw.send(command("HELLO", "3"))
    assert raw.read_line().startswith(b"-NOAUTH HELLO must be called")
    raw.send(command("AUTH", "sesame") + command("GET", "k"))
    assert raw.read_line() == b"+OK\r\n"
    assert raw.read_line() == b"$-1\r\n"  # the refused SET stored nothing
    raw.send(command("QUIT"))
    assert raw.read_line() == b"+OK\r\n"
    raw.close()


def test_client_killed_mid_request_holds_nothing(server):
    """A client process killed halfway through sending an MSET: nothing of
    it is stored, and the next write to its keys succeeds at once."""
    import subprocess
    import sys

    partial = command("MSET", "a", "1", "b", "2")[:-6]
    code = (
        "import os, signal, socket, sys\n"
        "s = socket.socket(socket.AF_UNIX)\n"
        f"s.connect({server.sock!r})\n"
        f"s.sendall({partial!r})\n"
        "os.kill(os.getpid(), signal.SIGKILL)\n"
    )
    proc = subprocess.run([sys.executable, "-c", code], timeout=30)
    assert proc.returncode == -9
    r = server.client(socket_timeout=5)
    assert r.mget(["a", "b"]) == [None, None]
    # A lock left behind would make this wait out the lock timeout and
    # fail with TIMEDOUT after its retries.
    assert r.mset({"a": "x", "b": "y"})
    r.close()
