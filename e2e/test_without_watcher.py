"""A desktop without a StatusNotifier watcher: the tray falls back to the older tray protocol,
so start-up must not stop; the service runs and the main window comes as usual."""
import pytest

from conftest import open_scenario
from harness import x11
from harness.procs import wait_until
from harness.program import Program


@pytest.fixture(scope="module")
def no_watcher(build_dir):
    with open_scenario("without-watcher", build_dir, with_watcher=False) as scenario:
        yield scenario, Program(scenario.desktop, build_dir).start()


def test_start_goes_on_without_a_watcher(no_watcher):
    scenario, program = no_watcher
    program.wait_service()
    wait_until(lambda: x11.viewable_titles(program.env, program.pid) == [x11.MAIN_TITLE], 10,
               what="the main window alone on screen")
    assert program.running() and program.exit_status() is None
    scenario.screenshot(x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE])
