"""redis-py, used directly, against the server: both protocols, pipelines,
scans, the error prefixes, and maintenance that does not hold up others."""

import json
import os
import threading
import time

import pytest
import redis

from serving import as_dict


@pytest.fixture(params=[2, 3], ids=["resp2", "resp3"])
def rc(server, request):
    client = server.client(protocol=request.param)
    yield client
    client.close()


def test_data_commands(rc):
    assert rc.ping() is True
    assert rc.set("k", b"\x00\xffbinary\r\n") is True
    assert rc.get("k") == b"\x00\xffbinary\r\n"
    assert rc.get("missing") is None
    assert rc.set(b"\xfe key", b"") is True
    assert rc.get(b"\xfe key") == b""
    assert rc.mset({"a": "1", "b": "1", "c": "2"}) is True
    assert rc.mget(["a", "nope", "c"]) == [b"1", None, b"2"]
    assert rc.exists("a", "a", "nope") == 2
    assert rc.strlen("c") == 1
    assert rc.type("a") in (b"string", "string")
    assert rc.delete("a", "nope") == 1
    assert rc.unlink("b", "c") == 2
    assert rc.dbsize() == 2


def test_lumarith_commands(rc, server):
    rc.mset({"x": "same", "y": "same", "z": "other"})
    info = as_dict(rc.execute_command("LUM.OBJINFO", "x"))
    assert info["refs"] == 2 and info["size"] == 4 and len(info["id"]) == 16
    assert rc.execute_command("LUM.OBJECTID", "x") == rc.execute_command("LUM.OBJECTID", "y")
    assert rc.execute_command("LUM.COUNT", "KEYS") == 3
    assert rc.execute_command("LUM.COUNT", "OBJECTS") == 2
    assert rc.execute_command("LUM.COUNT", "KEYS", "APPROX") >= 0
    assert rc.execute_command("LUM.TOTALBYTES") == 9
    assert rc.execute_command("LUM.DISKUSAGE") > 0
    assert rc.execute_command("LUM.LIST", 2, "") == [b"x", b"y"]
    assert rc.execute_command("LUM.LIST", 0, "", "x") == [b"y", b"z"]
    settings = as_dict(rc.execute_command("LUM.SETTINGS"))
    assert settings["path"] == server.store.encode()
    assert settings["normalization_mode"] == b"none"
    health = as_dict(rc.execute_command("LUM.HEALTH"))
    assert health["total_keys"] == 3 and health["total_objects"] == 2
    assert float(health["dedup_ratio"]) == 1.5
    assert rc.execute_command("LUM.EVICT", 0) == 2
    assert rc.get("x") is None  # evicted: the key stays, its value is gone
    assert rc.execute_command("LUM.SWEEP") == 0
    report = json.loads(rc.execute_command("LUM.CHECK"))
    assert report["ok"] and report["findings"]["dangling_key"]["count"] == 3


# Each engine status reaches the client with its own prefix.
@pytest.mark.parametrize(
    "words,prefix",
    [
        (["LUM.GET", "missing"], "NOTFOUND"),
        (["LUM.DELETE", "missing"], "NOTFOUND"),
        (["LUM.OBJECTID", "missing"], "NOTFOUND"),
        (["LUM.OBJINFO", "missing"], "NOTFOUND"),
        (["LUM.CHECKPOINT", "{store}"], "INVALID"),
        (["NOSUCH"], "ERR"),
        (["GET", "a", "b"], "ERR"),
    ],
)
def test_error_prefixes(r, server, words, prefix):
    words = [w.replace("{store}", server.store) for w in words]
    with pytest.raises(redis.ResponseError) as e:
        r.execute_command(*words)
    first = str(e.value).split(" ", 1)[0]
    if prefix == "ERR":
        # redis-py drops the generic prefix and keeps the sentence.
        assert first in ("unknown", "wrong"), str(e.value)
    else:
        assert first == prefix, str(e.value)


def test_expired_value_reads_as_missing(start_server):
    server = start_server("--default-ttl-seconds", "1")
    r = server.client()
    r.set("k", "v")
    assert r.get("k") == b"v"
    deadline = time.monotonic() + 10
    while r.get("k") is not None and time.monotonic() < deadline:
        time.sleep(0.2)
    assert r.get("k") is None
    with pytest.raises(redis.ResponseError, match="^NOTFOUND .*expired"):
        r.execute_command("LUM.GET", "k")
    assert r.exists("k") == 0
    r.close()


def test_pipeline_replies_in_order(r):
    pipe = r.pipeline(transaction=False)
    for i in range(500):
        pipe.set(f"k{i}", f"v{i % 10}")
        pipe.get(f"k{i}")
        if i % 100 == 0:
            pipe.execute_command("LUM.SWEEP")  # runs on another thread
            pipe.dbsize()
    results = pipe.execute(raise_on_error=False)
    expected = []
    for i in range(500):
        expected += [True, f"v{i % 10}".encode()]
        if i % 100 == 0:
            expected += [0, i + 1]
    assert results == expected


