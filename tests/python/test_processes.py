"""Many processes on one store through lumarith-server: the store ends as
their models say and the checker finds it whole; a client killed in the
middle of a request leaves no lock behind; a RemoteStore shared across
fork() never hands one process another's reply. Every process is bounded
in work and in time."""

import collections
import json
import os
import signal
import subprocess
import sys
import time

import pytest

import lumarith

WORKER = os.path.join(os.path.dirname(__file__), "remote_worker.py")
TIMEOUT = 60


def _worker(*args):
    # A session of its own, so that a worker's forked children go with it.
    return subprocess.Popen([sys.executable, WORKER, *map(str, args)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)


def _kill(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(TIMEOUT)


def _finish(process):
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        _kill(process)
        out, err = process.communicate(timeout=TIMEOUT)
        pytest.fail(f"worker did not finish in {TIMEOUT} s: {err.decode()}")
    finally:
        _kill(process)  # whatever it forked and left behind
    return process.returncode, out, err


def _wait_until_alone(store):
    """Returns once the server counts no connection but ``store``'s one.

    A killed client's connection outlives it in the server: the server
    still runs every request it had received whole (as it does after a
    half-close) and drops the connection after the last. Until then a batch
    the client sent before it died may be running, holding its keys'
    locks, or not yet begun, and may land after writes made since."""
    deadline = time.monotonic() + TIMEOUT
    while int(store.server_info("clients")["connected_clients"]) > 1:
        assert time.monotonic() < deadline, \
            f"the killed client's connection stayed {TIMEOUT} s"
        time.sleep(0.01)


def test_eight_processes_agree_with_their_models(servers, tmp_path):
    server = servers()
    workers = [_worker("churn", server.socket, n, 300, 1000 + n,
                       tmp_path / f"model{n}.json") for n in range(8)]
    for process in workers:
        status, _, err = _finish(process)
        assert status == 0, err.decode()
    from remote_worker import POOL

    model = {}
    for n in range(8):
        model.update(json.loads((tmp_path / f"model{n}.json").read_text()))
    refs = collections.Counter(model.values())
    with lumarith.connect(server.socket) as store:
        assert store.list_keys() == sorted(model)
        assert store.get_many(sorted(model)) == [POOL[model[k]]
                                                 for k in sorted(model)]
        # One object per value in use, each counting the keys that hold it.
        assert store.count_unique_values() == len(refs)
        for key, value in model.items():
            assert store.object_info(key)["refs"] == refs[value], key
        health = store.get_health()
        assert (health["total_keys"], health["orphaned_objects"]) == (
            len(model), 0)
        report = store.check()
    assert report["ok"], report
    assert (report["keys"], report["objects"]) == (len(model), len(refs))
    assert server.stop() == 0
    assert lumarith.check(server.store)["ok"]


@pytest.mark.parametrize("how", ["hammer", "half"])
def test_a_killed_client_leaves_no_lock(servers, how):
    # A lock left held would fail the next put on the key within a fifth of
    # a second (its lock wait) and one retry, instead of letting it through.
    server = servers(None, "--lock-timeout-ms", "200", "--max-retries", "1")
    with lumarith.connect(server.socket) as store:
        for round_ in range(5):
            client = _worker(how, server.socket, "hot")
            try:
                ready = client.stdout.readline()
                assert ready in (b"running\n", b"sent\n"), \
                    client.stderr.read()
                # Killed at a different point of its requests each round.
                store.get_many(["hot"] * (round_ * 20 + 1))
            finally:
                _kill(client)
                client.stdout.close()
                client.stderr.close()
            # A lock left behind is one still held once the server is done
            # with the client.
            _wait_until_alone(store)
            store.put("hot", b"mine %d" % round_)
            store.put_many({"hot": b"ours %d" % round_, "other": b"x"})
            assert store.get("hot") == b"ours %d" % round_
        # Nothing of a half-sent batch was stored.
        if how == "half":
            assert store.list_keys() == ["hot", "other"]
        assert store.check()["ok"]


def test_forked_children_and_their_parent_share_one_client(servers):
    server = servers()
    process = _worker("fork", server.socket, 4, 300)
    status, _, err = _finish(process)
    assert status == 0, err.decode()
    with lumarith.connect(server.socket) as store:
        assert store.count_keys() == 5 * 300 + 1
