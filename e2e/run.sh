#!/usr/bin/env bash
# Runs the end-to-end scenarios of the real program against a built tree:
#   e2e/run.sh BUILD_DIR [pytest arguments...]
# Each scenario starts its own Xvfb, session bus, tray watcher and WebDriver, and ends them.
# Screenshots go to BUILD_DIR/e2e-screenshots, the programs' output to BUILD_DIR/e2e-logs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: e2e/run.sh BUILD_DIR [pytest arguments...]}
shift
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac

missing=()
for exe in kestro-database-backup kestro-api; do
  [ -x "$build/bin/$exe" ] || missing+=("$build/bin/$exe")
done
for tool in Xvfb dbus-daemon status-notifier-watcher WebKitWebDriver xdotool xwininfo import; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool (run scripts/install-deps.sh)")
done
if [ ${#missing[@]} -gt 0 ]; then
  printf 'e2e: missing %s\n' "${missing[@]}" >&2
  exit 1
fi

rm -rf "$build/e2e-screenshots" "$build/e2e-logs"
cd "$here"
export PYTHONDONTWRITEBYTECODE=1
# Debian's python3 with its pytest and selenium, whatever python3 comes first on PATH.
exec /usr/bin/python3 -m pytest -c "$here/pytest.ini" --rootdir "$here" --build-dir="$build" "$@"
