"""A start with "--minimized", as the start-at-login entry starts it: no window, but the tray,
the service and start-at-login are there, and the tray brings the main window."""
import os
import time

import pytest

from conftest import open_scenario
from harness import tray, x11
from harness.procs import cmdline, is_running, wait_until
from harness.program import Program

# Past the four seconds after which a normal start shows the main window.
WATCH_SECONDS = 6.5
# The definition creates the splash visible and the set-up step closes it right away, so it may
# flash up for the moment in between; a splash that stays is a fault.
SPLASH_FLASH = 1.0


@pytest.fixture(scope="module")
def minimized(build_dir):
    with open_scenario("minimized", build_dir) as scenario:
        program = Program(scenario.desktop, build_dir).start(["--minimized"])
        seen = []
        windows = {}
        while time.monotonic() - program.started_at < WATCH_SECONDS:
            windows.update(x11.windows_of(program.env, program.pid))
            seen.append((time.monotonic(), x11.viewable_titles(program.env, program.pid)))
            time.sleep(0.1)
        yield scenario, program, windows, seen


def test_no_window_is_shown(minimized):
    _scenario, _program, windows, seen = minimized
    # The splash was made and closed; the main window, never shown, need not even reach the
    # X server yet. Neither is ever seen on screen.
    assert x11.SPLASH_TITLE in windows, sorted(windows)
    splash_times = [t for t, shown in seen if x11.SPLASH_TITLE in shown]
    assert not splash_times or splash_times[-1] - splash_times[0] <= SPLASH_FLASH, splash_times
    assert all(x11.MAIN_TITLE not in shown for _t, shown in seen)
    assert seen[-1][1] == [], seen[-1]


def test_tray_service_and_start_at_login_are_there(minimized):
    scenario, program, _windows, _seen = minimized
    assert tray.wait_for_item(scenario.desktop, program.pid).menu_labels() == ["Show", "Quit"]
    argv = program.service_argv()
    assert argv[1::2] == ["--port", "--token"], argv
    assert argv[4] not in "\0".join(cmdline(program.wait_service()))
    assert os.path.isfile(program.autostart_entry())


def test_tray_activate_shows_the_main_window(minimized):
    scenario, program, _windows, _seen = minimized
    tray.wait_for_item(scenario.desktop, program.pid).activate()
    wait_until(lambda: x11.viewable_titles(program.env, program.pid) == [x11.MAIN_TITLE], 2,
               what="the main window alone on screen")
    scenario.screenshot(x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE])


def test_quit_ends_it_with_code_0(minimized):
    scenario, program, _windows, _seen = minimized
    service = program.wait_service()
    tray.wait_for_item(scenario.desktop, program.pid).click_menu("Quit")
    assert program.wait_exit(10) == 0
    wait_until(lambda: not is_running(service), 5, what="the service to end")
