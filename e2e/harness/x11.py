"""The program's top-level windows as the X server sees them."""
import re
import subprocess

MAIN_TITLE = "KV Database Backup Vaultry"
SPLASH_TITLE = "Starting Kestro..."


class XWindow:
    def __init__(self, env, xid):
        self.env = env
        self.xid = xid

    def _run(self, argv):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=10)

    def info(self):
        """xwininfo's fields: map state, size and position on the screen."""
        out = self._run(["xwininfo", "-id", str(self.xid)])
        if out.returncode != 0:
            return None
        fields = {}
        for key, pattern in (("x", r"Absolute upper-left X:\s+(-?\d+)"),
                             ("y", r"Absolute upper-left Y:\s+(-?\d+)"),
                             ("width", r"Width:\s+(\d+)"),
                             ("height", r"Height:\s+(\d+)"),
                             ("map_state", r"Map State:\s+(\w+)")):
            m = re.search(pattern, out.stdout)
            if m:
                fields[key] = m.group(1) if key == "map_state" else int(m.group(1))
        return fields

    def title(self):
        out = self._run(["xdotool", "getwindowname", str(self.xid)])
        return out.stdout.strip() if out.returncode == 0 else None

    def viewable(self):
        info = self.info()
        return bool(info) and info.get("map_state") == "IsViewable"

    def size(self):
        info = self.info() or {}
        return info.get("width"), info.get("height")

    def request_close(self):
        """What a window manager sends on Alt+F4 or a taskbar's close: WM_DELETE_WINDOW."""
        from Xlib import X, display, protocol
        conn = display.Display(self.env["DISPLAY"])
        try:
            window = conn.create_resource_object("window", self.xid)
            protocols = conn.intern_atom("WM_PROTOCOLS")
            delete = conn.intern_atom("WM_DELETE_WINDOW")
            event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0]))
            window.send_event(event, event_mask=X.NoEventMask)
            # A round trip, not a mere flush: the X server drops a client whose socket has hung
            # up without reading what is still queued on it, so a message written just before
            # close() is now and then never delivered. A window manager stays connected, and
            # Xlib's XCloseDisplay syncs first; python-xlib's close() does not.
            conn.sync()
        finally:
            conn.close()

    def prop(self, name):
        out = self._run(["xprop", "-id", str(self.xid), name])
        return out.stdout.strip() if out.returncode == 0 else ""


def windows_of(env, pid):
    """{title: XWindow} of the top-level windows that name pid as their owner."""
    out = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid)],
                         env=env, capture_output=True, text=True, timeout=10)
    found = {}
    for line in out.stdout.split():
        w = XWindow(env, int(line))
        title = w.title()
        if title:
            found.setdefault(title, w)
    return found


def click_at(env, x, y):
    """A real left click through the X server, as the user's mouse makes it."""
    subprocess.run(["xdotool", "mousemove", str(int(x)), str(int(y)), "click", "1"],
                   env=env, check=True, capture_output=True, timeout=10)


def press_keys(env, *keys):
    """Real key presses through the X server to the focused window, e.g. "ctrl+a", "BackSpace"."""
    subprocess.run(["xdotool", "key", "--clearmodifiers", *keys],
                   env=env, check=True, capture_output=True, timeout=10)


def type_text(env, text):
    """Types text with real key presses into the focused window."""
    subprocess.run(["xdotool", "type", "--clearmodifiers", "--delay", "2", "--", text],
                   env=env, check=True, capture_output=True, timeout=30)


def focused_xid(env):
    """The window that has the keyboard focus."""
    out = subprocess.run(["xdotool", "getwindowfocus", "-f"], env=env, capture_output=True, text=True, timeout=10)
    return int(out.stdout.strip()) if out.returncode == 0 and out.stdout.strip().isdigit() else None


def viewable_titles(env, pid):
    return sorted(t for t, w in windows_of(env, pid).items() if w.viewable())


def screenshot(env, path, window=None):
    """What the screen shows, cut to the window when one is given and on screen."""
    argv = ["import", "-window", "root"]
    if window is not None:
        info = window.info() or {}
        if info.get("map_state") == "IsViewable":
            argv += ["-crop", f"{info['width']}x{info['height']}+{info['x']}+{info['y']}", "+repage"]
    subprocess.run(argv + [path], env=env, check=True, capture_output=True, timeout=30)
    return path
