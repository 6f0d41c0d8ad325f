"""Figures of the backup service next to their yardsticks, measured in the same run and
interleaved: each round measures the figure and then its yardstick, and the ratio of each round
is reported with the minimum, median and maximum of both. Prints figures; asserts nothing.

    service_figures.py KESTRO_API_EXE [ROUNDS]

Figures:
  - a page's request on a kept-alive connection, against the same request on a new connection;
  - the preview of the last page of a 1,000,000-row table, against the first page of a
    1,000-row table;
  - a 7-Zip backup of 1,000,000 rows, against the 7z program packing the same CSV file at the
    archive size the service produced;
  - the service's memory after 1, 100 and 1,000 backups in a row;
  - the service's start-up (to its first answer) and memory with 200 schedules and 1,000
    runs kept, against with none.
"""
import http.client
import json
import os
import secrets
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from harness.procs import pss_kib, rss_kib  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    """One kestro-api process in a private folder, ended by its pid."""

    def __init__(self, exe, root):
        self.root = root
        self.port = free_port()
        self.token = secrets.token_hex(16)
        os.makedirs(os.path.join(root, "data"), exist_ok=True)
        env = dict(os.environ, HOME=root, XDG_DATA_HOME=os.path.join(root, "data"))
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.started = time.perf_counter()
        self.proc = subprocess.Popen([exe, "--port", str(self.port), "--token", self.token], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 20
        while True:
            try:
                self.request("GET", "/api/backup/runs", fresh=True)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.005)
        self.ready_seconds = time.perf_counter() - self.started
        self.conn = None

    def request(self, method, path, body=None, fresh=False):
        """(status, body bytes); on the kept-alive connection unless fresh."""
        headers = {"X-Kestro-Auth": self.token}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if fresh:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        else:
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
            conn = self.conn
        conn.request(method, path, body=data, headers=headers)
        res = conn.getresponse()
        out = res.read()
        if fresh:
            conn.close()
        return res.status, out

    def backup(self, request):
        status, body = self.request("POST", "/api/backup", request, fresh=True)
        last = [line for line in body.decode().splitlines() if line.startswith("data: ")][-1]
        event = json.loads(last[6:])
        if status != 200 or not event.get("isComplete"):
            raise RuntimeError(f"the backup did not complete: {last}")
        return event

    def stop(self):
        if self.conn is not None:
            self.conn.close()
        self.proc.terminate()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def summary(label, figure, yardstick, unit, scale=1.0):
    ratios = [a / b for a, b in zip(figure, yardstick) if b]
    def three(v):
        return f"{min(v) * scale:9.2f} {statistics.median(v) * scale:9.2f} {max(v) * scale:9.2f}"
    print(f"  {label}")
    print(f"    figure     {unit:<4} min/median/max {three(figure)}")
    print(f"    yardstick  {unit:<4} min/median/max {three(yardstick)}")
    if ratios:
        print(f"    ratio           min/median/max {min(ratios):9.2f} {statistics.median(ratios):9.2f} {max(ratios):9.2f}"
              f"   (median/median {statistics.median(figure) / statistics.median(yardstick):.2f})")


def anon_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def make_table(path, rows):
    db = sqlite3.connect(path)
    db.executescript(f"""
        CREATE TABLE big (id INTEGER PRIMARY KEY, label TEXT, amount REAL, day TEXT, note TEXT);
        WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < {rows})
        INSERT INTO big SELECT x, 'customer ' || x, x * 1.25, date('2020-01-01', '+' || (x % 2000) || ' days'),
          CASE WHEN x % 10 = 0 THEN NULL ELSE 'note, "quoted" ' || hex(randomblob(8)) END FROM c;
    """)
    db.commit()
    db.close()


def sqlite_request(db, dest, **options):
    opts = {"backupMode": "data", "appendTimestamp": False, "overwrite": True}
    opts.update(options)
    return {"config": {"databaseType": "SQLite", "filePath": db}, "selectedTables": ["big"],
            "destinationPath": dest, "exportFormat": "data", "options": opts}


def bench_keep_alive(svc, rounds):
    kept, fresh = [], []
    svc.request("GET", "/api/backup/runs")
    for _ in range(rounds):
        t0 = time.perf_counter()
        svc.request("GET", "/api/backup/runs")
        t1 = time.perf_counter()
        svc.request("GET", "/api/backup/runs", fresh=True)
        t2 = time.perf_counter()
        kept.append(t1 - t0)
        fresh.append(t2 - t1)
    summary(f"a request on a kept-alive connection / on a new connection ({rounds} rounds)",
            kept, fresh, "ms", 1000)


