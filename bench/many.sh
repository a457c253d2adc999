#!/usr/bin/env bash
# Benchmark (not a test): converts 24 files of 3 megapixels (12 lossy 1:20, 12
# lossless) with `pelmora c` (default jobs, and -j 1), with grk_decompress over the
# folder (installed here when missing) and with opj_decompress in a loop, in the
# same run, several times each. Prints the median wall time, CPU time and peak
# memory of each, and the ratios of pelmora's default run to each.
#   bench/many.sh [RUNS]      (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORA_BUILD_DIR:-$root/build}
runs=${1:-3}
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
command -v opj_compress >/dev/null || { echo "needs opj_compress (libopenjp2-tools)" >&2; exit 1; }
if ! command -v grk_decompress >/dev/null; then
  sudo=; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get install -y grokj2k-tools >/dev/null 2>&1 ||
    { $sudo apt-get update >/dev/null && $sudo apt-get install -y grokj2k-tools >/dev/null; } ||
    echo "grk_decompress could not be installed; going on without it" >&2
fi
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target pelmora pelmora-benchgen >/dev/null
pelmora=$build/app/pelmora
work=$(mktemp -d /tmp/pelmora-many.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PELMORA_REGISTRY=$work/registry

echo "making the corpus in $work ..." >&2
"$build/bench/pelmora-benchgen" 2000 1500 "$work/picture.ppm"
opj_compress -i "$work/picture.ppm" -o "$work/lossless.j2k" >/dev/null
opj_compress -i "$work/picture.ppm" -o "$work/lossy.j2k" -I -r 20 >/dev/null
mkdir "$work/in" "$work/peer-in" "$work/out"
for i in $(seq -w 1 12); do
  for kind in lossy lossless; do
    cp "$work/$kind.j2k" "$work/in/$kind-$i.jp2"
    cp "$work/$kind.j2k" "$work/peer-in/$kind-$i.j2k"
  done
done

# Prints "wall cpu kilobytes" of one run of the command.
measure() {
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >/dev/null 2>&1 </dev/null
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/time"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
opj_loop() {
  for f in "$work"/peer-in/*.j2k; do
    opj_decompress -threads ALL_CPUS -i "$f" -o "$work/out/$(basename "$f" .j2k).bmp" >/dev/null
  done
}
export -f opj_loop
export work

tools=(pelmora pelmora-j1 opj-loop)
command -v grk_decompress >/dev/null && tools+=(grk)
declare -A t=() c=() m=()
for tool in "${tools[@]}"; do : > "$work/t-$tool.txt"; : > "$work/c-$tool.txt"; : > "$work/m-$tool.txt"; done
# The tools take turns run by run, so that a machine whose speed drifts slows
# them alike.
for ((i = 0; i < runs; i++)); do
  for tool in "${tools[@]}"; do
    rm -f "$work"/in/*.bmp "$work"/out/*
    case $tool in
      pelmora) r=$(measure "$pelmora" c --replace "$work"/in/*.jp2) ;;
      pelmora-j1) r=$(measure "$pelmora" c --replace -j 1 "$work"/in/*.jp2) ;;
      opj-loop) r=$(measure bash -c opj_loop) ;;
      grk) r=$(measure grk_decompress -H "$(nproc)" -y "$work/peer-in" -a "$work/out" -O bmp) ;;
    esac
    read -r wall cpu kb <<<"$r"
    echo "$wall" >> "$work/t-$tool.txt"; echo "$cpu" >> "$work/c-$tool.txt"; echo "$kb" >> "$work/m-$tool.txt"
    if [ "$tool" = pelmora ]; then
      cp "$work/in/lossy-01.bmp" "$work/pelmora-lossy.bmp"
      cp "$work/in/lossless-01.bmp" "$work/pelmora-lossless.bmp"
    fi
  done
done
for tool in "${tools[@]}"; do
  t[$tool]=$(median < "$work/t-$tool.txt"); c[$tool]=$(median < "$work/c-$tool.txt")
  m[$tool]=$(median < "$work/m-$tool.txt")
done

budget_kb=$(awk '/MemTotal/ {print int($2 / 4)}' /proc/meminfo)
echo "24 files of 2000 x 1500 (12 lossy 1:20, 12 lossless), $(nproc) cores, medians of $runs runs"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews wall times)"
printf '%-11s %8s %8s %9s %12s %12s\n' tool "wall s" "CPU s" "peak MB" "pelmora/it" "mem ratio"
for tool in "${tools[@]}"; do
  printf '%-11s %8.2f %8.2f %9.1f' "$tool" "${t[$tool]}" "${c[$tool]}" "$(echo "${m[$tool]} / 1024" | bc -l)"
  if [ "$tool" != pelmora ]; then
    printf ' %12.2f %12.2f' "$(echo "${t[pelmora]} / ${t[$tool]}" | bc -l)" "$(echo "${m[pelmora]} / ${m[$tool]}" | bc -l)"
  fi
  echo
done
printf 'memory budget for pictures in flight: %.0f MB; pelmora peak %.1f MB\n' \
  "$(echo "$budget_kb / 1024" | bc -l)" "$(echo "${m[pelmora]} / 1024" | bc -l)"
if [ -n "${t[grk]:-}" ]; then
  ratio=$(echo "${t[pelmora]} / ${t[grk]}" | bc -l)
  if [ "$(echo "$ratio <= 0.75" | bc -l)" = 1 ]; then verdict=met; else verdict="NOT met"; fi
  printf 'target: at most 0.75 x grk_decompress time: %.2f, %s\n' "$ratio" "$verdict"
fi
# The pixels must agree with OpenJPEG's own decoder.
for kind in lossy lossless; do
  opj_decompress -i "$work/$kind.j2k" -o "$work/$kind-peer.bmp" >/dev/null 2>&1
  if cmp -s <(tail -c +55 "$work/pelmora-$kind.bmp") <(tail -c +55 "$work/$kind-peer.bmp"); then
    echo "$kind: pixels identical to opj_decompress" >&2
  else
    echo "$kind: PIXELS DIFFER from opj_decompress" >&2
  fi
done
