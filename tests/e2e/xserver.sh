#!/usr/bin/env bash
# Runs a command with an X server of its own. Xvfb takes the first free
# display itself (-displayfd), so runs started side by side never race for
# the same number. Usage: xserver.sh command [arguments...]
set -euo pipefail
dir=$(mktemp -d /tmp/tvk-xserver.XXXXXX)
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
read -r display <"$dir/display" || { echo "xserver.sh: Xvfb did not start:" >&2; cat "$dir/log" >&2; exit 1; }
export DISPLAY=:$display
rc=0
"$@" || rc=$?
exit "$rc"
