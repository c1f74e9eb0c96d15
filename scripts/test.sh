#!/usr/bin/env bash
# Every test: sets everything up, then runs the C++ tests through ctest and
# the Python tests through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

# The RocksDB set-up chose (the release build, unless it could not be had).
mapfile -t rocksdb_flags <build/rocksdb.flags

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMARITH_BUILD_TESTS=ON "${rocksdb_flags[@]}"
cmake --build build/cpp -j 2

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

ctest --test-dir build/cpp --output-on-failure -j 2

python -m pytest -q tests/python
# The server through real clients (redis-py, redis-cli) and raw sockets,
# each server in a subprocess of its own.
python -m pytest -q tests/server
if [ -n "$cluster_dir" ]; then
  python -m pytest -q tests/cluster
fi
stop_cluster

# The C++ tests again under AddressSanitizer and UndefinedBehaviorSanitizer,
# on the system RocksDB: its shared library is what the suppressions and the
# sanitizer runtimes are set up for.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DLUMARITH_SANITIZE=address,undefined -DLUMARITH_INSTALL=OFF \
  -DLUMARITH_ROCKSDB=system
cmake --build build/asan -j 2
ctest --test-dir build/asan --output-on-failure -j 2

# A few seconds of each fuzzer (long runs: see fuzz/CMakeLists.txt).
cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++
cmake --build build/fuzz -j 2
for fuzzer in records_fuzzer normalize_fuzzer lru_key_fuzzer resp_fuzzer; do
  "build/fuzz/$fuzzer" -max_total_time=5 -print_final_stats=0 2>&1 | tail -n 1
done

# The concurrency and stress tests under ThreadSanitizer. RocksDB itself is
# not instrumented; tests/tsan.supp says what that hides.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMARITH_SANITIZE=thread -DLUMARITH_INSTALL=OFF -DLUMARITH_ROCKSDB=system
cmake --build build/tsan -j 2 --target concurrency_test retry_test
TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp halt_on_error=1" \
  ctest --test-dir build/tsan --output-on-failure -R "concurrency_test|retry_test"
