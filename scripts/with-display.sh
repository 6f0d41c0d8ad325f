#!/usr/bin/env bash
# Runs a command under its own Xvfb display and a private D-Bus session bus,
# so GUI tests never touch the user's desktop or start stray bus daemons.
# Everything started here is ended by its process id when the command ends.
set -euo pipefail
if [ $# -eq 0 ]; then echo "usage: with-display.sh COMMAND [ARGS...]" >&2; exit 2; fi

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the given descriptor, so tests
# running side by side never race for one.
dispfile=$(mktemp)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$dispfile" >/dev/null 2>&1 &
pids+=($!)
disp=""
for _ in $(seq 1 200); do
  disp=$(tr -dc '0-9' <"$dispfile")
  [ -n "$disp" ] && break
  sleep 0.05
done
rm -f "$dispfile"
[ -n "$disp" ] || { echo "with-display: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$disp"

bus_info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile)
DBUS_SESSION_BUS_ADDRESS=$(echo "$bus_info" | sed -n 1p)
pids+=("$(echo "$bus_info" | sed -n 2p)")
export DBUS_SESSION_BUS_ADDRESS
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export NO_AT_BRIDGE=1
export GDK_BACKEND=x11

"$@"
