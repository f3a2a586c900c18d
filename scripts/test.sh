#!/usr/bin/env bash
# Builds everything once with clang and the sanitizers (the program, the unit
# tests, the crash trials and the fuzz targets) and runs every test: the C++
# unit, crash and end-to-end tests through CTest (one test per end-to-end
# file), a few seconds of each fuzz target, then the page-script tests with
# Node's runner.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh

build=build/test
# Line tables are all the sanitizers' stack traces need, and link much faster
# than full debug information.
opt="-O2 -gline-tables-only -DNDEBUG"
scripts/configure-dev.sh "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" \
  -DTVK_SANITIZE=ON -DTVK_FUZZ=ON -DTVK_BUILD_TESTS=ON
cmake --build "$build" -j"$(nproc)"

source scripts/test-home.sh "$here/$build"

ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
# Every fuzz target for a few seconds, from the same build.
TVK_FUZZ_BUILD=$here/$build tests/fuzz/run.sh "${TVK_FUZZ_SECONDS:-5}"
node --test tests/js/
