#!/usr/bin/env bash
# Builds the Debian package from a clean copy of the source tree, as a
# release would, and checks what it holds: the file list, that every library
# the program and the web-process extension link is a dependency, the
# Japanese font, the AppStream metainfo and lintian's verdict. As root with
# CI=true it also installs the package with apt, runs the installed program,
# checks that the triggers registered the scheme and the icons, and purges
# it again with whatever apt pulled in, leaving nothing behind.
# Usage: check_package.sh <source-folder> <version>
set -euo pipefail
src=$(cd "$1" && pwd)
version=$2
site=https://quiz.example.test
auth=https://auth.example.test
pkg=talvenko-desktop
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
started=$SECONDS

# A clean copy: tracked and new files, no build folders, nothing generated.
mkdir "$tmp/src"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Files deleted but not yet committed are listed too; tar passes over them.
  (cd "$src" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null) | tar -xf - -C "$tmp/src"
else
  tar -C "$src" --exclude=./build --exclude=./node_modules -cf - . | tar -xf - -C "$tmp/src"
fi
rm -f "$tmp/src/node_modules"

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
if ! (cd "$tmp/src" && TVK_SITE_ORIGIN=$site TVK_AUTH_ORIGIN=$auth DEB_BUILD_OPTIONS="parallel=$jobs" \
      dpkg-buildpackage -b -us -uc) >"$tmp/build.log" 2>&1; then
  tail -40 "$tmp/build.log"
  fail "dpkg-buildpackage failed"
fi
echo "package built in $((SECONDS - started)) s"
# The build setting is required: without the site origin the build stops.
if (cd "$tmp/src" && env -u TVK_SITE_ORIGIN debian/rules override_dh_auto_configure) >"$tmp/nosite.log" 2>&1; then
  fail "the package configured without TVK_SITE_ORIGIN"
fi
grep -q TVK_SITE_ORIGIN "$tmp/nosite.log" || fail "the refusal does not name TVK_SITE_ORIGIN: $(cat "$tmp/nosite.log")"

arch=$(dpkg-architecture -qDEB_HOST_ARCH)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb=$tmp/${pkg}_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $deb (the package's version is not the program's): $(ls "$tmp")"

# Exactly these files, where Debian puts them.
cat >"$tmp/want" <<EOF
./usr/bin/talvenko-desktop
./usr/lib/$triplet/talvenko-desktop/web-extensions/talvenko-guard.so
./usr/share/applications/com.talvenkoquiz.desktop.desktop
./usr/share/doc/talvenko-desktop/changelog.gz
./usr/share/doc/talvenko-desktop/copyright
./usr/share/icons/hicolor/128x128/apps/com.talvenkoquiz.desktop.png
./usr/share/icons/hicolor/128x128@2/apps/com.talvenkoquiz.desktop.png
./usr/share/icons/hicolor/32x32/apps/com.talvenkoquiz.desktop.png
./usr/share/man/man1/talvenko-desktop.1.gz
./usr/share/metainfo/com.talvenkoquiz.desktop.metainfo.xml
EOF
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | LC_ALL=C sort >"$tmp/have"
diff -u "$tmp/want" "$tmp/have" || fail "the package's file list differs (- expected, + packaged)"
# No maintainer scripts: the desktop database and the icon cache belong to
# the triggers of desktop-file-utils and hicolor-icon-theme.
dpkg-deb -e "$deb" "$tmp/control"
for script in preinst postinst prerm postrm; do
  [ -e "$tmp/control/$script" ] && fail "the package has a $script"
done

