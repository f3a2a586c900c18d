#!/usr/bin/env bash
# Installs what running needs, builds a development build of the program and
# runs it on the demonstration site (demo/), served on https://localhost:8443
# with its login provider on https://localhost:8444, on 127.0.0.1 only, with
# a certificate that only this development build trusts, for localhost only.
# The run has its own home folders under build/dev/home, so it never meets an
# installed copy of the program or its data. Arguments go to the program
# (e.g. --hidden). Ctrl+C, a SIGINT or SIGTERM to this script, or quitting
# the shell ends both the shell and the site.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
say() { echo "run.sh: $*" >&2; }
ports=(8443 8444)

scripts/setup.sh run
build=build/dev
scripts/configure-dev.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target talvenko-desktop -j"$(nproc)"
cert_dir=$(dirname "$(scripts/make-dev-cert.sh)")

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
home=$here/$build/home
mkdir -p "$home"/{config,data,cache,state}
runtime=$home/runtime
if [ ${#runtime} -gt 60 ]; then
  # Unix socket paths are short: a deep clone gets its runtime folder in /tmp.
  runtime=${TMPDIR:-/tmp}/tvk-dev-$(id -u)-$(printf %s "$here" | sha256sum | cut -c1-12)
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
    kill -0 $shell $site 2>/dev/null || break
    sleep 0.1
  done
  for pid in $shell $site; do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
trap stop EXIT

node demo/server.mjs "$cert_dir" &
site=$!
for port in "${ports[@]}"; do
  until taken 127.0.0.1 "$port"; do
    kill -0 "$site" 2>/dev/null || { wait "$site" || true; exit 1; } # it said why
    sleep 0.1
  done
done

"$build/talvenko-desktop" "$@" &
shell=$!
say "the shell ($build/talvenko-desktop, pid $shell) shows the demonstration site https://localhost:8443"
say "its settings, backups, login trace and web data are in $home; its instance socket in $runtime"
say "stop both with Ctrl+C here, or by quitting the shell (closing the window only hides it)"
set +e
wait "$shell"
code=$?
shell=""
exit $code
