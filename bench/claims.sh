#!/usr/bin/env bash
# Benchmark (not a test): files whose headers claim far more than they hold
# (huge pictures, 65535 tiles with no data, 16384 components), made by
# pelmora-craft, converted by `pelmora c` and by opj_decompress in the same
# run, each limited to 8 GiB of address space. Prints the median wall time
# and peak memory of each, the ratios pelmora / opj_decompress, and whether
# pelmora kept to 1 s and 100 MiB. Then 65535 tiles of one pixel holding data,
# against opj_decompress.
#   bench/claims.sh [RUNS]      (default 3)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORA_BUILD_DIR:-$root/build}
runs=${1:-3}
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
command -v opj_decompress >/dev/null || sudo apt-get install -y libopenjp2-tools >/dev/null
if [ -z "${PELMORA_NO_BUILD:-}" ]; then
  cmake --build "$build" --target pelmora pelmora-craft pelmora-benchgen >/dev/null
fi
pelmora=$build/app/pelmora
work=$(mktemp -d /tmp/pelmora-claims.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PELMORA_REGISTRY=$work/registry
mkdir "$work/in"
"$build/fuzz/pelmora-craft" "$work/in" >/dev/null

# Every run is limited to 8 GiB of address space: opj_decompress takes over
# 20 GB on some of these files, which would starve the machine.
limit_kib=$((8 << 20))
measure() { # "seconds kilobytes" of one run; the command may fail
  /usr/bin/time -f "%e %M" -o "$work/time" bash -c 'ulimit -v '"$limit_kib"'; exec "$@"' run "$@" \
    >/dev/null 2>&1 </dev/null || true
  tail -n 1 "$work/time"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
run() { # prints "seconds MiB", medians over the runs
  : >"$work/t.txt"; : >"$work/m.txt"
  for ((i = 0; i < runs; i++)); do
    local r; r=$(measure "$@")
    echo "${r% *}" >>"$work/t.txt"; echo "${r#* }" >>"$work/m.txt"
  done
  echo "$(median <"$work/t.txt") $(echo "$(median <"$work/m.txt") / 1024" | bc -l)"
}

printf '%-34s %8s %8s %8s %8s %8s %8s  %s\n' file "pel s" "pel MiB" "opj s" "opj MiB" "t/opj" "m/opj" "<=1s,<=100MiB"
for f in "$work"/in/*.j2k "$work"/in/*.jp2 "$work"/in/*.j2c; do
  name=$(basename "$f")
  read -r pt pm < <(run "$pelmora" c --replace "$f")
  read -r ot om < <(run opj_decompress -i "$f" -o "$work/opj.bmp")
  kept=$(echo "$pt <= 1 && $pm <= 100" | bc -l)
  printf '%-34s %8.2f %8.0f %8.2f %8.0f %8.2f %8.2f  %s\n' "$name" "$pt" "$pm" "$ot" "$om" \
    "$(echo "$pt / ($ot + 0.005)" | bc -l)" "$(echo "$pm / $om" | bc -l)" \
    "$([ "$kept" = 1 ] && echo yes || echo NO)"
  rm -f "$work"/*.bmp "$work"/in/*.bmp
done

# 65535 tiles of one pixel that do hold data: decoded, against opj_decompress
# (target: at most 1.5 times its time and memory).
"$build/bench/pelmora-benchgen" 255 257 "$work/tiles.ppm" 2>/dev/null
opj_compress -i "$work/tiles.ppm" -o "$work/tiles-65535.j2k" -t 1,1 -n 1 >/dev/null 2>&1
read -r pt pm < <(run "$pelmora" c --replace "$work/tiles-65535.j2k")
read -r ot om < <(run opj_decompress -i "$work/tiles-65535.j2k" -o "$work/opj.bmp")
echo
printf '%-34s %8s %8s %8s %8s %8s %8s  %s\n' file "pel s" "pel MiB" "opj s" "opj MiB" "t/opj" "m/opj" "<=1.5x"
kept=$(echo "$pt <= 1.5 * $ot && $pm <= 1.5 * $om" | bc -l)
printf '%-34s %8.2f %8.0f %8.2f %8.0f %8.2f %8.2f  %s\n' tiles-65535.j2k "$pt" "$pm" "$ot" "$om" \
  "$(echo "$pt / ($ot + 0.005)" | bc -l)" "$(echo "$pm / $om" | bc -l)" \
  "$([ "$kept" = 1 ] && echo yes || echo NO)"
