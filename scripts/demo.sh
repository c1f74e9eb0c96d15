#!/usr/bin/env bash
# The demo: sets everything up, then stores a directory of real files with
# deduplication through the lumarith command, shows the store's figures and
# the most repeated files. Arguments go to the demo:
#   scripts/demo.sh [DIRECTORY [STORE_PATH]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
directory=${1:-/usr/share/doc}
store=${2:-./demo-store}
lumarith=.venv/bin/lumarith
# Exit status 1 means files were skipped (each named above, counted in the
# summary): the rest is stored, and the demo goes on to show it.
status=0
"$lumarith" ingest "$store" "$directory" || status=$?
[ "$status" -le 1 ] || exit "$status"
echo
"$lumarith" info "$store"
echo
"$lumarith" top "$store" -n 5
