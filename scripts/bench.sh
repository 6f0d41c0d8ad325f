#!/usr/bin/env bash
# Prints the program's figures, each next to its yardstick measured in the same run: the asset
# store, the command bridge, the backup service and the start-up. Asserts nothing.
# Expects a built tree in $1 (default build).
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$top/$build" ;; esac

find_bin() { find "$build" -type f -name "$1" -perm -u+x 2>/dev/null | head -n 1; }

echo "== embedded asset store"
ninja -C "$build" kestro_asset_bench >/dev/null && "$(find_bin kestro_asset_bench)"

echo "== command bridge"
ninja -C "$build" bridge_bench >/dev/null && "$(find_bin bridge_bench)"

echo "== backup service"
bash "$top/service/bench/bench-service.sh" "$build"
bash "$top/service/bench/bench-engines.sh" "$build"
PYTHONDONTWRITEBYTECODE=1 python3 "$top/service/bench/service_figures.py" "$build/bin/kestro-api"
PYTHONDONTWRITEBYTECODE=1 python3 "$top/service/bench/http_figures.py" "$build/bin/kestro-api"
PYTHONDONTWRITEBYTECODE=1 python3 "$top/service/bench/backup_figures.py" "$build/bin/kestro-api"

echo "== start-up and memory"
bash "$top/scripts/bench-startup.sh" "$build"
