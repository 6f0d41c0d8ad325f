"""Start-up, memory and page figures of the program next to their yardsticks, measured in the same
run and interleaved round by round. Prints figures; asserts nothing.

Kinds started in every round, each in a private desktop and by WebDriver, so all are measured the
same way:
  - "program": the program with nothing kept;
  - "kept": the program with 200 schedules and 1,000 runs (with their logs) kept;
  - "bare": a bare GTK window with one WebKitGTK view that loads the same dist/ through the same
    "app" scheme.

Measured for each: the time from the session request to the end of the page's load event (the
page's own clock; for the program and the bare window also in twice as many short runs that end
there, and apart in as many later starts: the second in the same home and desktop), and the
resident memory (RSS and PSS) of the process, its web and network
processes and, for the program, its backup service, 10 s after the load (and, for the program
and the bare window, again 20 s after it).

In the program's runs also: the page's own fetch() to the service on a kept-alive connection next
to the same request on a new connection (each through a relay of this script that keeps the
connections alive or has them closed after each reply); and, after the runs, the CPU time of
the web process and of the shell per Control Center poll while a run is running, with 1,000
runs in the history next to with 1: the whole, the poll with the page's animations stopped, and
the screen without the poll (what the running badge's animation costs).

    startup.py BUILD_DIR BARE_EXE [ROUNDS]

With KESTRO_BENCH_ONLY=poll only the Control Center's figures are taken.
"""
import contextlib
import json
import os
import socket
import sqlite3
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from selenium import webdriver  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.remote.remote_connection import RemoteConnection  # noqa: E402

from harness import procs  # noqa: E402
from harness.desktop import Desktop, free_port  # noqa: E402
from harness.procs import ProcessSet, become_subreaper, wait_until  # noqa: E402
from harness.program import Program, _DriverOptions, _answers, invoke_in_page, service_get  # noqa: E402

SETTLE_SECONDS = 10.0
# A second reading, once the web process's script engine has had its first full collection (some
# 11 s after the load), which lets go of what the start-up left behind.
LATER_SECONDS = 20.0
DIST = os.path.normpath(os.path.join(HERE, "..", "..", "dist"))

LOAD_END = """
const nav = performance.getEntriesByType("navigation")[0];
return nav && nav.loadEventEnd > 0 ? performance.timeOrigin + nav.loadEventEnd : null;
"""

# The page's own fetch() of the run list, `count` times in a row after one to warm up; the mean
# from the time of all (the page's clock counts whole milliseconds).
PAGE_FETCHES = """
const [port, token, count, done] = arguments;
(async () => {
  const url = `http://127.0.0.1:${port}/api/backup/runs`;
  await fetch(url, {headers: {"X-Kestro-Auth": token}}).then((r) => r.text());
  const t0 = performance.now();
  for (let i = 0; i < count; i++) {
    await fetch(url, {headers: {"X-Kestro-Auth": token}}).then((r) => r.text());
  }
  done((performance.now() - t0) / count);
})().catch((e) => done(String(e)));
"""


def seed_kept_work(data_home, runs=1000, schedules=200, running_db=None):
    """What the service keeps, as it keeps it: schedules, finished runs and their logs."""
    folder = os.path.join(data_home, "kestro-api")
    os.makedirs(os.path.join(folder, "logs", "runs"), exist_ok=True)
    kept_schedules = []
    # Each last ran just now and comes again an hour or more from now: kept, not due. (Saved long
    # ago and never run, every one of them would be due at once, and the service would start 200
    # backups while the figures are taken.)
    now = time.time()
    ran = time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime(now))
    for i in range(schedules):
        at = time.localtime(now + 3600 + i * 300)
        kept_schedules.append({"id": f"s{i:04d}", "savedAt": ran, "lastRun": ran, "request": {
            "config": {"databaseType": "SQLite", "filePath": f"/srv/data/shop-{i}.db"},
            "selectedTables": [], "destinationPath": f"/srv/backups/{i}", "exportFormat": "data",
            "options": {"compression": "zip", "schedule": {"type": "daily", "time": f"{at.tm_hour:02d}:{at.tm_min:02d}"}}}})
    kept_runs = []
    for i in range(runs):
        kept_runs.append({"id": f"r{i:05d}", "databaseName": f"shop-{i % 200}.db", "databaseType": "SQLite",
                          "startTime": "2026-01-01T00:00:00.000Z", "endTime": "2026-01-01T00:00:02.000Z",
                          "status": "Completed" if i % 7 else "Failed", "progress": 100, "type": "Scheduled",
                          "details": f"Backup completed successfully: /srv/backups/{i % 200}/shop.zip"})
        with open(os.path.join(folder, "logs", "runs", f"r{i:05d}.log"), "w") as f:
            f.write("2026-01-01T00:00:00.000Z [INFO] Scheduled backup started\n" * 12)
    with open(os.path.join(folder, "schedules.json"), "w") as f:
        json.dump(kept_schedules, f, indent=2)
    with open(os.path.join(folder, "runs.json"), "w") as f:
        json.dump(kept_runs, f, indent=2)


