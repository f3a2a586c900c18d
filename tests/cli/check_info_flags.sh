#!/usr/bin/env bash
# "--help", "--version" and unknown options of the real program, with a
# running instance in place (its lock held, its socket listening) and no
# display: each prints, exits (0, or 2 for an unknown option), hands nothing
# to the instance and writes nothing in the user's folders. Usage: check_info_flags.sh <program> <version>
set -euo pipefail
program=$1
version=$2
tmp=$(mktemp -d)
listener=
trap '[ -n "$listener" ] && kill "$listener" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

home=$tmp/home
mkdir -p "$home"/{config,data,cache,state}
mkdir -m 0700 "$home/runtime"
# The running instance: the lock taken and the socket bound as the program
# does; every connection is written down.
python3 - "$home/runtime/com.talvenkoquiz.desktop" "$tmp/connections" "$tmp/ready" <<'EOF' &
import fcntl, os, socket, sys
folder, log, ready = sys.argv[1:4]
os.mkdir(folder, 0o700)
lock = open(os.path.join(folder, "instance.lock"), "w")
fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(os.path.join(folder, "instance.sock"))
server.listen(8)
open(ready, "w").close()
while True:
    conn, _ = server.accept()
    conn.settimeout(2)
    try:
        data = conn.recv(65536)
    except OSError:
        data = b""
    with open(log, "ab") as f:
        f.write(b"connection: " + data + b"\n")
    conn.close()
EOF
listener=$!
for _ in $(seq 100); do [ -e "$tmp/ready" ] && break; sleep 0.05; done
[ -e "$tmp/ready" ] || fail "the stand-in instance did not start"
find "$home" | sort >"$tmp/before"

run() {
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" \
    timeout 20 "$program" "$@"
}
for flag in --version --help; do
  rc=0
  run --hidden "$flag" >"$tmp/out" 2>"$tmp/err" || rc=$?
  [ "$rc" = 0 ] || fail "$flag exited $rc: $(cat "$tmp/err")"
  [ -s "$tmp/err" ] && fail "$flag wrote to standard error: $(cat "$tmp/err")"
  case $flag in
    --version) head -1 "$tmp/out" | grep -qx "talvenko-desktop $version" || fail "--version printed: $(cat "$tmp/out")" ;;
    --help) grep -q -- '--hidden' "$tmp/out" && grep -q -- '--version' "$tmp/out" || fail "--help printed: $(cat "$tmp/out")" ;;
  esac
done
# Unknown options: named on standard error with the hint, exit 2, and the
# running window is not brought forward.
for flag in --versoin --bogus -x; do
  rc=0
  run --hidden "$flag" >"$tmp/out" 2>"$tmp/err" || rc=$?
  [ "$rc" = 2 ] || fail "$flag exited $rc"
  [ -s "$tmp/out" ] && fail "$flag wrote to standard output: $(cat "$tmp/out")"
  grep -qF -- "'$flag'" "$tmp/err" && grep -qF -- "talvenko-desktop --help" "$tmp/err" ||
    fail "$flag printed: $(cat "$tmp/err")"
done
sleep 0.2
[ -e "$tmp/connections" ] && fail "the running instance was reached: $(cat "$tmp/connections")"
find "$home" | sort >"$tmp/after"
diff -u "$tmp/before" "$tmp/after" || fail "the user's folders changed"
echo "help, version and unknown option checks passed"
