#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: the package
# lists are refreshed only when something is missing, and sudo is used only when not root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang-format ccache desktop-file-utils
  libopenjp2-7-dev libopenjp2-tools liblcms2-dev libopenjph-dev openjph-tools grokj2k-tools
  qt6-base-dev libgl-dev
  libjpeg62-turbo-dev libtiff-dev libpng-dev libgif-dev zlib1g-dev libseccomp-dev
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

# One line per step on the terminal; apt's own output goes to the log, which
# is shown only when a step fails.
log=${PELMORA_SETUP_LOG:-${TMPDIR:-/tmp}/pelmora-setup.log}
: >"$log"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
step() {
  local what=$1
  shift
  echo "setup.sh: $what" >&2
  if ! "$@" >>"$log" 2>&1; then
    cat "$log" >&2
    echo "setup.sh: failed: $what (log: $log)" >&2
    exit 1
  fi
}
step "refreshing the package lists" "${sudo_cmd[@]}" apt-get update -q
step "installing ${missing[*]}" "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends \
  "${missing[@]}"
echo "setup.sh: done (log: $log)" >&2
