"""The screens as the page engine lays them out in the real window, at the default size (1000 x 700)
and a smaller one (800 x 560): labels and rows on one line, dialogs within the window, fields drawn
alike, the typed time and the native file picker. What only the engine shows is measured here,
through the elements' boxes; each step keeps its picture."""
import json
import os
import sqlite3
import subprocess
import time
import urllib.request

import pytest
from PIL import Image
from selenium.webdriver.common.by import By

from conftest import open_scenario
from harness import x11
from harness.procs import wait_until
from harness.program import Program

SIZES = [(1000, 700), (800, 560)]
LONG_FOLDER = "/srv/backups/databases/customers/archive/2026/december/a-rather-long-folder-name"

# The most line boxes any one text of the element is laid out in: 1 means nothing in it wraps.
MAX_LINES = """
const el = arguments[0];
const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
let most = 0;
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  if (!node.data.trim()) continue;
  const range = document.createRange();
  range.selectNodeContents(node);
  most = Math.max(most, [...range.getClientRects()].filter((r) => r.width > 0).length);
}
return most;
"""

RECT = "const r = arguments[0].getBoundingClientRect(); return {left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height};"


def post(config, path, body):
    request = urllib.request.Request(
        f"http://127.0.0.1:{config['port']}/{path}", data=json.dumps(body).encode(), method="POST",
        headers={"X-Kestro-Auth": config["token"], "Content-Type": "application/json"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=30) as reply:
        return reply.status, reply.read().decode()


def schedule(path, time="06:15"):
    return {"config": {"databaseType": "SQLite", "filePath": path}, "selectedTables": [],
            "destinationPath": LONG_FOLDER, "exportFormat": "data",
            "options": {"schedule": {"type": "daily", "time": time}}}


class Screen:
    """The driven main window and the measures taken in it."""

    def __init__(self, scenario, program):
        self.scenario = scenario
        self.program = program
        self.driver = program.driver
        self.window = x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE]

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def rect(self, element):
        return self.js(RECT, element)

    def lines(self, element):
        return self.js(MAX_LINES, element)

    def viewport(self):
        return tuple(self.js("return [window.innerWidth, window.innerHeight]"))

    def resize(self, width, height):
        subprocess.run(["xdotool", "windowsize", str(self.window.xid), str(width), str(height)],
                       env=self.program.env, check=True, capture_output=True, timeout=10)
        wait_until(lambda: self.viewport() == (width, height), 10, what=f"the page at {width} x {height}")

    def shown(self, by, selector):
        found = [e for e in self.driver.find_elements(by, selector) if e.is_displayed()]
        return found[0] if len(found) == 1 else None

    def wait(self, by, selector, what):
        return wait_until(lambda: self.shown(by, selector), 10, what=what)

    def button(self, text, within="//footer"):
        return self.wait(By.XPATH, f"{within}//button[normalize-space()='{text}' and not(@disabled)]",
                         f'the "{text}" button')

    def field(self, label):
        caption = self.wait(By.XPATH, f"//label[normalize-space()='{label}']", f'the "{label}" field')
        return self.driver.find_element(By.ID, caption.get_attribute("for"))

    def click(self, element):
        self.js("arguments[0].scrollIntoView({block: 'nearest'})", element)
        self.program.click(element, x11.MAIN_TITLE)

    def keys(self, *keys):
        x11.press_keys(self.program.env, *keys)

    def type_into(self, element, text):
        self.click(element)
        wait_until(lambda: self.js("return document.activeElement === arguments[0]", element), 5,
                   what="the field to take the focus")
        x11.type_text(self.program.env, text)

    def heading(self, title):
        return self.wait(By.XPATH, f"//h1[normalize-space()='{title}']", f"the step {title}")

    def picture(self, name):
        return self.scenario.screenshot(self.window, suffix=f"-{name}")

    def pixels(self, path, element):
        """The window picture's pixels under an element."""
        r = self.rect(element)
        with Image.open(path) as image:
            return list(image.convert("RGB").crop(
                (round(r["left"]), round(r["top"]), round(r["right"]), round(r["bottom"]))).getdata())


