#!/bin/sh
# Delay from a stop request to the decoder's return, for a 12-megapixel lossy
# picture in one tile and the same picture in 512 x 512 tiles, as ratios to
# each file's full decode in the same run. Needs opj_compress
# (libopenjp2-tools) and python3. Usage: bench/stop.sh [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
bench=$build/bench/pelmora-bench-stop
[ -x "$bench" ] || { echo "pelmora-bench-stop not built in $build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/make_picture.py" "$work/big.bmp" 4000 3000
opj_compress -i "$work/big.bmp" -o "$work/one-tile.j2k" -r 20 >/dev/null 2>&1
opj_compress -i "$work/big.bmp" -o "$work/tiles.j2k" -r 20 -t 512,512 >/dev/null 2>&1
"$bench" "$work/one-tile.j2k"
"$bench" "$work/tiles.j2k"
