"""A short check of an installed wheel, run by the Python of the venv it
was installed into: the module imports and stores, the command and the
server program are there and run, the type stubs came along, and a
cluster store either loads its backend or says what to install.

    python tests/wheel/smoke.py
"""

import os
import pathlib
import subprocess
import sys
import tempfile

import lumarith
from lumarith import _server

INSTALL_HINT = "apt-get install libpq5 librados2"


def main():
    package = pathlib.Path(lumarith.__file__).resolve().parent
    # The module must come from the venv, not from a source tree on the
    # path.
    assert str(package).startswith(sys.prefix), package
    for name in ("_lumarith.pyi", "py.typed", "liblumarith_cluster.so"):
        assert (package / name).is_file(), f"{name} is not installed"

    with tempfile.TemporaryDirectory() as tmp:
        with lumarith.open(os.path.join(tmp, "store")) as store:
            store.put("a", b"same bytes")
            store.put("b", b"same bytes")
            assert store.get("a") == b"same bytes"
            assert store.count_unique_values() == 1

        server = _server.binary_path()
        assert pathlib.Path(server).parent == package / "_bin", server
        version = subprocess.run([server, "--version"], capture_output=True,
                                 text=True, timeout=30, check=True).stdout
        assert lumarith.__version__ in version, version
        command = pathlib.Path(sys.executable).with_name("lumarith")
        subprocess.run([str(command), "info", os.path.join(tmp, "store")],
                       capture_output=True, timeout=60, check=True)

        # A PostgreSQL that refuses at once: the plugin, when it loads,
        # gets as far as connecting.
        conf = os.path.join(tmp, "cluster.conf")
        with open(conf, "w") as f:
            f.write("postgres = host=127.0.0.1 port=1 dbname=x user=x\n"
                    f"ceph_conf = {tmp}/absent-ceph.conf\n"
                    "ceph_client = client.x\nrados_pool = p\n")
        try:
            lumarith.open_cluster(conf)
        except lumarith.IOError as e:
            assert "PostgreSQL" in str(e), e
            cluster = "plugin loaded"
        except lumarith.LumarithError as e:
            assert INSTALL_HINT in str(e), e
            cluster = "libpq or librados missing, and said so"
        else:
            raise AssertionError("a cluster store opened on port 1")
    print(f"wheel smoke: lumarith {lumarith.__version__} from {package}, "
          f"server {server}, cluster: {cluster}")


if __name__ == "__main__":
    main()
