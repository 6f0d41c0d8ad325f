"""The real program, installed into a scenario's own folder and started directly or by WebDriver."""
import json
import os
import shutil
import subprocess
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.common.options import ArgOptions

from . import procs
from .desktop import free_port
from .procs import wait_until

PROGRAM = "kestro-database-backup"
SERVICE = "kestro-api"

# Records the program's pid, output and exit status for the test, whoever starts it: a driver
# owns the process it launches and never tells its exit code. TERM is passed on so that a driver
# ending its session ends the program, not only this wrapper.
_WRAPPER = """#!/bin/sh
"{exe}" "$@" >"{rec}/stdout" 2>"{rec}/stderr" &
child=$!
echo "$child" >"{rec}/pid"
trap 'kill -TERM "$child" 2>/dev/null' TERM INT HUP
while :; do
  wait "$child"
  status=$?
  kill -0 "$child" 2>/dev/null || break
done
echo "$status" >"{rec}/status.part" && mv "{rec}/status.part" "{rec}/status"
exit "$status"
"""


# Stands beside the program under the service's name: writes down the argument vector it was
# started with, then becomes the real service in the same process. The service wipes its token
# from its own argument memory at start, so /proc no longer tells which token it was given.
_SERVICE_RECORDER = """#!/bin/sh
printf '%s\\0' "$0" "$@" >"{rec}/service-argv.part" && mv "{rec}/service-argv.part" "{rec}/service-argv"
exec "{real}" "$@"
"""


class _DriverOptions(ArgOptions):
    """Only the browser options: the program is no browser a driver knows by name."""

    def __init__(self, binary, args):
        super().__init__()
        self._binary = binary
        self._args = list(args)

    def to_capabilities(self):
        caps = dict(self._caps)
        caps["webkitgtk:browserOptions"] = {"binary": self._binary, "args": self._args}
        return caps

    @property
    def default_capabilities(self):
        return {}


