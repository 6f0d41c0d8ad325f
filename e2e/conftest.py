"""Fixtures of the end-to-end scenarios: each gets a private desktop that is torn down whatever
happens, and leaves its screenshots and logs in the build folder."""
import contextlib
import os
import shutil
import signal
import subprocess
import time

import pytest
from selenium.webdriver.remote.remote_connection import RemoteConnection

from harness.desktop import Desktop
from harness.procs import ProcessSet, become_subreaper, end_everything
from harness import x11


def pytest_addoption(parser):
    parser.addoption("--build-dir", required=True, help="the configured and built tree")


@pytest.fixture(scope="session")
def build_dir(request):
    return os.path.abspath(request.config.getoption("--build-dir"))


@pytest.fixture(scope="session", autouse=True)
def _adopt_orphans():
    # Whatever the program leaves behind when its parent dies is re-parented to us, so the
    # teardown still finds it by pid.
    become_subreaper()
    # Every driver command gets an answer or an error in bounded time.
    RemoteConnection.set_timeout(60)

    # A run stopped from outside (a CI time limit, say) still ends what it started.
    def stop(signum, _frame):
        end_everything()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)


class Scenario:
    def __init__(self, name, build_dir, desktop):
        self.name = name
        self.build_dir = build_dir
        self.desktop = desktop
        self.procs = desktop.procs

    def screenshot(self, window, suffix="", timeout=10.0):
        """Keeps what the window shows in the build folder. A window that has only just been
        mapped shows nothing for a moment; one that never shows more than a flat colour is a
        fault (a page that did not paint)."""
        folder = os.path.join(self.build_dir, "e2e-screenshots")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{self.name}{suffix}.png")
        deadline = time.monotonic() + timeout
        while True:
            x11.screenshot(self.desktop.env, path, window)
            colours = int(subprocess.run(["identify", "-format", "%k", path], capture_output=True,
                                         text=True, check=True, timeout=30).stdout.strip() or 0)
            if colours > 16:
                return path
            if time.monotonic() >= deadline:
                raise AssertionError(f"the window shows a blank picture ({colours} colours): {path}")
            time.sleep(0.3)

    def keep_logs(self):
        target = os.path.join(self.build_dir, "e2e-logs", self.name)
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)
        for sub in ("record", "logs"):
            source = os.path.join(self.desktop.root, sub)
            if os.path.isdir(source):
                for name in os.listdir(source):
                    shutil.copy2(os.path.join(source, name), os.path.join(target, f"{sub}-{name}"))


@contextlib.contextmanager
def open_scenario(name, build_dir, with_watcher=True):
    procs = ProcessSet()
    desktop = None
    try:
        desktop = Desktop(procs, name, with_watcher=with_watcher)
        scenario = Scenario(name, build_dir, desktop)
        yield scenario
    finally:
        try:
            if desktop is not None:
                Scenario(name, build_dir, desktop).keep_logs()
        finally:
            procs.end_all()
            if desktop is not None:
                desktop.close()
