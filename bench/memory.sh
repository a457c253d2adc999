#!/bin/sh
# Memory (not a test), from one run:
# - the image panel at 180 x 209 loading a 16000 x 12000 picture (made by
#   repeating a 4000 x 3000 one), in 1024 x 1024 tiles and as one tile: the
#   process's peak resident memory against the target, and opj_decompress at
#   the same reduction level as the peer;
# - the preview of a 4000 x 3000 picture (decoded whole) and of the 16000 x
#   12000 ones (shown by regions, panned until the cache holds blocks): the
#   resident memory before it opens and while it shows the picture, and the
#   time from its close until the memory is back near the first figure.
# Needs opj_compress and opj_decompress (libopenjp2-tools), /usr/bin/time.
# Usage: bench/memory.sh [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${PELMORA_BUILD_DIR:-$root/build}}
panel=$build/Components/ImgPanel/pelmora-panel-bench
preview=$build/bench/pelmora-preview-bench
# The panel loads in decode processes; this one is beside pelmora in the build.
export PELMORA_DECODE_PROGRAM=$build/app/pelmora-decode
gen=$build/bench/pelmora-benchgen
for t in "$panel" "$preview" "$gen"; do
    [ -x "$t" ] || { echo "$t not built" >&2; exit 1; }
done
for t in opj_compress opj_decompress /usr/bin/time; do
    command -v $t >/dev/null 2>&1 || { echo "$t missing" >&2; exit 1; }
done
export QT_QPA_PLATFORM=offscreen
work=$(mktemp -d /tmp/pelmora-memory.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
export XDG_RUNTIME_DIR="$work/run"

echo "making the pictures in $work ..." >&2
"$gen" 64 48 "$work/tiny.ppm"
opj_compress -i "$work/tiny.ppm" -o "$work/tiny.j2k" -n 3 >/dev/null
"$gen" 4000 3000 "$work/small.ppm"
opj_compress -i "$work/small.ppm" -o "$work/small.j2k" -I -r 20 >/dev/null
python3 "$root/bench/repeat_picture.py" "$work/small.ppm" "$work/huge.ppm"
rm "$work/small.ppm"
opj_compress -i "$work/huge.ppm" -o "$work/tiled.j2k" -I -r 20 -t 1024,1024 >/dev/null
opj_compress -i "$work/huge.ppm" -o "$work/single.j2k" -I -r 20 >/dev/null
rm "$work/huge.ppm"

field() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
verdict() { if [ "$1" = 1 ]; then echo met; else echo "NOT met"; fi; }
# Runs a tool with its messages kept aside; shows them and stops when it fails.
run() {
    if ! "$@" 2>"$work/stderr"; then
        echo "failed: $*" >&2
        cat "$work/stderr" >&2
        exit 1
    fi
}

# 180 x 209 asks for 6 levels left out of 16000 x 12000; the files have 5
# (opj_compress's default), so both decoders go down to 500 x 375.
reduce=5
echo "== image panel at 180 x 209, 16000 x 12000 picture: peak resident memory"
printf '%-8s %12s %22s %7s  %s\n' picture "pelmora MiB" "opj_decompress -r $reduce" ratio "target <= 100 MiB"
for name in tiled single; do
    line=$(run "$panel" single "$work/$name.j2k")
    peak=$(field "$line" peak_kb)
    /usr/bin/time -f %M -o "$work/time" opj_decompress -r $reduce -i "$work/$name.j2k" \
        -o "$work/$name-opj.bmp" >/dev/null 2>&1
    peer=$(cat "$work/time")
    printf '%-8s %12s %22s %7s  %s\n' "$name" "$(mib "$peak")" "$(mib "$peer")" \
        "$(awk -v a="$peak" -v b="$peer" 'BEGIN { printf "%.2f", a / b }')" \
        "$(verdict "$(awk -v k="$peak" 'BEGIN { print (k <= 100 * 1024) }')")"
done
base=$(field "$(run "$panel" single "$work/tiny.j2k")" peak_kb)
echo "the same process loading a 64 x 48 picture: $(mib "$base") MiB"

pans=16
echo "== preview: the window's resident memory before it opens and while shown (regions: after"
echo "   $pans pans); from its close until back within 10 % (at least 16 MiB) of before, sampled"
echo "   every 10 ms for up to 3 s; the worker's end; the last sample, and how far it is above"
echo "   before (the decodes run in decode processes; no allocator tuning)"
row='%-7s %-8s %10s %9s %9s %9s %8s %9s %7s %11s  %s\n'
printf "$row" picture mode "before MiB" "shown MiB" "cache MiB" "worker ms" "back ms" "end MiB" \
    threads "end-before" "targets < 500 ms, <= 5 MiB"
for name in small tiled single; do
    line=$(run "$preview" "$work/tiny.j2k" "$work/$name.j2k" $pans)
    back=$(field "$line" back_ms)
    above=$(( $(field "$line" end_kb) - $(field "$line" before_kb) ))
    printf "$row" "$name" "$(field "$line" mode)" "$(mib "$(field "$line" before_kb)")" \
        "$(mib "$(field "$line" shown_kb)")" "$(mib "$(field "$line" cache_kb)")" \
        "$(field "$line" worker_ms)" "$back" "$(mib "$(field "$line" end_kb)")" \
        "$(field "$line" threads)" "$(mib "$above")" \
        "$(verdict "$(awk -v b="$back" -v a="$above" 'BEGIN { print (b >= 0 && b < 500 && a <= 5 * 1024) }')")"
done
