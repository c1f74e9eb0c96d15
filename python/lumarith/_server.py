"""Where the ``lumarith-server`` program is.

The program is built with the package and installed inside it, in
``lumarith/_bin/``. ``LUMARITH_SERVER_BINARY`` in the environment names
another build instead (for example ``build/cpp/lumarith-server`` from the
C++ tests' build).
"""

import os

_ENV = "LUMARITH_SERVER_BINARY"


def binary_path() -> str:
    """Absolute path of the ``lumarith-server`` program.

    Raises FileNotFoundError when this installation has none (a build
    configured without the server) or ``LUMARITH_SERVER_BINARY`` names a
    file that is not an executable program.
    """
    override = os.environ.get(_ENV)
    if override:
        path = os.path.abspath(override)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise FileNotFoundError(f"{_ENV}={override} is not an executable program")
        return path
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_bin", "lumarith-server")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        raise FileNotFoundError(
            "lumarith-server is not installed with this package "
            f"(looked for {path}); build the package with the server, "
            f"or set {_ENV}"
        )
    return path
