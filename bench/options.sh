#!/usr/bin/env bash
# Benchmark (not a test) of the conversion's options, each paired with a peer in
# the same run; prints the median wall time and peak memory and the ratios:
#   --reduce 2 of a 16000 x 12000 picture in 1024 x 1024 tiles, against the full
#     conversion and against grk_decompress -r 2;
#   --region 2048,2048,1024,1024 of it against opj_decompress -d of the same area;
#   thumbnail -s 256 of it and of a 12 MP single tile, against opj_decompress -r N
#     to PNG at the level the thumbnail decodes;
#   c -r -o OUT over a tree of 200 small files against the same files listed.
#   bench/options.sh [RUNS]      (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORA_BUILD_DIR:-$root/build}
runs=${1:-3}
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
for tool in opj_compress opj_decompress grk_decompress; do
  if ! command -v $tool >/dev/null; then
    sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get install -y libopenjp2-tools grokj2k-tools >/dev/null 2>&1 ||
      { $sudo apt-get update >/dev/null && $sudo apt-get install -y libopenjp2-tools grokj2k-tools >/dev/null; }
  fi
done
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target pelmora pelmora-benchgen >/dev/null
pelmora=$build/app/pelmora
work=$(mktemp -d /tmp/pelmora-options.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PELMORA_REGISTRY=$work/registry
cores=$(nproc)

echo "making the pictures in $work ..." >&2
"$build/bench/pelmora-benchgen" 4000 3000 "$work/small.ppm"
opj_compress -i "$work/small.ppm" -o "$work/single.j2k" -I -r 20 >/dev/null
python3 "$root/bench/repeat_picture.py" "$work/small.ppm" "$work/huge.ppm"
opj_compress -i "$work/huge.ppm" -o "$work/tiled.j2k" -I -r 20 -t 1024,1024 >/dev/null
rm "$work/huge.ppm"
"$build/bench/pelmora-benchgen" 256 192 "$work/tiny.ppm"
opj_compress -i "$work/tiny.ppm" -o "$work/tiny.j2k" >/dev/null
rm "$work/small.ppm" "$work/tiny.ppm"
# 200 small files in 10 folders, named apart so that they may share one output folder.
listed=()
for d in $(seq 0 9); do
  mkdir -p "$work/tree/d$d"
  for f in $(seq 0 19); do
    cp "$work/tiny.j2k" "$work/tree/d$d/f$d-$f.j2k"
    listed+=("$work/tree/d$d/f$d-$f.j2k")
  done
done

measure() { # "seconds kilobytes" of one run
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 </dev/null || {
    echo "failed: $*" >&2
    exit 1
  }
  cat "$work/time"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
declare -A t=() m=()
run() { # key, then the command; runs it RUNS times, clearing the outputs first
  local key=$1; shift
  : > "$work/t.txt"; : > "$work/m.txt"
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/out" "$work"/*.bmp "$work"/*.png
    local r; r=$(measure "$@")
    echo "${r% *}" >> "$work/t.txt"; echo "${r#* }" >> "$work/m.txt"
  done
  t[$key]=$(median < "$work/t.txt"); m[$key]=$(median < "$work/m.txt")
}
ratio() { echo "$1 / $2" | bc -l; }
row() { # what, ours, peer, target
  printf '%-34s %7.2f s %7.0f MiB | peer %7.2f s %7.0f MiB | time %5.2f  memory %5.2f  (target %s)\n' \
    "$1" "${t[$2]}" "$(ratio "${m[$2]}" 1024)" "${t[$3]}" "$(ratio "${m[$3]}" 1024)" \
    "$(ratio "${t[$2]}" "${t[$3]}")" "$(ratio "${m[$2]}" "${m[$3]}")" "$4"
}

cp "$work/tiled.j2k" "$work/tiled.jp2"
cp "$work/single.j2k" "$work/single.jp2"
run full "$pelmora" c --replace "$work/tiled.jp2"
run reduce "$pelmora" c --replace --reduce 2 "$work/tiled.jp2"
run grk-r2 grk_decompress -H "$cores" -r 2 -i "$work/tiled.j2k" -o "$work/grk.bmp"
run region "$pelmora" c --replace --region 2048,2048,1024,1024 "$work/tiled.jp2"
run opj-d opj_decompress -threads "$cores" -d 2048,2048,3072,3072 -i "$work/tiled.j2k" -o "$work/opj.bmp"
# The thumbnail's level: the smallest whose longer side is at least 256 (5 levels here).
run thumb-tiled "$pelmora" thumbnail -s 256 "$work/tiled.jp2" "$work/t.png"
run opj-r5 opj_decompress -threads "$cores" -r 5 -i "$work/tiled.j2k" -o "$work/opj.png"
run thumb-single "$pelmora" thumbnail -s 256 "$work/single.jp2" "$work/s.png"
run opj-r3 opj_decompress -threads "$cores" -r 3 -i "$work/single.j2k" -o "$work/opj.png"
run tree "$pelmora" c --replace -r -o "$work/out" "$work/tree"
run listed "$pelmora" c --replace -o "$work/out" "${listed[@]}"

row "--reduce 2 / full conversion" reduce full "<= 0.35"
row "--reduce 2 / grk_decompress -r 2" reduce grk-r2 "<= 1.0"
row "--region / opj_decompress -d" region opj-d "<= 1.0, peak <= 64 MiB"
row "thumbnail tiled / opj -r 5 PNG" thumb-tiled opj-r5 "<= 1.0"
row "thumbnail 12 MP / opj -r 3 PNG" thumb-single opj-r3 "<= 1.0"
row "c -r -o tree / files listed" tree listed "<= 1.0"
