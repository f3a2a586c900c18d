#!/usr/bin/env bash
# Installs the programs the benchmarks compare the shell with (surf, a
# minimal WebKitGTK browser, and Chromium for its app mode). They are the
# benchmarks' own needs, not the program's, so they stay out of scripts/.
set -euo pipefail
want=(surf chromium)
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
