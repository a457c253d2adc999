#!/usr/bin/env bash
# Builds the Debian package: a Release build of the program alone in
# build-package/ (or $PELMORA_PACKAGE_DIR), then cpack. Prints the .deb's path.
# Its dependencies are computed by dpkg-shlibdeps from the linked libraries.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORA_PACKAGE_DIR:-$root/build-package}
"$root/scripts/setup.sh"
for tool in dpkg-shlibdeps dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "$0: needs $tool (apt-get install dpkg-dev)" >&2; exit 1; }
done
# The maintainer field: DEBFULLNAME and DEBEMAIL as Debian's tools take them,
# else the author of the last commit.
maintainer=${PELMORA_MAINTAINER:-}
if [ -z "$maintainer" ] && [ -n "${DEBEMAIL:-}" ]; then
  maintainer="${DEBFULLNAME:-The Pelmora developers} <$DEBEMAIL>"
fi
[ -n "$maintainer" ] || maintainer=$(git -C "$root" log -1 --format='%an <%ae>' 2>/dev/null || true)
case $maintainer in
  *'<'*@*'>'*) ;;
  *) echo "$0: name the maintainer: DEBFULLNAME and DEBEMAIL, or PELMORA_MAINTAINER" >&2; exit 1 ;;
esac
case $maintainer in
  *@localhost*) echo "$0: the maintainer address '$maintainer' is not reachable" >&2; exit 1 ;;
esac
log=$build/package.log
mkdir -p "$build"
if ! {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORA_BUILD_TESTS=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
    -DPELMORA_DEBIAN_DOCS=ON "-DPELMORA_MAINTAINER=$maintainer" &&
    cmake --build "$build" --target pelmora pelmora-gui pelmora-desktop-entry pelmora-docs &&
    (cd "$build" && cpack -G DEB)
} >"$log" 2>&1; then
  cat "$log" >&2
  echo "package.sh: failed (log: $log)" >&2
  exit 1
fi
ls "$build"/pelmora_*.deb
