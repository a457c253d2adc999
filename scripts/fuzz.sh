#!/usr/bin/env bash
# Builds one libFuzzer target in build-fuzz (clang, address and undefined-
# behaviour sanitizers) and runs it for SECONDS under nice.
#   scripts/fuzz.sh TARGET SECONDS [extra libFuzzer options]
# TARGET: j2k jp2 ht convert bmp ico gif png tiff wic preview_bmp. Seeds come
# from the target's regression folder (fuzz/regression/TARGET), the shared test
# corpus ($PELMORA_TESTDATA, else ../shared/testdata) plus cut points of a few
# valid files; what the fuzzer finds new stays in build-fuzz/corpus/TARGET,
# crashing inputs land in build-fuzz/findings/TARGET. A finding is kept by
# copying it into the regression folder with its outcome in the MANIFEST
# there; the normal build replays those folders in ctest.
# The targets' own notes on stderr are closed off; libFuzzer and the
# sanitizers still report there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=${1:?usage: scripts/fuzz.sh TARGET SECONDS}
seconds=${2:?usage: scripts/fuzz.sh TARGET SECONDS}
shift 2
build=${PELMORA_FUZZ_BUILD_DIR:-$root/build-fuzz}
data=${PELMORA_TESTDATA:-$root/../shared/testdata}

if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPELMORA_FUZZ=ON -DPELMORA_BUILD_GUI=OFF -DPELMORA_BUILD_TESTS=OFF >/dev/null
fi
nice cmake --build "$build" --target "fuzz_$target"

seeds=$build/seeds/$target
corpus=$build/corpus/$target
findings=$build/findings/$target
mkdir -p "$seeds" "$corpus" "$findings"

# Copies the files of the named corpus folders (up to 100 KB each) as seeds.
take() {
    for dir in "$@"; do
        [ -d "$data/$dir" ] || continue
        for f in "$data/$dir"/*; do
            [ -f "$f" ] || continue
            case $(basename "$f") in COPYRIGHT | README | *.txt | *.pdf) continue ;; esac
            [ "$(stat -c %s "$f")" -le 102400 ] && cp "$f" "$seeds/$dir-$(basename "$f")"
        done
    done
    return 0
}
# Sixteen cut points of one file: where damaged input most often goes wrong.
cuts() {
    [ -f "$1" ] || return 0
    local size step n
    size=$(stat -c %s "$1")
    step=$((size / 16 + 1))
    for ((n = step; n < size; n += step)); do
        head -c "$n" "$1" >"$seeds/cut-$n-$(basename "$1")"
    done
    head -c $((size - 2)) "$1" >"$seeds/cut-end-$(basename "$1")"
}

regression=$root/fuzz/regression/$target
if [ -d "$regression" ]; then
    find "$regression" -type f ! -name MANIFEST -exec cp {} "$seeds" \;
fi

case $target in
convert) take j2k j2k-bad jp2 jp2-real; cuts "$data/j2k/p0_01.j2k"; cuts "$data/jp2-real/file1.jp2" ;;
j2k) take j2k j2k-bad; cuts "$data/j2k/p0_01.j2k"; cuts "$data/j2k/p1_04.j2k" ;;
jp2) take jp2 jp2-real; cuts "$data/jp2-real/file1.jp2"; cuts "$data/jp2-real/subsampling_1.jp2" ;;
ht)
    # High-throughput code-streams made here with ojph_compress (openjph-tools)
    # from a small picture: reversible, irreversible and tiled.
    python3 -c 'import sys; sys.stdout.buffer.write(b"P6 48 40 255\n" + bytes((x * 5 + y * 3 + c * 80) % 256 for y in range(40) for x in range(48) for c in range(3)))' >"$seeds/small.ppm"
    ojph_compress -i "$seeds/small.ppm" -o "$seeds/rev.j2c" -reversible true -num_decomps 3 >/dev/null
    ojph_compress -i "$seeds/small.ppm" -o "$seeds/irr.j2c" -qstep 0.05 >/dev/null
    ojph_compress -i "$seeds/small.ppm" -o "$seeds/tiled.j2c" -reversible true -tile_size '{16,16}' -num_decomps 2 >/dev/null
    rm "$seeds/small.ppm"
    for f in "$seeds"/*.j2c; do cuts "$f"; done ;;
bmp | preview_bmp) take bmp; cuts "$data/bmp/issue203-33x33-bgr.bmp"; cuts "$data/bmp/issue203-rle8.bmp" ;;
png) take png; cuts "$data/png/basn2c08.png" ;;
tiff) take tif; cuts "$data/tif/flower-rgb-contig-08.tif" ;;
ico | gif)
    # The corpus has neither: small ones are made here.
    python3 - "$target" "$data/bmp/issue203-32x32-bgr.bmp" "$seeds" <<'PY'
import struct, sys
kind, bmp, out = sys.argv[1:]
if kind == "gif":
    # 4 x 4, two colours, one LZW-coded image; and the same with a second frame.
    head = b"GIF89a" + struct.pack("<HHBBB", 4, 4, 0x80, 0, 0) + b"\x00\x00\x00\xff\xff\xff"
    image = b"\x2c" + struct.pack("<HHHHB", 0, 0, 4, 4, 0) + b"\x02\x05\x84\x1d\x81\x7a\x50\x00"
    open(out + "/small.gif", "wb").write(head + image + b"\x3b")
    gce = b"\x21\xf9\x04\x00\x0a\x00\x00\x00"
    open(out + "/two-frames.gif", "wb").write(head + gce + image + gce + image + b"\x3b")
else:
    dib = open(bmp, "rb").read()[14:]
    w, h = struct.unpack_from("<ii", dib, 4)
    dib = dib[:8] + struct.pack("<i", 2 * h) + dib[12:] + bytes(((w + 31) // 32 * 4) * h)
    entry = struct.pack("<BBBBHHII", w, h, 0, 0, 1, 24, len(dib), 22)
    open(out + "/icon.ico", "wb").write(struct.pack("<HHH", 0, 1, 1) + entry + dib)
PY
    for f in "$seeds"/*; do cuts "$f"; done ;;
wic)
    # Sample files written by the normal build (tests/ImgPanel's wic_samples).
    samples=${PELMORA_BUILD_DIR:-$root/build}/tests/ImgPanel/wic-samples
    [ -d "$samples" ] && find "$samples" -type f ! -name stamp -exec cp {} "$seeds" \;
    for f in "$seeds"/*; do [ -f "$f" ] && cuts "$f"; done ;;
*) echo "unknown target $target" >&2; exit 2 ;;
esac

exec nice -n 19 "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=60 \
    -rss_limit_mb=3072 -malloc_limit_mb=2048 -print_final_stats=1 -close_fd_mask=2 \
    -artifact_prefix="$findings/" "$@" "$corpus" "$seeds"
