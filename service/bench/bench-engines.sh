#!/usr/bin/env bash
# Figures of the backup service on PostgreSQL and MariaDB: the time to back up a table of
# 1,000,000 rows to CSV, next to `psql -c "\copy ... to stdout csv"` and `mariadb -B` on the
# same table in the same run, interleaved round by round (each round the other one first), with
# the minimum, median and maximum of each and their ratios, and the service's peak memory. Each
# server is started in a temporary folder on a free loopback port (as nobody when run as root)
# and ended by its pid. Prints figures; asserts nothing.
#
#   service/bench/bench-engines.sh [build-dir] [rows] [rounds]
set -euo pipefail

build_dir=${1:-build}
rows=${2:-1000000}
rounds=${3:-5}
exe="$build_dir/bin/kestro-api"
[ -x "$exe" ] || { echo "bench-engines: $exe not found; build first" >&2; exit 1; }
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
for tool in "$pgbin/initdb" "$pgbin/postgres" "$pgbin/psql" /usr/sbin/mariadbd /usr/bin/mariadb-install-db \
            /usr/bin/mariadb curl python3; do
  command -v "$tool" >/dev/null || { echo "bench-engines: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/kestro-bench-engines-XXXXXX)
chmod 0755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

as_server() {
  if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; else "$@"; fi
}
# Starts a server in the background; setpriv execs it, so the pid kept is the server's own.
start_server() {
  local log=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@" >"$log" 2>&1 &
  else
    "$@" >"$log" 2>&1 &
  fi
  pids+=($!)
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

mkdir -p "$work/pg" "$work/my/data" "$work/my/tmp" "$work/sock"
[ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$work/pg" "$work/my" "$work/sock"

echo "bench-engines: starting PostgreSQL and MariaDB..."
as_server "$pgbin/initdb" -D "$work/pg/data" -U postgres --auth=trust --no-locale -E UTF8 --no-sync >/dev/null
pg_port=$(free_port)
start_server "$work/pg.log" "$pgbin/postgres" -D "$work/pg/data" -p "$pg_port" -k "$work/sock" \
  -c listen_addresses=127.0.0.1 -c fsync=off
as_server /usr/bin/mariadb-install-db --no-defaults --datadir="$work/my/data" --tmpdir="$work/my/tmp" \
  --auth-root-authentication-method=normal --skip-test-db >/dev/null 2>&1
my_port=$(free_port)
start_server "$work/my.log" /usr/sbin/mariadbd --no-defaults --datadir="$work/my/data" --tmpdir="$work/my/tmp" \
  --socket="$work/sock/my.sock" --port="$my_port" --bind-address=127.0.0.1 --skip-log-bin \
  --innodb-buffer-pool-size=256M --innodb-flush-log-at-trx-commit=0 --log-error="$work/my.err"
for _ in $(seq 1 300); do
  "$pgbin/psql" -X -q -h 127.0.0.1 -p "$pg_port" -U postgres -c 'SELECT 1' postgres >/dev/null 2>&1 &&
    mariadb --no-defaults -S "$work/sock/my.sock" -u root -e 'SELECT 1' >/dev/null 2>&1 && break
  sleep 0.1
done

echo "bench-engines: making a table of $rows rows in each..."
"$pgbin/psql" -X -q -h 127.0.0.1 -p "$pg_port" -U postgres postgres <<SQL
CREATE DATABASE bench;
\c bench
CREATE TABLE big (id bigint PRIMARY KEY, label text, amount numeric(12,2), day date, note text);
INSERT INTO big SELECT x, 'customer ' || x, x * 1.25, date '2020-01-01' + (x % 2000),
  CASE WHEN x % 10 = 0 THEN NULL ELSE 'note, "quoted" ' || md5(x::text) END FROM generate_series(1, $rows) x;
SQL
mariadb --no-defaults -S "$work/sock/my.sock" -u root <<SQL
CREATE DATABASE bench;
CREATE USER 'bench'@'%' IDENTIFIED BY 'bench-password';
GRANT ALL ON bench.* TO 'bench'@'%';
USE bench;
CREATE TABLE big (id BIGINT PRIMARY KEY, label VARCHAR(40), amount DECIMAL(12,2), day DATE, note VARCHAR(64));
INSERT INTO big SELECT seq, CONCAT('customer ', seq), seq * 1.25, DATE_ADD('2020-01-01', INTERVAL seq % 2000 DAY),
  IF(seq % 10 = 0, NULL, CONCAT('note, "quoted" ', MD5(seq))) FROM seq_1_to_$rows;
SQL

svc_port=$(free_port)
token=$(head -c 64 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32)
mkdir -p "$work/home" "$work/data"
env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" XDG_DATA_HOME="$work/data" \
  "$exe" --port "$svc_port" --token "$token" >"$work/service.out" 2>"$work/service.err" &
svc_pid=$!
pids+=($svc_pid)
for _ in $(seq 1 200); do
  curl -s -o /dev/null -H "X-Kestro-Auth: $token" "http://127.0.0.1:$svc_port/api/backup/runs" && break
  sleep 0.05
done

# One streamed run of the service, data only, no compression; prints its seconds.
service_run() {
  local config=$1 table=$2 dest=$3 body start end last
  body=$(python3 -c 'import json,sys; print(json.dumps({"config": json.loads(sys.argv[1]), "selectedTables": [sys.argv[2]],
    "destinationPath": sys.argv[3], "exportFormat": "data", "options": {"backupMode": "data", "appendTimestamp": False}}))' \
    "$config" "$table" "$dest")
  start=$(now)
  last=$(curl -s -N -H "X-Kestro-Auth: $token" -H "Content-Type: application/json" --data "$body" \
    "http://127.0.0.1:$svc_port/api/backup" | grep '^data: ' | tail -1)
  end=$(now)
  case "$last" in *'"isComplete":true'*) ;; *) echo "bench-engines: the run did not complete: $last" >&2; exit 1 ;; esac
  python3 -c "print($end - $start)"
}

