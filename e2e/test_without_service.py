"""The program without kestro-api beside it: it says so on standard output, the page's requests
fail as unreachable, and the tray's Quit still ends it with code 0."""
import pytest

from conftest import open_scenario
from harness import tray, x11
from harness.procs import wait_until
from harness.program import Program

SPAWN_FAILED = "Failed to spawn sidecar: "


@pytest.fixture(scope="module")
def without_service(build_dir):
    with open_scenario("without-service", build_dir) as scenario:
        program = Program(scenario.desktop, build_dir, with_service=False).start_driven()
        item = tray.wait_for_item(scenario.desktop, program.pid)
        wait_until(lambda: x11.viewable_titles(program.env, program.pid) == [x11.MAIN_TITLE], 15,
                   what="the main window alone on screen, after the splash hand-over")
        scenario.screenshot(x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE])
        yield scenario, program, item


def test_the_launch_failure_line(without_service):
    _scenario, program, _item = without_service
    lines = wait_until(lambda: program.stdout().splitlines(), 10, what="a line on standard output")
    assert len(lines) == 1, lines
    assert lines[0].startswith(SPAWN_FAILED) and len(lines[0]) > len(SPAWN_FAILED), lines
    assert program.service_pids() == []


def test_requests_fail_as_unreachable(without_service):
    _scenario, program, _item = without_service
    config = program.invoke("get_api_config")
    assert config["ok"] and list(config["value"]) == ["port", "token"], config
    reply = program.invoke("api_request", {"endpoint": "api/schedules", "method": "GET", "body": None})
    assert reply["ok"] is False and reply["error"], reply


def test_quit_still_exits_with_code_0(without_service):
    _scenario, program, item = without_service
    item.click_menu("Quit")
    assert program.wait_exit(10) == 0
