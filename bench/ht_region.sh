#!/usr/bin/env bash
# Benchmark (not a test): a 256 x 256 rectangle of a large high-throughput
# picture through the preview's region source (pelmora-bench-ht-region), at
# the top, the middle and the bottom (the rows above a rectangle are decoded
# too) and at reduced levels, against OpenJPH's ojph_expand of the whole
# picture at the same level, in the same run. Prints the median time, the peak
# memory, the ratios region / ojph_expand, and how many samples of the
# rectangle differ from the same samples of ojph_expand's picture.
#   bench/ht_region.sh [RUNS] [WIDTH HEIGHT]      (default 3, 8000 x 6000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORA_BUILD_DIR:-$root/build}
runs=${1:-3}
width=${2:-8000}
height=${3:-6000}
command -v ojph_compress >/dev/null || sudo apt-get install -y openjph-tools >/dev/null
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target pelmora-benchgen pelmora-bench-ht-region >/dev/null
work=$(mktemp -d /tmp/pelmora-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "making a $width x $height picture in $work ..." >&2
"$build/bench/pelmora-benchgen" "$width" "$height" "$work/picture.ppm"
ojph_compress -i "$work/picture.ppm" -o "$work/ht.j2c" -reversible true >/dev/null
rm "$work/picture.ppm"

# Prints "seconds kilobytes" of one run of the command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 </dev/null
  cat "$work/time"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# Samples of the rectangle (a PPM) that differ from the same place of the
# whole picture (a PPM).
compare() {
  python3 - "$@" <<'PY'
import sys
def load(path):
    d = open(path, 'rb').read()
    f = d.split(maxsplit=4)
    w, h = int(f[1]), int(f[2])
    return w, h, f[4][-w * h * 3:]
rw, rh, r = load(sys.argv[1])
ww, wh, w = load(sys.argv[2])
x, y = int(sys.argv[3]), int(sys.argv[4])
diff = sum(1 for j in range(rh) for i in range(rw * 3)
           if r[j * rw * 3 + i] != w[((y + j) * ww + x) * 3 + i])
print(diff)
PY
}

printf '%-22s %8s %9s %8s %9s %9s %9s\n' rectangle "time s" "peak MB" "peer s" "peer MB" "t ratio" "mem ratio"
for level in 0 2; do
  lw=$(( (width + (1 << level) - 1) >> level )); lh=$(( (height + (1 << level) - 1) >> level ))
  skip=()
  [ "$level" -gt 0 ] && skip=(-skip_res "$level,$level")
  peer_t=$(for i in $(seq "$runs"); do measure ojph_expand -i "$work/ht.j2c" -o "$work/whole.ppm" "${skip[@]}"; done)
  pt=$(awk '{print $1}' <<<"$peer_t" | median); pm=$(awk '{print $2}' <<<"$peer_t" | median)
  for place in top middle bottom; do
    case $place in
      top) x=0 y=0 ;;
      middle) x=$(( lw / 2 - 128 )) y=$(( lh / 2 - 128 )) ;;
      bottom) x=$(( lw - 256 )) y=$(( lh - 256 )) ;;
    esac
    args=("$work/ht.j2c" "$work/region.ppm" "$x" "$y" 256 256 "$level")
    own=$(for i in $(seq "$runs"); do measure "$build/bench/pelmora-bench-ht-region" "${args[@]}"; done)
    ot=$(awk '{print $1}' <<<"$own" | median); om=$(awk '{print $2}' <<<"$own" | median)
    "$build/bench/pelmora-bench-ht-region" "${args[@]}"
    differ=$(compare "$work/region.ppm" "$work/whole.ppm" "$x" "$y")
    printf '%-22s %8.2f %9.1f %8.2f %9.1f %9.2f %9.2f   %s samples differ\n' \
      "level $level, $place" "$ot" "$(echo "$om / 1024" | bc -l)" "$pt" "$(echo "$pm / 1024" | bc -l)" \
      "$(echo "$ot / $pt" | bc -l)" "$(echo "$om / $pm" | bc -l)" "$differ"
  done
done
