#!/usr/bin/env bash
# Configures a development build in the given folder: the site origin is
# https://localhost:8443, the login provider https://localhost:8444, and the
# web view trusts the development certificate for localhost only. Further
# arguments go to cmake. Usage: configure-dev.sh <build-folder> [cmake args]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$1
shift
cert=$("$here/scripts/make-dev-cert.sh")
cmake -S "$here" -B "$build" \
  -DTVK_SITE_ORIGIN=https://localhost:8443 -DTVK_AUTH_ORIGIN=https://localhost:8444 \
  -DTVK_DEV_CA_FILE="$cert" "$@"