pg_tool() {
  local start end
  start=$(now)
  "$pgbin/psql" -X -q -h 127.0.0.1 -p "$pg_port" -U postgres -c '\copy big to stdout csv header' bench >"$work/psql.csv"
  end=$(now)
  python3 -c "print($end - $start)"
}
my_tool() {
  local start end
  start=$(now)
  mariadb --no-defaults -h 127.0.0.1 -P "$my_port" -u root -S "$work/sock/my.sock" -B -e 'SELECT * FROM big' bench \
    >"$work/mariadb.tsv"
  end=$(now)
  python3 -c "print($end - $start)"
}
pg_config="{\"databaseType\":\"PostgreSQL\",\"host\":\"127.0.0.1\",\"port\":\"$pg_port\",\"database\":\"bench\",\"username\":\"postgres\"}"
my_config="{\"databaseType\":\"MariaDB\",\"host\":\"127.0.0.1\",\"port\":\"$my_port\",\"database\":\"bench\",\"username\":\"bench\",\"password\":\"bench-password\"}"

# Interleaved, the order turned each round, so that tool and service see the same machine.
pg_cli=()
pg_svc=()
my_cli=()
my_svc=()
for ((i = 0; i < rounds; i++)); do
  rm -rf "$work/out-pg" "$work/out-my"
  if ((i % 2 == 0)); then
    pg_cli+=("$(pg_tool)")
    pg_svc+=("$(service_run "$pg_config" public.big "$work/out-pg")")
    my_cli+=("$(my_tool)")
    my_svc+=("$(service_run "$my_config" big "$work/out-my")")
  else
    pg_svc+=("$(service_run "$pg_config" public.big "$work/out-pg")")
    pg_cli+=("$(pg_tool)")
    my_svc+=("$(service_run "$my_config" big "$work/out-my")")
    my_cli+=("$(my_tool)")
  fi
done
peak_kb=$(awk '/VmHWM/ {print $2}' "/proc/$svc_pid/status")

python3 - "$rows" "$peak_kb" "$work/psql.csv" "$work/out-pg/bench/public.big.csv" "$work/mariadb.tsv" \
  "$work/out-my/bench/big.csv" "${pg_cli[*]}" "${pg_svc[*]}" "${my_cli[*]}" "${my_svc[*]}" <<'PY'
import os, statistics, sys
rows, peak_kb = int(sys.argv[1]), int(sys.argv[2])
a, b, c, d = sys.argv[3:7]
pg_cli, pg_svc, my_cli, my_svc = ([float(x) for x in arg.split()] for arg in sys.argv[7:11])
mb = lambda p: os.path.getsize(p) / 1e6
three = lambda v: f"{min(v):8.3f} {statistics.median(v):8.3f} {max(v):8.3f}"
def ratio(svc, cli):
    r = [s / c for s, c in zip(svc, cli)]
    return (f"{min(r):8.2f} {statistics.median(r):8.2f} {max(r):8.2f}"
            f"   (median/median {statistics.median(svc) / statistics.median(cli):.2f})")
print(f"rows exported                        {rows:,}, {len(pg_cli)} rounds interleaved; s min/median/max")
print(f"psql \\copy ... to stdout csv         {three(pg_cli)}   ({mb(a):7.1f} MB)")
print(f"kestro-api PostgreSQL backup to CSV  {three(pg_svc)}   ({mb(b):7.1f} MB)")
print(f"ratio service / psql                 {ratio(pg_svc, pg_cli)}")
print(f"mariadb -B                           {three(my_cli)}   ({mb(c):7.1f} MB)")
print(f"kestro-api MariaDB backup to CSV     {three(my_svc)}   ({mb(d):7.1f} MB)")
print(f"ratio service / mariadb -B           {ratio(my_svc, my_cli)}")
print(f"service peak memory (VmHWM)          {peak_kb/1024:8.1f} MiB")
PY
