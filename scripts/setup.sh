#!/usr/bin/env bash
# Installs what is missing, and nothing else.
#   setup.sh        everything the build and the tests need: the Debian
#                   packages of debian-packages.txt and debian-packages-test.txt,
#                   Node.js with npm, and the npm development packages of
#                   package-lock.json;
#   setup.sh run    only what building and running the program needs:
#                   debian-packages.txt and Node.js (the demonstration site).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
mode=${1:-all}

lists=(scripts/debian-packages.txt)
[ "$mode" = run ] || lists+=(scripts/debian-packages-test.txt)
want=$(grep -hvE '^\s*(#|$)' "${lists[@]}")
missing=()
for p in $want; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Node.js may come from another package source that bundles npm; Debian's
# own packages are taken only when there is no node or npm at all.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
[ "$mode" = run ] || command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
[ "$mode" = run ] && exit 0

# npm packages: reinstall only when the lock file changed since the last install.
stamp=node_modules/.tvk-lock-stamp
if [ ! -f "$stamp" ] || ! cmp -s package-lock.json "$stamp"; then
  echo "setup: installing npm development packages"
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
