#!/usr/bin/env bash
# Installs a build into temporary prefixes and checks what a user and a
# package build get: a direct install registers the URL scheme and the icons
# and strips the program; a staged install (DESTDIR) only puts files in
# place; the desktop entry passes desktop-file-validate; uninstall removes the
# files and the registration. Usage: check_install.sh <build-folder>
set -euo pipefail
build=$1
scheme=x-scheme-handler/com.talvenkoquiz.desktop
entry=com.talvenkoquiz.desktop.desktop
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Direct install.
prefix=$tmp/direct
cmake --install "$build" --prefix "$prefix" --strip >"$tmp/install.log"
share=$prefix/share
[ -x "$prefix/bin/talvenko-desktop" ] || fail "no program in $prefix/bin"
ls "$prefix"/lib*/talvenko-desktop/web-extensions/talvenko-guard.so >/dev/null 2>&1 ||
  ls "$prefix"/lib/*/talvenko-desktop/web-extensions/talvenko-guard.so >/dev/null 2>&1 || fail "no web process extension"
readelf -S "$prefix/bin/talvenko-desktop" | grep -q '\.symtab' && fail "the installed program is not stripped"
desktop-file-validate "$share/applications/$entry" || fail "desktop-file-validate refuses the installed entry"
grep -qx "$scheme=$entry;" "$share/applications/mimeinfo.cache" ||
  fail "the scheme is not in mimeinfo.cache: $(cat "$share/applications/mimeinfo.cache" 2>&1)"
[ -s "$share/icons/hicolor/icon-theme.cache" ] || fail "no icon cache"
for size in 32x32 128x128 128x128@2; do
  [ -s "$share/icons/hicolor/$size/apps/com.talvenkoquiz.png" ] && fail "icon named without the full identifier"
  [ -s "$share/icons/hicolor/$size/apps/com.talvenkoquiz.desktop.png" ] || fail "no $size icon"
done
# What a desktop asks: GIO finds the handler with only this prefix's folders.
if command -v gio >/dev/null; then
  mkdir -p "$tmp/home/config" "$tmp/home/data"
  answer=$(env PATH="$prefix/bin:$PATH" HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/config" XDG_DATA_HOME="$tmp/home/data" \
    XDG_CONFIG_DIRS="$tmp/none" XDG_DATA_DIRS="$share" gio mime "$scheme")
  grep -q "$entry" <<<"$answer" || fail "gio does not find the handler: $answer"
fi

# Uninstall removes what the install put there, and the registration with it.
cmake --build "$build" --target uninstall >"$tmp/uninstall.log"
[ -e "$prefix/bin/talvenko-desktop" ] && fail "uninstall left the program"
[ -e "$share/applications/$entry" ] && fail "uninstall left the desktop entry"
grep -q "$scheme" "$share/applications/mimeinfo.cache" 2>/dev/null && fail "uninstall left the scheme registered"

# Staged install: files only; the package's triggers register them later.
DESTDIR=$tmp/staged cmake --install "$build" --prefix /usr >"$tmp/staged.log"
[ -f "$tmp/staged/usr/share/applications/$entry" ] || fail "staged install has no desktop entry"
[ -e "$tmp/staged/usr/share/applications/mimeinfo.cache" ] && fail "staged install ran update-desktop-database"
[ -e "$tmp/staged/usr/share/icons/hicolor/icon-theme.cache" ] && fail "staged install ran gtk-update-icon-cache"
rm -f "$build/install_manifest.txt"
echo "install checks passed"
