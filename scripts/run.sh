#!/usr/bin/env bash
# Builds a development build of the program and runs it. The development
# build shows https://localhost:8443 and trusts build/dev-cert/localhost.pem
# for localhost only (serve a local copy of the site with that certificate
# and build/dev-cert/localhost-key.pem). Arguments go to the program.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cert=$(scripts/make-dev-cert.sh)
build=build/dev
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVK_BUILD_GTK=ON \
  -DTVK_SITE_ORIGIN=https://localhost:8443 -DTVK_AUTH_ORIGIN=https://localhost:8444 \
  -DTVK_DEV_CA_FILE="$cert" >/dev/null
cmake --build "$build" --target talvenko-desktop -j"$(nproc)"
exec "$build/talvenko-desktop" "$@"
