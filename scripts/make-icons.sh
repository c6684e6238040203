#!/usr/bin/env bash
# Draws the page and window icons (our own artwork: a ring with a tail on an
# indigo tile; the active variant adds an amber dot). The outputs are committed;
# run this only to change the artwork. Needs ImageMagick.
set -euo pipefail
out=web/public
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
draw() {  # draw SIZE ACTIVE FILE
  local s=$1 active=$2 f=$3
  local r=$((s*3/10)) c=$((s/2)) w=$((s/8 > 1 ? s/8 : 2))
  local dot=()
  if [ "$active" = 1 ]; then dot=(-fill '#FFB020' -stroke '#1D1B3A' -strokewidth 1 -draw "circle $((s*3/4)),$((s/4)) $((s*3/4+s/5)),$((s/4))"); fi
  convert -size ${s}x${s} xc:none \
    -fill '#3B35C8' -draw "roundrectangle 0,0 $((s-1)),$((s-1)) $((s/5)),$((s/5))" \
    -fill none -stroke white -strokewidth $w -draw "circle $c,$c $((c+r)),$c" \
    -draw "line $((c+r/3)),$((c+r/3)) $((c+r+w)),$((c+r+w))" \
    "${dot[@]}" -strip -define png:exclude-chunks=date,time "$f"
}
for a in 0 1; do
  draw 16 $a "$tmp/16-$a.png"; draw 32 $a "$tmp/32-$a.png"
done
convert "$tmp/16-0.png" "$tmp/32-0.png" "$out/favicon.ico"
convert "$tmp/16-1.png" "$tmp/32-1.png" "$out/favicon-active.ico"
draw 32 0 "$out/icon-32.png"
draw 128 0 "$out/icon-128.png"
echo "icons written to $out"
