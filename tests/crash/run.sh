#!/usr/bin/env bash
# Runs the crash trials in a mount namespace of its own (so the small tmpfs of
# the full-disk and read-only cases disappears with it).
# Usage: run.sh [crash_trials binary] [arguments...]   (default: 1000 trials per kind, with the disk cases)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
bin=${1:-$repo/build/test/tests/crash/crash_trials}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] || set -- --trials 1000 --disk
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --mount --propagation private -- "$bin" "$@"
fi
exec unshare --user --map-root-user --mount -- "$bin" "$@"
