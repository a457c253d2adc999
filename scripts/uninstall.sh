#!/usr/bin/env bash
# Removes what "cmake --install" installed, as listed in the build's
# install_manifest.txt (default: build-release/), then renews the menu and
# icon caches of the folders it removed from, so that no cache names a file
# that is gone. Run it with sudo for an install under /usr/local.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-release}
manifest=$build/install_manifest.txt
[ -f "$manifest" ] || { echo "uninstall.sh: no $manifest (nothing was installed from there)" >&2; exit 1; }
declare -A folders=()
while IFS= read -r file || [ -n "$file" ]; do
  [ -n "$file" ] || continue
  if [ -e "$file" ] || [ -L "$file" ]; then
    rm -- "$file"
    echo "removed $file"
  fi
  case $file in
    */share/applications/*) folders[$(dirname "$file")]=desktop ;;
    */share/icons/hicolor/*) folders[${file%%/share/icons/hicolor/*}/share/icons/hicolor]=icons ;;
  esac
done <"$manifest"
for folder in "${!folders[@]}"; do
  [ -d "$folder" ] || continue
  if [ "${folders[$folder]}" = desktop ] && command -v update-desktop-database >/dev/null; then
    update-desktop-database -q "$folder"
  elif [ "${folders[$folder]}" = icons ] && [ -f "$folder/index.theme" ] &&
    command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache -q -t "$folder"
  fi
done
