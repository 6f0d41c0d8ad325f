#!/usr/bin/env bash
# Starts the program in the user's own desktop session, with its service beside it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
exe="$build/bin/kestro-database-backup"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no desktop session here (DISPLAY is not set); start it from your desktop, or use scripts/with-display.sh for a virtual one" >&2
  exit 1
fi
exec "$exe" "${@:2}"