# Every library either ELF file needs comes from a package in Depends.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
dpkg-deb -x "$deb" "$tmp/root"
ldconfig -p >"$tmp/ldconfig"
# The package names in Depends, one a line, versions and alternatives apart.
sed 's/ *([^)]*)//g; s/ *[|,] */\n/g' <<<"$depends" >"$tmp/depends"
for elf in usr/bin/talvenko-desktop "usr/lib/$triplet/talvenko-desktop/web-extensions/talvenko-guard.so"; do
  needed=$(readelf -d "$tmp/root/$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$needed" ] || fail "$elf needs no library?"
  for lib in $needed; do
    path=$(awk -v l="$lib" '$1 == l && /x86-64/ {print $NF; exit}' "$tmp/ldconfig")
    [ -n "$path" ] || path=$(awk -v l="$lib" '$1 == l {print $NF; exit}' "$tmp/ldconfig")
    [ -n "$path" ] || fail "$lib, needed by $elf, is not on this machine"
    owner=$( { dpkg -S "$path" || dpkg -S "$(realpath "$path")" || dpkg -S "/usr$path"; } 2>/dev/null | sed -n '1s/:.*//p')
    [ -n "$owner" ] || fail "no package owns $lib ($path)"
    grep -qxF "$owner" "$tmp/depends" || fail "$elf needs $lib of $owner, which is not in Depends"
  done
done
grep -Eq '(^|, )fonts-ipaexfont-gothic \| fonts-japanese-gothic(,|$)' <<<"$depends" || fail "no Japanese font in Depends"

# The metainfo the package installs, with the site the build was given.
metainfo=$tmp/root/usr/share/metainfo/com.talvenkoquiz.desktop.metainfo.xml
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli refuses the metainfo"
grep -q "<url type=\"homepage\">$site</url>" "$metainfo" || fail "the metainfo does not point at $site"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo's release is not $version"

# lintian: neither error nor warning.
lintian --fail-on error,warning --tag-display-limit 0 "$deb" | tee "$tmp/lintian.log" ||
  fail "lintian reports errors or warnings"
echo "lintian in $((SECONDS - started)) s total"

# Install, run and purge on the test machine itself: CI only, as root.
if [ "${CI:-}" != true ] || [ "$(id -u)" -ne 0 ]; then
  echo "install with apt skipped (needs root and CI=true)"
  echo "package checks passed in $((SECONDS - started)) s"
  exit 0
fi
if [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" = "install ok installed" ]; then
  fail "$pkg is already installed here; the test would remove it"
fi
dpkg-query -W -f='${Package}\n' | LC_ALL=C sort >"$tmp/packages-before"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >"$tmp/apt.log" 2>&1 ||
  { tail -20 "$tmp/apt.log"; fail "apt-get install failed"; }
dpkg-query -W -f='${Package}\n' | LC_ALL=C sort >"$tmp/packages-after"
added=$(LC_ALL=C comm -13 "$tmp/packages-before" "$tmp/packages-after" | tr '\n' ' ')
dpkg -L "$pkg" >"$tmp/listed"
purge() { DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $added >"$tmp/purge.log" 2>&1; }
trap 'purge || true; rm -rf "$tmp"' EXIT

out=$(/usr/bin/talvenko-desktop --version) || fail "the installed program's --version failed"
head -1 <<<"$out" | grep -qx "talvenko-desktop $version" || fail "--version says: $out"
grep -q "$site" <<<"$out" || fail "--version does not name the site $site: $out"
grep -q "x-scheme-handler/com.talvenkoquiz.desktop=com.talvenkoquiz.desktop.desktop;" \
  /usr/share/applications/mimeinfo.cache || fail "the trigger did not register the scheme"
grep -aq com.talvenkoquiz.desktop /usr/share/icons/hicolor/icon-theme.cache || fail "the trigger did not cache the icons"

purge || { tail -20 "$tmp/purge.log"; fail "apt-get purge failed"; }
trap 'rm -rf "$tmp"' EXIT
left=$(while read -r path; do
  [ -d "$path" ] && [ ! -L "$path" ] && continue   # shared folders such as /usr/bin stay
  [ -e "$path" ] || [ -L "$path" ] && echo "$path"
done <"$tmp/listed"; true)
[ -z "$left" ] || fail "the purge left: $left"
for dir in "/usr/lib/$triplet/talvenko-desktop" /usr/share/doc/talvenko-desktop; do
  [ -e "$dir" ] && fail "the purge left $dir"
done
grep -q com.talvenkoquiz.desktop /usr/share/applications/mimeinfo.cache 2>/dev/null && fail "the scheme stays registered"
grep -aq com.talvenkoquiz.desktop /usr/share/icons/hicolor/icon-theme.cache 2>/dev/null && fail "the icon cache keeps the icons"
echo "package checks passed in $((SECONDS - started)) s (installed and purged: $added)"
