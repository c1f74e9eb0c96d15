"""Cluster stores for the tests: each an empty store of its own on the test
cluster that scripts/test.sh starts (LUMARITH_CLUSTER_CONF names its
configuration), in a PostgreSQL schema and a RADOS namespace of its own.
Without that cluster the tests that need one are skipped, with the reason.
"""

import os
import subprocess
import uuid

import pytest

CONF_ENV = "LUMARITH_CLUSTER_CONF"


def cluster_conf_or_skip():
    conf = os.environ.get(CONF_ENV)
    if not conf:
        pytest.skip(f"no test cluster: {CONF_ENV} is not set "
                    "(scripts/test.sh starts one; scripts/cluster.sh start "
                    "DIR prints one)")
    return conf


def read_conf(path):
    settings = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                settings[key.strip()] = value.strip()
    return settings


def psql(dsn, sql):
    subprocess.run(["psql", dsn, "-v", "ON_ERROR_STOP=1", "-qAt", "-c", sql],
                   check=True, capture_output=True, timeout=60)


def new_cluster_store(directory, **extra):
    """Writes the configuration of a new, empty cluster store into
    `directory` and returns its path. `extra` adds or replaces keys
    (inline_limit, gc_grace_seconds, ...)."""
    base = read_conf(cluster_conf_or_skip())
    name = "t" + uuid.uuid4().hex[:16]
    psql(base["postgres"], f"CREATE SCHEMA {name}")
    settings = dict(base)
    settings["postgres"] = (base["postgres"] +
                            f" options='-c search_path={name}'")
    settings["rados_namespace"] = name
    settings.update({k: str(v) for k, v in extra.items()})
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "cluster.conf")
    with open(path, "w") as f:
        f.write("# a test cluster store\n")
        for key, value in settings.items():
            f.write(f"{key} = {value}\n")
    return path
