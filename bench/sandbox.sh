#!/usr/bin/env bash
# Benchmark (not a test): the cost of the decode process. Converts the same
# files in this process and each in a decode process (pelmora-bench-sandbox),
# taking turns run by run: 24 files of 3 megapixels (as bench/many.sh), one
# after another, and the 16000 x 12000 picture of bench/huge.sh in 1024 x 1024
# tiles and as one tile. Prints the median wall time and peak memory of each
# and the ratios child / in-process (the peak of the child run is the larger
# of parent and child, as /usr/bin/time reports the largest of the family).
#   bench/sandbox.sh [RUNS] [--no-huge]     (default 3 runs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORA_BUILD_DIR:-$root/build}
runs=${1:-3}
huge=1
[ "${2:-}" = --no-huge ] && huge=0
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
command -v opj_compress >/dev/null || { echo "needs opj_compress (libopenjp2-tools)" >&2; exit 1; }
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target pelmora-bench-sandbox pelmora-decode pelmora-benchgen >/dev/null
tool=$build/bench/pelmora-bench-sandbox
export PELMORA_DECODE_PROGRAM=$build/app/pelmora-decode
work=$(mktemp -d /tmp/pelmora-sandbox.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "making the pictures in $work ..." >&2
"$build/bench/pelmora-benchgen" 2000 1500 "$work/picture.ppm"
opj_compress -i "$work/picture.ppm" -o "$work/lossless.j2k" >/dev/null
opj_compress -i "$work/picture.ppm" -o "$work/lossy.j2k" -I -r 20 >/dev/null
mkdir "$work/many"
for i in $(seq -w 1 12); do
  for kind in lossy lossless; do cp "$work/$kind.j2k" "$work/many/$kind-$i.jp2"; done
done
cases=(many)
if [ "$huge" = 1 ]; then
  "$build/bench/pelmora-benchgen" 4000 3000 "$work/small.ppm"
  python3 "$root/bench/repeat_picture.py" "$work/small.ppm" "$work/huge.ppm"
  rm "$work/small.ppm"
  mkdir "$work/tiled" "$work/single"
  opj_compress -i "$work/huge.ppm" -o "$work/tiled/huge.j2k" -I -r 20 -t 1024,1024 >/dev/null
  opj_compress -i "$work/huge.ppm" -o "$work/single/huge.j2k" -I -r 20 >/dev/null
  rm "$work/huge.ppm"
  mv "$work/tiled/huge.j2k" "$work/tiled/huge.jp2"
  mv "$work/single/huge.j2k" "$work/single/huge.jp2"
  cases+=(tiled single)
fi

measure() { # "seconds kilobytes" of one run
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 </dev/null
  cat "$work/time"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

printf '%-8s %10s %10s %10s %10s %8s %8s\n' case "in s" "child s" "in MiB" "child MiB" "t ratio" "m ratio"
for c in "${cases[@]}"; do
  for mode in inprocess child; do : > "$work/t-$mode"; : > "$work/m-$mode"; done
  for ((i = 0; i < runs; i++)); do
    for mode in inprocess child; do
      rm -f "$work/$c"/*.bmp
      r=$(measure "$tool" "$mode" "$work/$c"/*.jp2)
      echo "${r% *}" >> "$work/t-$mode"; echo "${r#* }" >> "$work/m-$mode"
    done
  done
  ti=$(median < "$work/t-inprocess"); tc=$(median < "$work/t-child")
  mi=$(median < "$work/m-inprocess"); mc=$(median < "$work/m-child")
  printf '%-8s %10.2f %10.2f %10.0f %10.0f %8.3f %8.3f\n' "$c" "$ti" "$tc" "$((mi / 1024))" "$((mc / 1024))" \
    "$(echo "$tc / $ti" | bc -l)" "$(echo "$mc / $mi" | bc -l)"
done
