#!/bin/sh
# Encoding benchmark: pelmora-encode against opj_compress with the same coding
# parameters in the same run, on a generated 12-megapixel picture at the
# component's default settings. Prints ratios (time and size) and, for a range
# of bit budgets, how close the written code-stream comes to its budget B.
# Usage: bench/encode.sh [BUILD_DIR]   (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
enc=$build/app/pelmora-encode
[ -x "$enc" ] || { echo "build pelmora-encode first ($enc)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "needs /usr/bin/time (package time)" >&2; exit 1; }
command -v opj_compress >/dev/null || { echo "opj_compress missing (libopenjp2-tools)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

W=${BENCH_WIDTH:-4000}
H=${BENCH_HEIGHT:-3000}
"$build/bench/pelmora-benchgen" "$W" "$H" "$work/pic.bmp"

# The component's option string for a bit budget: rate R, resolution levels L
# (OpenJPEG takes at most floor(log2(smaller side)) + 1), and the byte budget B.
params() { # mbpp -> "R levels B"
    awk -v m="$1" -v w="$W" -v h="$H" 'BEGIN {
        r = (m + 164 / (w * h)) / 3; if (r < 0.001) r = 0.001
        L = 30; while (L > 1 && !(2 ^ (L - 2) < w && 2 ^ (L - 2) < h)) L--
        s = (w < h) ? w : h; lib = 1; while (2 ^ lib <= s && lib < 32) lib++
        if (L > lib) L = lib
        fix = int(r * 16384); b = 3 * w * h * fix / 16384
        B = (b == int(b)) ? b : int(b) + 1
        printf "%.15g %d %d\n", r, L, B }'
}

# Wall and processor seconds of one run, the best of three rounds each; the
# processor time is the steadier figure on a machine shared with other work.
measure() { # out-file command...
    out=$1
    shift
    /usr/bin/time -f "%e %U %S" -o "$work/t" "$@" >/dev/null 2>&1
    awk '{ print $1, $2 + $3 }' "$work/t" >>"$out"
}

set -- $(params 0.46875)
R=$1 L=$2 B=$3
ratio=$(awk -v r="$R" 'BEGIN { printf "%.10g", 1 / r }')
threads=$(nproc)
: >"$work/tp"
: >"$work/to"
for round in 1 2 3; do
    measure "$work/tp" "$enc" "$work/pic.bmp" "$work/p.j2k"
    measure "$work/to" opj_compress -i "$work/pic.bmp" -o "$work/o.j2k" -r "$ratio" -n "$L" \
        -b 64,64 -p LRCP -threads "$threads"
done
best() { sort -n -k"$2" "$1" | head -1 | cut -d' ' -f"$2"; }
size_p=$(stat -c %s "$work/p.j2k")
size_o=$(stat -c %s "$work/o.j2k")
echo "picture ${W}x${H}, default settings: rate $R, $L resolution levels, budget B = $B bytes"
awk -v pw="$(best "$work/tp" 1)" -v ow="$(best "$work/to" 1)" -v pc="$(best "$work/tp" 2)" \
    -v oc="$(best "$work/to" 2)" -v sp="$size_p" -v so="$size_o" -v B="$B" 'BEGIN {
    printf "wall time  pelmora-encode %.2f s, opj_compress %.2f s, ratio %.3f (target <= 1.1)\n", pw, ow, pw / ow
    printf "cpu time   pelmora-encode %.2f s, opj_compress %.2f s, ratio %.3f\n", pc, oc, pc / oc
    printf "size       pelmora-encode %d, opj_compress %d, ratio %.4f; pelmora size / B = %.5f\n", sp, so, sp / so, sp / B }'

echo "closeness to the budget (bytes under B):"
for m in 0 0.05 0.2 0.46875 1 2 4; do
    set -- $(params "$m")
    n=$("$enc" "$work/pic.bmp" "$work/m.j2k" --mbpp "$m")
    awk -v m="$m" -v n="$n" -v B="$3" 'BEGIN {
        printf "  mbpp %-8s B %10d written %10d under by %7d (%.3f%%)%s\n", m, B, n, B - n, 100 * (B - n) / B, (n > B) ? "  OVER" : "" }'
done
