#!/usr/bin/env bash
# Builds everything with the sanitizers and runs every test: the C++ unit and
# end-to-end tests through CTest, then the page-script tests with Node's runner.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh

build=build/test
scripts/configure-dev.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVK_SANITIZE=ON -DTVK_BUILD_TESTS=ON
cmake --build "$build" -j"$(nproc)"

# The tests get a home and XDG folders of their own (each end-to-end test
# makes a fresh one below it), so nothing they run reads or writes the
# user's settings, data, caches or running instance.
home=$here/$build/home
rm -rf "$home"
mkdir -p "$home"/{config,data,cache,state}
mkdir -m 0700 "$home/runtime"
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
  XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/runtime
unset DBUS_SESSION_BUS_ADDRESS

ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600
node --test tests/js/
