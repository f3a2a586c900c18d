#!/bin/sh
# Renders icons/emblem.svg into the bundle icons: 32x32.png, 128x128.png,
# 128x128@2x.png, icon.icns and icon.ico. The results are committed; the
# build only reads them. Needs ImageMagick (convert).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
svg="$here/emblem.svg"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Renders the drawing at <size> pixels to <out>, flattened onto the navy
# ground (no alpha channel, so every pixel is opaque), without time stamps
# so the files only change when the drawing does.
render() {
  size=$1 out=$2
  density=$(( 72 * size / 256 ))
  if [ "$density" -lt 9 ]; then density=9; fi
  # Render large and scale down: the SVG reader's own rasterising is coarse.
  convert -background 'rgb(1,37,102)' -density $(( density * 4 )) "$svg" \
    -resize "${size}x${size}!" -alpha remove -alpha off -depth 8 -strip \
    -define png:exclude-chunks=date,time "PNG24:$out"
}

for s in 16 32 48 64 128 256 512; do
  render "$s" "$work/$s.png"
done

cp "$work/32.png" "$here/32x32.png"
cp "$work/128.png" "$here/128x128.png"
cp "$work/256.png" "$here/128x128@2x.png"

convert "$work/16.png" "$work/32.png" "$work/48.png" "$work/256.png" "$here/icon.ico"

# ICNS: "icns", the total length, then chunks of type, length (header
# included) and PNG data; lengths are 32-bit big-endian.
be32() {
  n=$1
  printf "\\$(printf '%03o' $(( (n >> 24) & 255 )))"
  printf "\\$(printf '%03o' $(( (n >> 16) & 255 )))"
  printf "\\$(printf '%03o' $(( (n >> 8) & 255 )))"
  printf "\\$(printf '%03o' $(( n & 255 )))"
}
chunks="icp4:16 icp5:32 icp6:64 ic07:128 ic08:256 ic09:512"
total=8
for c in $chunks; do
  total=$(( total + 8 + $(wc -c < "$work/${c#*:}.png") ))
done
{
  printf 'icns'
  be32 "$total"
  for c in $chunks; do
    file="$work/${c#*:}.png"
    printf '%s' "${c%%:*}"
    be32 $(( 8 + $(wc -c < "$file") ))
    cat "$file"
  done
} > "$work/icon.icns"
cp "$work/icon.icns" "$here/icon.icns"

echo "icons written to $here"
