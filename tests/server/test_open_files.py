"""The server under a small open-files limit: maxclients fits what the
limit leaves beside the store's own files, and a client past the
descriptors is told so and closed rather than left waiting in the
listener's queue."""

import os
import resource
import time

import lumarith
from serving import Raw, command

SMALL_LIMIT = (256, 256)
FULL = b"-ERR max number of clients reached\r\n"


def connect_and_ping(sock):
    """A new client and its first reply; a client left waiting fails the
    read by its timeout."""
    raw = Raw(sock, timeout=10)
    try:
        raw.send(command("PING"))
    except BrokenPipeError:
        pass  # refused and closed already; the refusal is still to read
    return raw, raw.read_line()


def test_maxclients_fits_the_limit(start_server):
    server = start_server(nofile=SMALL_LIMIT)
    assert "maxclients lowered from 10000 to " in server.log()
    r = server.client()
    maxclients = r.info("clients")["maxclients"]
    assert 0 < maxclients < SMALL_LIMIT[0] - 64
    assert r.config_get("maxclients") == {"maxclients": str(maxclients)}
    held = []
    try:
        for _ in range(maxclients - 1):  # r is one
            raw, line = connect_and_ping(server.sock)
            held.append(raw)
            assert line == b"+PONG\r\n"
        for _ in range(20):
            raw, line = connect_and_ping(server.sock)
            assert line == FULL
            assert raw.read_until_closed() == b""
            raw.close()
        # With every client slot taken, the store still has the files it
        # needs: writes, a compaction and the checker's own open.
        r.mset({f"k{i}": f"v{i % 5}" for i in range(2000)})
        assert r.execute_command("LUM.COMPACT") == b"OK"
        assert b'"ok": true' in r.execute_command("LUM.CHECK")
        assert r.info("stats")["rejected_connections"] == 20
        held.pop().close()
        deadline = time.monotonic() + 10
        while True:
            raw, line = connect_and_ping(server.sock)
            raw.close()
            if line == b"+PONG\r\n":
                break
            assert line == FULL and time.monotonic() < deadline
    finally:
        for raw in held:
            raw.close()
        r.close()
    assert server.stop() == 0
    assert lumarith.check(server.store)["ok"]


def test_no_client_fits(start_server):
    server = start_server(nofile=(100, 100), wait=False)
    assert server.wait() == 1
    assert "no client would fit" in server.log()
    assert "ulimit -n" in server.log()


def test_out_of_descriptors_refuses_without_spinning(start_server):
    """Descriptors run out below maxclients (the store took them, say):
    the limit is lowered under the running server to what it holds.
    Clients go to the connection threads in turn, and some threads get
    their first client only once descriptors are out."""
    server = start_server("--threads", "4", nofile=SMALL_LIMIT)
    r = server.client()
    assert r.ping()
    pid = server.proc.pid
    top = max(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (top + 1, SMALL_LIMIT[1]))
    served = []
    refused = 0
    try:
        for _ in range(30):
            raw, line = connect_and_ping(server.sock)
            if line == b"+PONG\r\n":  # a free descriptor below the limit
                served.append(raw)
                continue
            assert line == FULL
            refused += 1
            raw.close()
        assert refused > 0
        # Failing accepts that spin log at every turn; a second passes.
        time.sleep(1)
        assert server.log().count("accept failed") == 1, server.log()
        assert r.ping() and r.set("still", "served")
        assert r.info("stats")["rejected_connections"] == refused
        resource.prlimit(pid, resource.RLIMIT_NOFILE, SMALL_LIMIT)
        raw, line = connect_and_ping(server.sock)
        raw.close()
        assert line == b"+PONG\r\n"
        assert "accepting clients again" in server.log()
    finally:
        for raw in served:
            raw.close()
        r.close()
