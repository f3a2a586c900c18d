#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test: the C++ unit and
# end-to-end tests through CTest, then the page-script tests with Node's runner.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh

cert=$(scripts/make-dev-cert.sh)

build=build/test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVK_SANITIZE=ON \
  -DTVK_SITE_ORIGIN=https://localhost:8443 -DTVK_AUTH_ORIGIN=https://localhost:8444 -DTVK_DEV_CA_FILE="$cert"
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
# Every fuzz target for a few seconds, and a few hundred crash trials per file kind.
tests/fuzz/run.sh "${TVK_FUZZ_SECONDS:-5}"
node --test tests/js/
