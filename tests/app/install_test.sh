#!/usr/bin/env bash
# install_test.sh CMAKE BUILD_DIR
# Installs BUILD_DIR into a temporary home's ~/.local and checks the exact file
# list, the desktop entry, the installed programs (a conversion and the
# companion GUI program found beside pelmora), a staged /usr install (DESTDIR)
# and uninstalling through the manifest.
set -euo pipefail
cmake_cmd=$1
build=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export HOME=$tmp/home XDG_DATA_HOME= XDG_CONFIG_HOME=
export PELMORA_REGISTRY=$tmp/registry
prefix=$HOME/.local
"$cmake_cmd" --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "install into $prefix"; }

expected=(
  bin/pelmora
  bin/pelmora-gui
  share/applications/pelmora.desktop
  share/doc/pelmora/LICENSE
  share/doc/pelmora/THIRD-PARTY.md
  share/icons/hicolor/128x128/apps/pelmora.png
  share/icons/hicolor/16x16/apps/pelmora.png
  share/icons/hicolor/24x24/apps/pelmora.png
  share/icons/hicolor/256x256/apps/pelmora.png
  share/icons/hicolor/32x32/apps/pelmora.png
  share/icons/hicolor/48x48/apps/pelmora.png
  share/icons/hicolor/64x64/apps/pelmora.png
  share/icons/hicolor/scalable/apps/pelmora.svg
  share/man/man1/pelmora-gui.1.gz
  share/man/man1/pelmora.1.gz
  share/thumbnailers/pelmora.thumbnailer
)
# Caches that the install renews for menus and file managers are not ours.
actual=$(cd "$prefix" && find . -type f ! -name mimeinfo.cache ! -name icon-theme.cache |
  sed 's|^\./||' | LC_ALL=C sort)
diff <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(echo "$actual") ||
  fail "installed files differ from the list above (< expected, > installed)"

# The entry starts the installed program, with its actions and file types.
entry=$prefix/share/applications/pelmora.desktop
grep -qxF "Exec=\"$prefix/bin/pelmora\" %f" "$entry" || fail "Exec of the entry: $(grep '^Exec' "$entry")"
grep -qxF "Exec=\"$prefix/bin/pelmora\" v %f" "$entry" || fail "View action"
grep -qxF "Exec=\"$prefix/bin/pelmora\" c %F" "$entry" || fail "Convert action"
grep -q '^MimeType=.*image/jp2;' "$entry" || fail "MimeType"
grep -qxF 'Icon=pelmora' "$entry" || fail "Icon"
! grep -q 'X-Pelmora-Generated' "$entry" || fail "the installed entry is marked as the program's own"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$entry" || fail "desktop-file-validate"
fi
# A file manager finds the entry for .jp2 files (the install renewed the cache).
if command -v xdg-mime >/dev/null && command -v update-desktop-database >/dev/null; then
  default=$(XDG_CURRENT_DESKTOP= XDG_DATA_DIRS=/usr/share xdg-mime query default image/jp2)
  [ "$default" = pelmora.desktop ] || fail "default application for image/jp2: '$default'"
fi
# The program's own entry writer leaves an installed entry alone.
if "$prefix/bin/pelmora" --install-desktop-entry >"$tmp/own.log" 2>&1; then
  fail "--install-desktop-entry replaced the installed entry"
fi
grep -qxF "Exec=\"$prefix/bin/pelmora\" %f" "$entry" || fail "the installed entry changed"

