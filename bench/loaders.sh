#!/bin/sh
# Time of loading a 12-megapixel BMP and a 12-megapixel JPEG 2000 code-stream
# into a 180 x 209 display box through pelmora-load, against peers run in the
# same session: opj_decompress (full decode) and ImageMagick's convert -resize
# (one resampling pass), when installed. Prints ratios (ours / peer); below 1
# means faster. Needs python3 (the picture generator) and, for the peers,
# libopenjp2-tools and imagemagick. Usage: bench/loaders.sh [BUILD_DIR]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
load=$build/Components/ImgPanel/pelmora-load
[ -x "$load" ] || { echo "pelmora-load not built in $build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

W=4000 H=3000
python3 "$root/bench/make_picture.py" "$work/big.bmp" $W $H
have_opj=no; command -v opj_compress >/dev/null 2>&1 && command -v opj_decompress >/dev/null 2>&1 && have_opj=yes
have_im=no; convert -version 2>/dev/null | grep -q ImageMagick && have_im=yes
if [ $have_opj = yes ]; then
    opj_compress -i "$work/big.bmp" -o "$work/big.j2k" -r 20 >/dev/null 2>&1
fi

# Best wall time of three runs, in seconds.
best() {
    b=
    for _ in 1 2 3; do
        s=$(date +%s.%N)
        "$@" >/dev/null 2>&1
        e=$(date +%s.%N)
        t=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.3f", e - s }')
        if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
    done
    echo "$b"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

bmp=$(best "$load" "$work/big.bmp" --box 180 209)
echo "pelmora-load BMP ${W}x${H} -> 180x209 box:      ${bmp}s"
if [ $have_im = yes ]; then
    im=$(best convert "$work/big.bmp" -resize 180x209 "$work/im.bmp")
    echo "convert -resize BMP:                             ${im}s   ratio $(ratio "$bmp" "$im")"
else
    echo "ImageMagick convert not installed: BMP peer skipped"
fi

if [ $have_opj = yes ]; then
    j2k=$(best "$load" "$work/big.j2k" --box 180 209)
    # The same thread count as our decoder driver, which uses every core.
    opj=$(best opj_decompress -threads ALL_CPUS -i "$work/big.j2k" -o "$work/dec.bmp")
    echo "pelmora-load J2K ${W}x${H} -> 180x209 box:      ${j2k}s"
    echo "opj_decompress full decode:                      ${opj}s   ratio $(ratio "$j2k" "$opj")"
    if [ $have_im = yes ]; then
        opj_decompress -threads ALL_CPUS -i "$work/big.j2k" -o "$work/dec.bmp" >/dev/null 2>&1
        rs=$(best convert "$work/dec.bmp" -resize 180x209 "$work/im2.bmp")
        peer=$(awk -v a="$opj" -v b="$rs" 'BEGIN { printf "%.3f", a + b }')
        echo "opj_decompress + convert -resize:                ${peer}s   ratio $(ratio "$j2k" "$peer")"
    fi
else
    echo "opj_compress/opj_decompress not installed: JPEG 2000 part skipped"
fi
