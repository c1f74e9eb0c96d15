"""When a cluster store gives space back: the bytes of a value whose last
key went stay in the pool for the grace period, so that a put of the same
content meanwhile finds them; the first sweep after it deletes them."""

import subprocess
import time

import pytest

import lumarith
from clustering import new_cluster_store, read_conf

VALUE = bytes(range(256)) * 1024  # 256 KiB: above the inline limit


def pool_names(conf):
    settings = read_conf(conf)
    out = subprocess.run(
        ["rados", "-c", settings["ceph_conf"], "--id",
         settings["ceph_client"].removeprefix("client."), "-p",
         settings["rados_pool"], "-N", settings["rados_namespace"], "ls"],
        check=True, capture_output=True, text=True, timeout=60)
    return set(out.stdout.split())


@pytest.mark.parametrize("grace_seconds, freed_by_first_sweep",
                         [(0, True), (3600, False)])
def test_space_comes_back_after_the_grace_period(tmp_path, grace_seconds,
                                                 freed_by_first_sweep):
    conf = new_cluster_store(str(tmp_path), gc_grace_seconds=grace_seconds)
    with lumarith.open_cluster(conf) as store:
        store.put("k", VALUE)
        held = pool_names(conf)
        assert len(held) == 1
        store.delete("k")
        # Counts follow at once; only the pool's bytes wait.
        assert store.count_unique_values() == 0
        store.sweep()
        assert (pool_names(conf) == set()) is freed_by_first_sweep
        if not freed_by_first_sweep:
            # Meanwhile the same content needs no upload and is whole.
            store.put("again", VALUE)
            assert store.get("again") == VALUE
            assert pool_names(conf) == held
    assert lumarith.check_cluster(conf)["ok"]


def test_a_value_outlives_its_grace_period_only_unreferenced(tmp_path):
    conf = new_cluster_store(str(tmp_path), gc_grace_seconds=1)
    with lumarith.open_cluster(conf) as store:
        store.put("a", VALUE)
        store.put("b", VALUE)
        store.delete("a")
        time.sleep(1.2)
        store.sweep()
        # Still referenced by "b": never queued, never deleted.
        assert store.get("b") == VALUE
        store.delete("b")
        time.sleep(1.2)
        store.sweep()
        assert pool_names(conf) == set()
    assert lumarith.check_cluster(conf)["ok"]
