#!/usr/bin/env bash
# Installs what is missing, builds the program alone (pelmora, pelmora-gui and
# the decode process pelmora-decode, Release, in build-release/ or
# $PELMORA_RUN_DIR) and starts pelmora with the given arguments. Quiet when
# there is nothing to build; the build's output goes to build.log in the build
# folder and is shown only when the build fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORA_RUN_DIR:-$root/build-release}
log=$build/build.log
"$root/scripts/setup.sh"
mkdir -p "$build"

# Shows ninja's "[done/total]" lines as one updating line on a terminal.
progress() {
  if [ -t 2 ]; then
    local line shown=
    while IFS= read -r line; do
      case $line in
        \[*/*\]*)
          printf '\r\033[KBuilding Pelmora %s' "${line%%]*}]" >&2
          shown=1
          ;;
      esac
    done
    [ -z "$shown" ] || printf '\r\033[K' >&2
  else
    cat >/dev/null
  fi
}

build() {
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPELMORA_BUILD_TESTS=OFF || return
  fi
  NINJA_STATUS='[%f/%t] ' cmake --build "$build" --target pelmora pelmora-gui pelmora-desktop-entry
}

set +e
build 2>&1 | tee "$log" | progress
status=${PIPESTATUS[0]}
set -e
if [ "$status" -ne 0 ]; then
  cat "$log" >&2
  echo "run.sh: the build failed (log: $log)" >&2
  exit "$status"
fi
exec "$build/app/pelmora" "$@"