@pytest.fixture(scope="module")
def screen(build_dir):
    with open_scenario("screens", build_dir) as scenario:
        work = scenario.desktop.folder("operator")
        database = os.path.join(work, "shop-inventory.sqlite")
        db = sqlite3.connect(database)
        db.execute("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT)")
        db.execute("CREATE TABLE orders (id INTEGER PRIMARY KEY, note TEXT)")
        db.commit()
        db.close()
        program = Program(scenario.desktop, build_dir).start_driven()
        wait_until(lambda: x11.viewable_titles(program.env, program.pid) == [x11.MAIN_TITLE], 15,
                   what="the main window alone on screen, after the splash hand-over")
        reply = wait_until(lambda: (lambda r: r if r["ok"] else None)(program.invoke("get_api_config")), 15,
                           what="the service's address from the page")
        config = reply["value"]
        # Three schedules of files deep in long folders: the rows must stay one line each.
        deep = os.path.join(LONG_FOLDER, "sales-and-inventory-of-the-whole-year.sqlite")
        for path in (deep, database, deep.replace("sales", "returns")):
            wait_until(lambda: _saved(config, schedule(path)), 15, what="the service to save a schedule")
        program.driver.refresh()
        yield Screen(scenario, program), database, deep


def _saved(config, body):
    try:
        return post(config, "api/schedule", body)[0] == 200
    except OSError:
        return False


@pytest.mark.parametrize("size", SIZES)
def test_schedule_rows_stay_one_line_with_file_names(screen, size):
    s, _database, deep = screen
    s.resize(*size)
    panel = s.wait(By.CSS_SELECTOR, "section[aria-label='Active Schedules']", "the schedules panel")
    rows = wait_until(lambda: (lambda r: r if len(r) == 3 else None)(
        panel.find_elements(By.CSS_SELECTOR, "tbody tr")), 15, what="the three schedules")
    for row in rows:
        for cell in row.find_elements(By.TAG_NAME, "td"):
            assert s.lines(cell) == 1, (size, cell.get_attribute("innerText"))
    first = rows[0].find_element(By.CSS_SELECTOR, "td div[title]")
    assert first.get_attribute("title") == deep
    assert s.js("return arguments[0].innerText", first) == os.path.basename(deep)
    for button in panel.find_elements(By.XPATH, ".//button[normalize-space()='Run Now']"):
        assert s.lines(button) == 1
    if size == (1000, 700):
        # More than two fit in the panel at the default size.
        body = s.rect(panel.find_element(By.CSS_SELECTOR, "div.overflow-auto"))
        assert sum(s.rect(r)["bottom"] <= body["bottom"] + 0.5 for r in rows) >= 3
    s.picture(f"control-center-{size[0]}x{size[1]}")


def test_the_other_kinds_are_hinted_below_the_fold(screen):
    s, _database, _deep = screen
    s.resize(1000, 700)
    s.click(s.button("New Backup"))
    s.heading("Connection Setup")
    odbc = s.wait(By.CSS_SELECTOR, "button[aria-label='Other / ODBC']", "Other / ODBC in the list")
    box = s.js("return arguments[0].parentElement", odbc)
    # Asked of the page at once: an element handle of a hint that goes meanwhile would be stale.
    hint = lambda: s.js("return !!document.querySelector('[data-testid=more-engines]')")  # noqa: E731
    hidden = s.rect(odbc)["bottom"] > s.rect(box)["bottom"] + 0.5
    assert hint() == hidden, "the kinds below the fold are not hinted (or a hint shows for nothing)"
    s.picture("engine-list")
    s.js("arguments[0].scrollTop = arguments[0].scrollHeight", box)
    wait_until(lambda: not hint(), 5, what="the hint to go once the list's end is shown")