def memory_of(top_pid):
    """RSS and PSS in KiB of the top process, its web processes, its network process and service."""
    figures = {}
    for pid in procs.descendants({top_pid}):
        try:
            comm = open(f"/proc/{pid}/comm").read().strip()
            rss, pss = procs.rss_kib(pid), procs.pss_kib(pid)
        except OSError:
            continue
        if pid == top_pid:
            part = "top"
        elif comm.startswith("WebKitWebProces"):
            part = "web"
            figures["web_count"] = figures.get("web_count", 0) + 1
        elif comm.startswith("WebKitNetworkPr"):
            part = "network"
        elif comm == "kestro-api":
            part = "service"
        else:
            continue
        figures[part + "_rss"] = figures.get(part + "_rss", 0) + rss
        figures[part + "_pss"] = figures.get(part + "_pss", 0) + pss
    for kind in ("rss", "pss"):
        figures["all_" + kind] = sum(figures.get(f"{p}_{kind}", 0) for p in ("top", "web", "network", "service"))
    return figures


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_driven(desktop, process_set, binary, args):
    port = free_port()
    driver_proc = process_set.start(["WebKitWebDriver", f"--port={port}"], env=desktop.env,
                                    stdout=open(os.devnull, "wb"), stderr=open(os.devnull, "wb"))
    url = f"http://127.0.0.1:{port}"
    wait_until(lambda: _answers(url + "/status"), 15, interval=0.05, what="WebKitWebDriver")
    started = time.time()
    driver = webdriver.Remote(command_executor=url, options=_DriverOptions(binary, args))
    driver.set_script_timeout(60)
    load_end_ms = wait_until(lambda: driver.execute_script(LOAD_END), 60, interval=0.02,
                             what="the page's load event")
    return driver, driver_proc, load_end_ms / 1000.0 - started


@contextlib.contextmanager
def bench_desktop(name):
    """A private desktop for one run, ended with all it started; the disk settles before the next."""
    process_set = ProcessSet()
    desktop = None
    try:
        desktop = Desktop(process_set, name)
        yield process_set, desktop
    finally:
        process_set.end_all()
        if desktop is not None:
            desktop.close()
        settle()


def one_run(kind, build_dir, bare_exe):
    with bench_desktop(f"bench-{kind}") as (process_set, desktop):
        program = None
        if kind == "bare":
            binary, args = bare_exe, [DIST]
        else:
            if kind == "kept":
                seed_kept_work(desktop.data_home)
            program = Program(desktop, build_dir)
            binary, args = program.wrapper, []
        driver, driver_proc, seconds = start_driven(desktop, process_set, binary, args)
        loaded = time.time()
        result = {"seconds": seconds}
        if program is not None:
            program.driver = driver
            program._learn_pid()
            top = program.pid
            program.wait_service()
            # The port and token as the page gets them (the service hides its token from its
            # command line).
            answer = invoke_in_page(driver, "get_api_config")
            if not answer.get("ok"):
                raise RuntimeError(f"get_api_config failed: {answer}")
            config = answer["value"]
            wait_until(lambda: _service_answers(config), 30, interval=0.1, what="the service to answer")
        else:
            top = next(pid for pid, _comm in procs.children(driver_proc.pid))
        time.sleep(max(0.0, SETTLE_SECONDS - (time.time() - loaded)))
        result["memory"] = memory_of(top)
        if kind != "kept":
            time.sleep(max(0.0, LATER_SECONDS - (time.time() - loaded)))
            result["memory_later"] = memory_of(top)
        if program is not None:
            # After the memory reading: the bench's own requests would otherwise count as the
            # program's (the network process keeps some 4 MiB for their connections).
            result["fetch_kept"], kept_connections = page_fetches(driver, config, close=False)
            result["fetch_new"], new_connections = page_fetches(driver, config, close=True)
            result["fetch_connections"] = (kept_connections, new_connections)
        return result


