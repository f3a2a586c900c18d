#!/usr/bin/env bash
# Benchmarks of the real program, in the same sealed setting as the
# end-to-end tests. Usage: bench/run.sh [startup|storage|idle] [binary]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-startup}
export TVK_SHELL_BINARY=$(realpath "${2:-${TVK_SHELL_BINARY:-$repo/build/test/talvenko-desktop}}")
export TVK_CERT_DIR=${TVK_CERT_DIR:-$repo/build/dev-cert}
"$repo/scripts/make-dev-cert.sh" >/dev/null
cd "$repo"
inner="dbus-run-session -- xvfb-run -a -s '-screen 0 1920x1080x24 -nolisten tcp' node bench/$which.mjs"
if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net --fork --kill-child -- sh -c "ip link set lo up && $inner"
fi
exec sh -c "$inner"
