#!/usr/bin/env bash
# Runs every test: the style checks (scripts/lint.sh), the C++ unit and display tests (ctest), the web interface's tests (vitest) and
# the end-to-end tests of the real program, and the backup service's tests again under the
# sanitizers (scripts/sanitize.sh, build folders beside $1). Expects a configured and built tree in $1 (default build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac
# The web tests, and the C++ tests that ask Node.js, run on the Node.js that the web build uses.
# shellcheck source=node-env.sh
source "$top/scripts/node-env.sh"
kestro_node_setup

status=0
echo "== lint"
bash "$top/scripts/lint.sh" || status=1

echo "== C++ tests (ctest)"
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-$(nproc)}" --timeout 600 || status=1

echo "== web tests (vitest)"
(cd "$top/web" && kestro_npm test) || status=1

echo "== end-to-end tests"
"$top/e2e/run.sh" "$build" || status=1

echo "== service tests under sanitizers"
bash "$top/scripts/sanitize.sh" "$build" || status=1

exit $status
