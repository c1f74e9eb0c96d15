"""redis-cli, a client nobody here wrote, against the server: a table of
commands with the reply or error each gets, run in order on one store."""

import re
import subprocess
import time

import pytest

from serving import run_cli

# (arguments, expected stdout). Order matters: later rows see the
# earlier rows' writes. redis-cli prints errors as "(error) ..." on a
# terminal only; piped, it prints the bare message.
ROWS = [
    (["PING"], "PONG"),
    (["PING", "hi"], "hi"),
    (["ECHO", "hello world"], "hello world"),
    (["SELECT", "0"], "OK"),
    (["SELECT", "1"], "ERR DB index is out of range"),
    (["SET", "k1", "v1"], "OK"),
    (["SET", "k2", "v1"], "OK"),
    (["GET", "k1"], "v1"),
    (["GET", "missing"], ""),
    (["STRLEN", "k1"], "2"),
    (["STRLEN", "missing"], "0"),
    (["TYPE", "k1"], "string"),
    (["TYPE", "missing"], "none"),
    (["EXISTS", "k1", "k1", "missing"], "2"),
    (["MSET", "a", "1", "b", "2", "c", "1"], "OK"),
    (["MSET", "a", "1", "b"], "ERR wrong number of arguments for 'mset' command"),
    (["MGET", "a", "missing", "c"], "1\n\n1"),
    (["DBSIZE"], "5"),
    (["DEL", "a", "b", "missing"], "2"),
    (["UNLINK", "c"], "1"),
    (["DBSIZE"], "2"),
    (["SET", "k", "v", "EX", "10"], None),  # refused: expiry is store-wide
    (["SET", "k", "v", "NX"], None),
    (["GET"], "ERR wrong number of arguments for 'get' command"),
    (["FLUSHALL"], "ERR unknown command 'FLUSHALL', with args beginning with:"),
    (["LUM.OBJINFO", "k1"], None),
    (["LUM.COUNT", "KEYS"], "2"),
    (["LUM.COUNT", "OBJECTS"], "1"),
    (["LUM.COUNT", "NOTHING"], "ERR syntax error: LUM.COUNT KEYS|OBJECTS [APPROX]"),
    (["LUM.GET", "missing"], "NOTFOUND NotFound: "),
    (["LUM.DELETE", "missing"], "NOTFOUND NotFound: "),
    (["LUM.LIST", "0", "k"], "k1\nk2"),
    (["LUM.LIST", "1", "k", "k1"], "k2"),
    (["LUM.LIST", "x", "k"], "ERR value is not an integer or out of range"),
    (["LUM.SWEEP"], "0"),
    (["LUM.PRUNE", "0", "0"], "0"),
    (["LUM.EVICT", "nope"], "ERR value is not an integer or out of range"),
    (["LUM.COMPACT"], "OK"),
    (["LUM.FLUSH"], "OK"),
    (["SCAN", "0", "MATCH", "k*", "COUNT", "100"], "0\nk1\nk2"),
    (["SCAN", "0", "MATCH", "k?"], "ERR only prefix patterns are supported: a literal prefix followed by one '*'"),
    (["SCAN", "12345"], "ERR invalid cursor"),
    (["CLIENT", "SETNAME", "tester"], "OK"),
    (["CLIENT", "SETNAME", "two words"], "ERR Client names cannot contain spaces, newlines or special characters."),
    (["CLIENT", "FROB"], "ERR unknown subcommand or wrong number of arguments for 'FROB'. Try CLIENT HELP."),
    (["COMMAND", "COUNT"], None),
    (["CONFIG", "GET", "maxclients"], "maxclients\n10000"),
    (["CONFIG", "SET", "maxclients", "1"], None),
    (["AUTH", "x"], "ERR AUTH <password> called without any password configured for the default user. Are you sure your configuration is correct?"),
]


@pytest.fixture(scope="module")
def shared_server(tmp_path_factory):
    import os
    import shutil
    import tempfile

    from serving import Server

    store = str(tmp_path_factory.mktemp("cli") / "store")
    sock_dir = tempfile.mkdtemp(prefix="lsrv-", dir="/tmp")
    server = Server(
        store, socket=os.path.join(sock_dir, "s.sock"), env=dict(os.environ), log_path=store + ".log"
    ).start()
    yield server
    server.stop()
    shutil.rmtree(sock_dir, ignore_errors=True)