def bench_preview(svc, big_db, small_db, rounds):
    def page(db, number):
        status, _ = svc.request("POST", "/api/table-data", {
            "config": {"databaseType": "SQLite", "filePath": db}, "tableName": "big",
            "page": number, "pageSize": 500})
        assert status == 200, status
    last_page = 1_000_000 // 500
    t0 = time.perf_counter()
    page(big_db, last_page)
    cold = time.perf_counter() - t0
    deep, first = [], []
    for _ in range(rounds):
        t0 = time.perf_counter()
        page(big_db, last_page)
        t1 = time.perf_counter()
        page(small_db, 1)
        t2 = time.perf_counter()
        deep.append(t1 - t0)
        first.append(t2 - t1)
    summary(f"preview: last page of 1,000,000 rows / first page of 1,000 rows ({rounds} rounds)",
            deep, first, "ms", 1000)
    print(f"    (the very first request for the big table, before its row count is known: {cold * 1000:.1f} ms)")


def bench_seven_zip(svc, big_db, work, rounds):
    seven = shutil.which("7z")
    if not seven:
        print("  7-Zip: the 7z program is not installed; skipped")
        return
    csv_dir = os.path.join(work, "csv")
    svc.backup(sqlite_request(big_db, csv_dir, compression="none"))
    csv = os.path.join(csv_dir, "bench", "big.csv")
    svc_times, tool_times, sizes = [], [], []
    for i in range(rounds):
        dest = os.path.join(work, f"7z-{i}")
        t0 = time.perf_counter()
        svc.backup(sqlite_request(big_db, dest, compression="7zip"))
        t1 = time.perf_counter()
        archive = os.path.join(dest, "bench.7z")
        made = os.path.getsize(archive)
        # The yardstick: the 7z program on the same CSV file, at the archive size the service made.
        plain = os.path.join(work, f"tool-{i}.7z")
        t2 = time.perf_counter()
        subprocess.run([seven, "a", "-t7z", "-mx=5", "-m0=LZMA2:c=8m", "-mmt=on", "-bd", "-y", plain, csv],
                       check=True, stdout=subprocess.DEVNULL)
        t3 = time.perf_counter()
        sizes.append((made, os.path.getsize(plain)))
        svc_times.append(t1 - t0)
        tool_times.append(t3 - t2)
        shutil.rmtree(dest)
        os.remove(plain)
    summary(f"7-Zip backup of 1,000,000 rows / the 7z program on the same CSV ({rounds} rounds)",
            svc_times, tool_times, "s")
    print(f"    archive: service {sizes[-1][0] / 1e6:.2f} MB, 7z program {sizes[-1][1] / 1e6:.2f} MB"
          f" (CSV {os.path.getsize(csv) / 1e6:.1f} MB)")


def bench_memory_after_backups(exe, work, backups):
    """The service's memory after the first backup, the hundredth and the last of `backups` in a
    row, each of the four compressions in turn."""
    root = os.path.join(work, "memory")
    os.makedirs(root)
    db = os.path.join(root, "small.db")
    make_table(db, 5_000)
    # Past 1,000 the history is full: each new run's record takes the place of the oldest.
    marks = sorted({m for m in (1, 100, 1000) if m <= backups} | {backups})
    svc = Service(exe, root)
    readings = []
    try:
        kinds = ["zip", "7zip", "gzip", "none"]
        t0 = time.perf_counter()
        for i in range(backups):
            svc.backup(sqlite_request(db, os.path.join(root, "out"), compression=kinds[i % len(kinds)]))
            if i + 1 in marks:
                time.sleep(0.3)
                pid = svc.proc.pid
                readings.append((i + 1, rss_kib(pid), pss_kib(pid), anon_kib(pid)))
        took = time.perf_counter() - t0
    finally:
        svc.stop()
    print(f"  service memory after backups of 5,000 rows in a row ({took:.0f} s for {backups})")
    print("    after      RSS MiB   PSS MiB   RssAnon MiB (the heap and stacks: no library code paged in by later kinds)")
    for count, rss, pss, anon in readings:
        print(f"    {count:5d}    {rss / 1024:8.1f}  {pss / 1024:8.1f}  {anon / 1024:8.1f}")
    first, last = readings[0], readings[-1]
    if len(readings) > 1:
        per = (last[3] - first[3]) / (last[0] - first[0])
        print(f"    RssAnon last / first {last[3] / max(first[3], 1):.2f}, {per:.2f} KiB a backup on average")

    # The history keeps the last 1,000 runs: once it is full, each new run's record takes the
    # place of the oldest's, and the memory that the records hold stays where it is.
    full = os.path.join(work, "memory-full")
    seed_kept_work(os.path.join(full, "data"), db)
    svc = Service(exe, full)
    try:
        svc.backup(sqlite_request(db, os.path.join(full, "out"), compression="zip"))
        time.sleep(0.3)
        at_start = anon_kib(svc.proc.pid)
        for i in range(1, 200):
            svc.backup(sqlite_request(db, os.path.join(full, "out"), compression=kinds[i % len(kinds)]))
        time.sleep(0.3)
        after = anon_kib(svc.proc.pid)
    finally:
        svc.stop()
    print(f"    with the history full (1,000 runs kept): RssAnon after 1 backup {at_start / 1024:.1f} MiB,"
          f" after 200 {after / 1024:.1f} MiB ({(after - at_start) / 199:.2f} KiB a backup)")


