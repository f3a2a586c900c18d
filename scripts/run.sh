#!/usr/bin/env bash
# Installs what is needed, builds a development build of the program and runs
# it against the stand-in site served on https://localhost:8443 with a
# certificate that only this development build trusts, for localhost only.
# Arguments go to the program (e.g. --hidden).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/setup.sh
cert=$(scripts/make-dev-cert.sh)
build=build/dev
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVK_BUILD_GTK=ON -DTVK_BUILD_TESTS=OFF \
  -DTVK_SITE_ORIGIN=https://localhost:8443 -DTVK_AUTH_ORIGIN=https://localhost:8444 \
  -DTVK_DEV_CA_FILE="$cert" >/dev/null
cmake --build "$build" --target talvenko-desktop -j"$(nproc)"

node tests/e2e/standin/serve.mjs "$(dirname "$cert")" &
site=$!
trap 'kill $site 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/8443) 2>/dev/null && break
  sleep 0.1
done
"$build/talvenko-desktop" "$@"
