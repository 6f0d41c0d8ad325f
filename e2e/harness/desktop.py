"""A private desktop for one scenario: its own folders, X display, session bus and tray watcher."""
import os
import shutil
import socket
import subprocess
import tempfile
import time

import dbus

from .procs import wait_until

WATCHER_NAME = "org.kde.StatusNotifierWatcher"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Desktop:
    """Folders, Xvfb, dbus-daemon and (optionally) status-notifier-watcher, all ours."""

    def __init__(self, procs, name, with_watcher=True):
        self.procs = procs
        self.name = name
        self.root = tempfile.mkdtemp(prefix=f"kestro-e2e-{name}-")
        self.home = self._folder("home")
        self.config_home = self._folder("config")
        self.data_home = self._folder("data")
        self.cache_home = self._folder("cache")
        self.state_home = self._folder("state")
        self.runtime_dir = self._folder("runtime")
        os.chmod(self.runtime_dir, 0o700)
        self.display = None
        self.bus_address = None
        self._bus = None
        self._start_display()
        self._start_bus()
        if with_watcher:
            self._start_watcher()

    def _folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path)
        return path

    def folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    @property
    def env(self):
        """The environment of every program of this desktop: nothing of the user's session."""
        env = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config_home,
            "XDG_DATA_HOME": self.data_home,
            "XDG_CACHE_HOME": self.cache_home,
            "XDG_STATE_HOME": self.state_home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "TMPDIR": self.folder("tmp"),
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
        }
        if self.display:
            env["DISPLAY"] = self.display
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def _start_display(self):
        # Xvfb picks a free display itself and writes its number to the descriptor once it
        # accepts clients, so scenarios never race for a display.
        read_end, write_end = os.pipe()
        self.procs.start(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number.isdigit():
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

    def _start_bus(self):
        proc = self.procs.start(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env)
        address = proc.stdout.readline().decode().strip()
        if not address:
            raise RuntimeError("dbus-daemon did not start")
        self.bus_address = address

    def bus(self):
        if self._bus is None:
            self._bus = dbus.bus.BusConnection(self.bus_address)
        return self._bus

    def name_owner_pid(self, bus_name):
        proxy = self.bus().get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        return int(proxy.GetConnectionUnixProcessID(bus_name, dbus_interface="org.freedesktop.DBus"))

    def has_name(self, bus_name):
        proxy = self.bus().get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        return bool(proxy.NameHasOwner(bus_name, dbus_interface="org.freedesktop.DBus"))

    def _start_watcher(self):
        log = open(os.path.join(self.folder("logs"), "status-notifier-watcher.log"), "wb")
        self.procs.start(["status-notifier-watcher"], env=self.env, stdout=log, stderr=log)
        log.close()
        wait_until(lambda: self.has_name(WATCHER_NAME), 10, what="the StatusNotifier watcher on the bus")

    def close(self):
        if self._bus is not None:
            try:
                self._bus.close()
            except Exception:
                pass
            self._bus = None
        shutil.rmtree(self.root, ignore_errors=True)
