"""Figures of the service's HTTP server under load, each next to its yardstick measured in the
same run. Prints figures; asserts nothing.

    http_figures.py KESTRO_API_EXE [CLIENTS] [STREAMS] [REQUESTS]

Figures:
  - the latency of the page's poll (GET /api/backup/runs) while CLIENTS clients poll on
    kept-alive connections and STREAMS backups stream their progress, against the same poll on
    an idle service;
  - the service's resident memory after REQUESTS requests (polls, preflights and requests
    without the token, on kept-alive and new connections), against after the first 1,000.
"""
import http.client
import json
import os
import secrets
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from harness.procs import rss_kib  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(exe, root):
    port, token = free_port(), secrets.token_hex(16)
    os.makedirs(os.path.join(root, "data"), exist_ok=True)
    env = dict(os.environ, HOME=root, XDG_DATA_HOME=os.path.join(root, "data"))
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    proc = subprocess.Popen([exe, "--port", str(port), "--token", token], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("GET", "/api/backup/runs", headers={"X-Kestro-Auth": token})
            c.getresponse().read()
            return proc, port, token
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.01)


def stop(proc):
    proc.terminate()
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def poll_latencies(port, token, count):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    out = []
    for _ in range(count):
        t = time.perf_counter()
        conn.request("GET", "/api/backup/runs", headers={"X-Kestro-Auth": token})
        conn.getresponse().read()
        out.append(time.perf_counter() - t)
        time.sleep(0.01)
    conn.close()
    return out


def describe(label, values):
    values = sorted(values)
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))]
    print(f"    {label:<10} ms  min/median/p99/max {values[0] * 1e3:8.2f} {statistics.median(values) * 1e3:8.2f}"
          f" {p99 * 1e3:8.2f} {values[-1] * 1e3:8.2f}")


def bench_poll_under_load(exe, work, clients, streams):
    db = os.path.join(work, "big.db")
    with sqlite3.connect(db) as c:
        c.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, label TEXT)")
        c.executemany("INSERT INTO big VALUES (?, ?)", ((i, f"row {i}") for i in range(300000)))
    proc, port, token = start(exe, os.path.join(work, "load"))
    try:
        idle = poll_latencies(port, token, 200)
        going = threading.Event()
        going.set()

        def poller():
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            while going.is_set():
                conn.request("GET", "/api/backup/runs", headers={"X-Kestro-Auth": token})
                conn.getresponse().read()
                time.sleep(0.05)

        def streamer(i):
            body = json.dumps({"config": {"databaseType": "SQLite", "filePath": db}, "selectedTables": ["big"],
                               "destinationPath": os.path.join(work, f"out{i}"), "options": {"compression": "zip"}})
            while going.is_set():
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
                conn.request("POST", "/api/backup", body=body,
                             headers={"X-Kestro-Auth": token, "Content-Type": "application/json"})
                conn.getresponse().read()
                conn.close()

        threads = [threading.Thread(target=poller) for _ in range(clients)]
        threads += [threading.Thread(target=streamer, args=(i,)) for i in range(streams)]
        for t in threads:
            t.start()
        time.sleep(2)
        loaded = poll_latencies(port, token, 200)
        going.clear()
        # The streams end with their runs; stop them rather than wait.
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for _ in range(3):
            conn.request("GET", "/api/backup/runs", headers={"X-Kestro-Auth": token})
            for r in json.loads(conn.getresponse().read()):
                if r.get("status") == "Running":
                    conn.request("POST", f"/api/backup/stop/{r['id']}", headers={"X-Kestro-Auth": token})
                    conn.getresponse().read()
            time.sleep(0.5)
        for t in threads:
            t.join()
    finally:
        stop(proc)
    print(f"  the page's poll with {clients} clients polling and {streams} backups streaming / on an idle service")
    describe("figure", loaded)
    describe("yardstick", idle)


def bench_memory_after_requests(exe, work, total):
    proc, port, token = start(exe, os.path.join(work, "memory"))
    done = [0]
    lock = threading.Lock()
    first = [None]

    def worker(n):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        for i in range(n):
            kind = i % 10
            if kind == 9:  # without the token, on a new connection
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                c.request("GET", "/api/credentials")
                c.getresponse().read()
                c.close()
            elif kind == 8:
                conn.request("OPTIONS", "/api/backup")
                conn.getresponse().read()
            else:
                conn.request("GET", "/api/backup/runs", headers={"X-Kestro-Auth": token})
                conn.getresponse().read()
            with lock:
                done[0] += 1
                if done[0] == 1000:
                    first[0] = rss_kib(proc.pid)

    try:
        per = total // 8
        threads = [threading.Thread(target=worker, args=(per,)) for _ in range(8)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seconds = time.perf_counter() - t0
        last = rss_kib(proc.pid)
    finally:
        stop(proc)
    print(f"  service memory after {per * 8:,} requests / after the first 1,000 ({per * 8 / seconds:,.0f} requests/s)")
    print(f"    RSS  {last / 1024:7.1f} MiB / {first[0] / 1024:7.1f} MiB   ratio {last / first[0]:.2f}")


def main():
    exe = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    streams = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    total = int(sys.argv[4]) if len(sys.argv) > 4 else 200000
    with tempfile.TemporaryDirectory(prefix="kestro-http-bench-") as work:
        print("HTTP server figures (figure / yardstick)")
        bench_poll_under_load(exe, work, clients, streams)
        bench_memory_after_requests(exe, work, total)


if __name__ == "__main__":
    main()
