#!/usr/bin/env bash
# Every test: sets everything up, then runs the C++ tests through ctest and
# the Python tests through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"

cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLUMARITH_BUILD_TESTS=ON
cmake --build build/cpp -j 2
ctest --test-dir build/cpp --output-on-failure -j 2

python -m pytest -q tests/python
