"""Cluster stores for the tests: each an empty store of its own on the test
cluster that scripts/test.sh starts (LUMARITH_CLUSTER_CONF names its
configuration), in a PostgreSQL schema and a RADOS namespace of its own
(tests/cluster/clusterkit.py makes them).
Without that cluster the tests that need one are skipped, with the reason.
"""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                os.pardir, "cluster"))
from clusterkit import new_store_conf, read_conf  # noqa: E402,F401

CONF_ENV = "LUMARITH_CLUSTER_CONF"


def cluster_conf_or_skip():
    conf = os.environ.get(CONF_ENV)
    if not conf:
        pytest.skip(f"no test cluster: {CONF_ENV} is not set "
                    "(scripts/test.sh starts one; scripts/cluster.sh start "
                    "DIR prints one)")
    return conf


def new_cluster_store(directory, **extra):
    """Writes the configuration of a new, empty cluster store into
    `directory` and returns its path. `extra` adds or replaces keys
    (inline_limit, gc_grace_seconds, ...)."""
    return new_store_conf(cluster_conf_or_skip(), directory, **extra)
