#!/usr/bin/env bash
# Runs the fault, failed-request and idle-connection checks against
# $TAVRIN_BINARY_DIR/tavrin (default build/) and prints one line per check.
set -uo pipefail
cd "$(dirname "$0")/.."
export TAVRIN_SOURCE_DIR=$PWD TAVRIN_BINARY_DIR=${TAVRIN_BINARY_DIR:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
python3 tests/reliability/reliability_test.py "$@" >"$log" 2>&1
status=$?
grep -oE 'check: .*' "$log"
if (( status != 0 )); then
  sed 's/check: .*//' "$log"
else
  grep -E '^Ran |^OK|skipped' "$log"
fi
exit $status
