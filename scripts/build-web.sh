#!/usr/bin/env bash
# Builds the web interface into dist/, which the native build embeds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [ -f web/package.json ]; then
  cd web
  if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    npm ci --no-audit --no-fund
  fi
  npm run build
else
  # No web project yet: embed the small stand-in pages kept with the tools.
  rm -rf "$top/dist"
  cp -r "$top/tools/standin-dist" "$top/dist"
fi
