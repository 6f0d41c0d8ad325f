"""What a new operator meets on the way to a schedule, with the keyboard as much as the mouse: a new
folder typed over the one the destination field holds, a date range refused with its reason, an
SFTP schedule saved and its row read back in the Control Center, the keyboard's place shown on the
text buttons, a dialog that takes the focus, keeps Tab among its own controls and gives it back,
and the tray's Quit in the middle of a run, which leaves no partial folder behind."""
import os
import sqlite3

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import open_scenario
from harness import tray, x11
from harness.procs import wait_until
from harness.program import Program
from test_backup_road import (button, field, heading_shown, make_database, replace_text, shown_text,
                              sqlite_connection_form, sqlite_to_backup_settings, visible)

SFTP = {"Server / Host": "files.example.net", "Port": "2222", "Username": "backup",
        "Password": "not-shown-anywhere", "Remote Path (Optional)": "/nightly"}
SFTP_ROW = "sftp://backup@files.example.net:2222/nightly"

ACTIVE = "return document.activeElement"
INSIDE = "return arguments[0].contains(document.activeElement)"


@pytest.fixture(scope="module")
def road(build_dir):
    with open_scenario("operator-road", build_dir) as scenario:
        work = scenario.desktop.folder("operator")
        database = os.path.join(work, "ledger.sqlite")
        make_database(database)
        program = Program(scenario.desktop, build_dir).start_driven()
        program.wait_service_answers()
        wait_until(lambda: x11.viewable_titles(program.env, program.pid) == [x11.MAIN_TITLE], 15,
                   what="the main window alone on screen, after the splash hand-over")
        yield scenario, program, database, work


def type_over(program, element, text):
    """replace_text on a field that may lie below the screen's fold."""
    program.driver.execute_script("arguments[0].scrollIntoView({block: 'nearest'})", element)
    replace_text(program, element, text)


def keys(program, *names):
    x11.press_keys(program.env, *names)


def test_a_text_button_shows_the_keyboards_place(road):
    _scenario, program, _database, _work = road
    driver = program.driver
    logs = button(driver, "Logs")
    driver.execute_script("document.activeElement && document.activeElement.blur()")
    # Tab from nowhere lands on the first control of the page, the footer's Logs on step 1
    # when the screen's own controls are none yet or come later in the order.
    for _ in range(40):
        keys(program, "Tab")
        if driver.execute_script(ACTIVE) == logs:
            break
    else:
        pytest.fail("Tab never reached the Logs button")
    style = driver.execute_script(
        "const s = getComputedStyle(arguments[0]); return [s.outlineStyle, parseFloat(s.outlineWidth)];", logs)
    assert style[0] != "none" and style[1] >= 1, f"no focus ring on Logs: {style}"


def test_new_folder_typed_over_the_filled_destination_and_a_refused_date_range(road):
    _scenario, program, database, work = road
    driver = program.driver
    click = lambda element: program.click(element, x11.MAIN_TITLE)  # noqa: E731

    sqlite_to_backup_settings(program, database)

    # The field comes filled; select all, erase, and the new folder typed in is all it holds.
    folder = wait_until(lambda: visible(driver, By.CSS_SELECTOR, "input[aria-label='Destination folder']"),
                        10, what="the destination field")
    wait_until(lambda: folder.get_attribute("value"), 10, what="the destination field filled in")
    click(folder)
    wait_until(lambda: driver.execute_script(ACTIVE) == folder, 5, what="the field to take the focus")
    keys(program, "ctrl+a", "BackSpace")
    wait_until(lambda: folder.get_attribute("value") == "", 5, what="the field to be empty")
    new_folder = os.path.join(work, "new-place")
    x11.type_text(program.env, new_folder)
    wait_until(lambda: folder.get_attribute("value") == new_folder, 5,
               what=f"the field to read {new_folder!r}, not a mix with the old folder")

    # A range that ends before it starts cannot be started, and says why.
    click(wait_until(lambda: visible(driver, By.XPATH, "//label[normalize-space()='Filter by Date Range']"), 10,
                     what="the date filter's switch"))
    type_over(program, field(driver, "Date Column Name"), "created_at")
    type_over(program, field(driver, "From Date"), "2025-12-17")
    type_over(program, field(driver, "To Date"), "yesterday")
    keys(program, "Tab")
    start = wait_until(lambda: visible(driver, By.XPATH, "//footer//button[normalize-space()='Start Backup']"), 5,
                       what="the Start Backup button")
    wait_until(lambda: start.get_attribute("disabled") is not None, 5, what="Start Backup to be refused")
    reason = shown_text(driver, driver.find_element(By.ID, start.get_attribute("aria-describedby")))
    assert reason == 'The To Date "yesterday" is not a date: type it as YYYY-MM-DD.', reason
    type_over(program, field(driver, "To Date"), "2025-12-01")
    keys(program, "Tab")
    alert = wait_until(lambda: visible(driver, By.XPATH, "//section[.//h2[normalize-space()='Data Filtering']]"
                                                         "//*[@role='alert']"),
                       5, what="the reason in the Data Filtering box")
    assert "before the From Date" in shown_text(driver, alert)
    assert start.get_attribute("disabled") is not None
    click(wait_until(lambda: visible(driver, By.XPATH, "//label[normalize-space()='Filter by Date Range']"), 10,
                     what="the date filter's switch"))
    wait_until(lambda: start.get_attribute("disabled") is None, 5, what="Start Backup to be allowed again")


