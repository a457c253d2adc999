#!/usr/bin/env bash
# Installs what is missing, builds, and starts pelmora with the given arguments.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" >&2
exec "${PELMORA_BUILD_DIR:-$root/build}/app/pelmora" "$@"
