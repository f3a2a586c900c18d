#!/usr/bin/env bash
# Runs the end-to-end suite N times as CI runs it (every e2e file through
# CTest at CI's -j, CI's timeout, the test home of scripts/test.sh) and prints
# the failures per file and per test, so that a flake is counted. The cost
# file of CTest is removed before each run: CTest then orders the files as in
# a fresh clone. Each run's log stays in <build>/repeat/run-<i>.log.
# Usage: tests/e2e/repeat.sh N [build-folder]   (default build/test)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
n=${1:?usage: repeat.sh N [build-folder]}
build=$(realpath "${2:-$repo/build/test}")
[ -f "$build/CTestTestfile.cmake" ] || { echo "repeat.sh: $build is not a build folder (run scripts/test.sh first)" >&2; exit 2; }
logs=$build/repeat
rm -rf "$logs"
mkdir -p "$logs"
for i in $(seq 1 "$n"); do
  source "$repo/scripts/test-home.sh" "$build"
  rm -f "$build/Testing/Temporary/CTestCostData.txt"
  start=$(date +%s)
  rc=0
  ctest --test-dir "$build" -L e2e -j"$(nproc)" --timeout 600 --output-on-failure >"$logs/run-$i.log" 2>&1 || rc=$?
  echo "run $i of $n: exit $rc in $(($(date +%s) - start)) s ($logs/run-$i.log)"
done
echo
logs_list=()
for i in $(seq 1 "$n"); do logs_list+=("$logs/run-$i.log"); done
node "$here/lib/failures.mjs" "${logs_list[@]}"
! grep -q "tests FAILED" "${logs_list[@]}"
