#!/usr/bin/env bash
# Benchmark (not a test): converts a 12-megapixel corpus with `pelmora c` and with
# OpenJPEG's opj_decompress (and grk_decompress when installed) in the same run,
# several times each, and prints the median wall time, the peak memory and the
# ratios pelmora / peer. The high-throughput rows (ht-*, made with ojph_compress)
# also run OpenJPH's ojph_expand, and pelmora-bench-ht: the OpenJPH band
# decode alone, writing a BMP file band by band.
#   bench/convert.sh [RUNS]      (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORA_BUILD_DIR:-$root/build}
runs=${1:-5}
"$root/scripts/setup.sh"
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (Debian package time)" >&2; exit 1; }
"$root/scripts/build.sh" >/dev/null
cmake --build "$build" --target pelmora-bench-ht >/dev/null
pelmora=$build/app/pelmora
work=$(mktemp -d /tmp/pelmora-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export PELMORA_REGISTRY=$work/registry

echo "making the corpus in $work ..." >&2
"$build/bench/pelmora-benchgen" 4000 3000 "$work/picture.ppm"
opj_compress -i "$work/picture.ppm" -o "$work/lossless.j2k" >/dev/null
opj_compress -i "$work/picture.ppm" -o "$work/lossy.j2k" -I -r 20 >/dev/null
opj_compress -i "$work/picture.ppm" -o "$work/tiled.j2k" -I -r 20 -t 512,512 >/dev/null
ojph_compress -i "$work/picture.ppm" -o "$work/ht-lossless.j2c" -reversible true >/dev/null
ojph_compress -i "$work/picture.ppm" -o "$work/ht-lossy.j2c" -qstep 0.02 >/dev/null
# The lossy code-stream in the JP2 boxes: signature, file type, header (4000 x 3000,
# three 8-bit components, sRGB) and a code-stream box that runs to the end.
{ printf '\x00\x00\x00\x0cjP  \r\n\x87\n\x00\x00\x00\x14ftypjp2 \x00\x00\x00\x00jp2 '
  printf '\x00\x00\x00\x2djp2h\x00\x00\x00\x16ihdr\x00\x00\x0b\xb8\x00\x00\x0f\xa0\x00\x03\x07\x07\x00\x00'
  printf '\x00\x00\x00\x0fcolr\x01\x00\x00\x00\x00\x00\x10\x00\x00\x00\x00jp2c'
  cat "$work/lossy.j2k"; } > "$work/boxed.j2k"

# Prints "seconds kilobytes" of one run of the command.
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1 </dev/null
  cat "$work/time"
}

# Median of the numbers on standard input.
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

peers=(opj)
command -v grk_decompress >/dev/null && peers+=(grk)

# Samples that differ between two pictures (BMP of either row order, or PPM).
compare() {
  python3 - "$1" "$2" <<'PY'
import sys
def load(path):
    d = open(path, 'rb').read()
    if d[:2] == b'BM':
        off, w, h = (int.from_bytes(d[a:a + 4], 'little', signed=True) for a in (10, 18, 22))
        stride = (w * 3 + 3) & ~3
        rows = [d[off + i * stride:off + i * stride + w * 3] for i in range(abs(h))]
        px = bytearray(b''.join(rows[::-1] if h > 0 else rows))
        px[0::3], px[2::3] = px[2::3], px[0::3]
        return w, abs(h), bytes(px)
    f = d.split(maxsplit=4)
    w, h = int(f[1]), int(f[2])
    return w, h, f[4][-w * h * 3:]
a, b = load(sys.argv[1]), load(sys.argv[2])
if a[:2] != b[:2]:
    print('sizes differ')
else:
    d = [abs(x - y) for x, y in zip(a[2], b[2]) if x != y]
    print(f'{len(d)} of {len(a[2])} samples differ' + (f', by at most {max(d)}' if d else ''))
PY
}

printf '%-11s %-10s %9s %11s %9s %9s\n' file tool "time s" "peak MB" "t ratio" "mem ratio"
declare -A own_t=() own_m=()
for name in lossless lossy tiled boxed ht-lossless ht-lossy; do
  own=(pelmora)
  others=("${peers[@]}")
  if [[ $name == ht-* ]]; then
    cp "$work/$name.j2c" "$work/$name.j2k"
    own+=(pelmora-ht)
    others+=(ojph)
  fi
  cp "$work/$name.j2k" "$work/$name.jp2"
  declare -A t=() m=()
  for tool in "${own[@]}" "${others[@]}"; do : > "$work/t-$tool.txt"; : > "$work/m-$tool.txt"; done
  # The tools take turns run by run, so that a machine whose speed drifts
  # slows them alike.
  for ((i = 0; i < runs; i++)); do
    for tool in "${own[@]}" "${others[@]}"; do
      case $tool in
        pelmora) rm -f "$work/$name.bmp"; r=$(measure "$pelmora" c "$work/$name.jp2") ;;
        opj) r=$(measure opj_decompress -threads ALL_CPUS -i "$work/$name.j2k" -o "$work/$name-peer.bmp") ;;
        grk) r=$(measure grk_decompress -H "$(nproc)" -i "$work/$name.j2k" -o "$work/$name-peer.bmp") ;;
        pelmora-ht) r=$(measure "$build/bench/pelmora-bench-ht" "$work/$name.j2k" "$work/$name-ht.bmp") ;;
        ojph) r=$(measure ojph_expand -i "$work/$name.j2c" -o "$work/$name-ojph.ppm") ;;
      esac
      echo "${r% *}" >> "$work/t-$tool.txt"; echo "${r#* }" >> "$work/m-$tool.txt"
    done
  done
  for tool in "${own[@]}" "${others[@]}"; do
    t[$tool]=$(median < "$work/t-$tool.txt"); m[$tool]=$(median < "$work/m-$tool.txt")
  done
  for tool in "${own[@]}" "${others[@]}"; do
    printf '%-11s %-10s %9.3f %11.1f\n' "$name" "$tool" "${t[$tool]}" "$(echo "${m[$tool]} / 1024" | bc -l)"
  done
  for mine in "${own[@]}"; do
    for tool in "${others[@]}"; do
      printf '%-11s %-10s %9s %11s %9.2f %9.2f\n' "$name" "$mine/$tool" "" "" \
        "$(echo "${t[$mine]} / ${t[$tool]}" | bc -l)" "$(echo "${m[$mine]} / ${m[$tool]}" | bc -l)"
    done
  done
  own_t[$name]=${t[pelmora]}; own_m[$name]=${m[pelmora]}
  # The two conversions must agree byte for byte on the pixels.
  if cmp -s <(tail -c +55 "$work/$name.bmp") <(tail -c +55 "$work/$name-peer.bmp"); then
    echo "$name: pixels identical to opj_decompress" >&2
  else
    echo "$name: PIXELS DIFFER from the peer's output" >&2
  fi
  if [[ $name == ht-* ]]; then
    echo "$name: pelmora-ht against ojph_expand: $(compare "$work/$name-ht.bmp" "$work/$name-ojph.ppm")" >&2
    echo "$name: pelmora-ht against ${peers[-1]}: $(compare "$work/$name-ht.bmp" "$work/$name-peer.bmp")" >&2
  fi
  unset t m
done
# The same code-stream boxed and bare: the boxes must cost nothing.
printf '%-11s %-10s %9s %11s %9.2f %9.2f\n' boxed/bare pelmora "" "" \
  "$(echo "${own_t[boxed]} / ${own_t[lossy]}" | bc -l)" "$(echo "${own_m[boxed]} / ${own_m[lossy]}" | bc -l)"