def settle():
    """Writes out what a run left behind (the kept work's thousand logs, the removed folders), so
    that the next run does not start while the disk is still busy with it."""
    os.sync()
    time.sleep(1.0)


def start_only(kind, build_dir, bare_exe, later=False):
    """The time from the session request to the main page's load event, in a run that ends there.

    With `later`, the start measured is the second in the same home and desktop. The first has
    made what only a first start makes (the program's user key and start-at-login entry, the web
    engine's caches) and has had the desktop start its own services on demand (the keyring, the
    accessibility bus), which a user's session has running before the program starts."""
    with bench_desktop(f"bench-start-{kind}") as (process_set, desktop):
        if kind == "bare":
            binary, args = bare_exe, [DIST]
        else:
            binary, args = Program(desktop, build_dir).wrapper, []
        if later:
            driver, driver_proc, _seconds = start_driven(desktop, process_set, binary, args)
            end_start(driver, driver_proc)
            settle()
        return start_driven(desktop, process_set, binary, args)[2]


def end_start(driver, driver_proc, grace=5.0):
    """Ends one start (the driver and everything below it) and leaves the desktop running."""
    targets = procs.descendants({driver_proc.pid})
    try:
        driver.quit()
    except Exception:
        pass  # the program hides its windows instead of closing them; it is ended below
    procs.end_processes(targets, grace, [driver_proc])
    driver_proc.wait()


class Relay:
    """A loopback relay to the service, so that the page's fetch() can be timed on kept-alive
    connections and on new ones alike. Kept alive, it passes the bytes as they are; otherwise it
    asks the service to close each connection after its reply, and the page's next request comes
    on a new one. Both ways pass through it, so its own cost is in both."""

    def __init__(self, target_port, close):
        self.target_port = target_port
        self.close = close
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def stop(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        upstream = socket.create_connection(("127.0.0.1", self.target_port))
        for sock in (client, upstream):
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=self._pump, args=(upstream, client), daemon=True).start()
        self._pump(client, upstream, rewrite=self.close)

    @staticmethod
    def _pump(source, sink, rewrite=False):
        pending = b""
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if rewrite:
                    # Only the head of a request: its Connection header becomes "close".
                    pending += data
                    head_end = pending.find(b"\r\n\r\n")
                    if head_end < 0:
                        continue
                    lines = [l for l in pending[:head_end].split(b"\r\n") if not l.lower().startswith(b"connection:")]
                    data = b"\r\n".join(lines + [b"Connection: close"]) + pending[head_end:]
                    pending = b""
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for sock in (source, sink):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def page_fetches(driver, config, close, count=50):
    """The mean time of the page's fetch() through a relay that keeps connections alive or not,
    with the number of connections the page opened."""
    relay = Relay(config["port"], close)
    try:
        mean = driver.execute_async_script(PAGE_FETCHES, relay.port, config["token"], count)
        if not isinstance(mean, (int, float)):
            raise RuntimeError(f"the page's fetch failed: {mean}")
        return mean / 1000.0, relay.connections
    finally:
        relay.stop()


def _service_answers(config):
    try:
        return service_get(config["port"], config["token"], "api/schedules")[0] == 200
    except OSError:
        return False


# The page's own animations stopped, so that what is left is the poll's work.
STILL_PAGE = """
const style = document.createElement("style");
style.id = "bench-still";
style.textContent = "*, *::before, *::after { animation: none !important; transition: none !important; }";
document.head.append(style);
"""
ANIMATED_PAGE = 'document.getElementById("bench-still")?.remove();'
# The page's timers cleared, the poll's among them: what is left is what the screen costs as it stands.
NO_TIMERS = """
const last = setTimeout(() => {}, 0);
for (let id = 0; id <= last; id++) { clearTimeout(id); clearInterval(id); }
"""


