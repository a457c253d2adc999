#!/usr/bin/env bash
# Renders app/resources/pelmora.svg into the hicolor PNG sizes kept beside it.
# Run after changing the SVG; needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
res=$(cd "$(dirname "$0")/../app/resources" && pwd)
command -v rsvg-convert >/dev/null || { echo "$0: needs rsvg-convert (apt-get install librsvg2-bin)" >&2; exit 1; }
for size in 16 24 32 48 64 128 256; do
  mkdir -p "$res/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" "$res/pelmora.svg" -o "$res/hicolor/${size}x${size}/apps/pelmora.png"
done
