#!/usr/bin/env bash
# Decodes the text tests' questions with WebKitGTK's TextDecoder, the page engine's own
# implementation of the Encoding Standard.
#   webkit_oracle.sh QUESTIONS.json WORKDIR > ANSWERS.json
# QUESTIONS.json: {"decode": [[encoding, hex bytes], ...]}; answers: {"decode": [text or null]}.
# Exits 77 when this machine cannot run it (no compiler, WebKitGTK headers or Xvfb).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
questions=$1
work=$2
command -v cc >/dev/null && command -v Xvfb >/dev/null && pkg-config --exists webkit2gtk-4.1 || exit 77
cc -O1 -o "$work/webkit_oracle" "$here/webkit_oracle.c" $(pkg-config --cflags --libs webkit2gtk-4.1) 2>"$work/cc.log" || exit 77
{
  printf '(() => { const q = '
  cat "$questions"
  cat <<'JS'
;
  const bytes = (hex) => { const b = new Uint8Array(hex.length / 2); for (let i = 0; i < b.length; i++) b[i] = parseInt(hex.substr(2 * i, 2), 16); return b; };
  // A decoder of its own for every question: WebKit's stateful decoders carry their state from
  // one decode() to the next, where the standard starts each one afresh.
  const decode = q.decode.map(([encoding, hex]) => {
    let d;
    try { d = new TextDecoder(encoding, { ignoreBOM: true }); } catch (e) { return null; }
    return d.decode(bytes(hex));
  });
  return JSON.stringify({ decode });
})()
JS
} > "$work/oracle.js"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CACHE_HOME="$work/cache" XDG_DATA_HOME="$work/data" HOME="$work"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec "$here/../../../../scripts/with-display.sh" "$work/webkit_oracle" "$work/oracle.js"