def polling_cpu(build_dir, history, work_db, polls=5):
    """CPU seconds of the web process and of the shell per Control Center poll (2 s) while a run
    is running and listed besides `history` finished ones: the whole, then the poll with the
    page's animations stopped, then the screen as it stands with the poll's timer cleared (what the
    running badge's animation costs on its own)."""
    process_set = ProcessSet()
    desktop = None
    try:
        desktop = Desktop(process_set, f"bench-poll-{history}")
        seed_kept_work(desktop.data_home, runs=history, schedules=0)
        program = Program(desktop, build_dir)
        driver, _driver_proc, _seconds = start_driven(desktop, process_set, program.wrapper, [])
        program.driver = driver
        program._learn_pid()
        program.wait_service()
        config = invoke_in_page(driver, "get_api_config")["value"]
        wait_until(lambda: _service_answers(config), 30, interval=0.1, what="the service to answer")
        # A long run, started as the page starts one, keeps the screen polling.
        body = {"config": {"databaseType": "SQLite", "filePath": work_db}, "selectedTables": ["big"],
                "destinationPath": desktop.folder("out"), "exportFormat": "data",
                "options": {"compression": "7zip", "backupMode": "data"}}
        started = invoke_in_page(driver, "api_request", {"endpoint": "api/backup?runId=benchpoll", "method": "POST",
                                                          "body": json.dumps(body)})
        if not started.get("ok"):
            raise RuntimeError(f"the run did not start: {started}")
        # The Control Center loads its lists when shown: leave it and come back.
        click = lambda text: driver.execute_script("arguments[0].click()", wait_until(  # noqa: E731
            lambda: next((b for b in driver.find_elements(By.TAG_NAME, "button") if b.text.strip() == text), None),
            10, what=f"the {text} button"))
        click("New Backup")
        click("Back")
        wait_until(lambda: "%" in driver.find_element(By.TAG_NAME, "body").text, 20, what="the running run listed")
        time.sleep(1.0)
        web = [pid for pid, comm in ((p, open(f"/proc/{p}/comm").read().strip()) for p in procs.descendants({program.pid}))
               if comm.startswith("WebKitWebProces")]

        def per_poll():
            before = sum(cpu_seconds(p) for p in web), cpu_seconds(program.pid)
            time.sleep(2.0 * polls)
            after = sum(cpu_seconds(p) for p in web), cpu_seconds(program.pid)
            return tuple((a - b) / polls for a, b in zip(after, before))

        figures = {}
        figures["whole"] = per_poll()
        driver.execute_script(STILL_PAGE)
        time.sleep(1.0)
        figures["poll"] = per_poll()
        driver.execute_script(ANIMATED_PAGE)
        driver.execute_script(NO_TIMERS)
        time.sleep(2.5)  # a reload under way ends
        figures["badge"] = per_poll()
        invoke_in_page(driver, "api_request", {"endpoint": "api/backup/stop/benchpoll", "method": "POST", "body": None})
        return figures
    finally:
        process_set.end_all()
        if desktop is not None:
            desktop.close()


def poll_figures(build_dir, rounds):
    """The Control Center's cost while a run shows, with 1,000 runs listed and with 1."""
    work = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"kestro-poll-{os.getpid()}.db")
    try:
        make_long_run_db(work)
        full, single = [], []
        for _ in range(rounds):
            full.append(polling_cpu(build_dir, 999, work))
            single.append(polling_cpu(build_dir, 0, work))
    finally:
        if os.path.exists(work):
            os.remove(work)
    parts = {"whole": "the whole", "poll": "the poll, the page's animations stopped",
             "badge": "the screen without the poll (the running badge's animation)"}
    print(f"the Control Center while a run is running, CPU per poll (2 s), {rounds} rounds")
    for key, what in parts.items():
        for process, index in (("web process", 0), ("shell", 1)):
            compare(f"{what}, {process}: 1,000 history entries / 1 entry",
                    [f[key][index] for f in full], [f[key][index] for f in single], "ms", 1000)


def make_long_run_db(path):
    db = sqlite3.connect(path)
    db.executescript("""
        CREATE TABLE big (id INTEGER PRIMARY KEY, label TEXT, note TEXT);
        WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000000)
        INSERT INTO big SELECT x, 'customer ' || x, hex(randomblob(24)) FROM c;
    """)
    db.commit()
    db.close()


def three(values, scale):
    return f"{min(values) * scale:9.1f} {statistics.median(values) * scale:9.1f} {max(values) * scale:9.1f}"


def compare(label, figure, yardstick, unit, scale):
    ratios = [a / b for a, b in zip(figure, yardstick) if b]
    print(f"  {label}")
    print(f"    figure     {unit:<4} min/median/max {three(figure, scale)}")
    print(f"    yardstick  {unit:<4} min/median/max {three(yardstick, scale)}")
    if ratios:
        # Pairs of single starts vary by a tenth either way; the ratio of the two medians is the
        # steadier reading of the two.
        print(f"    ratio           min/median/max {min(ratios):9.2f} {statistics.median(ratios):9.2f} {max(ratios):9.2f}"
              f"   (median/median {statistics.median(figure) / statistics.median(yardstick):.2f})")