def test_an_sftp_schedule_and_a_dialog_held_by_the_keyboard(road):
    scenario, program, _database, _work = road
    driver = program.driver
    click = lambda element: program.click(element, x11.MAIN_TITLE)  # noqa: E731

    click(wait_until(lambda: visible(driver, By.XPATH, "//label[normalize-space()='Cloud Storage']"), 10,
                     what='the "Cloud Storage" choice'))
    Select(field(driver, "Select Cloud Provider")).select_by_value("sftp")
    wait_until(lambda: field(driver, "Port").get_attribute("placeholder") == "22", 5, what="the SFTP fields")
    for label, text in SFTP.items():
        type_over(program, field(driver, label), text)
    Select(field(driver, "Frequency")).select_by_value("daily")
    type_over(program, field(driver, "Time"), "02:30")
    save = button(driver, "Save Schedule")
    click(save)

    dialog = wait_until(lambda: visible(driver, By.CSS_SELECTOR, "[role=dialog][aria-label='Backup Progress']"),
                        10, what="the Backup Progress dialog")
    assert driver.execute_script(INSIDE, dialog), "the dialog did not take the focus"
    close = wait_until(lambda: button(driver, "Close", within="//*[@role='dialog']"), 15, what="the schedule saved")
    outcome = shown_text(driver, dialog.find_element(By.CSS_SELECTOR, "[role=status]"))
    assert outcome.startswith("Schedule saved successfully"), outcome
    for press in ["Tab"] * 4 + ["shift+Tab"] * 4:
        keys(program, press)
        assert driver.execute_script(INSIDE, dialog), f"{press} took the focus behind the dialog"
    scenario.screenshot(x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE], suffix="-dialog")
    driver.execute_script("arguments[0].focus()", close)
    keys(program, "Return")
    wait_until(lambda: not driver.find_elements(By.CSS_SELECTOR, "[role=dialog]"), 10, what="the dialog to close")
    wait_until(lambda: driver.execute_script(ACTIVE) == save, 5, what="the focus back on Save Schedule")

    for _ in range(3):
        click(button(driver, "Back"))
    wait_until(lambda: heading_shown(driver, "Backup Control Center"), 10, what="the Control Center")
    panel = wait_until(lambda: visible(driver, By.CSS_SELECTOR, "section[aria-label='Active Schedules']"), 10,
                       what="the schedules panel")
    row = wait_until(lambda: (lambda r: r[0] if len(r) == 1 else None)(panel.find_elements(By.CSS_SELECTOR, "tbody tr")),
                     15, what="the schedule's row")
    cells = [shown_text(driver, c) for c in row.find_elements(By.TAG_NAME, "td")]
    assert cells[1:4] == ["SQLite", "DAILY at 02:30", SFTP_ROW], cells
    assert SFTP["Password"] not in driver.execute_script("return document.body.innerText")
    scenario.screenshot(x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE], suffix="-schedule")


def make_big_database(path, rows):
    db = sqlite3.connect(path)
    try:
        db.execute("CREATE TABLE events (id INTEGER PRIMARY KEY, note TEXT, created TEXT)")
        db.executemany("INSERT INTO events (note, created) VALUES (?, ?)",
                       ((f"event number {i} with some text to pack", "2026-12-16") for i in range(rows)))
        db.commit()
    finally:
        db.close()


def test_quit_during_a_run_leaves_no_partial_folder(road):
    scenario, program, _database, work = road
    driver = program.driver
    click = lambda element: program.click(element, x11.MAIN_TITLE)  # noqa: E731
    big = os.path.join(work, "big.sqlite")
    make_big_database(big, 2_000_000)
    destination = os.path.join(work, "quit-here")
    os.makedirs(destination)

    sqlite_connection_form(program, big)
    click(button(driver, "Test Connection"))
    click(button(driver, "Next"))
    wait_until(lambda: heading_shown(driver, "Data Preview"), 10, what="the Data Preview step")
    # The selection of the earlier database is still the configuration's: this one's table is chosen.
    every = wait_until(lambda: visible(driver, By.CSS_SELECTOR, "input[aria-label='Select all tables']"), 15,
                       what="the box that selects every table")
    click(every)
    wait_until(every.is_selected, 5, what="the table chosen")
    click(button(driver, "Next"))
    wait_until(lambda: heading_shown(driver, "Backup Settings"), 10, what="the Backup Settings step")
    # Back to a local run, at once, after the previous step's SFTP schedule.
    click(wait_until(lambda: visible(driver, By.XPATH, "//label[normalize-space()='Local Storage']"), 10,
                     what='the "Local Storage" choice'))
    Select(field(driver, "Frequency")).select_by_value("none")
    Select(field(driver, "Format")).select_by_value("zip")
    type_over(program, wait_until(lambda: visible(driver, By.CSS_SELECTOR, "input[aria-label='Destination folder']"),
                                  10, what="the destination field"), destination)
    click(button(driver, "Start Backup"))
    wait_until(lambda: os.listdir(destination), 30, what="the run to start writing into the destination")

    tray.wait_for_item(scenario.desktop, program.pid).click_menu("Quit")
    assert program.wait_exit(15) == 0
    assert os.listdir(destination) == [], "the run's partial files are left behind"
