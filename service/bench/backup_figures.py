"""Figures of a backup's costs as the work grows, each next to its yardstick from the same run,
interleaved round by round. Prints figures; asserts nothing.

    backup_figures.py KESTRO_API_EXE [ROUNDS]

Figures:
  - a ZIP backup of a big table (KESTRO_BENCH_BIG_ROWS rows, 20,000,000 by default: some 2 GB of
    CSV) to a local folder: its wall time against the slowest of its stages alone (the export
    without compression; deflating the same CSV with gzip), and the peak extra disk space it took
    against the archive's size;
  - the same backup to SFTP (the system's sshd on a loopback port): its wall time against the
    slowest of the local ZIP backup and the upload of its archive alone (scp);
  - the progress bar against the time: when the bar showed 25, 50, 75 and 95 %, how much of the
    run's wall time had passed;
  - 2,000 tables of 50 rows against one table of the same 100,000 rows, with no compression and
    with ZIP;
  - a 7-Zip backup of 1,000,000 rows against the 7z program at its defaults on the same CSV: size
    and time.
"""
import http.client
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_figures import Service, free_port, make_table, summary  # noqa: E402


def request(db, tables, dest, compression, **options):
    opts = {"backupMode": "data", "appendTimestamp": False, "overwrite": True, "compression": compression}
    opts.update(options)
    return {"config": {"databaseType": "SQLite", "filePath": db}, "selectedTables": tables,
            "destinationPath": dest, "exportFormat": "data", "options": opts}


def streamed_backup(svc, body):
    """Runs a backup; returns its wall time and its (seconds since start, progress) events."""
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=3600)
    started = time.perf_counter()
    conn.request("POST", "/api/backup", body=json.dumps(body).encode(),
                 headers={"X-Kestro-Auth": svc.token, "Content-Type": "application/json"})
    res = conn.getresponse()
    events, last = [], None
    while True:
        line = res.readline()
        if not line:
            break
        line = line.decode().strip()
        if line.startswith("data: "):
            last = json.loads(line[6:])
            events.append((time.perf_counter() - started, last.get("progress", 0)))
            if last.get("isComplete") or last.get("isError"):
                break
    wall = time.perf_counter() - started
    conn.close()
    if res.status != 200 or not last or not last.get("isComplete"):
        raise RuntimeError(f"the backup did not complete: {last}")
    return wall, events


class DiskWatch:
    """The most disk space the files under a folder took while it runs, sampled every 20 ms (the
    folder's own files, so other programs writing to the same disk do not count)."""

    def __init__(self, path):
        self.path = path
        self.highest = 0
        self.running = True
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def used(self):
        total = 0
        for folder, _, names in os.walk(self.path):
            for name in names:
                try:
                    total += os.lstat(os.path.join(folder, name)).st_blocks * 512
                except OSError:
                    pass  # gone meanwhile
        return total

    def watch(self):
        while self.running:
            self.highest = max(self.highest, self.used())
            time.sleep(0.02)

    def peak_extra(self):
        self.running = False
        self.thread.join()
        return self.highest


def only_file(folder):
    names = os.listdir(folder)
    return os.path.join(folder, names[0])


def start_sshd(root, home):
    """The system's sshd on a free loopback port, taking `home`'s key; returns (process, port, folder)."""
    ssh = os.path.join(home, ".ssh")
    os.makedirs(ssh, mode=0o700, exist_ok=True)
    key = os.path.join(ssh, "id_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(root, "host_key")], check=True)
    shutil.copy(key + ".pub", os.path.join(root, "authorized_keys"))
    folder = os.path.join(root, "sftp-backups")
    os.makedirs(folder)
    port = free_port()
    config = os.path.join(root, "sshd_config")
    with open(config, "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {root}/host_key\nPidFile {root}/sshd.pid\n"
                f"AuthorizedKeysFile {root}/authorized_keys\nStrictModes no\nUsePAM no\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\nLogLevel ERROR\n")
    if os.getuid() == 0:
        os.makedirs("/run/sshd", exist_ok=True)
    proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", config],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 15
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 1).close()
            return proc, port, folder, key
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("sshd did not listen")


