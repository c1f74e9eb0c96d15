#!/usr/bin/env bash
# Installs what lumarith needs on a Debian machine and builds it into .venv:
# the system libraries (RocksDB, OpenSSL, GoogleTest, Google Benchmark), a
# Python 3.13 virtual environment with the build and test tools, and the
# package itself. Safe to run again; it only does what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SYSTEM_PACKAGES=(build-essential cmake ninja-build pkg-config git clang
  librocksdb-dev libssl-dev libgtest-dev libbenchmark-dev)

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
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.0,<4" \
  "pytest>=8" "hypothesis>=6"
# Without build isolation the build directory under build/ is reused, so a
# rebuild compiles only what changed.
.venv/bin/python -m pip install -q --no-build-isolation .
echo "setup: lumarith installed in .venv"
