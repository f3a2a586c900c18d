#!/usr/bin/env bash
# Runs one benchmark in the same sealed setting as the end-to-end tests.
# Usage: bench/run.sh [name] [binary]
#   name: a whole-program benchmark bench/<name>.mjs (default startup), or an
#         in-process one bench/<name>.cpp (built as tvk_bench_<name>);
#   binary: the program to measure; by default an optimised development
#         build in build/bench, built first (no sanitizers, no debug checks).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
which=${1:-startup}
build=build/bench

if [ -f "bench/$which.mjs" ]; then
  if [ -n "${2:-${TVK_SHELL_BINARY:-}}" ]; then
    export TVK_SHELL_BINARY=$(realpath "${2:-$TVK_SHELL_BINARY}")
  else
    scripts/configure-dev.sh "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target talvenko-desktop -j"$(nproc)"
    export TVK_SHELL_BINARY=$repo/$build/talvenko-desktop
  fi
  export TVK_CERT_DIR=${TVK_CERT_DIR:-$repo/build/dev-cert}
  scripts/make-dev-cert.sh >/dev/null
  inner="dbus-run-session -- xvfb-run -a -s '-screen 0 1920x1080x24 -nolisten tcp' node bench/$which.mjs"
elif [ -f "bench/$which.cpp" ]; then
  scripts/configure-dev.sh "$build" -DCMAKE_BUILD_TYPE=Release -DTVK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target "tvk_bench_$which" -j"$(nproc)"
  inner="'$repo/$build/bench/tvk_bench_$which'"
else
  names=$(ls bench | sed -n 's/\.\(mjs\|cpp\)$//p' | sort -u | tr '\n' ' ')
  echo "bench/run.sh: no benchmark named '$which' (there are: $names)" >&2
  exit 2
fi

if [ "$(id -u)" -eq 0 ]; then
  # Sealed off as the end-to-end tests are.
  exec tests/e2e/sealed.sh "$inner"
fi
exec sh -c "$inner"