def main():
    build_dir, bare_exe = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    become_subreaper()
    RemoteConnection.set_timeout(60)
    if os.environ.get("KESTRO_BENCH_ONLY") == "poll":
        poll_figures(build_dir, rounds)
        return
    results = {"program": [], "kept": [], "bare": []}
    kinds = ("program", "bare", "kept")
    for n in range(rounds):
        # Interleaved, and each round begins with the next kind, so that none always follows the
        # same one: all see the same machine load.
        for kind in kinds[n % 3:] + kinds[:n % 3]:
            results[kind].append(one_run(kind, build_dir, bare_exe))

    # One start varies by a tenth either way, so the start-up figure also takes twice as many
    # short runs that end at the load.
    starts = {kind: [r["seconds"] for r in results[kind]] for kind in ("program", "bare")}
    for n in range(2 * rounds):
        for kind in (("program", "bare") if n % 2 == 0 else ("bare", "program")):
            starts[kind].append(start_only(kind, build_dir, bare_exe))

    # A later start, as a user's every start but the first: half as many runs again.
    later = {"program": [], "bare": []}
    for n in range(rounds):
        for kind in (("program", "bare") if n % 2 == 0 else ("bare", "program")):
            later[kind].append(start_only(kind, build_dir, bare_exe, later=True))

    def pick(kind, f):
        return [f(r) for r in results[kind]]

    mem = lambda part: (lambda r: r["memory"].get(part, 0))  # noqa: E731
    print(f"start-up and memory, {rounds} rounds, WebDriver-started under Xvfb, memory {SETTLE_SECONDS:.0f} s after the load")
    print(f"  web processes: program {statistics.median(pick('program', mem('web_count'))):.0f},"
          f" bare view {statistics.median(pick('bare', mem('web_count'))):.0f}")
    compare(f"start to main page loaded: program / bare window ({len(starts['program'])} starts each)",
            starts["program"], starts["bare"], "ms", 1000)
    compare(f"start to main page loaded, a later start in the same home and desktop: program / bare window"
            f" ({len(later['program'])} starts each)", later["program"], later["bare"], "ms", 1000)
    for kind in ("rss", "pss"):
        compare(f"{kind.upper()} of shell, web and network processes and service / bare window's processes",
                pick("program", mem("all_" + kind)), pick("bare", mem("all_" + kind)), "MiB", 1 / 1024)
    for kind in ("rss", "pss"):
        compare(f"{kind.upper()} of the same, {LATER_SECONDS:.0f} s after the load",
                pick("program", lambda r, k=kind: r["memory_later"]["all_" + k]),
                pick("bare", lambda r, k=kind: r["memory_later"]["all_" + k]), "MiB", 1 / 1024)
    print(f"    medians by process, RSS / PSS in MiB, {SETTLE_SECONDS:.0f} s after the load:")
    print("                                           program         bare            kept")
    for part in ("top", "web", "network", "service"):
        cells = "".join(f"  {statistics.median(pick(k, mem(part + '_rss'))) / 1024:6.1f} /"
                        f" {statistics.median(pick(k, mem(part + '_pss'))) / 1024:6.1f}" for k in ("program", "bare", "kept"))
        print(f"      {part:<34}{cells}")
    compare("the page's fetch() on a kept-alive connection / the same request on a new connection",
            pick("program", lambda r: r["fetch_kept"]), pick("program", lambda r: r["fetch_new"]), "ms", 1000)
    kept_conns, new_conns = zip(*pick("program", lambda r: r["fetch_connections"]))
    print(f"    connections the page opened for 51 requests: kept alive {statistics.median(kept_conns):.0f},"
          f" new {statistics.median(new_conns):.0f}")
    compare("start to main page loaded: 200 schedules and 1,000 runs kept / none",
            pick("kept", lambda r: r["seconds"]), pick("program", lambda r: r["seconds"]), "ms", 1000)
    for kind in ("rss", "pss"):
        compare(f"{kind.upper()} of all the program's processes: 200 schedules and 1,000 runs kept / none",
                pick("kept", mem("all_" + kind)), pick("program", mem("all_" + kind)), "MiB", 1 / 1024)

    poll_figures(build_dir, max(2, rounds // 2))

if __name__ == "__main__":
    main()
