#!/usr/bin/env bash
# Builds the web interface into dist/, which the native build embeds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# The web build's tools need Node.js 20 or later; say so plainly rather than fail inside them.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
  echo "build-web: Node.js 20 or later is needed to build the web interface (found: $(node --version 2>/dev/null || echo none))" >&2
  exit 1
fi
cd web
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build
