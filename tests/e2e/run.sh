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
# The session's own services (the accessibility bus launcher, dconf) keep
# their sockets in the runtime folder: one of this run's own, or runs side by
# side would take each other's accessibility bus, and a shell of one would
# wait on a bus that another run's end took away.
session_runtime=$(mktemp -d "${TMPDIR:-/tmp}/tvk-e2e-session.XXXXXX")
chmod 0700 "$session_runtime"
trap 'rm -rf "$session_runtime"' EXIT
export XDG_RUNTIME_DIR=$session_runtime
inner="dbus-run-session -- '$here/xserver.sh' node --test --test-concurrency=1 $files"
# As root the run is sealed off (sealed.sh): abstract X sockets belong to the
# network namespace, so every run's Xvfb finds display 0 free.
if [ "$(id -u)" -eq 0 ] && [ -z "${TVK_E2E_IN_NETNS:-}" ]; then
  export TVK_E2E_IN_NETNS=1
  "$here/sealed.sh" "$inner"
  exit
fi
sh -c "$inner"
