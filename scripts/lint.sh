#!/usr/bin/env bash
# Checks the tree's style: every tracked C++ file as .clang-format says, and the web interface
# with ESLint. Fixes nothing; prints what is off and fails. To fix the C++ side:
#   git ls-files '*.cpp' '*.hpp' '*.h' '*.c' | xargs clang-format -i
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

status=0
echo "== lint: C++ (clang-format)"
if ! command -v clang-format >/dev/null 2>&1; then
  echo "lint: clang-format is missing (scripts/install-deps.sh test installs it)" >&2
  exit 1
fi
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')
if ! clang-format --dry-run --Werror "${sources[@]}" 2>/tmp/kestro-lint.$$; then
  grep -E '^[^ ].*: (error|warning):' /tmp/kestro-lint.$$ | cut -d: -f1 | sort -u | sed 's/^/lint: not formatted: /'
  status=1
fi
rm -f /tmp/kestro-lint.$$

echo "== lint: web (ESLint)"
# shellcheck source=node-env.sh
source "$top/scripts/node-env.sh"
kestro_node_setup
if (cd web && node -e 'process.exit(require("./package.json").scripts?.lint ? 0 : 1)'); then
  (cd web && kestro_npm run --silent lint) || status=1
else
  echo "lint: web has no lint script yet"
fi
exit $status
