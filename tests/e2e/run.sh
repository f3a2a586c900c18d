#!/usr/bin/env bash
# Runs the end-to-end tests of the real program: in a network namespace with
# only loopback (when root), a private D-Bus session and an X server of their
# own, so nothing they start can leave the machine or outlive the run.
# Usage: run.sh [shell-binary] [test-file...]; with no files, every *.test.mjs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
export TVK_SHELL_BINARY=$(realpath "${1:-${TVK_SHELL_BINARY:-$repo/build/test/talvenko-desktop}}")
[ $# -gt 0 ] && shift
export TVK_CERT_DIR=${TVK_CERT_DIR:-$repo/build/dev-cert}
"$repo/scripts/make-dev-cert.sh" >/dev/null

files="'$here'/*.test.mjs"
if [ $# -gt 0 ]; then
  files=""
  for f in "$@"; do files="$files '$(realpath "$f")'"; done
fi
inner="dbus-run-session -- '$here/xserver.sh' node --test --test-concurrency=1 $files"
if [ "$(id -u)" -eq 0 ] && [ -z "${TVK_E2E_IN_NETNS:-}" ]; then
  export TVK_E2E_IN_NETNS=1
  exec unshare --net --fork --kill-child -- sh -c "ip link set lo up && $inner"
fi
exec sh -c "$inner"
