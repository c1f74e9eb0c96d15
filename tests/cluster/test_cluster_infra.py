"""Smoke tests of the test cluster itself (scripts/cluster.sh): what the
cluster backend relies on, checked through the same programs and files it
uses. Every command runs in a subprocess with a timeout."""

import ipaddress
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import uuid
from pathlib import Path

import pytest

from clustering import START_TIMEOUT, deps_reason, last_line, run_cluster_sh


def run(cmd, timeout=60, env=None):
    return subprocess.run(
        cmd,
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        stdin=subprocess.DEVNULL,
    )


def psql(conninfo, sql):
    # No PG* variables from the caller: only the conninfo may decide.
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    return run(
        ["psql", "-X", "-w", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
         "-d", conninfo, "-c", sql],
        env=env,
    )


def rados(cluster, *args, op_timeout=None, pool=None, timeout=90):
    cmd = ["rados", "-c", cluster.ceph_conf, "--id", cluster.client_id,
           "-p", pool or cluster.pool]
    if op_timeout is not None:
        cmd += ["--rados-osd-op-timeout", str(op_timeout)]
    return run(cmd + list(args), timeout=timeout)


def ceph_admin(cluster, *args):
    result = run(["ceph", "-c", cluster.ceph_conf, "--connect-timeout", "30",
                  *args, "-f", "json"])
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout) if result.stdout.strip() else None


def with_setting(conninfo, key, value):
    """conninfo with key=value replaced (or added)."""
    words = [w for w in conninfo.split() if not w.startswith(key + "=")]
    return " ".join(words + [f"{key}={value}"])


def test_cluster_conf_names_the_cluster_without_secrets(cluster):
    conf_text = Path(cluster.conf).read_text()
    assert conf_text.startswith("# lumarith cluster configuration\n")
    assert set(cluster.settings) == {"postgres", "ceph_conf", "ceph_client", "rados_pool"}
    assert cluster.settings["ceph_client"] == "client.lumarith"
    assert cluster.pool == "lumarith"
    assert Path(cluster.ceph_conf).is_absolute() and Path(cluster.ceph_conf).is_file()
    fields = dict(w.split("=", 1) for w in cluster.postgres.split())
    assert fields["host"] == "127.0.0.1"
    assert (fields["dbname"], fields["user"], fields["sslmode"]) == ("lumarith", "lumarith", "disable")
    passfile = Path(fields["passfile"])
    assert passfile.is_absolute()
    assert stat.S_IMODE(passfile.stat().st_mode) == 0o600

    password = passfile.read_text().strip().split(":")[-1]
    keyring = Path(cluster.ceph_conf).parent / "ceph.client.lumarith.keyring"
    key = re.search(r"key = (\S+)", keyring.read_text()).group(1)
    assert stat.S_IMODE(keyring.stat().st_mode) == 0o600
    assert password and password not in conf_text
    assert key not in conf_text


@pytest.mark.parametrize(
    "case, change, refusal",
    [
        ("passfile", None, None),
        ("wrong password", "wrong", "password authentication failed"),
        ("no password", "none", "no password supplied"),
        ("other role", "postgres", "no pg_hba.conf entry"),
    ],
)
def test_postgres_login(cluster, tmp_path, case, change, refusal):
    conninfo = cluster.postgres
    if change == "wrong":
        fields = dict(w.split("=", 1) for w in conninfo.split())
        wrong = tmp_path / "pgpass"
        wrong.write_text(f"127.0.0.1:{fields['port']}:lumarith:lumarith:not-the-password\n")
        wrong.chmod(0o600)
        conninfo = with_setting(conninfo, "passfile", wrong)
    elif change == "none":
        conninfo = with_setting(conninfo, "passfile", "/dev/null")
    elif change == "postgres":
        conninfo = with_setting(conninfo, "user", "postgres")
    result = psql(conninfo, "SELECT current_user")
    if refusal is None:
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "lumarith"
    else:
        assert result.returncode != 0
        assert refusal in result.stderr


def test_rados_put_get_rm(cluster, tmp_path):
    name = f"infra-{uuid.uuid4().hex}"
    data = os.urandom(3 << 20)  # several stripes of BlueStore's writes
    (tmp_path / "in").write_bytes(data)
    assert rados(cluster, "put", name, str(tmp_path / "in")).returncode == 0
    assert rados(cluster, "get", name, str(tmp_path / "out")).returncode == 0
    assert (tmp_path / "out").read_bytes() == data
    assert name in rados(cluster, "ls").stdout.split()
    assert rados(cluster, "rm", name).returncode == 0
    gone = rados(cluster, "stat", name)
    assert gone.returncode != 0 and "No such file" in gone.stderr


@pytest.mark.parametrize(
    "var, expected",
    [("size", 3), ("min_size", 2), ("pg_num", 8), ("pg_autoscale_mode", "off")],
)
def test_pool_settings(cluster, var, expected):
    assert ceph_admin(cluster, "osd", "pool", "get", cluster.pool, var)[var] == expected


def test_pool_application_enabled(cluster):
    assert ceph_admin(cluster, "osd", "pool", "application", "get", cluster.pool)


