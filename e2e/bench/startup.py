"""Start-up time and resident memory of the program next to a bare GTK window with one WebKitGTK
view loading a page of the same size, measured in the same run. Prints figures; asserts nothing.

Both are started by WebDriver in a private desktop and measured the same way: the time from the
session request to the end of the page's load event (the page's own clock, so it counts whether
or not the window is on screen), and the resident memory of the process and of its webview
processes a few seconds after the load.

    startup.py BUILD_DIR BARE_EXE [RUNS]
"""
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from selenium import webdriver  # noqa: E402
from selenium.webdriver.remote.remote_connection import RemoteConnection  # noqa: E402

from harness import procs  # noqa: E402
from harness.desktop import Desktop, free_port  # noqa: E402
from harness.procs import ProcessSet, become_subreaper, wait_until  # noqa: E402
from harness.program import Program, _DriverOptions, _answers  # noqa: E402

SETTLE_SECONDS = 3.0

LOAD_END = """
const nav = performance.getEntriesByType("navigation")[0];
return nav && nav.loadEventEnd > 0 ? performance.timeOrigin + nav.loadEventEnd : null;
"""


def page_size_parts(dist):
    """Bytes of the main page, its script module and its style sheet."""
    with open(os.path.join(dist, "index.html"), encoding="utf-8") as f:
        html = f.read()
    refs = re.findall(r'(?:src|href)="/?(assets/[^"]+)"', html)
    sizes = {"html": len(html.encode()), "js": 0, "css": 0}
    for ref in refs:
        path = os.path.join(dist, ref)
        if ref.endswith(".js"):
            sizes["js"] += os.path.getsize(path)
        elif ref.endswith(".css"):
            sizes["css"] += os.path.getsize(path)
    return sizes


def write_same_size_page(folder, sizes):
    """A page with an inline style sheet, an inline script and markup of the main page's sizes."""
    css = "/*" + "c" * max(sizes["css"] - 4, 0) + "*/"
    js = "/*" + "j" * max(sizes["js"] - 4, 0) + "*/document.getElementById('root').textContent='loaded';"
    head = '<!doctype html><html><head><meta charset="utf-8"><title>bare</title><style>'
    tail = '</style></head><body><div id="root"></div><script>' + js + "</script></body></html>"
    filler = "<!--" + "h" * max(sizes["html"] - len(head) - len(tail) - 7, 0) + "-->"
    path = os.path.join(folder, "page.html")
    with open(path, "w") as f:
        f.write(head + css + tail.replace("<body>", "<body>" + filler, 1))
    return "file://" + path


def memory_of(top_pid):
    """RSS in KiB of the top process, its web processes and its network process."""
    figures = {"top": 0, "web": 0, "web_count": 0, "network": 0, "service": 0}
    for pid in procs.descendants({top_pid}):
        try:
            comm = open(f"/proc/{pid}/comm").read().strip()
            rss = procs.rss_kib(pid)
        except OSError:
            continue
        if pid == top_pid:
            figures["top"] += rss
        elif comm.startswith("WebKitWebProces"):
            figures["web"] += rss
            figures["web_count"] += 1
        elif comm.startswith("WebKitNetworkPr"):
            figures["network"] += rss
        elif comm == "kestro-api":
            figures["service"] += rss
    return figures


def one_run(kind, build_dir, bare_exe):
    process_set = ProcessSet()
    desktop = None
    try:
        desktop = Desktop(process_set, f"bench-{kind}")
        if kind == "program":
            program = Program(desktop, build_dir)
            binary, args = program.wrapper, []
        else:
            program = None
            sizes = page_size_parts(os.path.join(os.path.dirname(HERE), "..", "dist"))
            binary, args = bare_exe, [write_same_size_page(desktop.folder("page"), sizes)]
        port = free_port()
        driver_proc = process_set.start(["WebKitWebDriver", f"--port={port}"], env=desktop.env,
                                        stdout=open(os.devnull, "wb"), stderr=open(os.devnull, "wb"))
        url = f"http://127.0.0.1:{port}"
        wait_until(lambda: _answers(url + "/status"), 15, interval=0.05, what="WebKitWebDriver")
        started = time.time()
        driver = webdriver.Remote(command_executor=url, options=_DriverOptions(binary, args))
        load_end_ms = wait_until(lambda: driver.execute_script(LOAD_END), 60, interval=0.02,
                                 what="the page's load event")
        seconds = load_end_ms / 1000.0 - started
        time.sleep(SETTLE_SECONDS)
        if program is not None:
            program._learn_pid()
            top = program.pid
        else:
            top = next(pid for pid, _comm in procs.children(driver_proc.pid))
        return seconds, memory_of(top)
    finally:
        process_set.end_all()
        if desktop is not None:
            desktop.close()


def main():
    build_dir, bare_exe = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    become_subreaper()
    RemoteConnection.set_timeout(60)
    results = {"program": [], "bare": []}
    for _ in range(runs):
        for kind in ("program", "bare"):  # alternated, so both see the same machine load
            results[kind].append(one_run(kind, build_dir, bare_exe))

    def median(kind, pick):
        return statistics.median(pick(r) for r in results[kind])

    def row(label, pick, unit, scale):
        a, b = median("program", pick) * scale, median("bare", pick) * scale
        ratio = f"{a / b:6.2f}" if b else "     -"
        print(f"  {label:<34}{a:10.0f} {unit:<4}{b:10.0f} {unit:<4}{ratio}")

    print(f"start-up and memory, median of {runs} runs each, WebDriver-started under Xvfb")
    print(f"  {'':<34}{'program':>14}{'bare view':>15}{'ratio':>6}")
    row("start to main page loaded", lambda r: r[0], "ms", 1000)
    row("RSS of the shell / bare process", lambda r: r[1]["top"], "MiB", 1 / 1024)
    row("RSS of the web processes", lambda r: r[1]["web"], "MiB", 1 / 1024)
    row("RSS of the network process", lambda r: r[1]["network"], "MiB", 1 / 1024)
    row("RSS, all of the above", lambda r: r[1]["top"] + r[1]["web"] + r[1]["network"], "MiB", 1 / 1024)
    counts = [median(kind, lambda r: r[1]["web_count"]) for kind in ("program", "bare")]
    print(f"  web processes: {counts[0]:.0f} for the program (its main and splash windows), {counts[1]:.0f} for the bare view")
    service = median("program", lambda r: r[1]["service"]) / 1024
    print(f"  (not counted above: the backup service kestro-api, {service:.0f} MiB)")


if __name__ == "__main__":
    main()