def bench_big(svc, work, home, rounds):
    rows = int(os.environ.get("KESTRO_BENCH_BIG_ROWS", "20000000"))
    db = os.path.join(work, "big.sqlite")
    print(f"  making a table of {rows:,} rows...", flush=True)
    make_table(db, rows)
    zip_wall, none_wall, gzip_wall, extra, sizes, curves = [], [], [], [], [], []
    for i in range(rounds):
        dest = os.path.join(work, f"zip-{i}")
        os.makedirs(dest)
        watch = DiskWatch(dest)
        wall, events = streamed_backup(svc, request(db, ["big"], dest, "zip"))
        extra.append(watch.peak_extra())
        zip_wall.append(wall)
        curves.append((wall, events))
        sizes.append(os.path.getsize(only_file(dest)))
        shutil.rmtree(dest)

        plain = os.path.join(work, f"none-{i}")
        wall, _ = streamed_backup(svc, request(db, ["big"], plain, "none"))
        none_wall.append(wall)
        csv = os.path.join(only_file(plain), "big.csv")
        started = time.perf_counter()
        with open(csv, "rb") as src:
            subprocess.run(["gzip", "-6", "-c"], stdin=src, stdout=subprocess.DEVNULL, check=True)
        gzip_wall.append(time.perf_counter() - started)
        csv_size = os.path.getsize(csv)
        shutil.rmtree(plain)
    slowest = [max(a, b) for a, b in zip(none_wall, gzip_wall)]
    summary(f"ZIP backup of {rows:,} rows to a local folder / its slowest stage alone ({rounds} rounds)",
            zip_wall, slowest, "s")
    print(f"    stages alone: export without compression {statistics.median(none_wall):.2f} s, "
          f"gzip -6 of the CSV {statistics.median(gzip_wall):.2f} s")
    print(f"    peak extra disk space {max(extra) / 1e6:.1f} MB for an archive of {sizes[-1] / 1e6:.1f} MB "
          f"(the CSV alone is {csv_size / 1e6:.1f} MB)")
    wall, events = curves[-1]
    line = []
    for mark in (25, 50, 75, 95):
        at = next((t for t, p in events if p >= mark), wall)
        line.append(f"{mark} % at {100 * at / wall:.0f} %")
    print("    progress bar against the time: " + ", ".join(line) + " of the wall time")

    if not shutil.which("scp") or not os.path.exists("/usr/sbin/sshd"):
        print("  SFTP: ssh is not installed; skipped")
        return
    root = os.path.join(work, "sshd")
    os.makedirs(root)
    proc, port, folder, key = start_sshd(root, home)
    try:
        user = os.environ.get("USER") or "root"
        settings = {"destinationType": "cloud", "cloudProvider": "sftp",
                    "cloudCredentials": {"host": "127.0.0.1", "port": str(port), "username": user,
                                         "password": "", "path": folder}}
        sftp_wall, upload_wall, local_wall = [], [], []
        for i in range(rounds):
            wall, _ = streamed_backup(svc, request(db, ["big"], "", "zip", **settings))
            sftp_wall.append(wall)
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            dest = os.path.join(work, f"local-{i}")
            wall, _ = streamed_backup(svc, request(db, ["big"], dest, "zip"))
            local_wall.append(wall)
            started = time.perf_counter()
            subprocess.run(["scp", "-q", "-P", str(port), "-i", key, "-o", "StrictHostKeyChecking=no",
                            "-o", f"UserKnownHostsFile={root}/known_hosts", only_file(dest),
                            f"{user}@127.0.0.1:{folder}/"], check=True)
            upload_wall.append(time.perf_counter() - started)
            shutil.rmtree(dest)
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
        summary(f"ZIP backup of {rows:,} rows to SFTP / its slowest stage alone ({rounds} rounds)",
                sftp_wall, [max(a, b) for a, b in zip(local_wall, upload_wall)], "s")
        print(f"    stages alone: local ZIP backup {statistics.median(local_wall):.2f} s, "
              f"scp of the archive {statistics.median(upload_wall):.2f} s")
    finally:
        proc.terminate()
        proc.wait()


def bench_many_tables(svc, work, rounds):
    many = os.path.join(work, "many.sqlite")
    one = os.path.join(work, "one.sqlite")
    db = sqlite3.connect(many)
    for i in range(2000):
        db.execute(f"CREATE TABLE t{i} (id INTEGER PRIMARY KEY, v TEXT)")
        db.executemany(f"INSERT INTO t{i} VALUES (?, ?)", [(j, f"value {j}") for j in range(50)])
    db.commit()
    db.close()
    db = sqlite3.connect(one)
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)")
    db.executemany("INSERT INTO t VALUES (?, ?)", [(j, f"value {j}") for j in range(100000)])
    db.commit()
    db.close()
    tables = [f"t{i}" for i in range(2000)]
    for compression in ("none", "zip"):
        a, b = [], []
        for i in range(rounds):
            a.append(streamed_backup(svc, request(many, tables, os.path.join(work, f"many-{compression}"),
                                                  compression))[0])
            b.append(streamed_backup(svc, request(one, ["t"], os.path.join(work, f"one-{compression}"),
                                                  compression))[0])
        summary(f"2,000 tables of 50 rows / one table of 100,000 rows, compression {compression} ({rounds} rounds)",
                a, b, "s")


def bench_seven_zip(svc, work, rounds):
    seven = shutil.which("7z") or shutil.which("7zz") or shutil.which("7za")
    if not seven:
        print("  7-Zip: the 7z program is not installed; skipped")
        return
    db = os.path.join(work, "seven.sqlite")
    make_table(db, 1_000_000)
    service_s, tool_s, sizes = [], [], []
    for i in range(rounds):
        dest = os.path.join(work, f"7z-{i}")
        service_s.append(streamed_backup(svc, request(db, ["big"], dest, "7zip"))[0])
        archive = only_file(dest)
        plain = os.path.join(work, f"plain-{i}")
        streamed_backup(svc, request(db, ["big"], plain, "none"))
        csv = os.path.join(only_file(plain), "big.csv")
        out = os.path.join(work, f"tool-{i}.7z")
        started = time.perf_counter()
        subprocess.run([seven, "a", "-bd", "-y", out, csv], stdout=subprocess.DEVNULL, check=True)
        tool_s.append(time.perf_counter() - started)
        sizes.append((os.path.getsize(archive), os.path.getsize(out)))
        shutil.rmtree(dest)
        shutil.rmtree(plain)
        os.remove(out)
    summary(f"7-Zip backup of 1,000,000 rows / `7z a` at its defaults on the same CSV ({rounds} rounds)",
            service_s, tool_s, "s")
    print(f"    archive: service {sizes[-1][0] / 1e6:.2f} MB, `7z a` {sizes[-1][1] / 1e6:.2f} MB")


def main():
    exe = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    work = tempfile.mkdtemp(prefix="kestro-backup-bench-")
    try:
        svc = Service(exe, os.path.join(work, "service"))
        try:
            bench_many_tables(svc, work, rounds)
            bench_seven_zip(svc, work, rounds)
            bench_big(svc, work, os.path.join(work, "service"), max(1, rounds // 2))
        finally:
            svc.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
