"""The private test cluster (PostgreSQL for metadata, Ceph RADOS for value
bytes) that the cluster tests run against.

The session-scoped fixture `cluster` uses the cluster that the test script
started when LUMARITH_CLUSTER_CONF names its cluster.conf; otherwise it
starts one with scripts/cluster.sh in a temporary directory and stops it at
the end of the session, failed or not. On a machine that cannot run one
(not root, programs missing) the tests are skipped with cluster.sh's reason.
"""

import os
import shutil
import subprocess
import tempfile

import pytest

from clustering import (
    CONF_ENV,
    START_TIMEOUT,
    Cluster,
    deps_reason,
    last_line,
    run_cluster_sh,
)


@pytest.fixture(scope="session")
def cluster():
    conf = os.environ.get(CONF_ENV)
    if conf:
        yield Cluster(conf)
        return
    reason = deps_reason()
    if reason:
        pytest.skip(f"no test cluster: {reason}")
    # A short directory: the daemons' unix sockets live under it.
    directory = tempfile.mkdtemp(prefix="lcl-", dir="/tmp")
    started = False
    try:
        try:
            result = run_cluster_sh("start", directory, timeout=START_TIMEOUT)
        except subprocess.TimeoutExpired:
            pytest.fail(f"cluster.sh start did not finish in {START_TIMEOUT} s")
        if result.returncode != 0:
            pytest.fail(f"cluster.sh start failed: {last_line(result)}")
        started = True
        yield Cluster(result.stdout.strip().splitlines()[-1])
    finally:
        run_cluster_sh("stop", directory)
        # A start that failed keeps its logs for whoever reads the failure.
        if started:
            shutil.rmtree(directory, ignore_errors=True)