class Program:
    """One installed copy of the program with or without its service beside it."""

    def __init__(self, desktop, build_dir, with_service=True, folder_name="app"):
        self.desktop = desktop
        self.env = desktop.env
        self.folder = desktop.folder(folder_name)
        self.record = desktop.folder("record")
        bin_dir = os.path.join(build_dir, "bin")
        self.exe = os.path.join(self.folder, PROGRAM)
        shutil.copy2(os.path.join(bin_dir, PROGRAM), self.exe)
        self.service_exe = None
        if with_service:
            self.service_exe = os.path.join(desktop.folder("service"), SERVICE)
            shutil.copy2(os.path.join(bin_dir, SERVICE), self.service_exe)
            recorder = os.path.join(self.folder, SERVICE)
            with open(recorder, "w") as f:
                f.write(_SERVICE_RECORDER.format(rec=self.record, real=self.service_exe))
            os.chmod(recorder, 0o755)
        self.wrapper = os.path.join(desktop.folder("wrapper"), "start-program")
        with open(self.wrapper, "w") as f:
            f.write(_WRAPPER.format(exe=self.exe, rec=self.record))
        os.chmod(self.wrapper, 0o755)
        self.pid = None
        self.driver = None
        self.started_at = None

    # -- starting -------------------------------------------------------------------------------

    def start(self, args=()):
        """Starts the program as a user would, without any driver."""
        self.started_at = time.monotonic()
        self.desktop.procs.start([self.wrapper, *args], env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._learn_pid()
        return self

    def start_driven(self, args=()):
        """Starts the program through a WebDriver session, which then drives its main window."""
        port = free_port()
        log = open(os.path.join(self.desktop.folder("logs"), "webdriver.log"), "wb")
        self.desktop.procs.start(["WebKitWebDriver", f"--port={port}"], env=self.env,
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        log.close()
        url = f"http://127.0.0.1:{port}"
        wait_until(lambda: _answers(url + "/status"), 15, interval=0.1, what="WebKitWebDriver")
        self.started_at = time.monotonic()
        self.driver = webdriver.Remote(command_executor=url, options=_DriverOptions(self.wrapper, args))
        self.driver.set_script_timeout(30)
        self._learn_pid()
        return self

    def _learn_pid(self):
        pid_file = os.path.join(self.record, "pid")
        text = wait_until(lambda: _read(pid_file).strip(), 15, what="the program's pid")
        self.pid = int(text)
        self.desktop.procs.adopt(self.pid)

    # -- what it does ---------------------------------------------------------------------------

    def stdout(self):
        return _read(os.path.join(self.record, "stdout"))

    def stderr(self):
        return _read(os.path.join(self.record, "stderr"))

    def exit_status(self):
        """The program's exit status once it has ended, else None."""
        text = _read(os.path.join(self.record, "status")).strip()
        return int(text) if text else None

    def wait_exit(self, timeout=15):
        wait_until(lambda: self.exit_status() is not None, timeout, what="the program to end")
        return self.exit_status()

    def running(self):
        return procs.is_running(self.pid)

    def service_pids(self):
        return [pid for pid, comm in procs.children(self.pid) if comm == SERVICE]

    def wait_service(self, timeout=15):
        found = wait_until(self.service_pids, timeout, what="the program's kestro-api child")
        assert len(found) == 1, f"more than one service: {found}"
        self.desktop.procs.adopt(found[0])
        return found[0]

    def service_argv(self):
        """The argument vector the shell started the service with, the launched path first."""
        self.wait_service()
        path = os.path.join(self.record, "service-argv")
        wait_until(lambda: os.path.exists(path), 15, what="the service's recorded command line")
        with open(path, "rb") as f:
            raw = f.read()
        return [part.decode("utf-8", "replace") for part in raw.split(b"\0")[:-1]]

    def service_config(self):
        """{"port", "token"} as the service was given them on its command line."""
        argv = self.service_argv()
        return {"port": int(argv[2]), "token": argv[4]}

    def wait_service_answers(self, timeout=30):
        """Waits until the service listens: the shell does not wait for it, but a test of the
        road through it must."""
        config = self.service_config()

        def answers():
            try:
                return service_get(config["port"], config["token"], "api/schedules")
            except OSError:
                return None
        return wait_until(answers, timeout, interval=0.1, what="the service to answer")

    def autostart_entry(self):
        return os.path.join(self.desktop.config_home, "autostart", "Kestro-Database-Backup.desktop")

    # -- the page, through the driver -----------------------------------------------------------

    def click(self, element, window_title):
        """Clicks the middle of a page element with the X pointer. A driver's own click waits for
        the view to paint again, which a window hidden by that very click never does."""
        from . import x11
        window = x11.windows_of(self.env, self.pid)[window_title]
        info = window.info()
        cx, cy = self.driver.execute_script(
            "const r = arguments[0].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];",
            element)
        x11.click_at(self.env, info["x"] + cx, info["y"] + cy)

    def invoke(self, cmd, args=None):
        """Calls a command the way the page does; {"ok": True, "value"} or {"ok": False, "error"}."""
        return invoke_in_page(self.driver, cmd, args)


def invoke_in_page(driver, cmd, args=None):
    return driver.execute_async_script(
        """
        const [cmd, args, done] = arguments;
        if (!window.__DESK__ || typeof window.__DESK__.invoke !== "function") {
          done({ok: false, error: "no window.__DESK__ in this page"});
          return;
        }
        window.__DESK__.invoke(cmd, args).then(
          (value) => done({ok: true, value: value === undefined ? null : value}),
          (error) => done({ok: false, error: typeof error === "string" ? error : String(error)}));
        """, cmd, args or {})


def service_get(port, token, path):
    """(status, body) of one request straight to the service, as the shell sends it."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}/{path}", headers={"X-Kestro-Auth": token})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=10) as reply:
            return reply.status, reply.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def _answers(url):
    try:
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(url, timeout=2) as reply:
            json.load(reply)
            return True
    except Exception:
        return False


def _read(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""
