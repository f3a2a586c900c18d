#!/usr/bin/env bash
# Installs what running needs, builds a development build of the program in
# build/dev and runs it on the demonstration site with its own home folders
# (scripts/run-demo.sh). Arguments go to the program (e.g. --hidden).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

scripts/setup.sh run
build=build/dev
scripts/configure-dev.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target talvenko-desktop -j"$(nproc)"
exec scripts/run-demo.sh "$build/talvenko-desktop" "$build/home" "$@"
