"""The cluster backend as a plugin (the wheel's build): the engine loads
liblumarith_cluster.so, beside the extension, only when a cluster store is
opened, and says what is missing when it cannot.

Skipped where the backend is linked in or left out (a source build). Each
load happens in a subprocess: a dlopen that goes wrong can take the process
with it, and a process loads the plugin at most once."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import lumarith
from lumarith import _server

PACKAGE = pathlib.Path(lumarith.__file__).resolve().parent
PLUGIN = PACKAGE / "liblumarith_cluster.so"
ENV = "LUMARITH_CLUSTER_PLUGIN"

pytestmark = pytest.mark.skipif(
    not PLUGIN.is_file(),
    reason="this build links the cluster backend in (or has none)")

# Opens whatever the call names on a configuration file of a cluster that
# is not there, and prints the outcome as JSON.
_DRIVER = r"""
import json, sys
import lumarith
call, conf, store_dir = sys.argv[1:4]
try:
    if call == "open":
        lumarith.open_cluster(conf).close()
    elif call == "check":
        lumarith.check_cluster(conf)
    elif call == "settings":
        lumarith.stored_settings(conf)
    elif call == "recount":
        with lumarith.open(store_dir) as store:
            store.recount()
    result = {"error": None}
except lumarith.LumarithError as e:
    result = {"error": type(e).__name__, "message": str(e)}
print(json.dumps(result))
"""


def run_driver(call, conf, store_dir, plugin=None):
    env = dict(os.environ)
    env.pop(ENV, None)
    if plugin is not None:
        env[ENV] = str(plugin)
    done = subprocess.run(
        [sys.executable, "-c", _DRIVER, call, str(conf), str(store_dir)],
        env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture
def conf(tmp_path):
    """A cluster configuration whose PostgreSQL refuses at once."""
    path = tmp_path / "cluster.conf"
    path.write_text(
        "postgres = host=127.0.0.1 port=1 dbname=x user=x connect_timeout=5\n"
        f"ceph_conf = {tmp_path / 'absent-ceph.conf'}\n"
        "ceph_client = client.x\n"
        "rados_pool = p\n")
    return path


def libraries_present():
    """Whether the real plugin loads here (libpq and librados installed)."""
    done = subprocess.run(["ldd", str(PLUGIN)], capture_output=True,
                          text=True)
    return done.returncode == 0 and "not found" not in done.stdout


def not_elf(tmp_path):
    path = tmp_path / "liblumarith_cluster.so"
    path.write_bytes(b"not a shared object\n" * 10)
    return path


def without_entry(tmp_path):
    # A shared object that loads but is no plugin: the extension itself.
    return next(PACKAGE.glob("_lumarith.*.so"))


def missing_dependency(tmp_path):
    # The plugin as on a machine without libpq: its dependency renamed to
    # a library no machine has.
    patchelf = shutil.which("patchelf")
    if patchelf is None:
        pytest.skip("patchelf is not installed")
    path = tmp_path / "liblumarith_cluster.so"
    shutil.copy(PLUGIN, path)
    subprocess.run([patchelf, "--replace-needed", "libpq.so.5",
                    "libpq-absent.so.5", str(path)], check=True)
    return path


def other_build(tmp_path):
    # A plugin left beside a module of another version: its table's
    # version string changed in place. The loader reads the table only
    # once the plugin loaded, which takes libpq and librados.
    if not libraries_present():
        pytest.skip("libpq or librados is not installed: the plugin cannot "
                    "load far enough to show its version")
    data = PLUGIN.read_bytes()
    version = lumarith.__version__.encode()
    marker = b"\0" + version + b"\0"
    if data.count(marker) != 1:
        pytest.skip("the plugin's version string is not unique in it")
    other = bytes(b"9"[0] if c != b"."[0] else c for c in version)
    path = tmp_path / "liblumarith_cluster.so"
    path.write_bytes(data.replace(marker, b"\0" + other + b"\0"))
    return path


# How the plugin is set up, and what the error must say.
CASES = {
    "absent": (lambda tmp: tmp / "nowhere.so",
               ["cluster backend not installed", "nowhere.so"]),
    "not_elf": (not_elf, ["cluster backend unavailable", "libpq5",
                          "librados2"]),
    "no_entry_point": (without_entry, ["not a lumarith cluster plugin",
                                       "lumarith_cluster_plugin_v1"]),
    "other_build": (other_build,
                    ["the cluster plugin of another build of lumarith",
                     "this is " + lumarith.__version__,
                     "reinstall lumarith"]),
    "missing_library": (missing_dependency,
                        ["cluster backend unavailable", "libpq-absent.so.5",
                         "apt-get install libpq5 librados2"]),
}


@pytest.mark.parametrize("call", ["open", "check", "settings"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_unloadable_plugin_fails_with_what_is_missing(tmp_path, conf, case,
                                                      call):
    make, words = CASES[case]
    result = run_driver(call, conf, tmp_path / "store", make(tmp_path))
    assert result["error"] == "LumarithError", result
    for word in words:
        assert word in result["message"], result


def test_recount_of_local_store_needs_no_plugin(tmp_path, conf):
    result = run_driver("recount", conf, tmp_path / "store",
                        tmp_path / "nowhere.so")
    assert result == {"error": "InvalidArgumentError",
                      "message": "Invalid argument: not a cluster store"}


def test_installed_plugin_is_found_beside_the_extension(tmp_path, conf):
    result = run_driver("open", conf, tmp_path / "store")
    if libraries_present():
        # Loaded: the error is the unreachable database's.
        assert result["error"] == "IOError", result
        assert "PostgreSQL" in result["message"], result
    else:
        assert result["error"] == "LumarithError", result
        assert "apt-get install libpq5 librados2" in result["message"]


def test_server_finds_the_plugin_from_its_directory(tmp_path, conf):
    env = dict(os.environ)
    env.pop(ENV, None)
    done = subprocess.run(
        [_server.binary_path(), "--cluster", str(conf), "--unix",
         str(tmp_path / "s.sock")],
        env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    output = done.stdout + done.stderr
    assert "not installed" not in output, output
    if libraries_present():
        assert "PostgreSQL" in output, output
    else:
        assert "apt-get install libpq5 librados2" in output, output
