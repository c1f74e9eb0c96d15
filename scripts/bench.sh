#!/usr/bin/env bash
# Benchmarks, on demand: the C++ engine beside a raw RocksDB reference, then
# lumarith beside diskcache, lmdb, rocksdict and plyvel from Python. Results
# go to bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# plyvel builds against LevelDB; it is optional.
dpkg -s libleveldb-dev >/dev/null 2>&1 ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libleveldb-dev || true
.venv/bin/python -m pip install -q diskcache lmdb rocksdict matplotlib
.venv/bin/python -m pip install -q plyvel || echo "bench: plyvel unavailable"
mapfile -t rocksdb_flags <build/rocksdb.flags
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLUMARITH_BUILD_TESTS=OFF -DLUMARITH_BUILD_BENCH=ON -DLUMARITH_INSTALL=OFF \
  "${rocksdb_flags[@]}"
cmake --build build/bench -j 2
build/bench/bench/store_bench --benchmark_min_time=1 | tee bench/results/store_bench.txt
.venv/bin/python bench/python/run.py "$@"
