#!/usr/bin/env bash
# Makes the development certificate: self-signed, for localhost only
# (DNS:localhost, IP:127.0.0.1), in build/dev-cert/. Leaves an existing one
# that is still valid for a day alone. Prints the certificate's path.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
dir="$here/build/dev-cert"
cert="$dir/localhost.pem"
key="$dir/localhost-key.pem"
mkdir -p "$dir"
if [ -s "$cert" ] && [ -s "$key" ] && openssl x509 -in "$cert" -noout -checkend 86400 >/dev/null 2>&1; then
  echo "$cert"
  exit 0
fi
umask 077
openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 825 \
  -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -addext "basicConstraints=critical,CA:FALSE" \
  -addext "extendedKeyUsage=serverAuth" \
  -keyout "$key.tmp" -out "$cert.tmp" >/dev/null 2>&1
mv "$key.tmp" "$key"
mv "$cert.tmp" "$cert"
chmod 0644 "$cert"
echo "$cert"
