#!/usr/bin/env bash
# Runs a development build of the program on the demonstration site (demo/):
# the site on https://localhost:8443 and its login provider on
# https://localhost:8444, on 127.0.0.1 only, with the development
# certificate. The program gets XDG folders of its own below <home>, so it
# never meets an installed copy of the program or its data. Ctrl+C, a SIGINT
# or SIGTERM to this script, or quitting the program ends both the program
# and the site. Usage: run-demo.sh <program> <home> [program arguments]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "$1")
home=$(mkdir -p "$2" && realpath "$2")
shift 2
say() { echo "run.sh: $*" >&2; }
ports=(8443 8444)
cert_dir=$(dirname "$("$here/scripts/make-dev-cert.sh")")

taken() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
for port in "${ports[@]}"; do
  for address in 127.0.0.1 ::1; do
    if taken "$address" "$port"; then
      say "port $port is taken on localhost (another scripts/run.sh, or another program); stop that first"
      exit 1
    fi
  done
done

# Folders of this run's own: the single-instance socket, settings, backups,
# the login trace and the web data all live here. Lookups that only read
# (the default browser, the desktop theme) still see the user's folders.
mkdir -p "$home"/{config,data,cache,state}
runtime=$home/runtime
if [ ${#runtime} -gt 60 ]; then
  # Unix socket paths are short: a deep folder gets its runtime folder in /tmp.
  runtime=${TMPDIR:-/tmp}/tvk-dev-$(id -u)-$(printf %s "$home" | sha256sum | cut -c1-12)
fi
mkdir -p -m 0700 "$runtime"
if [ ! -O "$runtime" ] || [ "$(stat -c %a "$runtime")" != 700 ]; then
  say "$runtime is not a private folder of this user"
  exit 1
fi
real_runtime=${XDG_RUNTIME_DIR:-}
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -n "$real_runtime" ] && [ -S "$real_runtime/bus" ]; then
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$real_runtime/bus
fi
if [ -n "${WAYLAND_DISPLAY:-}" ] && [ "${WAYLAND_DISPLAY#/}" = "$WAYLAND_DISPLAY" ] && [ -n "$real_runtime" ]; then
  export WAYLAND_DISPLAY=$real_runtime/$WAYLAND_DISPLAY
fi
export XDG_CONFIG_DIRS=${XDG_CONFIG_HOME:-$HOME/.config}:${XDG_CONFIG_DIRS:-/etc/xdg}
export XDG_DATA_DIRS=${XDG_DATA_HOME:-$HOME/.local/share}:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}
export XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
  XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$runtime

site="" shell=""
stop() {
  trap - INT TERM EXIT
  for pid in $shell $site; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=""
    for pid in $shell $site; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ -n "$alive" ] || break
    sleep 0.1
  done
  for pid in $shell $site; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT

node "$here/demo/server.mjs" "$cert_dir" &
site=$!
for port in "${ports[@]}"; do
  until taken 127.0.0.1 "$port"; do
    kill -0 "$site" 2>/dev/null || { wait "$site" || true; exit 1; } # it said why
    sleep 0.1
  done
done

"$program" "$@" &
shell=$!
say "the shell ($program, pid $shell) shows the demonstration site https://localhost:8443"
say "its settings, backups, login trace and web data are in $home; its instance socket in $runtime"
say "stop both with Ctrl+C here, or by quitting the shell (closing the window only hides it)"
set +e
wait "$shell"
code=$?
shell=""
exit $code
