"""A client whose server closed its idle connections (a restart, the
server's --idle-timeout) goes on unseen, over TCP as over a Unix socket; a
request the server closed the connection on goes again only when running it
twice is harmless."""

import asyncio
import os
import shutil
import socket
import threading
import time

import hiredis
import pytest

import lumarith
import lumarith.aio
from serving import short_dir

# Bound on every wait for the server to close connections.
CLOSE_TIMEOUT = 30.0


def _free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _pool(store, n):
    """Gives ``store`` n idle connections: as many as n threads calling at
    once leave behind."""
    held = [store._acquire() for _ in range(n)]
    for connection in held:
        store._release(connection)
    assert len(store._idle) == n


def _connected_clients(address):
    """Clients the server counts, asked on a connection of its own."""
    with lumarith.connect(address) as probe:
        text = probe._call(b"INFO", b"clients").decode()
    return int(text.split("connected_clients:")[1].split()[0])


@pytest.mark.parametrize("transport", ["tcp", "unix"])
@pytest.mark.parametrize("closing", ["restart", "idle-timeout"])
def test_idle_connections_the_server_closed_are_replaced(servers, transport,
                                                         closing):
    flags = []
    if transport == "tcp":
        port = _free_port()
        flags += ["--port", str(port)]
    if closing == "idle-timeout":
        flags += ["--idle-timeout", "1"]
    server = servers(None, *flags)
    address = (f"tcp://127.0.0.1:{port}" if transport == "tcp"
               else server.socket)
    store = lumarith.connect(address)
    store.put_many({"a": b"1", "b": b"2", "c": b"3", "d": b"4"})
    _pool(store, 4)
    if closing == "restart":
        server.stop()
        servers(server.store, *flags)
    else:
        deadline = time.monotonic() + CLOSE_TIMEOUT
        # Only the probe's own connection left: the pool's four are closed.
        while _connected_clients(address) > 1:
            assert time.monotonic() < deadline, "idle clients stayed"
            time.sleep(0.2)
    # Each call takes another pooled connection, the server closed them
    # all, and writes that must not run twice are among them.
    assert store.get("a") == b"1"
    assert store.delete_many(["b"]) == 1
    store.delete("c")
    assert store.sweep() == 0
    assert store.get_many(["a", "b", "c", "d"]) == [b"1", None, None, b"4"]
    store.put("e", b"5")
    assert store.list_keys() == ["a", "d", "e"]
    store.close()


# ---------------------------------------------------------------------------
# A request that meets a closing connection, from a stand-in server that
# closes the connection on a request of its choosing.


def _bulk(word):
    return b"$%d\r\n%s\r\n" % (len(word), word)


SETTINGS_REPLY = b"*4\r\n" + b"".join(
    _bulk(w) for w in (b"path", b"/store", b"normalization_mode", b"none"))
REPLIES = {b"LUM.SETTINGS": SETTINGS_REPLY, b"GET": _bulk(b"value"),
           b"SET": b"+OK\r\n", b"MSET": b"+OK\r\n", b"LUM.DELETE": b"+OK\r\n",
           b"DEL": b":1\r\n", b"LUM.SWEEP": b":0\r\n"}


class ClosingServer:
    """Answers on loopback (TCP or a Unix socket) as lumarith-server would,
    except that it closes the connection on the next request after
    ``close_next()``: at once, or after the first byte of its reply."""

    def __init__(self, family):
        self._home = None
        if family == "tcp":
            self._listener = socket.socket()
            self._listener.bind(("127.0.0.1", 0))
            self.address = "tcp://127.0.0.1:%d" % (
                self._listener.getsockname()[1])
        else:
            self._home = short_dir()
            path = os.path.join(self._home, "s.sock")
            self._listener = socket.socket(socket.AF_UNIX)
            self._listener.bind(path)
            self.address = "unix://" + path
        self._listener.listen(8)
        self._listener.settimeout(0.1)
        self._lock = threading.Lock()
        self._close_next = None
        self.requests = []  # (connection number, command)
        self._stopping = False
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    def close_next(self, after_bytes=0):
        with self._lock:
            self._close_next = after_bytes

    def _accept(self):
        number = 0
        while not self._stopping:
            try:
                conn, _ = self._listener.accept()
            except (TimeoutError, OSError):
                continue
            worker = threading.Thread(target=self._serve, args=(conn, number),
                                      daemon=True)
            self._threads.append(worker)
            worker.start()
            number += 1

    def _serve(self, conn, number):
        reader = hiredis.Reader()
        conn.settimeout(0.1)
        with conn:
            while not self._stopping:
                try:
                    data = conn.recv(65536)
                except TimeoutError:
                    continue
                if not data:
                    return
                reader.feed(data)
                while (request := reader.gets()) is not False:
                    with self._lock:
                        self.requests.append((number, request[0]))
                        closing, self._close_next = self._close_next, None
                    reply = REPLIES[request[0]]
                    if closing is not None:
                        conn.sendall(reply[:closing])
                        return
                    conn.sendall(reply)

    def stop(self):
        self._stopping = True
        for thread in self._threads:
            thread.join(10)
        self._listener.close()
        if self._home is not None:
            shutil.rmtree(self._home)


@pytest.fixture(params=["tcp", "unix"])
def closing_server(request):
    server = ClosingServer(request.param)
    yield server
    server.stop()


# (call, its command, whether it may run twice and so goes again)
CALLS = [
    (lambda s: s.get("k"), b"GET", True),
    (lambda s: s.put("k", b"v"), b"SET", True),
    (lambda s: s.put_many({"k": b"v"}), b"MSET", True),
    (lambda s: s.delete("k"), b"LUM.DELETE", False),
    (lambda s: s.delete_many(["k"]), b"DEL", False),
    (lambda s: s.sweep(), b"LUM.SWEEP", False),
]


@pytest.mark.parametrize("call, command, resent", CALLS,
                         ids=[c[1].decode() for c in CALLS])
def test_a_request_the_server_closed_on(closing_server, call, command,
                                        resent):
    store = lumarith.connect(closing_server.address)
    closing_server.close_next()
    if resent:
        call(store)
        # The first connection's request went unanswered; a new one's did.
        assert closing_server.requests[1:] == [(0, command), (1, command)]
    else:
        with pytest.raises(ConnectionError, match="closed the connection"):
            call(store)
        assert closing_server.requests[1:] == [(0, command)]
    # A read that saw part of its reply is not taken as never run.
    closing_server.close_next(after_bytes=1)
    with pytest.raises(ConnectionError):
        store.get("k")
    store.close()


def test_aio_maintenance_after_a_restart(servers):
    """The asyncio client's connections for maintenance calls, idle when
    the server restarted, are replaced too."""
    server = servers()

    async def scenario():
        store = await lumarith.aio.connect(server.socket)
        await store.put("k", b"v")
        assert await store.sweep() == 0
        server.stop()
        servers(server.store)
        deadline = time.monotonic() + CLOSE_TIMEOUT
        while store._side[0].lost is None:  # the loop sees the close
            assert time.monotonic() < deadline
            await asyncio.sleep(0.05)
        assert await store.sweep() == 0
        assert await store.get("k") == b"v"
        await store.close()

    asyncio.run(asyncio.wait_for(scenario(), 60))
