#!/usr/bin/env bash
# Every test: sets everything up, then runs the C++ tests through ctest and
# the Python tests through pytest.
#
#   bash scripts/test.sh [PART...]
#
# With no PART it runs them all, in this order; naming parts runs only
# those, for quick local runs:
#   lint        ruff over the Python code
#   cpp         the C++ tests (ctest), the cluster's included
#   python      tests/python
#   server      tests/server: the server through real clients
#   cluster     tests/cluster
#   wheel       the wheel (scripts/build_wheel.sh) installed in a fresh
#               venv: a smoke test and the cluster plugin's tests
#   sanitizers  the C++ tests under ASan+UBSan, the concurrency tests
#               under TSan
#   fuzz        a few seconds of each fuzzer
set -euo pipefail
cd "$(dirname "$0")/.."

all_parts=(lint cpp python server cluster wheel sanitizers fuzz)
if [ $# -eq 0 ]; then
  parts=("${all_parts[@]}")
else
  parts=("$@")
  for part in "${parts[@]}"; do
    if [[ " ${all_parts[*]} " != *" $part "* ]]; then
      echo "test.sh: unknown part '$part' (parts: ${all_parts[*]})" >&2
      exit 2
    fi
  done
fi
wants() { [[ " ${parts[*]} " == *" $1 "* ]]; }

bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

if wants lint; then
  python -m ruff check python tests bench scripts examples
fi

# The RocksDB set-up chose (the release build, unless it could not be had).
mapfile -t rocksdb_flags <build/rocksdb.flags

if wants cpp || wants python || wants server || wants cluster; then
  cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMARITH_BUILD_TESTS=ON "${rocksdb_flags[@]}"
  cmake --build build/cpp -j 2
fi

# A private PostgreSQL and Ceph cluster on loopback for the cluster backend's
# tests (C++, the contract suite and tests/cluster), stopped when the
# cluster tests are done and, whatever fails, when this script exits.
cluster_dir=""
stop_cluster() {
  if [ -n "$cluster_dir" ]; then
    bash scripts/cluster.sh stop "$cluster_dir/c" >/dev/null 2>&1 || true
    rm -rf "$cluster_dir"
    cluster_dir=""
  fi
  unset LUMARITH_CLUSTER_CONF
}
trap stop_cluster EXIT
if wants cpp || wants python || wants cluster; then
  if reason=$(bash scripts/cluster.sh deps-ok 2>&1); then
    cluster_dir=$(mktemp -d /tmp/lcl-XXXXXX)
    # The database runs as the postgres user, who must reach its directory.
    chmod 755 "$cluster_dir"
    LUMARITH_CLUSTER_CONF=$(bash scripts/cluster.sh start "$cluster_dir/c" |
      tail -n 1)
    export LUMARITH_CLUSTER_CONF
  else
    echo "cluster tests skipped: $reason"
  fi
fi

if wants cpp; then
  ctest --test-dir build/cpp --output-on-failure -j 2
fi
if wants python; then
  python -m pytest -q tests/python
fi
if wants server; then
  # The server through real clients (redis-py, redis-cli) and raw sockets,
  # each server in a subprocess of its own.
  python -m pytest -q tests/server
fi
if wants cluster && [ -n "$cluster_dir" ]; then
  python -m pytest -q tests/cluster
fi
stop_cluster

if wants wheel; then
  # What a user gets from pip: the wheel, built on the RocksDB set-up made
  # (its build directory, build/wheel-<tag>, kept from run to run),
  # installed into a venv of its own, so that a change that breaks the
  # packaging fails here.
  (
    wheel=$(bash scripts/build_wheel.sh | tail -n 1)
    wheel_venv=$(mktemp -d /tmp/lwheel-XXXXXX)
    trap 'rm -rf "$wheel_venv"' EXIT
    python -m venv "$wheel_venv"
    "$wheel_venv/bin/python" -m pip install -q "$wheel" "pytest>=8"
    "$wheel_venv/bin/python" tests/wheel/smoke.py
    "$wheel_venv/bin/python" -m pytest -q -p no:cacheprovider \
      tests/python/test_cluster_plugin.py
  )
fi

if wants sanitizers; then
  # The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
  # on the system RocksDB: its shared library is what the suppressions and
  # the sanitizer runtimes are set up for.
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DLUMARITH_SANITIZE=address,undefined -DLUMARITH_INSTALL=OFF \
    -DLUMARITH_ROCKSDB=system
  cmake --build build/asan -j 2
  ctest --test-dir build/asan --output-on-failure -j 2
fi

if wants fuzz; then
  # A few seconds of each fuzzer (long runs: see fuzz/CMakeLists.txt).
  cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++
  cmake --build build/fuzz -j 2
  for fuzzer in records_fuzzer normalize_fuzzer lru_key_fuzzer resp_fuzzer; do
    "build/fuzz/$fuzzer" -max_total_time=5 -print_final_stats=0 2>&1 |
      tail -n 1
  done
fi

if wants sanitizers; then
  # The concurrency and stress tests under ThreadSanitizer. RocksDB itself
  # is not instrumented; tests/tsan.supp says what that hides.
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMARITH_SANITIZE=thread -DLUMARITH_INSTALL=OFF -DLUMARITH_ROCKSDB=system
  cmake --build build/tsan -j 2 --target concurrency_test retry_test \
    commit_group_test
  TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1" \
    ctest --test-dir build/tsan --output-on-failure \
    -R "concurrency_test|retry_test|commit_group_test"
fi
