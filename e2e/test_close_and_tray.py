"""The close rule and the tray: the exit question only hides the main window, the tray brings
it back as it was left, and the tray's Quit ends the program and its service."""
import time

import pytest
from selenium.webdriver.common.by import By

from conftest import open_scenario
from harness import tray, x11
from harness.procs import is_running, wait_until
from harness.program import Program

EXIT_QUESTION = (By.CSS_SELECTOR, "[role=alertdialog]")


@pytest.fixture(scope="module")
def running(build_dir):
    with open_scenario("close-and-tray", build_dir) as scenario:
        program = Program(scenario.desktop, build_dir).start_driven()
        service = program.wait_service()
        item = tray.wait_for_item(scenario.desktop, program.pid)
        # A driven start shows the main window at once; the four-second hand-over shows it
        # again, so the close rule is tried only after the splash has gone.
        wait_until(lambda: x11.viewable_titles(program.env, program.pid) == [x11.MAIN_TITLE], 15,
                   what="the main window alone on screen")
        scenario.screenshot(x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE])
        yield scenario, program, service, item


def main_shown(program):
    return x11.MAIN_TITLE in x11.viewable_titles(program.env, program.pid)


def main_shown_and_focused(program):
    main = x11.windows_of(program.env, program.pid).get(x11.MAIN_TITLE)
    return main is not None and main.viewable() and x11.focused_xid(program.env) == main.xid


def exit_question_open(program):
    return bool(program.driver.find_elements(*EXIT_QUESTION))


def answer_exit(program):
    """Opens the exit question from the title bar's Close button unless it is open, then Exit."""
    driver = program.driver
    if not exit_question_open(program):
        program.click(driver.find_element(By.CSS_SELECTOR, "button[aria-label='Close Window']"), x11.MAIN_TITLE)
        wait_until(lambda: exit_question_open(program), 5, what="the exit question")
    dialog = driver.find_element(*EXIT_QUESTION)
    exit_button = [b for b in dialog.find_elements(By.TAG_NAME, "button") if b.text.strip() == "Exit"]
    assert len(exit_button) == 1, [b.text for b in dialog.find_elements(By.TAG_NAME, "button")]
    program.click(exit_button[0], x11.MAIN_TITLE)
    wait_until(lambda: not main_shown(program), 5, what="the main window to hide")


def test_menu_reads_show_above_quit(running):
    _scenario, _program, _service, item = running
    entries = [props for _id, props in item.menu_entries()]
    assert item.menu_labels() == ["Show", "Quit"]
    assert all(bool(props.get("enabled", True)) for props in entries)
    assert not any(props.get("shortcut") for props in entries)


def test_exit_hides_and_activate_brings_back_the_same_page(running):
    scenario, program, service, item = running
    answer_exit(program)
    # Hidden, not ended: the program, its service and its tray icon stay.
    assert program.running() and is_running(service)
    assert tray.item_of(scenario.desktop, program.pid) is not None
    # The middle and the right button leave the window where it is.
    for other_click in ("SecondaryActivate", "ContextMenu"):
        item.click(other_click)
    time.sleep(1.0)
    assert not main_shown(program)
    item.activate()
    wait_until(lambda: main_shown_and_focused(program), 2.0, what="the main window, focused, after Activate")
    assert exit_question_open(program), "the page was not kept as it was left"
    scenario.screenshot(x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE], suffix="-restored")


def test_menu_show_brings_back_the_same_page(running):
    _scenario, program, _service, item = running
    answer_exit(program)
    item.click_menu("Show")
    wait_until(lambda: main_shown_and_focused(program), 2.0, what="the main window, focused, after Show")
    assert exit_question_open(program)


def test_a_close_from_the_desktop_hides_it_too(running):
    _scenario, program, service, item = running
    x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE].request_close()
    wait_until(lambda: not main_shown(program), 5, what="the main window to hide")
    assert program.running() and is_running(service)
    item.activate()
    wait_until(lambda: main_shown_and_focused(program), 2.0, what="the main window, focused, after Activate")


def test_quit_ends_the_program_with_code_0_and_its_service(running):
    scenario, program, service, item = running
    item.click_menu("Quit")
    assert program.wait_exit(10) == 0
    wait_until(lambda: not is_running(service), 5, what="the service to end")
    wait_until(lambda: tray.item_of(scenario.desktop, program.pid) is None, 5,
               what="the tray item to go")
