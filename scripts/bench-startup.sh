#!/usr/bin/env bash
# Prints the start-up figures (e2e/bench/startup.py): time from start to the main page loaded,
# the memory of the program's processes, the page's fetch() and the Control Center's polling,
# each next to its yardstick (a bare GTK window with one WebKitGTK view loading the same dist/
# through the same scheme, or the program itself with less work kept), interleaved in the same
# run, with their ratios. Asserts nothing.
#
#   scripts/bench-startup.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
runs=${2:-5}
case "$build" in /*) ;; *) build="$top/$build" ;; esac

for exe in kestro-database-backup kestro-api; do
  [ -x "$build/bin/$exe" ] || { echo "bench-startup: $build/bin/$exe not found; build first" >&2; exit 1; }
done
[ -f "$top/dist/index.html" ] || { echo "bench-startup: dist/ not built (scripts/build-web.sh)" >&2; exit 1; }

# The yardstick, built here from its one source file.
bare="$build/e2e-bench/bare-webview"
src="$top/e2e/bench/bare-webview.c"
if [ ! -x "$bare" ] || [ "$src" -nt "$bare" ]; then
  mkdir -p "$(dirname "$bare")"
  # shellcheck disable=SC2046
  cc -O2 -Wall -Wextra -o "$bare" "$src" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
fi

PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 "$top/e2e/bench/startup.py" "$build" "$bare" "$runs"
