#!/usr/bin/env bash
# Starts pelmora under a virtual X server and saves a picture of the screen.
#   scripts/screenshot.sh OUT.png [PELMORA ARGUMENTS...]
# PELMORA_SHOT_DELAY (seconds, default 3) is the wait before the picture is taken.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PELMORA_BUILD_DIR:-$root/build}
[ $# -ge 1 ] || { echo "usage: $0 OUT.png [pelmora arguments...]" >&2; exit 2; }
out=$(realpath -m "$1")
shift
"$root/scripts/setup.sh"
"$root/scripts/build.sh" >/dev/null

display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$app" "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.1; done

export DISPLAY=$display
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
export PELMORA_REGISTRY=${PELMORA_REGISTRY:-$(mktemp -d)/registry}
"$build/app/pelmora" "$@" &
app=$!
sleep "${PELMORA_SHOT_DELAY:-3}"
"$build/tests/app/pelmora-grab" "$out"
echo "$out"
