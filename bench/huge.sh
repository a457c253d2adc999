#!/usr/bin/env bash
# Benchmark (not a test): a 16000 x 12000 picture, made by repeating a 4000 x 3000
# one, converted by `pelmora c` and by grk_decompress and opj_decompress in the same
# run: once in 1024 x 1024 tiles and once as one tile, the single tile also with
# `--memory 1G` (decoded in strips). Prints the median wall time, the peak memory
# and the ratios pelmora / peer, and checks that the outputs agree.
#   bench/huge.sh [RUNS]      (default 1: each conversion takes seconds and GBs)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORA_BUILD_DIR:-$root/build}
runs=${1:-1}
"$root/scripts/setup.sh"
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
"$root/scripts/build.sh" >/dev/null
pelmora=$build/app/pelmora
work=$(mktemp -d /tmp/pelmora-huge.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PELMORA_REGISTRY=$work/registry

echo "making the pictures in $work ..." >&2
"$build/bench/pelmora-benchgen" 4000 3000 "$work/small.ppm"
# Four across, four down: each row of the small picture four times, the rows four times.
python3 "$root/bench/repeat_picture.py" "$work/small.ppm" "$work/huge.ppm"
rm "$work/small.ppm"
opj_compress -i "$work/huge.ppm" -o "$work/tiled.j2k" -I -r 20 -t 1024,1024 >/dev/null
opj_compress -i "$work/huge.ppm" -o "$work/single.j2k" -I -r 20 >/dev/null
rm "$work/huge.ppm"

measure() { # "seconds kilobytes" of one run
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 </dev/null
  cat "$work/time"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

declare -A t=() m=()
run() { # key, then the command
  local key=$1; shift
  : > "$work/t.txt"; : > "$work/m.txt"
  for ((i = 0; i < runs; i++)); do
    local r; r=$(measure "$@")
    echo "${r% *}" >> "$work/t.txt"; echo "${r#* }" >> "$work/m.txt"
  done
  t[$key]=$(median < "$work/t.txt"); m[$key]=$(median < "$work/m.txt")
}
ratio() { echo "$1 / $2" | bc -l; }

printf '%-8s %-16s %8s %9s %8s %8s %8s %8s\n' picture tool "time s" "peak MiB" "t/grk" "m/grk" "t/opj" "m/opj"
for name in tiled single; do
  cp "$work/$name.j2k" "$work/$name.jp2"
  run "$name grk" grk_decompress -H "$(nproc)" -i "$work/$name.j2k" -o "$work/$name-grk.bmp"
  run "$name opj" opj_decompress -threads "$(nproc)" -i "$work/$name.j2k" -o "$work/$name-opj.bmp"
  rm -f "$work/$name.bmp"
  run "$name pelmora" "$pelmora" c --replace "$work/$name.jp2"
  mv "$work/$name.bmp" "$work/$name-default.bmp"
  tools=(pelmora)
  if [ "$name" = single ]; then
    run "$name pelmora-1G" "$pelmora" c --replace --memory 1G "$work/$name.jp2"
    tools+=(pelmora-1G)
    if cmp -s "$work/$name.bmp" "$work/$name-default.bmp"; then
      echo "single: --memory 1G gives the same bytes as the whole decode" >&2
    else
      echo "single: --memory 1G DIFFERS from the whole decode" >&2
    fi
  fi
  for tool in grk opj "${tools[@]}"; do
    k="$name $tool"
    printf '%-8s %-16s %8.2f %9.0f' "$name" "$tool" "${t[$k]}" "$(ratio "${m[$k]}" 1024)"
    if [[ $tool == pelmora* ]]; then
      printf ' %8.2f %8.2f %8.2f %8.2f' "$(ratio "${t[$k]}" "${t[$name grk]}")" \
        "$(ratio "${m[$k]}" "${m[$name grk]}")" "$(ratio "${t[$k]}" "${t[$name opj]}")" \
        "$(ratio "${m[$k]}" "${m[$name opj]}")"
    fi
    echo
  done
  if cmp -s <(tail -c +55 "$work/$name-default.bmp") <(tail -c +55 "$work/$name-opj.bmp"); then
    echo "$name: pixels identical to opj_decompress" >&2
  else
    echo "$name: PIXELS DIFFER from opj_decompress" >&2
  fi
  rm -f "$work/$name"*.bmp
done
if [ "$runs" -gt 0 ]; then
  printf 'single --memory 1G / whole decode: time %.2f\n' \
    "$(ratio "${t[single pelmora-1G]}" "${t[single pelmora]}")"
fi
