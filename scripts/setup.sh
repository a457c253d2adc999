#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: the package
# lists are refreshed only when something is missing, and sudo is used only when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format ccache desktop-file-utils
  libopenjp2-7-dev libopenjp2-tools liblcms2-dev libopenjph-dev openjph-tools grokj2k-tools
  qt6-base-dev libgl-dev
  libjpeg62-turbo-dev libtiff-dev libpng-dev libgif-dev zlib1g-dev
  libgtest-dev
  xvfb xauth time bc xdg-utils parallel
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
