"""MULTI blocks: their writes are applied all together in one transaction
or not at all, and a block the server cannot run atomically is refused
whole with EXECABORT, nothing of it applied."""

import threading
import time

import pytest
import redis

import lumarith
from serving import Raw, command, run_cli

QUEUED = b"+QUEUED\r\n"
OK = b"+OK\r\n"


def exchange(sock, *requests):
    """Sends each request and reads one reply line per request."""
    raw = Raw(sock)
    try:
        raw.send(b"".join(command(*words) for words in requests))
        return [raw.read_line() for _ in requests]
    finally:
        raw.close()


def test_pipeline_applies_the_block_and_answers_each_command(r):
    r.mset({"gone": "x", "kept": "x"})
    pipe = r.pipeline()  # MULTI ... EXEC
    pipe.set("a", "1")
    pipe.mset({"b": "2", "c": "2"})
    pipe.delete("gone", "a", "missing")  # "a" was just set
    pipe.unlink("b", "b")
    pipe.execute_command("LUM.DELETE", "missing")
    pipe.execute_command("LUM.DELETE", "c")
    pipe.set("a", "again")
    pipe.ping()
    results = pipe.execute(raise_on_error=False)
    assert results[:4] == [True, True, 2, 1]
    assert isinstance(results[4], redis.ResponseError)
    assert str(results[4]).startswith("NOTFOUND")
    assert results[5:] == [b"OK", True, True]
    assert r.mget("a", "b", "c", "gone", "kept") == [b"again", None, None, None, b"x"]
    assert r.execute_command("LUM.COUNT", "OBJECTS") == 2


# (name, requests after MULTI, the replies they get, the start of EXEC's)
REFUSED = [
    ("a read", [("SET", "k", "v"), ("GET", "k")], [QUEUED, b"-ERR GET cannot be queued"],
     b"-EXECABORT Transaction discarded because of previous errors: GET cannot run inside MULTI"),
    ("a scan", [("DEL", "k"), ("SCAN", "0")], [QUEUED, b"-ERR SCAN cannot be queued"],
     b"-EXECABORT Transaction discarded because of previous errors: SCAN"),
    ("maintenance", [("LUM.SWEEP",), ("SET", "k", "v")], [b"-ERR LUM.SWEEP cannot be queued", QUEUED],
     b"-EXECABORT Transaction discarded because of previous errors: LUM.SWEEP"),
    ("an unknown command", [("SET", "k", "v"), ("NOPE", "x")],
     [QUEUED, b"-ERR unknown command 'NOPE'"], b"-EXECABORT"),
    ("a wrong arity", [("SET", "k"), ("SET", "k", "v")],
     [b"-ERR wrong number of arguments for 'set'", QUEUED], b"-EXECABORT"),
    ("SET with options", [("SET", "k", "v", "EX", "10")], [b"-ERR SET takes only"], b"-EXECABORT"),
    ("MSET without a value", [("MSET", "k", "v", "j")], [b"-ERR wrong number"], b"-EXECABORT"),
]


@pytest.mark.parametrize("name,requests,replies,exec_reply", REFUSED, ids=[c[0] for c in REFUSED])
def test_block_refused_whole(server, r, name, requests, replies, exec_reply):
    r.set("k", "before")
    got = exchange(server.sock, ("MULTI",), *requests, ("EXEC",))
    assert got[0] == OK
    for line, want in zip(got[1:-1], replies):
        assert line.startswith(want), line
    assert got[-1].startswith(exec_reply), got[-1]
    assert r.get("k") == b"before" and r.dbsize() == 1


def test_pipeline_with_a_read_raises_and_applies_nothing(r):
    pipe = r.pipeline()
    pipe.set("x", "1")
    pipe.get("x")
    with pytest.raises(redis.ResponseError, match="GET cannot be queued"):
        pipe.execute()
    assert r.get("x") is None
    # Without a transaction the same pipeline runs command by command.
    pipe = r.pipeline(transaction=False)
    pipe.set("x", "1")
    pipe.get("x")
    assert pipe.execute() == [True, b"1"]