def seed_kept_work(data, db):
    """200 schedules and 1,000 finished runs with their logs, as the service keeps them."""
    folder = os.path.join(data, "kestro-api")
    os.makedirs(os.path.join(folder, "logs", "runs"), exist_ok=True)
    schedules = []
    for i in range(200):
        request = sqlite_request(db, f"/tmp/out-{i}", compression="zip",
                                 schedule={"type": "daily", "time": f"{i % 24:02d}:{i % 60:02d}"})
        request["config"]["filePath"] = f"{db[:-3]}-{i}.db"
        schedules.append({"id": f"s{i:04d}", "savedAt": "2026-01-01T00:00:00.000Z", "request": request})
    runs = []
    for i in range(1000):
        runs.append({"id": f"r{i:05d}", "databaseName": "bench", "databaseType": "SQLite",
                     "startTime": "2026-01-01T00:00:00.000Z", "endTime": "2026-01-01T00:00:02.000Z",
                     "status": "Completed", "progress": 100, "type": "Scheduled",
                     "details": "Backup completed successfully: /tmp/out/bench.zip"})
        with open(os.path.join(folder, "logs", "runs", f"r{i:05d}.log"), "w") as f:
            f.write("2026-01-01T00:00:00.000Z [INFO] Scheduled backup started\n" * 12)
    with open(os.path.join(folder, "schedules.json"), "w") as f:
        json.dump(schedules, f, indent=2)
    with open(os.path.join(folder, "runs.json"), "w") as f:
        json.dump(runs, f, indent=2)


def bench_kept_work(exe, work, db, rounds):
    empty_root = os.path.join(work, "none")
    full_root = os.path.join(work, "full")
    seed_kept_work(os.path.join(full_root, "data"), db)
    os.makedirs(empty_root)
    times = {"full": [], "none": []}
    rss = {"full": [], "none": []}
    for _ in range(rounds):
        for kind, root in (("full", full_root), ("none", empty_root)):
            svc = Service(exe, root)
            try:
                times[kind].append(svc.ready_seconds)
                svc.request("GET", "/api/backup/runs")
                svc.request("GET", "/api/schedules")
                time.sleep(0.2)
                rss[kind].append(rss_kib(svc.proc.pid))
            finally:
                svc.stop()
    summary(f"service start to first answer: 200 schedules and 1,000 runs kept / none ({rounds} rounds)",
            times["full"], times["none"], "ms", 1000)
    summary("service memory after start (RSS): 200 schedules and 1,000 runs kept / none",
            rss["full"], rss["none"], "MiB", 1 / 1024)


def main():
    exe = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    backups = int(os.environ.get("KESTRO_BENCH_BACKUPS", "1000"))
    work = tempfile.mkdtemp(prefix="kestro-figures-")
    try:
        big_db = os.path.join(work, "bench.db")
        small_db = os.path.join(work, "small.db")
        make_table(big_db, 1_000_000)
        make_table(small_db, 1_000)
        svc = Service(exe, os.path.join(work, "svc"))
        try:
            print("backup service figures (figure / yardstick, interleaved)")
            bench_keep_alive(svc, 200)
            bench_preview(svc, big_db, small_db, 20)
            bench_seven_zip(svc, big_db, work, rounds)
        finally:
            svc.stop()
        bench_memory_after_backups(exe, work, backups)
        bench_kept_work(exe, work, big_db, rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