def test_client_key_is_limited_to_its_pool(cluster, tmp_path):
    other = f"infra-other-{os.getpid()}"
    (tmp_path / "in").write_bytes(b"x")
    ceph_admin(cluster, "osd", "pool", "create", other, "1", "1")
    try:
        result = rados(cluster, "put", "x", str(tmp_path / "in"), pool=other)
        assert result.returncode != 0
        assert "Operation not permitted" in result.stderr
    finally:
        ceph_admin(cluster, "osd", "pool", "delete", other, other,
                   "--yes-i-really-really-mean-it")


def test_osd_failures(cluster, tmp_path):
    """One OSD down: writes go on (min_size 2). Two down: a write times out.
    Both back: the pool is whole again."""
    (tmp_path / "in").write_bytes(b"survives")
    # Enough objects to land in every PG of the pool.
    names = [f"infra-osd-{i}" for i in range(32)]
    killed = []
    try:
        cluster.kill_osd(0)
        killed.append(0)
        for name in names:
            result = rados(cluster, "put", name, str(tmp_path / "in"), op_timeout=60)
            assert result.returncode == 0, result.stderr

        cluster.kill_osd(1)
        killed.append(1)
        result = rados(cluster, "put", "infra-osd-blocked", str(tmp_path / "in"), op_timeout=5)
        assert result.returncode != 0
        assert "timed out" in result.stderr

        for n in list(killed):
            cluster.start_osd(n)
            killed.remove(n)
        cluster.wait_ready()
        for name in names:
            result = rados(cluster, "get", name, str(tmp_path / "out"), op_timeout=30)
            assert result.returncode == 0, result.stderr
            assert (tmp_path / "out").read_bytes() == b"survives"
    finally:
        for n in killed:
            cluster.start_osd(n)
        if killed:
            cluster.wait_ready()
        for name in names + ["infra-osd-blocked"]:
            rados(cluster, "rm", name, op_timeout=30)


def test_postgres_restart_and_crash_keep_committed_rows(cluster):
    table = f"infra_probe_{os.getpid()}"

    def sql(statement):
        result = psql(cluster.postgres, statement)
        assert result.returncode == 0, result.stderr
        return result.stdout.split()

    sql(f"CREATE TABLE {table} (n int)")
    try:
        sql(f"INSERT INTO {table} VALUES (1)")
        cluster.restart_postgres()
        sql(f"INSERT INTO {table} VALUES (2)")

        cluster.kill_postgres()
        down = psql(cluster.postgres, "SELECT 1")
        assert down.returncode != 0 and "Connection refused" in down.stderr
        cluster.start_postgres()
        assert sql(f"SELECT n FROM {table} ORDER BY n") == ["1", "2"]
    finally:
        cluster.start_postgres()
        psql(cluster.postgres, f"DROP TABLE IF EXISTS {table}")


def is_loopback(address):
    host = address.rpartition(":")[0].strip("[]").partition("%")[0]
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:  # '*' and the like: every address
        return False


def test_daemons_listen_on_loopback_only(cluster):
    daemons = cluster.status()
    assert all(daemons.values()), daemons
    pids = set(daemons.values())
    listeners = []
    for line in run(["ss", "-Hlntup"]).stdout.splitlines():
        for pid in re.findall(r"pid=(\d+)", line):
            if int(pid) in pids:
                listeners.append((int(pid), line.split()[4]))
    # Each daemon shows up, so a daemon hidden from ss would not pass unseen.
    assert {pid for pid, _ in listeners} == pids
    assert [entry for entry in listeners
            if not is_loopback(entry[1])] == []


def test_start_refuses_a_directory_in_use(cluster):
    result = run_cluster_sh("start", cluster.dir, timeout=60)
    assert result.returncode != 0
    assert "holds a cluster already" in last_line(result)
    assert all(cluster.status().values())


def test_failed_start_stops_what_it_started():
    """An OSD that cannot be made, after PostgreSQL, the monitor and the
    manager are up: start fails with one line and leaves nothing running."""
    reason = deps_reason()
    if reason:
        pytest.skip(reason)
    fake_bin = tempfile.mkdtemp(prefix="lcl-bin-", dir="/tmp")
    directory = tempfile.mkdtemp(prefix="lcl-fail-", dir="/tmp")
    try:
        fake = Path(fake_bin) / "ceph-osd"
        fake.write_text("#!/bin/sh\necho 'ceph-osd: made to fail' >&2\nexit 1\n")
        fake.chmod(0o755)
        env = dict(os.environ, PATH=f"{fake_bin}:{os.environ['PATH']}")
        result = run_cluster_sh("start", directory, env=env, timeout=START_TIMEOUT)
        assert result.returncode != 0
        assert len(result.stderr.strip().splitlines()) == 1, result.stderr
        assert "creating osd." in result.stderr
        assert result.stdout == ""
        assert not (Path(directory) / "cluster.conf").exists()
        assert processes_under(directory) == []
        assert run_cluster_sh("stop", directory, timeout=60).returncode == 0
    finally:
        run_cluster_sh("stop", directory, timeout=120)
        shutil.rmtree(directory, ignore_errors=True)
        shutil.rmtree(fake_bin, ignore_errors=True)


def processes_under(directory):
    """The pids whose command line names a path under directory."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ")
        except OSError:
            continue
        if (directory + "/").encode() in cmdline:
            found.append(int(entry.name))
    return found