def test_scan_iter_and_cursor_table(r):
    keys = {f"user:{i}".encode() for i in range(1234)}
    r.mset({k: b"v" for k in keys})
    r.mset({f"other:{i}": "v" for i in range(50)})
    assert set(r.scan_iter(match="user:*", count=100)) == keys
    assert len(set(r.scan_iter(count=7))) == 1284
    # A step may be repeated with the same cursor: the same keys, and a
    # continuation that goes on from the same place.
    cursor, first = r.scan(0, match="user:*", count=10)
    (c1, again1), (c2, again2) = r.scan(cursor, count=10), r.scan(cursor, count=10)
    assert again1 == again2 and again1[0] > first[-1]
    assert r.scan(c1, count=10)[1] == r.scan(c2, count=10)[1]
    assert r.scan(0, match="user:7") == (0, [b"user:7"])
    assert r.scan(0, match="user:x") == (0, [])
    # A big COUNT runs on the scan thread and still walks everything.
    assert len(r.scan(0, count=50000)[1]) == 1284


def test_hello_client_and_command(server):
    r = server.client(protocol=3, client_name="worker-1")
    hello = r.execute_command("HELLO", "3")
    assert hello[b"server"] == b"lumarith" and hello[b"proto"] == 3
    assert r.client_getname() in ("worker-1", b"worker-1")
    client_id = r.client_id()
    listing = r.client_list()
    assert any(c["id"] == str(client_id) and c["name"] == "worker-1" for c in listing)
    info = r.info()
    assert info["connected_clients"] >= 1 and "lumarith_version" in info
    assert r.info("keyspace") == {}
    assert r.command_count() > 30
    r.execute_command("HELLO", "2")
    assert r.execute_command("CLIENT", "GETNAME") == b"worker-1"
    with pytest.raises(redis.ResponseError, match="NOPROTO"):
        r.execute_command("HELLO", "4")
    r.close()


def test_maintenance_does_not_hold_up_other_clients(server):
    """A LUM.COMPACT on one connection; others go on meanwhile, and the
    compacting connection's later replies come in order after it."""
    r = server.client()
    value = b"x" * 2000
    for batch in range(20):
        r.mset({f"k{batch}:{i}": value + str(i).encode() for i in range(500)})
    r.delete(*[f"k{b}:{i}" for b in range(10) for i in range(500)])
    done = {}

    def compact():
        c = server.client()
        pipe = c.pipeline(transaction=False)
        pipe.execute_command("LUM.COMPACT")
        pipe.get("k15:1")
        done["results"] = pipe.execute()
        done["at"] = time.monotonic()
        c.close()

    t = threading.Thread(target=compact)
    t.start()
    gets = 0
    while t.is_alive() and gets < 100000:
        assert r.get("k12:3") == value + b"3"
        gets += 1
    t.join(timeout=120)
    assert not t.is_alive()
    assert done["results"] == [b"OK", value + b"1"]
    r.close()


def test_many_clients_in_threads(server):
    errors = []

    def work(n):
        try:
            c = server.client()
            for i in range(200):
                c.set(f"t{n}:{i}", f"v{i % 5}")
                assert c.get(f"t{n}:{i}") == f"v{i % 5}".encode()
            c.close()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors
    r = server.client()
    assert r.dbsize() == 16 * 200
    assert r.execute_command("LUM.COUNT", "OBJECTS") == 5
    r.close()


@pytest.mark.parametrize("chunking", [[], ["--chunk-min-value-bytes",
                                             "16384"]], ids=["whole", "chunked"])
def test_large_values_from_write_buffers_and_blob_files(start_server,
                                                        tmp_path, chunking):
    # Read once while the values are in the write buffers, and again from
    # a server started anew, which reads the large ones from blob files, or
    # assembles them from their chunks.
    store = str(tmp_path / "store")
    values = {f"k{i}": os.urandom(size)
              for i, size in enumerate([100, 9000, 1 << 20, 5 << 20])}
    for restart in (False, True):
        server = start_server(*chunking, store=store)
        client = server.client()
        if not restart:
            assert client.mset(values) is True
        for key, value in values.items():
            info = as_dict(client.execute_command("LUM.OBJINFO", key))
            assert info["chunked"] == int(bool(chunking)
                                           and len(value) >= 16384)
        keys = list(values)
        assert client.mget(keys + ["missing"]) == list(values.values()) + [
            None]
        for key, value in values.items():
            assert client.get(key) == value
            assert client.execute_command("LUM.GET", key) == value
            assert client.strlen(key) == len(value)
        assert client.exists(*keys) == len(keys)
        client.close()
        server.stop()
