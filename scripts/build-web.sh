#!/usr/bin/env bash
# Builds the web interface into dist/, which the native build embeds. Installs the web's npm
# packages first where they are missing, outdated or incomplete, and leaves dist/ alone (so the
# native build has nothing to redo) when no input of the web build changed since it was made.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=node-env.sh
source "$top/scripts/node-env.sh"
kestro_node_setup
cd "$top/web"

# The installed packages are taken as whole when npm finished installing this lockfile and every
# tool loads, its native part included.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  why="web/node_modules is missing or older than web/package-lock.json"
elif ! why=$(node scripts/check-tools.mjs 2>&1); then
  why="web/node_modules is incomplete (${why//$'\n'/; })"
else
  why=
fi
if [ -n "$why" ]; then
  echo "build-web: $why; installing the web interface's npm packages (npm ci)"
  kestro_npm ci --no-audit --no-fund
  if ! why=$(node scripts/check-tools.mjs 2>&1); then
    echo "build-web: npm ci left web/node_modules incomplete: ${why//$'\n'/; }" >&2
    exit 1
  fi
fi

# Everything the web build reads, less the installed packages and the pictures it draws itself.
fingerprint() {
  local generated
  generated=$(sed -n 's|^/|./|p' .gitignore)
  { node --version
    find . -path ./node_modules -prune -o -type f -print | grep -vxF "$generated" | LC_ALL=C sort |
      xargs -d '\n' sha256sum
  } | sha256sum | cut -d' ' -f1
}
stamp="node_modules/.kestro-dist-inputs"
now=$(fingerprint)
if [ -f "$top/dist/index.html" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$now" ] &&
   [ -z "$(find "$top/dist" -newer "$stamp" -print -quit)" ]; then
  echo "build-web: dist/ is up to date"
  exit 0
fi
rm -f "$stamp"
kestro_npm run build
echo "$now" >"$stamp"
