"""Helpers for the cluster tests: scripts/cluster.sh run in a subprocess
with a timeout, cluster.conf read, Cluster, a running test cluster with its
fault helpers, and new_store_conf, a store of its own on that cluster.

new_cluster_store makes such a store on the test cluster that
scripts/test.sh starts (LUMARITH_CLUSTER_CONF names its configuration), and
skips the test, with the reason, without one; the contract suite in
tests/python uses it too (tests/conftest.py makes this module importable
there)."""

import json
import os
import subprocess
import uuid
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CLUSTER_SH = ROOT / "scripts" / "cluster.sh"

# Names the cluster.conf of a running test cluster (scripts/test.sh sets it).
CONF_ENV = "LUMARITH_CLUSTER_CONF"

# Start-up waits up to 120 s for readiness on its own; the rest is margin.
START_TIMEOUT = 300
FAULT_TIMEOUT = 180


def run_cluster_sh(*args, timeout=FAULT_TIMEOUT, env=None):
    return subprocess.run(
        ["bash", str(CLUSTER_SH), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        stdin=subprocess.DEVNULL,
    )


def last_line(result):
    """The one-line reason cluster.sh gives when it fails."""
    lines = (result.stderr + result.stdout).strip().splitlines()
    return lines[-1] if lines else f"exit {result.returncode}"


def read_conf(path):
    """cluster.conf as a dict: key = value lines, '#' comments."""
    settings = {}
    for line in Path(path).read_text().splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, sep, value = line.partition("=")
        if not sep:
            raise ValueError(f"{path}: not 'key = value': {line!r}")
        settings[key.strip()] = value.strip()
    return settings


def psql(conninfo, sql, timeout=60):
    """Runs one statement; returns its rows, one line each (unaligned,
    tuples only). Raises CalledProcessError with psql's message."""
    # No PG* variables from the caller: only the conninfo may decide.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    result = subprocess.run(
        ["psql", "-X", "-w", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
         "-d", conninfo, "-c", sql],
        capture_output=True, text=True, timeout=timeout, env=env,
        stdin=subprocess.DEVNULL, check=True)
    return result.stdout.splitlines()


def new_store_conf(base_conf, directory, **extra):
    """Writes the configuration of a new, empty cluster store on the cluster
    that the cluster.conf `base_conf` describes into `directory` and
    returns its path. The store has a PostgreSQL schema and a RADOS
    namespace of its own, both named by its rados_namespace, so that stores
    on one cluster never see each other's data. `extra` adds or replaces
    keys (inline_limit, gc_grace_seconds, ceph_conf, ...)."""
    base = read_conf(base_conf)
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


def cluster_conf_or_skip():
    conf = os.environ.get(CONF_ENV)
    if not conf:
        pytest.skip(f"no test cluster: {CONF_ENV} is not set "
                    "(scripts/test.sh starts one; scripts/cluster.sh start "
                    "DIR prints one)")
    return conf


def new_cluster_store(directory, **extra):
    """Writes the configuration of a new, empty cluster store on the test
    cluster into `directory` and returns its path. `extra` adds or replaces
    keys (inline_limit, gc_grace_seconds, ...)."""
    return new_store_conf(cluster_conf_or_skip(), directory, **extra)


def deps_reason():
    """Why this machine cannot start a cluster, or None."""
    result = run_cluster_sh("deps-ok", timeout=60)
    return None if result.returncode == 0 else last_line(result)


class Cluster:
    """A running test cluster and its fault helpers.

    conf is the path of cluster.conf, dir the cluster's directory; settings
    holds cluster.conf's values (postgres, ceph_conf, ceph_client,
    rados_pool).
    """

    def __init__(self, conf):
        self.conf = str(Path(conf).resolve())
        self.dir = str(Path(self.conf).parent)
        self.settings = read_conf(self.conf)

    @property
    def postgres(self):
        return self.settings["postgres"]

    @property
    def ceph_conf(self):
        return self.settings["ceph_conf"]

    @property
    def pool(self):
        return self.settings["rados_pool"]

    @property
    def client_id(self):
        return self.settings["ceph_client"].removeprefix("client.")

    def _run(self, *args):
        result = run_cluster_sh(*args)
        if result.returncode != 0:
            raise RuntimeError(f"cluster.sh {args[0]}: {last_line(result)}")
        return result.stdout

    def kill_osd(self, n):
        self._run("kill-osd", self.dir, n)

    def start_osd(self, n):
        """Starts osd.n again and returns once the monitor sees it up."""
        self._run("start-osd", self.dir, n)

    def restart_postgres(self):
        self._run("restart-postgres", self.dir)

    def kill_postgres(self):
        self._run("kill-postgres", self.dir)

    def start_postgres(self):
        self._run("start-postgres", self.dir)

    def set_postgres(self, name, value):
        """ALTER SYSTEM SET name = value and a reload; "default" resets."""
        self._run("set-postgres", self.dir, name, value)

    def osd_up(self, n):
        """Whether the monitors' map has osd.n up (a killed OSD stays up
        there until its peers report it, seconds later)."""
        result = subprocess.run(
            ["ceph", "-c", self.ceph_conf, "--connect-timeout", "30", "osd",
             "dump", "-f", "json"], capture_output=True, text=True,
            timeout=90, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise RuntimeError(f"ceph osd dump: {last_line(result)}")
        osds = json.loads(result.stdout)["osds"]
        return any(o["osd"] == n and o["up"] for o in osds)

    def wait_ready(self):
        """Returns once PostgreSQL answers, every PG is active+clean and a
        rados round trip works (after a fault, say)."""
        self._run("wait-ready", self.dir)

    def status(self):
        """{daemon name: pid or None}."""
        result = run_cluster_sh("status", self.dir, timeout=60)
        daemons = {}
        for line in result.stdout.splitlines():
            words = line.split()
            daemons[words[0]] = int(words[3]) if words[1] == "running" else None
        return daemons
