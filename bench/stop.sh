#!/bin/sh
# Delay from a stop request to the end of the decode, for a 12-megapixel lossy
# picture in one tile and the same picture in 512 x 512 tiles:
# - through a decode process (ConvertJ2kFile: the stop kills the process and
#   reaps it), in milliseconds against the 20 ms target, and as ratios to each
#   file's full conversion in the same run;
# - the decoder in this process (its stop checks between steps), as ratios.
# Needs opj_compress (libopenjp2-tools) and python3.
# Usage: bench/stop.sh [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
child=$build/bench/pelmora-bench-stop-child
bench=$build/bench/pelmora-bench-stop
for t in "$child" "$bench"; do
    [ -x "$t" ] || { echo "$t not built in $build" >&2; exit 1; }
done
export PELMORA_DECODE_PROGRAM=$build/app/pelmora-decode
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/bench/make_picture.py" "$work/big.bmp" 4000 3000
opj_compress -i "$work/big.bmp" -o "$work/one-tile.j2k" -r 20 >/dev/null 2>&1
opj_compress -i "$work/big.bmp" -o "$work/tiles.j2k" -r 20 -t 512,512 >/dev/null 2>&1
echo "== through the decode process"
"$child" "$work/one-tile.j2k" "$work/out.bmp"
"$child" "$work/tiles.j2k" "$work/out.bmp"
echo "== in this process"
"$bench" "$work/one-tile.j2k"
"$bench" "$work/tiles.j2k"
