"""Client processes for test_processes.py, each run as a program of its own.

    remote_worker.py churn ADDRESS WORKER OPS SEED OUT
        Puts, deletes and batches over this worker's keys, with values from
        a pool that every worker shares; writes its final model (key ->
        pool index) as JSON to OUT.
    remote_worker.py hammer ADDRESS KEY
        Puts batches that include KEY, forever; prints "running" once the
        first has been acknowledged.
    remote_worker.py half ADDRESS KEY
        Sends the start of a batch that includes KEY, never its end; prints
        "sent".
    remote_worker.py fork ADDRESS CHILDREN ROUNDS
        One RemoteStore, used, then shared with CHILDREN forked processes;
        every process checks every reply it gets; exits 0 when none crossed.
"""

import json
import os
import random
import socket
import sys
import time

import lumarith

POOL = [(f"shared value {i}:".encode() * 64)[:1000 + i] for i in range(12)]


def churn(address, worker, ops, seed, out):
    rng = random.Random(seed)
    keys = [f"w{worker}/{j}" for j in range(40)]
    model = {}
    with lumarith.connect(address) as store:
        for _ in range(ops):
            roll = rng.random()
            if roll < 0.45:
                key, value = rng.choice(keys), rng.randrange(len(POOL))
                store.put(key, POOL[value])
                model[key] = value
            elif roll < 0.65:
                key = rng.choice(keys)
                try:
                    store.delete(key)
                except lumarith.NotFoundError:
                    assert key not in model, key
                else:
                    assert model.pop(key, None) is not None, key
            elif roll < 0.85:
                batch = {k: rng.randrange(len(POOL))
                         for k in rng.sample(keys, rng.randint(1, 6))}
                store.put_many({k: POOL[v] for k, v in batch.items()})
                model.update(batch)
            else:
                batch = rng.sample(keys, rng.randint(1, 6))
                present = sum(1 for k in batch if k in model)
                assert store.delete_many(batch) == present
                for k in batch:
                    model.pop(k, None)
    with open(out, "w") as f:
        json.dump(model, f)


def hammer(address, key):
    with lumarith.connect(address) as store:
        items = {key: b"", "other": b""}
        n = 0
        while True:
            n += 1
            items[key] = b"%d" % n * 20000
            items["other"] = b"o%d" % n * 20000
            store.put_many(items)
            if n == 1:
                print("running", flush=True)


def half(address, key):
    path = lumarith.remote.parse_address(address)[1]
    sock = socket.socket(socket.AF_UNIX)
    sock.connect(path)
    # MSET key <value of 1000 bytes, only 10 of them sent>.
    sock.sendall(b"*3\r\n$4\r\nMSET\r\n$%d\r\n%s\r\n$1000\r\n0123456789"
                 % (len(key), key.encode()))
    print("sent", flush=True)
    time.sleep(3600)


def fork(address, children, rounds):
    # A reply taken by the wrong process leaves another waiting: the
    # timeout makes that an error at once.
    store = lumarith.connect(address, timeout=10)
    store.put("before-fork", b"p")  # the parent's connection is open and idle
    pids = []
    for child in range(children):
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                exercise(store, f"child{child}", rounds)
                status = 0
            finally:
                os._exit(status)
        pids.append(pid)
    exercise(store, "parent", rounds)
    failed = 0
    for pid in pids:
        _, status = os.waitpid(pid, 0)
        failed += status != 0
    store.close()
    sys.exit(1 if failed else 0)


def exercise(store, name, rounds):
    """Calls whose replies say whose they are: any crossed reply fails."""
    for i in range(rounds):
        key, value = f"{name}/{i}", f"{name}:{i}".encode() * (1 + i % 5)
        store.put(key, value)
        assert store.get(key) == value, (name, i)
        assert store.get_many([key, f"{name}/none"]) == [value, None]
        assert store.list_keys(1, f"{name}/{i}") == [key], (name, i)


if __name__ == "__main__":
    command, address, *rest = sys.argv[1:]
    if command == "churn":
        churn(address, int(rest[0]), int(rest[1]), int(rest[2]), rest[3])
    elif command == "hammer":
        hammer(address, rest[0])
    elif command == "half":
        half(address, rest[0])
    elif command == "fork":
        fork(address, int(rest[0]), int(rest[1]))
    else:
        sys.exit(f"unknown command {command}")
