#!/usr/bin/env bash
# Starts the program in the user's own desktop session, with its service beside it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
exe="$build/bin/kestro-database-backup"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "run: the program is built ($exe), but there is no desktop session here (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "run: run 'make run' again from a terminal in your desktop session, or 'scripts/with-display.sh make run' to start it on a virtual display." >&2
  exit 1
fi
exec "$exe" "${@:2}"