[ "$("$prefix/bin/pelmora" --version)" = "pelmora $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  fail "pelmora --version printed: $("$prefix/bin/pelmora" --version)"

# A 3 x 2 picture, encoded as a bare code-stream, converted by the installed pelmora.
mkdir "$tmp/pics"
printf 'P6\n3 2\n255\n' >"$tmp/pics/in.ppm"
printf '\377\000\000\000\377\000\000\000\377\377\377\377\000\000\000\200\200\200' >>"$tmp/pics/in.ppm"
opj_compress -n 1 -i "$tmp/pics/in.ppm" -o "$tmp/pics/in.j2k" >/dev/null
mv "$tmp/pics/in.j2k" "$tmp/pics/Sample.JP2"
(cd "$tmp/pics" && "$prefix/bin/pelmora" c Sample.JP2 </dev/null) || fail "pelmora c"
bmp=$tmp/pics/sample.bmp
[ -f "$bmp" ] || fail "no sample.bmp"
# 14 + 40 byte headers and two rows of 3 pixels padded to 12 bytes.
[ "$(head -c 2 "$bmp")" = BM ] && [ "$(stat -c %s "$bmp")" -eq $((54 + 2 * 12)) ] ||
  fail "sample.bmp is not a 3 x 2 24-bit BMP"
# Bottom row first: black, grey (lossless 5/3 wavelet, so exact), in blue-green-red.
[ "$(od -An -tx1 -j54 -N9 "$bmp" | tr -d ' \n')" = ffffff000000808080 ] ||
  fail "sample.bmp pixels: $(od -An -tx1 -j54 -N12 "$bmp")"

# The thumbnailer entry parses as a key file, and its Exec line, expanded as a
# file manager expands it (split like a shell, then %s, %i, %o put in), writes a
# PNG of the size asked for; with no home, no display and no settings, the input
# read-only at a path of its own.
mkdir -p "$tmp/thumb/in" "$tmp/thumb/out"
printf 'P6\n300\n200\n255\n' >"$tmp/thumb/big.ppm"
head -c 180000 /dev/zero | tr '\0' '\200' >>"$tmp/thumb/big.ppm"
opj_compress -i "$tmp/thumb/big.ppm" -o "$tmp/thumb/in/picture.jp2" >/dev/null
chmod 0444 "$tmp/thumb/in/picture.jp2"
chmod 0555 "$tmp/thumb/in"
python3 - "$prefix/share/thumbnailers/pelmora.thumbnailer" "$tmp/thumb" <<'PY' ||
import configparser, os, shlex, struct, subprocess, sys
entry, folder = sys.argv[1], sys.argv[2]
keys = configparser.ConfigParser(interpolation=None, strict=True)
keys.optionxform = str
keys.read(entry)
t = keys["Thumbnailer Entry"]
assert os.access(t["TryExec"], os.X_OK), t["TryExec"]
assert "image/jp2;" in t["MimeType"], t["MimeType"]
exec_line = t["Exec"].replace("\\\\", "\\")  # the key file's own escape
fields = {"%s": "64", "%i": folder + "/in/picture.jp2", "%o": folder + "/out/picture.png", "%%": "%"}
argv = []
for word in shlex.split(exec_line):
    for code, value in fields.items():
        word = word.replace(code, value)
    argv.append(word)
subprocess.run(argv, env={"PATH": "/usr/bin:/bin"}, check=True, cwd="/")
png = open(folder + "/out/picture.png", "rb").read()
assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
width, height = struct.unpack(">II", png[16:24])
assert (width, height) == (64, 43), (width, height)
PY
  fail "the thumbnailer entry's command"
chmod -R u+w "$tmp/thumb"

# The windowed modes run the installed pelmora-gui beside pelmora.
if QT_QPA_PLATFORM=offscreen "$prefix/bin/pelmora" v "$tmp/none.jp2" 2>"$tmp/v.log"; then
  fail "v of a missing file succeeded"
fi
! grep -q 'cannot start' "$tmp/v.log" || fail "pelmora-gui not found: $(cat "$tmp/v.log")"

# The manual pages are gzipped and read by man.
gzip -t "$prefix/share/man/man1/pelmora.1.gz" "$prefix/share/man/man1/pelmora-gui.1.gz" ||
  fail "manual pages are not gzip files"
zcat "$prefix/share/man/man1/pelmora.1.gz" | grep -q -- 'keep\\-going' || fail "pelmora.1.gz content"

# Uninstall: the manifest lists every installed file, and the menu cache no
# longer names the entry.
"$(dirname "$0")/../../scripts/uninstall.sh" "$build" >"$tmp/uninstall.log" 2>&1 ||
  { cat "$tmp/uninstall.log" >&2; fail "uninstall.sh"; }
left=$(find "$prefix" -type f ! -name mimeinfo.cache ! -name icon-theme.cache)
[ -z "$left" ] || fail "left after uninstalling: $left"
cache=$prefix/share/applications/mimeinfo.cache
if [ -f "$cache" ] && grep -q 'pelmora.desktop' "$cache"; then
  fail "mimeinfo.cache still names pelmora.desktop: $(grep pelmora "$cache")"
fi

# A package-style install: staged under DESTDIR, naming /usr.
DESTDIR=$tmp/stage "$cmake_cmd" --install "$build" --prefix /usr >"$tmp/stage.log" 2>&1 ||
  { cat "$tmp/stage.log" >&2; fail "staged install"; }
grep -qxF 'Exec="/usr/bin/pelmora" %f' "$tmp/stage/usr/share/applications/pelmora.desktop" ||
  fail "staged entry: $(grep '^Exec' "$tmp/stage/usr/share/applications/pelmora.desktop")"
[ -x "$tmp/stage/usr/bin/pelmora" ] || fail "staged pelmora"
grep -qxF 'Exec="/usr/bin/pelmora" thumbnail -s %s %i %o' \
  "$tmp/stage/usr/share/thumbnailers/pelmora.thumbnailer" || fail "staged thumbnailer entry"
echo "install test passed"
