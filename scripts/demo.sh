#!/usr/bin/env bash
# The demo: sets everything up, then stores a directory of real files with
# deduplication and reports what it saved. Arguments go to the demo:
#   scripts/demo.sh [DIRECTORY [STORE_PATH]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/quickstart.py "$@"