# (requests, the reply lines they get)
STATES = [
    ([("EXEC",)], [b"-ERR EXEC without MULTI"]),
    ([("DISCARD",)], [b"-ERR DISCARD without MULTI"]),
    ([("MULTI",), ("MULTI",), ("EXEC",)], [OK, b"-ERR MULTI calls can not be nested", b"*0"]),
    ([("MULTI",), ("SET", "k", "v"), ("DISCARD",), ("EXEC",)],
     [OK, QUEUED, OK, b"-ERR EXEC without MULTI"]),
    ([("WATCH", "k")], [b"-ERR WATCH is not supported"]),
    ([("UNWATCH",)], [OK]),
    ([("MULTI",), ("PING",), ("EXEC",)], [OK, QUEUED, b"*1"]),
]


@pytest.mark.parametrize("requests,replies", STATES, ids=[" ".join(w[0] for w in c[0]) for c in STATES])
def test_multi_states(server, r, requests, replies):
    got = exchange(server.sock, *requests)
    for line, want in zip(got, replies):
        assert line.startswith(want), (line, want)
    assert r.get("k") is None


def test_block_dropped_with_its_connection(server, r):
    raw = Raw(server.sock)
    raw.send(command("MULTI") + command("SET", "k", "v"))
    assert raw.read_line() == OK and raw.read_line() == QUEUED
    raw.close()
    assert r.ping() and r.get("k") is None
    # The connection's next block starts empty after a refused one.
    got = exchange(server.sock, ("MULTI",), ("GET", "k"), ("EXEC",), ("MULTI",), ("SET", "k", "v"),
                   ("EXEC",))
    assert got[2].startswith(b"-EXECABORT") and got[-1] == b"*1\r\n"
    assert r.get("k") == b"v"


def test_redis_cli_block(server):
    code, out = run_cli(server.sock, stdin=b"MULTI\nSET a 1\nDEL a b\nSET b 2\nEXEC\nGET b\n")
    assert code == 0
    assert out.split() == ["OK", "QUEUED", "QUEUED", "QUEUED", "OK", "1", "OK", "2"]


def test_blocks_never_interleave_with_other_writers(start_server):
    """Blocks set or delete two keys together while other clients do the
    same atomically: a reader never sees the two keys differ, and the
    checker finds the store sound afterwards."""
    server = start_server()
    stop = threading.Event()
    errors = []
    mismatches = []
    deadline = time.monotonic() + 60

    def blocks(n):
        c = server.client()
        for i in range(300):
            if stop.is_set() or time.monotonic() > deadline:
                break
            pipe = c.pipeline()
            if i % 3 == 2:
                pipe.delete("x")
                pipe.execute_command("LUM.DELETE", "y")
            else:
                value = f"b{n}:{i % 7}" * (i % 5 + 1)
                pipe.set("x", value)
                pipe.set("other", value)
                pipe.set("y", value)
            pipe.execute(raise_on_error=False)
        c.close()

    def batches():
        c = server.client()
        for i in range(300):
            if stop.is_set() or time.monotonic() > deadline:
                break
            if i % 4 == 3:
                c.delete("x", "y")
            else:
                c.mset({"x": f"m{i % 5}", "y": f"m{i % 5}"})
        c.close()

    def reader():
        c = server.client()
        while not stop.is_set() and time.monotonic() < deadline:
            x, y = c.mget("x", "y")
            if x != y:
                mismatches.append((x, y))
        c.close()

    def guarded(fn, *args):
        try:
            fn(*args)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    writers = [threading.Thread(target=guarded, args=(blocks, n)) for n in range(2)]
    writers.append(threading.Thread(target=guarded, args=(batches,)))
    watcher = threading.Thread(target=guarded, args=(reader,))
    for t in writers + [watcher]:
        t.start()
    for t in writers:
        t.join(timeout=90)
    stop.set()
    watcher.join(timeout=30)
    assert not errors, errors
    assert not mismatches, mismatches[:5]
    r = server.client()
    x, y = r.mget("x", "y")
    assert x == y
    r.close()
    assert server.stop() == 0
    report = lumarith.check(server.store)
    assert report["ok"], report