def test_sqlite_browse_fills_the_path_from_the_native_picker(screen):
    s, database, _deep = screen
    s.click(s.wait(By.CSS_SELECTOR, "button[aria-label=SQLite]", "SQLite in the list"))
    path_field = s.field("Database File Path")
    s.click(s.button("Browse...", within="//section[@aria-label='Connection form']"))
    env = s.program.env
    picker = wait_until(lambda: x11.windows_of(env, s.program.pid).get("Select SQLite Database File"), 15,
                        what="the native file picker")
    wait_until(picker.viewable, 10, what="the file picker on screen")
    s.scenario.screenshot(picker, suffix="-file-picker")
    # The picker is GTK's own dialog; it takes keys once it has the focus and its location
    # entry once that has opened, neither of which it tells.
    subprocess.run(["xdotool", "windowfocus", "--sync", str(picker.xid)], env=env, check=True, timeout=10)
    time.sleep(0.5)
    x11.press_keys(env, "ctrl+l")
    time.sleep(0.5)
    x11.type_text(env, database)
    time.sleep(0.5)
    x11.press_keys(env, "Return")
    wait_until(lambda: path_field.get_attribute("value") == database, 10, what="the chosen file in the field")
    wait_until(lambda: not picker.viewable(), 10, what="the picker to close")

    s.click(s.button("Test Connection"))
    status = s.wait(By.CSS_SELECTOR, "section[aria-label='Connection form'] [role=status]", "the test's outcome")
    assert "text-[#107c10]" in status.get_attribute("class"), status.get_attribute("innerText")


def test_the_ticked_box_of_the_highlighted_table_shows(screen):
    s, _database, _deep = screen
    s.click(s.button("Next"))
    s.heading("Data Preview")
    row = wait_until(lambda: s.shown(By.CSS_SELECTOR, "ul[aria-label='Table list'] li.selected"), 15,
                     what="the highlighted first table")
    box = row.find_element(By.CSS_SELECTOR, "input[type=checkbox]")
    assert box.is_selected()
    picture = s.picture("table-list")
    # Drawn in the row's own accent, the ticked box would be a blue square on blue with only its
    # tick light; drawn light, most of it is.
    pixels = s.pixels(picture, box)
    light = [p for p in pixels if min(p) > 200]
    assert len(light) >= 0.4 * len(pixels), "the ticked box is not to be seen on the highlighted row"


@pytest.mark.parametrize("size", SIZES)
def test_backup_settings_fields_and_footer(screen, size):
    s, _database, _deep = screen
    s.resize(*size)
    if not s.shown(By.XPATH, "//h1[normalize-space()='Backup Settings']"):
        s.click(s.button("Next"))
        s.heading("Backup Settings")
    footer = s.driver.find_element(By.TAG_NAME, "footer")
    before = s.rect(footer)["height"]

    frequency = s.field("Frequency")
    compression = s.field("Format")
    folder = s.driver.find_element(By.CSS_SELECTOR, "input[aria-label='Destination folder']")
    for select in (frequency, compression):
        # Drawn like the text fields: no engine-drawn grey button.
        assert s.js("return getComputedStyle(arguments[0]).appearance", select) == "none"
        assert abs(s.rect(select)["height"] - s.rect(folder)["height"]) < 1
    s.js("""const [select, value] = arguments;
            Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(select, value);
            select.dispatchEvent(new Event('change', {bubbles: true}));""", frequency, "daily")
    save = s.button("Save Schedule")
    assert s.lines(save) == 1
    assert s.rect(footer)["height"] == before, "the footer changes height with its button's label"

    time_field = s.field("Time")
    assert time_field.get_attribute("value") == ""
    assert time_field.get_attribute("type") == "text", "an engine time control shows a sample time while empty"
    assert time_field.get_attribute("placeholder") == "HH:MM"

    enable = s.driver.find_element(By.XPATH, "//label[normalize-space()='Enable Encryption']//input")
    if not enable.is_selected():
        s.click(enable)
    password = s.field("Password")
    eye = s.driver.find_element(By.CSS_SELECTOR, "button[aria-label='Show password']")
    text_end = s.js("""const f = arguments[0], st = getComputedStyle(f), r = f.getBoundingClientRect();
                       return r.right - parseFloat(st.paddingRight) - parseFloat(st.borderRightWidth);""", password)
    assert text_end <= s.rect(eye)["left"], "the eye button lies over the password's text"
    s.picture(f"backup-settings-{size[0]}x{size[1]}")