@pytest.mark.parametrize("args,expected", ROWS, ids=[" ".join(a) for a, _ in ROWS])
def test_redis_cli_rows(shared_server, args, expected):
    code, out = run_cli(shared_server.sock, *args)
    out = out.rstrip("\n")
    if expected is None:
        return_ok = code == 0 and out
        assert return_ok, (code, out)
        if args[0] == "SET":
            assert out.startswith("ERR SET takes only a key and a value")
        elif args[0] == "LUM.OBJINFO":
            assert out.splitlines()[0] == "id" and "refs" in out
        elif args[0] == "CONFIG":
            assert out.startswith("ERR CONFIG: only CONFIG GET")
        elif args == ["COMMAND", "COUNT"]:
            assert int(out) > 30
    elif expected.endswith(": ") or expected.endswith("with:"):
        assert out.startswith(expected.rstrip()), out
    else:
        assert out == expected


def test_redis_cli_info_health_and_check(server):
    code, out = run_cli(server.sock, "SET", "x", "same")
    run_cli(server.sock, "SET", "y", "same")
    code, out = run_cli(server.sock, "INFO")
    assert code == 0
    for section in ("# Server", "# Clients", "# Stats", "# Keyspace", "# Lumarith"):
        assert section in out
    assert "db0:keys=2,expires=0,avg_ttl=0" in out
    assert "dedup_ratio:2.0000" in out
    code, out = run_cli(server.sock, "INFO", "clients")
    assert "connected_clients:1" in out and "# Server" not in out
    code, out = run_cli(server.sock, "LUM.HEALTH")
    fields = out.split("\n")
    health = dict(zip(fields[0::2], fields[1::2]))
    assert health["total_keys"] == "2" and health["total_objects"] == "1"
    assert float(health["dedup_ratio"]) == 2.0
    code, out = run_cli(server.sock, "LUM.CHECK")
    import json

    report = json.loads(out)
    assert report["ok"] is True and report["keys"] == 2 and report["objects"] == 1


def test_redis_cli_resp3_and_inline(server):
    # -3 makes redis-cli speak RESP3 (HELLO 3): maps and doubles.
    code, out = run_cli(server.sock, "LUM.HEALTH", extra=["-3"])
    assert code == 0 and "dedup_ratio" in out
    code, out = run_cli(server.sock, "GET", "missing", extra=["-3"])
    assert out.strip() == ""
    # Commands from standard input, the way scripts feed redis-cli.
    code, out = run_cli(server.sock, stdin=b"SET a 1\nGET a\nPING\n")
    assert out.split() == ["OK", "1", "PONG"]


def test_redis_cli_scan_walks_every_key(server):
    r = server.client()
    r.mset({f"key:{i:05d}": str(i % 7) for i in range(2500)})
    r.mset({f"other:{i}": "x" for i in range(10)})
    code, out = run_cli(server.sock, "--scan", "--pattern", "key:*")
    assert code == 0
    assert sorted(out.split()) == [f"key:{i:05d}" for i in range(2500)]
    r.close()


def _resident_bytes(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def test_memory_in_info_and_redis_cli_stat(server):
    r = server.client()
    r.mset({f"k{i}": "x" * 1000 for i in range(1000)})
    memory = r.info("memory")
    # The process's resident set, as the kernel counts it.
    resident = _resident_bytes(server.proc.pid)
    assert resident / 2 < memory["used_memory"] < resident * 2
    assert memory["used_memory_peak"] >= memory["used_memory"]
    assert memory["used_memory_human"].endswith("M")
    assert "used_memory" in r.info()
    r.close()
    # --stat prints a line a second from INFO; its memory column came out
    # as "--9223372036854775808B" without a used_memory field.
    proc = subprocess.Popen(
        ["redis-cli", "-s", server.sock, "--stat", "-i", "0.1"],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
    )
    try:
        lines = []
        deadline = time.monotonic() + 20
        while len(lines) < 4 and time.monotonic() < deadline:
            line = proc.stdout.readline().decode()
            if not line:
                break
            lines.append(line)
    finally:
        proc.kill()
        proc.wait(timeout=10)
    header = lines[1].split()
    row = lines[2].split()
    assert header[:3] == ["keys", "mem", "clients"], lines
    assert row[0] == "1000"
    assert re.fullmatch(r"\d+(\.\d+)?[BKMGTPE]", row[1]), lines
