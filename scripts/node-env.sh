# shellcheck shell=bash
# Sourced by the scripts that run the web interface's tools. Puts a Node.js that those tools accept
# first on PATH: the machine's own when it is new enough, or else the one that scripts/node/ARCH/
# pins (with its checksum), fetched from the npm registry into .cache/node/ of this checkout.
# Defines kestro_npm, which runs the machine's npm on that Node.js.

# The range that Vite, Vitest and jsdom state in web/package-lock.json.
kestro_node_range='^20.19 || ^22.12 || >=24'

# kestro_node_fits NODE: whether NODE runs and its version is in kestro_node_range.
kestro_node_fits() {
  local version major minor
  version=$("$1" -p process.versions.node 2>/dev/null) || return 1
  IFS=. read -r major minor _ <<<"$version"
  [[ $major =~ ^[0-9]+$ && $minor =~ ^[0-9]+$ ]] || return 1
  (( (major == 20 && minor >= 19) || (major == 22 && minor >= 12) || major >= 24 ))
}

kestro_node_setup() {
  local top own pinned found npm_path arch
  top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  own="$top/.cache/node"
  found=$(node --version 2>/dev/null || echo "none")
  if ! command -v npm >/dev/null 2>&1; then
    echo "node: npm is not installed; scripts/install-deps.sh installs it (Debian's npm)" >&2
    return 1
  fi
  npm_path=$(readlink -f "$(command -v npm)")
  # npm is a node script; run it on the chosen Node.js, whatever its first line names.
  if head -n 1 "$npm_path" | grep -q node; then
    kestro_npm() { node "$KESTRO_NPM_CLI" "$@"; }
    KESTRO_NPM_CLI=$npm_path
  else
    kestro_npm() { command npm "$@"; }
  fi
  if kestro_node_fits node; then
    return 0
  fi
  case $(uname -m) in
    x86_64) arch=x64 ;;
    aarch64) arch=arm64 ;;
    *)
      echo "node: the web interface's tools need Node.js $kestro_node_range (found: $found)," \
           "and none is pinned for $(uname -m): install one yourself" >&2
      return 1
      ;;
  esac
  pinned="$top/scripts/node/$arch"
  if ! kestro_node_fits "$own/node_modules/.bin/node" ||
     ! cmp -s "$pinned/package-lock.json" "$own/package-lock.json"; then
    echo "node: the web interface's tools need Node.js $kestro_node_range (found: $found);" \
         "fetching Node.js $(sed -n 's/.*"node-linux-[a-z0-9]*": "\(.*\)".*/\1/p' "$pinned/package.json")" \
         "from the npm registry into .cache/node/"
    rm -rf "$own"
    mkdir -p "$own"
    cp "$pinned/package.json" "$pinned/package-lock.json" "$own/"
    # npm checks the package against the lockfile's checksum as it unpacks it.
    if ! (cd "$own" && kestro_npm ci --no-audit --no-fund --loglevel=error) ||
       ! kestro_node_fits "$own/node_modules/.bin/node"; then
      echo "node: fetching Node.js from the npm registry into .cache/node/ failed (npm's words above)" >&2
      return 1
    fi
  fi
  PATH="$own/node_modules/.bin:$PATH"
  export PATH
  hash -r
}
