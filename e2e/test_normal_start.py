"""A normal start as the user meets it: splash at once, the main window four seconds later, the
service on a fresh port with a fresh token, start-at-login registered."""
import os
import re
import time

import pytest

from conftest import open_scenario
from harness import x11
from harness.autostart import read_entry, split_exec
from harness.procs import cmdline
from harness.program import Program

# Sampling ends this long after the main window came, or at the latest after SAMPLE_LIMIT.
SAMPLE_AFTER_MAIN = 1.5
SAMPLE_LIMIT = 20.0
# One sample runs a few X clients; under a loaded machine it takes a while, so a change seen in
# a sample may be this far off.
SLACK = 0.6


@pytest.fixture(scope="module")
def started(build_dir):
    # A folder name with a blank: the service must still be found beside the program, and the
    # autostart entry must quote the path.
    with open_scenario("normal-start", build_dir) as scenario:
        program = Program(scenario.desktop, build_dir, folder_name="Kestro Apps")
        program.start()
        # Which of the two windows is on screen, sampled from the start on.
        timeline = []
        t0 = program.started_at
        main_at = None
        while time.monotonic() - t0 < SAMPLE_LIMIT:
            before = time.monotonic()
            shown = set(x11.viewable_titles(program.env, program.pid))
            at = (before + time.monotonic()) / 2 - t0
            timeline.append((at, shown))
            if main_at is None and x11.MAIN_TITLE in shown:
                main_at = at
            if main_at is not None and at - main_at > SAMPLE_AFTER_MAIN:
                break
            time.sleep(0.05)
        windows = x11.windows_of(program.env, program.pid)
        yield scenario, program, timeline, windows


def first_time(timeline, title):
    return next((t for t, shown in timeline if title in shown), None)


def test_splash_at_once_then_main_after_four_seconds(started):
    scenario, program, timeline, windows = started
    splash_at = first_time(timeline, x11.SPLASH_TITLE)
    main_at = first_time(timeline, x11.MAIN_TITLE)
    assert splash_at is not None, "the splash window never came"
    assert main_at is not None, "the main window never came"
    # The hand-over timer starts with the set-up step, just after the splash is created; the
    # upper bound only catches a hand-over that waits for something it should not.
    assert 4.0 - SLACK <= main_at - splash_at <= 8.0, f"splash at {splash_at:.2f} s, main at {main_at:.2f} s"
    for t, shown in timeline:
        if splash_at <= t < main_at - SLACK:
            assert shown == {x11.SPLASH_TITLE}, f"at {t:.2f} s: {shown}"
        if t > main_at + SLACK:
            assert shown == {x11.MAIN_TITLE}, f"at {t:.2f} s: {shown}"
    assert x11.focused_xid(program.env) == windows[x11.MAIN_TITLE].xid
    # The splash is hidden, not destroyed.
    assert x11.SPLASH_TITLE in windows and not windows[x11.SPLASH_TITLE].viewable()
    scenario.screenshot(windows[x11.MAIN_TITLE])


@pytest.mark.parametrize("title, size", [(x11.MAIN_TITLE, (1000, 700)), (x11.SPLASH_TITLE, (430, 300))])
def test_window_sizes(started, title, size):
    _scenario, _program, _timeline, windows = started
    assert windows[title].size() == size


def test_service_gets_port_and_token_and_answers_with_them(started):
    _scenario, program, _timeline, _windows = started
    service = program.wait_service()
    argv = program.service_argv()
    # Launched from beside the program, by its full path.
    assert argv[0] == os.path.join(program.folder, "kestro-api"), argv
    assert len(argv) == 5 and argv[1] == "--port" and argv[3] == "--token", argv
    port, token = argv[2], argv[4]
    assert re.fullmatch(r"[1-9][0-9]{0,4}", port) and int(port) <= 65535, port
    assert re.fullmatch(r"[A-Za-z0-9]{32}", token), token
    status, body = program.wait_service_answers()
    assert status == 200, body
    # Once it runs, its command line keeps the port but no longer shows the token.
    live = cmdline(service)
    assert live[1:4] == ["--port", port, "--token"], live
    assert token not in "\0".join(live), live


def test_start_at_login_entry(started):
    _scenario, program, _timeline, _windows = started
    path = program.autostart_entry()
    assert os.path.isfile(path), os.listdir(os.path.dirname(path)) if os.path.isdir(os.path.dirname(path)) else path
    entry = read_entry(path)
    assert entry.get("Type") == "Application"
    assert split_exec(entry["Exec"]) == [program.exe, "--minimized"], entry["Exec"]
    assert entry.get("Hidden", "false") == "false"
    assert entry.get("X-GNOME-Autostart-enabled", "true") == "true"


def test_shell_writes_nothing_to_standard_output(started):
    _scenario, program, _timeline, _windows = started
    assert program.stdout() == ""
