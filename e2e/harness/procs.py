"""Processes the tests start, found and ended by their ids.

The test process makes itself a child subreaper, so whatever a program leaves behind when its
parent dies (a shell killed by the driver, the webview's helper processes, a service) is
re-parented here and can still be found by walking /proc down from the processes we started.
"""
import ctypes
import os
import signal
import subprocess
import time

_PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(_PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")


def _stat_fields(pid):
    """(comm, state, ppid) from /proc/PID/stat, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            raw = f.read().decode("utf-8", "replace")
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None
    # The command name sits in parentheses and may itself hold spaces or parentheses.
    open_paren, close_paren = raw.index("("), raw.rindex(")")
    comm = raw[open_paren + 1:close_paren]
    rest = raw[close_paren + 2:].split()
    return comm, rest[0], int(rest[1])


def all_pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def is_running(pid):
    """True while the process exists and is not a zombie."""
    fields = _stat_fields(pid)
    return fields is not None and fields[1] not in ("Z", "X")


def children(pid):
    """[(child pid, comm)] of the living children of pid."""
    found = []
    for candidate in all_pids():
        fields = _stat_fields(candidate)
        if fields and fields[2] == pid and fields[1] not in ("Z", "X"):
            found.append((candidate, fields[0]))
    return found


def descendants(roots):
    """Every living process below (and including) the given pids."""
    parent_of = {}
    for candidate in all_pids():
        fields = _stat_fields(candidate)
        if fields and fields[1] not in ("Z", "X"):
            parent_of[candidate] = fields[2]
    found = {p for p in roots if p in parent_of}
    grew = True
    while grew:
        grew = False
        for pid, ppid in parent_of.items():
            if ppid in found and pid not in found:
                found.add(pid)
                grew = True
    return found


def cmdline(pid):
    """The argument vector of a process, the program first."""
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        raw = f.read()
    return [part.decode("utf-8", "replace") for part in raw.split(b"\0")[:-1]]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def pss_kib(pid):
    """Proportional set size: each shared page counted in part, by how many processes share it."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def _reap(pid):
    """Collects the exit status of a dead child of ours, if it is one."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """Polls predicate until it returns a true value, which is returned; raises on timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout:.1f} s waiting for {what}")
        time.sleep(interval)


_live_sets = []


def end_everything():
    """Ends the processes of every scenario still open (the run itself is being stopped)."""
    for process_set in list(_live_sets):
        process_set.end_all()


def end_processes(targets, grace=3.0, popens=()):
    """Ends the given processes: SIGTERM, then SIGKILL for any still running after `grace`
    seconds. Dead children of ours are reaped meanwhile; those started as `popens` are polled."""
    own = {p.pid for p in popens}
    for pid in targets:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        for pid in targets:
            if pid not in own:
                _reap(pid)
        for p in popens:
            p.poll()
        if not any(is_running(pid) for pid in targets):
            break
        time.sleep(0.05)
    for pid in targets:
        if is_running(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class ProcessSet:
    """The processes one scenario started. end_all() ends them and everything below them."""

    def __init__(self):
        self._popens = []
        self._pids = set()
        _live_sets.append(self)

    def start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, start_new_session=True, **kwargs)
        self._popens.append(proc)
        self._pids.add(proc.pid)
        return proc

    def adopt(self, pid):
        """Counts a process that was started on our behalf (by a driver, say) as ours."""
        self._pids.add(pid)

    def end_all(self, grace=3.0):
        # Orphans of our processes are re-parented to us (the subreaper): include our children.
        roots = set(self._pids) | {pid for pid, _ in children(os.getpid())}
        targets = descendants(roots)
        own = {p.pid for p in self._popens}
        end_processes(targets, grace, self._popens)
        for p in self._popens:
            try:
                p.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        for pid in targets:
            if pid not in own:
                _reap(pid)
        self._popens.clear()
        self._pids.clear()
        if self in _live_sets:
            _live_sets.remove(self)
