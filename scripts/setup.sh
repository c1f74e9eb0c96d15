#!/usr/bin/env bash
# Installs what lumarith needs on a Debian machine and builds it into .venv:
# the system libraries (RocksDB, OpenSSL, GoogleTest, Google Benchmark), a
# release build of RocksDB made once per machine from the distribution's
# source package (scripts/build_rocksdb.sh), a Python 3.13 virtual
# environment with the build and test tools, and the package itself. Safe to
# run again; it only does what is missing.
#
# LUMARITH_ROCKSDB=system in the environment skips the release build and
# links the distribution's library instead.
set -euo pipefail
cd "$(dirname "$0")/.."

SYSTEM_PACKAGES=(build-essential cmake ninja-build pkg-config git clang
  librocksdb-dev libssl-dev libgtest-dev libbenchmark-dev dpkg-dev
  libsnappy-dev liblz4-dev libzstd-dev zlib1g-dev libbz2-dev
  libasio-dev redis-tools redis-server)

missing=()
for pkg in "${SYSTEM_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
  # Debian starts redis-server as a service when it is installed; lumarith
  # only needs the program (tests and benchmarks start their own on
  # private sockets), so the service is stopped and disabled.
  if [[ " ${missing[*]} " == *" redis-server "* ]]; then
    if [ -d /run/systemd/system ]; then
      $SUDO systemctl disable --now redis-server >/dev/null 2>&1 || true
    else
      $SUDO service redis-server stop >/dev/null 2>&1 || true
    fi
  fi
fi

# libFuzzer and the sanitizer runtimes ship in a versioned package.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
if [ -n "$clang_major" ] && ! dpkg -s "libclang-rt-$clang_major-dev" >/dev/null 2>&1; then
  if apt-cache show "libclang-rt-$clang_major-dev" >/dev/null 2>&1 ||
     { $SUDO apt-get update -qq && apt-cache show "libclang-rt-$clang_major-dev" >/dev/null 2>&1; }; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "libclang-rt-$clang_major-dev"
  fi
fi

find_python() {
  local candidates=()
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)"/versions/3.13.*/bin/python3.13)
  fi
  candidates+=("$HOME"/.pyenv/versions/3.13.*/bin/python3.13
    /usr/bin/python3.13 /usr/local/bin/python3.13)
  for p in "${candidates[@]}"; do
    if [ -x "$p" ] && "$p" -c 'import sys, venv; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

PYTHON=$(find_python || true)
if [ -z "$PYTHON" ]; then
  echo "setup: installing python3.13 from the distribution"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq \
    python3.13 python3.13-venv python3.13-dev
  PYTHON=$(find_python)
fi

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
  rm -rf .venv
  "$PYTHON" -m venv .venv
fi
# The RocksDB to link, as CMake flags in build/rocksdb.flags for the other
# scripts: the release build when it can be had, else the system library.
mkdir -p build
rocksdb_flags=(-DLUMARITH_ROCKSDB=system)
if [ "${LUMARITH_ROCKSDB:-bundled}" = system ]; then
  echo "setup: LUMARITH_ROCKSDB=system: linking the distribution's RocksDB"
elif prefix=$(bash scripts/build_rocksdb.sh); then
  rocksdb_flags=(-DLUMARITH_ROCKSDB=bundled "-DLUMARITH_ROCKSDB_ROOT=$prefix")
else
  echo "setup: warning: no release build of RocksDB; linking the distribution's library" >&2
fi
printf '%s\n' "${rocksdb_flags[@]}" >build/rocksdb.flags

.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" \
  "pytest>=8" "hypothesis>=6" "redis>=5" hiredis
# Without build isolation the build directory under build/ is reused, so a
# rebuild compiles only what changed. The package's own dependencies (rich,
# for the lumarith command) still come from PyPI with it.
config=()
for flag in "${rocksdb_flags[@]}"; do
  config+=("--config-settings=cmake.define.${flag#-D}")
done
.venv/bin/python -m pip install -q --no-build-isolation "${config[@]}" .
echo "setup: lumarith installed in .venv ($(.venv/bin/python -c \
  'import lumarith; r = lumarith._rocksdb; print("RocksDB", r["version"], r["source"], r["build"])'))"