def test_a_schedule_without_a_time_says_why_and_a_typed_time_saves(screen):
    s, _database, _deep = screen
    s.resize(1000, 700)
    s.click(s.button("Save Schedule"))
    dialog = s.wait(By.CSS_SELECTOR, "[role=dialog][aria-label='Backup Progress']", "the progress dialog")
    outcome = dialog.find_element(By.CSS_SELECTOR, "[role=status]")
    wait_until(lambda: s.shown(By.XPATH, "//*[@role='dialog']//button[normalize-space()='Close']"), 15,
               what="the save's outcome")
    text = s.js("return arguments[0].innerText", outcome)
    assert text.startswith("Backup failed: Failed to save the schedule. "), text
    assert len(text) > len("Backup failed: Failed to save the schedule. "), "the service's reason is missing"
    s.picture("schedule-refused")
    close_with_escape(s, "Backup Progress")

    time_field = s.field("Time")
    s.type_into(time_field, "0615")
    s.keys("Tab")
    wait_until(lambda: time_field.get_attribute("value") == "06:15", 5, what="the typed time in HH:MM")
    s.click(s.button("Save Schedule"))
    wait_until(lambda: s.shown(By.XPATH, "//*[@role='dialog']//button[normalize-space()='Close']"), 15,
               what="the save's outcome")
    outcome = s.driver.find_element(By.CSS_SELECTOR, "[aria-label='Backup Progress'] [role=status]")
    assert s.js("return arguments[0].innerText", outcome).startswith("Schedule saved successfully!")
    s.click(s.button("Close", within="//*[@role='dialog']"))


def shown_tooltips(s):
    """The program's tooltip windows on screen: GTK shows a native tooltip as a mapped
    override-redirect window of its own."""
    env = s.program.env
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(s.program.pid)],
                         env=env, capture_output=True, text=True, timeout=10).stdout
    found = []
    for xid in out.split():
        info = subprocess.run(["xwininfo", "-id", xid], env=env, capture_output=True, text=True, timeout=10).stdout
        if "Override Redirect State: yes" in info and "Map State: IsViewable" in info:
            found.append(int(xid))
    return found


def hover(s, element):
    window = s.window.info()
    r = s.rect(element)
    x, y = window["x"] + (r["left"] + r["right"]) / 2, window["y"] + (r["top"] + r["bottom"]) / 2
    subprocess.run(["xdotool", "mousemove", str(int(x)), str(int(y))], env=s.program.env, check=True, timeout=10)
    return x, y


@pytest.mark.parametrize("button, opened", [
    ("Menu", "[role=menu]"),
    ("Close Window", "[role=alertdialog]"),
])
def test_no_native_tooltip_over_what_a_button_opened(screen, button, opened):
    s, _database, _deep = screen
    s.resize(1000, 700)
    target = s.driver.find_element(By.CSS_SELECTOR, f"button[aria-label='{button}']")
    x, y = hover(s, target)
    wait_until(lambda: shown_tooltips(s), 10, what=f"the tooltip of {button}")
    subprocess.run(["xdotool", "click", "1"], env=s.program.env, check=True, timeout=10)
    s.wait(By.CSS_SELECTOR, opened, f"what {button} opens")
    # A hand on the mouse never keeps it quite still.
    subprocess.run(["xdotool", "mousemove", str(int(x) + 1), str(int(y))], env=s.program.env, check=True, timeout=10)
    time.sleep(1.5)
    assert not shown_tooltips(s), f"a tooltip lies over what {button} opened"
    s.picture(f"no-tooltip-{button.lower().replace(' ', '-')}")
    if button == "Close Window":
        s.keys("Escape")  # the exit question's Cancel
    else:
        s.click(s.driver.find_element(By.CSS_SELECTOR, "[data-testid=menu-backdrop]"))
    wait_until(lambda: not s.driver.find_elements(By.CSS_SELECTOR, opened), 5, what=f"what {button} opened to close")


def open_from_menu(s, item, name):
    """Opens a dialog from the title bar's menu and returns it."""
    s.click(s.driver.find_element(By.CSS_SELECTOR, "button[aria-label=Menu]"))
    s.click(s.wait(By.XPATH, f"//*[@role='menu']//button[normalize-space()='{item}']", f"the menu's {item}"))
    return s.wait(By.CSS_SELECTOR, f"[role=dialog][aria-label='{name}']", f"the dialog {name}")


def close_with_escape(s, dialog_name):
    s.keys("Escape")
    wait_until(lambda: not s.driver.find_elements(By.CSS_SELECTOR, f"[role=dialog][aria-label='{dialog_name}']"),
               5, what=f"Escape to close the dialog {dialog_name}")


