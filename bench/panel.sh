#!/bin/sh
# The image panel (not a test): a 12-megapixel single-tile code-stream, lossy
# and lossless, loaded into a 180 x 209 panel at reduced resolution against
# full resolution (PELMORA_FULL_RESOLUTION=1); the time from a pick to the
# first band of rows through decode processes against the loaders in the
# bench's own process; five picks 150 ms apart
# against one pick; the window destroyed during such a burst. Prints times,
# peak memory and the ratios the targets are about, all from this run.
# Needs opj_compress (libopenjp2-tools). Usage: bench/panel.sh [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
tool=$build/Components/ImgPanel/pelmora-panel-bench
gen=$build/bench/pelmora-benchgen
for t in "$tool" "$gen"; do
    [ -x "$t" ] || { echo "$t not built" >&2; exit 1; }
done
command -v opj_compress >/dev/null 2>&1 || { echo "opj_compress missing" >&2; exit 1; }
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
# The panel loads in decode processes; this one is beside pelmora in the build.
export PELMORA_DECODE_PROGRAM=$build/app/pelmora-decode
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"
# What the decoder writes on stderr (stopped decodes say so) is counted, not shown.
exec 3>&2 2>>"$work/stderr"

"$gen" 4000 3000 "$work/big.ppm"
opj_compress -i "$work/big.ppm" -o "$work/lossy.j2k" -r 20 >/dev/null
opj_compress -i "$work/big.ppm" -o "$work/lossless.j2k" >/dev/null
rm "$work/big.ppm"

field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# Best of three runs of the tool: the line with the lowest first figure.
best() {
    b=
    for _ in 1 2 3; do
        l=$("$@")
        v=$(echo "$l" | sed 's/^[a-z]*_ms=\([0-9]*\).*/\1/')
        if [ -z "$b" ] || [ "$v" -lt "$(echo "$b" | sed 's/^[a-z]*_ms=\([0-9]*\).*/\1/')" ]; then b=$l; fi
    done
    echo "$b"
}

echo "== load to ieComplete, 4000x3000 single tile, 180x209 panel"
for kind in lossy lossless; do
    red=$(best "$tool" single "$work/$kind.j2k")
    full=$(best env PELMORA_FULL_RESOLUTION=1 "$tool" single "$work/$kind.j2k")
    echo "$kind reduced: $red"
    echo "$kind full:    $full"
    echo "$kind reduced/full time: $(ratio "$(field "$red" load_ms)" "$(field "$full" load_ms)") (target <= 0.15)"
    echo "$kind reduced/full peak memory: $(ratio "$(field "$red" peak_kb)" "$(field "$full" peak_kb)")"
done

# The median of five runs of a field.
median() {
    f=$1
    shift
    for _ in 1 2 3 4 5; do field "$("$@")" "$f"; done | sort -n | sed -n 3p
}
echo "== pick to first band (after a first load), 180x209 panel: decode process against this process"
for kind in lossy lossless; do
    cp "$work/$kind.j2k" "$work/warm.j2k"
    child=$(median first_ms "$tool" pick "$work/warm.j2k" "$work/$kind.j2k")
    here=$(median first_ms env PELMORA_PANEL_IN_PROCESS=1 "$tool" pick "$work/warm.j2k" "$work/$kind.j2k")
    echo "$kind: decode process $child ms, this process $here ms, ratio $(ratio "$child" "$here"), $((child - here)) ms more (target <= 1.1 or <= 5 ms more)"
done

for res in reduced full; do
    envs=""
    [ $res = full ] && envs="PELMORA_FULL_RESOLUTION=1"
    for i in 1 2 3 4 5; do cp "$work/lossy.j2k" "$work/pick$i.j2k"; done
    echo "== five picks 150 ms apart (lossy files, $res resolution)"
    one=$(best env $envs "$tool" pick "$work/pick1.j2k" "$work/pick5.j2k")
    burst=$(best env $envs "$tool" burst "$work"/pick1.j2k "$work"/pick2.j2k "$work"/pick3.j2k \
        "$work"/pick4.j2k "$work"/pick5.j2k)
    echo "one pick (after a first load): $one"
    echo "burst:    $burst"
    echo "burst/one time: $(ratio "$(field "$burst" load_ms)" "$(field "$one" load_ms)") (target <= 1.3)"
    echo "burst/one peak memory: $(ratio "$(field "$burst" peak_kb)" "$(field "$one" peak_kb)") (target <= 1.3)"
    s=$(date +%s%N)
    close=$(env $envs "$tool" close "$work"/pick1.j2k "$work"/pick2.j2k "$work"/pick3.j2k \
        "$work"/pick4.j2k "$work"/pick5.j2k)
    e=$(date +%s%N)
    echo "window destroyed during the burst: $close (target close_ms < 500)"
    echo "whole process: $(( (e - s) / 1000000 )) ms (last pick at 600 ms, window destroyed at 900 ms)"
done
echo "stderr lines (decoder notes of stopped decodes and the like): $(wc -l < "$work/stderr")"
