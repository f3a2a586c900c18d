#!/usr/bin/env bash
# The configure step refuses a site or login-provider origin that is not in
# the serialised form the program compares with, and names the setting.
set -euo pipefail
src=${1:?usage: check_origins.sh <source dir>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
printf 'include(%s/cmake/OriginCheck.cmake)\ntvk_check_origin(${NAME} ${ORIGIN})\n' "$src" >"$work/check.cmake"
for name in TVK_SITE_ORIGIN TVK_AUTH_ORIGIN; do
  for bad in "https://host.example.test/" "https://Host.example.test" "https://host.example.test:443" \
             "http://host.example.test" "https://host.example.test/path" "https://user@host.example.test"; do
    if out=$(cmake -S "$src" -B "$work/build" -DTVK_BUILD_GTK=OFF -DTVK_SITE_ORIGIN=https://site.example.test \
        -DTVK_AUTH_ORIGIN=https://auth.example.test "-D$name=$bad" 2>&1); then
      echo "FAIL: $name=$bad was accepted"; fail=1
    elif ! grep -q "$name must be an https origin" <<<"$out"; then
      echo "FAIL: $name=$bad refused without naming the setting:"; echo "$out" | tail -5; fail=1
    fi
  done
  for good in "https://host.example.test" "https://localhost:8444"; do
    if ! cmake "-DNAME=$name" "-DORIGIN=$good" -P "$work/check.cmake" >"$work/out" 2>&1; then
      echo "FAIL: $name=$good was refused:"; cat "$work/out"; fail=1
    fi
  done
done
[ "$fail" = 0 ] && echo "origin checks: ok"
exit "$fail"