@pytest.mark.parametrize("size", SIZES)
def test_about_title_on_one_line(screen, size):
    s, _database, _deep = screen
    s.resize(*size)
    dialog = open_from_menu(s, "About", "About")
    title = dialog.find_element(By.XPATH, ".//h3[normalize-space()='KV Database Backup Vaultry']")
    assert s.lines(title) == 1
    assert s.rect(title)["right"] <= s.rect(dialog)["right"]
    s.picture(f"about-{size[0]}x{size[1]}")
    close_with_escape(s, "About")


@pytest.mark.parametrize("size", SIZES)
def test_help_guide_keeps_its_header_in_the_window(screen, size):
    s, _database, _deep = screen
    s.resize(*size)
    dialog = open_from_menu(s, "Help", "KV Database Backup Guide")
    s.click(dialog.find_element(By.XPATH, ".//*[@role='tab'][normalize-space()='4. Backup & Cloud']"))
    width, height = s.viewport()
    box = s.rect(dialog)
    close = s.rect(dialog.find_element(By.CSS_SELECTOR, "button[aria-label=Close]"))
    assert box["top"] >= 0 and box["bottom"] <= height, (box, height)
    assert close["top"] >= 0 and close["right"] <= width
    assert box["height"] <= 600
    panel = dialog.find_element(By.CSS_SELECTOR, "[role=tabpanel]")
    assert s.js("return arguments[0].scrollHeight > arguments[0].clientHeight", panel), "the long tab does not scroll"
    s.picture(f"help-{size[0]}x{size[1]}")
    close_with_escape(s, "KV Database Backup Guide")


DRAWN_ROWS = """
return [...arguments[0].querySelectorAll('tbody > tr:not([aria-hidden])')].map(
  (r) => [r.cells[0].innerText, r.getBoundingClientRect().top, r.getBoundingClientRect().bottom]);
"""


def test_a_long_history_draws_what_its_panel_shows_and_scrolls_to_its_end(build_dir):
    # The history arrives while the main window is still hidden behind the splash: the panel
    # has its size only once the window shows.
    with open_scenario("long-history", build_dir) as scenario:
        folder = os.path.join(scenario.desktop.data_home, "kestro-api")
        os.makedirs(folder, exist_ok=True)
        runs = [{"id": f"r{i:04d}", "databaseName": f"db-{i:04d}", "databaseType": "SQLite",
                 "startTime": "2026-01-01T00:00:00.000Z", "endTime": "2026-01-01T00:00:02.000Z",
                 "status": "Completed", "progress": 100, "type": "Scheduled",
                 "details": "Backup completed successfully"} for i in range(1000)]
        with open(os.path.join(folder, "runs.json"), "w") as f:
            json.dump(runs, f)
        program = Program(scenario.desktop, build_dir).start_driven()
        wait_until(lambda: x11.viewable_titles(program.env, program.pid) == [x11.MAIN_TITLE], 15,
                   what="the main window alone on screen, after the splash hand-over")
        s = Screen(scenario, program)
        panel = s.wait(By.CSS_SELECTOR, "section[aria-label='Backup Activity & Run History']", "the history")
        area = panel.find_element(By.CSS_SELECTOR, "[data-scroll-area]")
        # The newest run comes first.
        rows = wait_until(lambda: (lambda r: r if r and r[0][0] == "db-0999" else None)(s.js(DRAWN_ROWS, area)),
                          15, what="the history's rows")
        shown = s.rect(area)
        assert rows[-1][2] > shown["bottom"], "the drawn rows end inside the panel"
        assert len(rows) < 60, f"{len(rows)} rows drawn for a panel of {shown['height']} px"
        row_height = rows[0][2] - rows[0][1]
        # The rows not drawn are stood in for at their height.
        height = s.rect(area.find_element(By.TAG_NAME, "tbody"))["height"]
        assert abs(height - 1000 * row_height) < row_height, (height, row_height)
        s.picture("long-history-top")

        s.js("arguments[0].scrollTop = arguments[0].scrollHeight", area)
        rows = wait_until(lambda: (lambda r: r if r and r[-1][0] == "db-0000" else None)(s.js(DRAWN_ROWS, area)),
                          10, what="the oldest run drawn at the end of the list")
        shown = s.rect(area)
        assert abs(rows[-1][2] - shown["bottom"]) <= 1, (rows[-1], shown)
        assert rows[0][1] < shown["top"], "the drawn rows begin inside the panel"
        s.picture("long-history-end")
