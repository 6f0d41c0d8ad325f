#!/usr/bin/env bash
# Figures of the backup service: the time to back up a SQLite table of 1,000,000 rows
# to CSV, next to the sqlite3 tool's own CSV export of the same table in the same run,
# interleaved round by round (each round the other one first), with the minimum, median and
# maximum of each and their ratio, and the service's peak memory meanwhile. Prints figures;
# asserts nothing.
#
#   service/bench/bench-service.sh [build-dir] [rows] [rounds]
set -euo pipefail

build_dir=${1:-build}
rows=${2:-1000000}
rounds=${3:-5}
exe="$build_dir/bin/kestro-api"
[ -x "$exe" ] || { echo "bench-service: $exe not found; build first" >&2; exit 1; }
for tool in sqlite3 curl python3; do
  command -v "$tool" >/dev/null || { echo "bench-service: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kestro-bench-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

db="$work/bench.db"
echo "bench-service: making a table of $rows rows..."
sqlite3 "$db" <<SQL
CREATE TABLE big (id INTEGER PRIMARY KEY, label TEXT, amount REAL, day TEXT, note TEXT);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < $rows)
INSERT INTO big SELECT x, 'customer ' || x, x * 1.25, date('2020-01-01', '+' || (x % 2000) || ' days'),
  CASE WHEN x % 10 = 0 THEN NULL ELSE 'note, "quoted" ' || hex(randomblob(8)) END FROM c;
SQL

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
token=$(head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32)
mkdir -p "$work/home" "$work/data"
env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" XDG_DATA_HOME="$work/data" \
  "$exe" --port "$port" --token "$token" >"$work/service.out" 2>"$work/service.err" &
pid=$!
for _ in $(seq 1 200); do
  curl -s -o /dev/null -H "X-Kestro-Auth: $token" "http://127.0.0.1:$port/api/backup/runs" && break
  sleep 0.05
done

now() { date +%s.%N; }

# The sqlite3 tool's CSV export of the same table; prints its seconds.
tool_run() {
  local start end
  start=$(now)
  sqlite3 -csv -header "$db" "SELECT * FROM big" >"$work/sqlite3.csv"
  end=$(now)
  python3 -c "print($end - $start)"
}

# The service: one streamed run, data only, no compression, into its own folder; prints its seconds.
service_run() {
  local dest=$1 body start end last
  body=$(python3 - "$db" "$dest" <<'PY'
import json, sys
print(json.dumps({"config": {"databaseType": "SQLite", "filePath": sys.argv[1]},
                  "selectedTables": ["big"], "destinationPath": sys.argv[2], "exportFormat": "data",
                  "options": {"backupMode": "data", "appendTimestamp": False}}))
PY
)
  start=$(now)
  last=$(curl -s -N -H "X-Kestro-Auth: $token" -H "Content-Type: application/json" \
    --data "$body" "http://127.0.0.1:$port/api/backup" | grep '^data: ' | tail -1)
  end=$(now)
  case "$last" in
    *'"isComplete":true'*) ;;
    *) echo "bench-service: the service run did not complete: $last" >&2; exit 1 ;;
  esac
  python3 -c "print($end - $start)"
}

# Interleaved, the order turned each round, so that both see the same machine.
cli=()
svc=()
for ((i = 0; i < rounds; i++)); do
  rm -rf "$work/out"
  if ((i % 2 == 0)); then
    cli+=("$(tool_run)")
    svc+=("$(service_run "$work/out")")
  else
    svc+=("$(service_run "$work/out")")
    cli+=("$(tool_run)")
  fi
done
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")

svc_csv="$work/out/bench/big.csv"
python3 - "$rows" "$peak_kb" "$work/sqlite3.csv" "$svc_csv" "${cli[*]}" "${svc[*]}" <<'PY'
import os, statistics, sys
rows, peak_kb, a, b = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
cli, svc = ([float(x) for x in arg.split()] for arg in sys.argv[5:7])
three = lambda v: f"{min(v):8.3f} {statistics.median(v):8.3f} {max(v):8.3f}"
ratios = [s / c for s, c in zip(svc, cli)]
print(f"rows exported                 {rows:,}, {len(cli)} rounds interleaved; s min/median/max")
print(f"sqlite3 -csv export           {three(cli)}   ({os.path.getsize(a)/1e6:7.1f} MB)")
print(f"kestro-api backup to CSV      {three(svc)}   ({os.path.getsize(b)/1e6:7.1f} MB)")
print(f"ratio service / sqlite3       {min(ratios):8.2f} {statistics.median(ratios):8.2f} {max(ratios):8.2f}"
      f"   (median/median {statistics.median(svc) / statistics.median(cli):.2f})")
print(f"kestro-api peak memory (RSS)  {peak_kb/1024:8.1f} MiB")
PY
