#!/usr/bin/env bash
# A self-signed certificate for localhost that only development and test
# builds trust. Writes <dir>/localhost.crt and <dir>/localhost.key once.
set -euo pipefail
dir=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build/dev-cert"}
mkdir -p "$dir"
if [ ! -s "$dir/localhost.crt" ] || [ ! -s "$dir/localhost.key" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
    -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -addext "basicConstraints=critical,CA:FALSE" \
    -addext "extendedKeyUsage=serverAuth" \
    -keyout "$dir/localhost.key" -out "$dir/localhost.crt" 2>/dev/null
  chmod 600 "$dir/localhost.key"
fi
echo "$dir/localhost.crt"
