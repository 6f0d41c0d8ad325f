"""An operator's whole road through the interface: a SQLite database chosen and tested, its tables
previewed, a CSV backup run into a folder of the operator's choosing, and what lands on disk read
back against the database itself."""
import csv
import io
import os
import sqlite3
import zipfile

import pytest
from selenium.webdriver.common.by import By

from conftest import open_scenario
from harness import x11
from harness.procs import wait_until
from harness.program import Program

# Names sort the same way in any listing: "customers" before "orders".
TABLES = {
    "customers": (
        "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, city TEXT, balance REAL)",
        [
            (1, "Zoë Ångström", "Malmö", 12.5),
            (2, "Renée Dubois", None, -3.25),   # a NULL in the middle of a row
            (3, "田中 太郎", "東京", None),         # and one at the end of a row
        ],
    ),
    "orders": (
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, note TEXT)",
        [
            (10, 1, 'a "quoted", comma\nand a second line'),
            (11, 3, None),
            (12, 2, ""),  # an empty text, which the file must keep apart from NULL
        ],
    ),
}


def make_database(path):
    db = sqlite3.connect(path)
    try:
        for name, (create, rows) in TABLES.items():
            db.execute(create)
            marks = ",".join("?" * len(rows[0]))
            db.executemany(f"INSERT INTO {name} VALUES ({marks})", rows)
        db.commit()
    finally:
        db.close()


def database_rows(path, table):
    db = sqlite3.connect(path)
    try:
        cursor = db.execute(f'SELECT * FROM "{table}" ORDER BY rowid')
        return [d[0] for d in cursor.description], cursor.fetchall()
    finally:
        db.close()


def as_csv_fields(row):
    """A database row as the backup's CSV holds it: NULL is an empty field."""
    return ["" if v is None else str(v) for v in row]


@pytest.fixture(scope="module")
def road(build_dir):
    with open_scenario("backup-road", build_dir) as scenario:
        work = scenario.desktop.folder("operator")
        database = os.path.join(work, "shop.sqlite")
        make_database(database)
        destination = os.path.join(work, "backups")
        program = Program(scenario.desktop, build_dir).start_driven()
        program.wait_service_answers()
        wait_until(lambda: x11.viewable_titles(program.env, program.pid) == [x11.MAIN_TITLE], 15,
                   what="the main window alone on screen, after the splash hand-over")
        yield scenario, program, database, destination


def visible(driver, by, selector):
    found = [e for e in driver.find_elements(by, selector) if e.is_displayed()]
    return found[0] if len(found) == 1 else None


def button(driver, text, within="//footer"):
    """The one shown button whose text reads exactly `text`."""
    return wait_until(
        lambda: visible(driver, By.XPATH, f"{within}//button[normalize-space()='{text}' and not(@disabled)]"),
        10, what=f'the "{text}" button')


def shown_text(driver, element):
    """The text as rendered. The driver's own element text comes back empty for some of the
    page's elements (the table list's entries), so it is read from the page."""
    return driver.execute_script("return arguments[0].innerText", element).strip()


def heading_shown(driver, title):
    return visible(driver, By.XPATH, f"//h1[normalize-space()='{title}'] | //h2[normalize-space()='{title}']")


def replace_text(program, field, text):
    """Types into a field as a person does: clicked, everything in it selected with the keyboard
    and typed over."""
    program.click(field, x11.MAIN_TITLE)
    wait_until(lambda: program.driver.execute_script("return document.activeElement === arguments[0]", field),
               5, what="the field to take the focus")
    x11.press_keys(program.env, "ctrl+a")
    x11.type_text(program.env, text)
    try:
        wait_until(lambda: field.get_attribute("value") == text, 5, what=f"the field to read {text!r}")
    except TimeoutError as e:
        raise AssertionError(f"{e}; it reads {field.get_attribute('value')!r}") from None


def field(driver, label_text):
    """The input that the label reading exactly `label_text` names."""
    label = wait_until(lambda: visible(driver, By.XPATH, f"//label[normalize-space()='{label_text}']"),
                       10, what=f'the "{label_text}" field')
    return driver.find_element(By.ID, label.get_attribute("for"))


def sqlite_connection_form(program, database):
    """Step 1 to 2: the connection form for SQLite, with the file typed in."""
    driver = program.driver
    program.click(button(driver, "New Backup"), x11.MAIN_TITLE)
    wait_until(lambda: heading_shown(driver, "Connection Setup"), 10, what="the Connection Setup step")
    program.click(wait_until(lambda: visible(driver, By.CSS_SELECTOR, "button[aria-label=SQLite]"), 10,
                             what="SQLite in the engine list"), x11.MAIN_TITLE)
    replace_text(program, field(driver, "Database File Path"), database)


def sqlite_to_backup_settings(program, database):
    """Steps 1 to 4 without a stop: the SQLite file chosen and tested, its tables listed, and on."""
    driver = program.driver
    click = lambda element: program.click(element, x11.MAIN_TITLE)  # noqa: E731
    sqlite_connection_form(program, database)
    click(button(driver, "Test Connection"))
    click(button(driver, "Next"))
    wait_until(lambda: heading_shown(driver, "Data Preview"), 10, what="the Data Preview step")
    wait_until(lambda: driver.find_elements(By.CSS_SELECTOR, "ul[aria-label='Table list'] li"), 15,
               what="the table list")
    click(button(driver, "Next"))
    wait_until(lambda: heading_shown(driver, "Backup Settings"), 10, what="the Backup Settings step")


def test_sqlite_backup_through_the_interface(road):
    scenario, program, database, destination = road
    driver = program.driver
    click = lambda element: program.click(element, x11.MAIN_TITLE)  # noqa: E731

    sqlite_connection_form(program, database)

    click(button(driver, "Test Connection"))
    status = wait_until(
        lambda: visible(driver, By.CSS_SELECTOR, "section[aria-label='Connection form'] [role=status]"),
        15, what="the connection test's status line")
    # Green is the success line; a refusal is shown in red with the service's reason.
    assert "text-[#107c10]" in status.get_attribute("class"), shown_text(driver, status)
    assert shown_text(driver, status), "an empty status line"

    # Step 3: the tables of the database and the first one's rows.
    click(button(driver, "Next"))
    wait_until(lambda: heading_shown(driver, "Data Preview"), 10, what="the Data Preview step")
    def table_list():
        names = [shown_text(driver, e) for e in driver.find_elements(By.CSS_SELECTOR, "ul[aria-label='Table list'] li")]
        return names if names and all(names) else None
    names = wait_until(table_list, 15, what="the table list")
    assert names == sorted(TABLES), names
    first = names[0]
    wait_until(lambda: heading_shown(driver, f"{first} Preview"), 10, what=f"the preview of {first}")

    def preview():
        section = driver.find_element(By.CSS_SELECTOR, "section[aria-label=Preview]")
        head = [shown_text(driver, th) for th in section.find_elements(By.CSS_SELECTOR, "thead th")]
        body = [[shown_text(driver, td) for td in tr.find_elements(By.TAG_NAME, "td")]
                for tr in section.find_elements(By.CSS_SELECTOR, "tbody tr")]
        return (head, body) if body else None
    head, body = wait_until(preview, 15, what=f"the rows of {first} in the preview")
    columns, rows = database_rows(database, first)
    # Headers are shown in capitals by the style sheet; the grid shows NULL as such.
    assert [h.lower() for h in head] == columns
    assert body == [["NULL" if v is None else str(v) for v in row] for row in rows]

    # Step 4: the destination replaced by the test's folder, then the run.
    click(button(driver, "Next"))
    wait_until(lambda: heading_shown(driver, "Backup Settings"), 10, what="the Backup Settings step")
    dest_field = wait_until(lambda: visible(driver, By.CSS_SELECTOR, "input[aria-label='Destination folder']"),
                            10, what="the destination field")
    replace_text(program, dest_field, destination)
    click(button(driver, "Start Backup"))

    dialog = wait_until(lambda: visible(driver, By.CSS_SELECTOR, "[role=dialog][aria-label='Backup Progress']"),
                        10, what="the Backup Progress dialog")
    outcome = dialog.find_element(By.CSS_SELECTOR, "[role=status]")
    wait_until(lambda: button(driver, "Close", within="//*[@role='dialog']"), 30,
               what="the run to end")
    outcome_text = shown_text(driver, outcome)
    assert outcome_text.startswith("Backup completed successfully"), outcome_text
    for testid, text in (("progress-label", "Done"), ("progress-percent", "100%")):
        assert shown_text(driver, dialog.find_element(By.CSS_SELECTOR, f"[data-testid={testid}]")) == text
    # The bar slides to its end; the picture is taken once it is there.
    wait_until(lambda: driver.execute_script(
        "const f = arguments[0].querySelector('[data-testid=progress-fill]');"
        " return Math.abs(f.getBoundingClientRect().width - f.parentElement.clientWidth) < 1;", dialog),
        5, what="the progress bar to fill")
    scenario.screenshot(x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE])

    click(button(driver, "Close", within="//*[@role='dialog']"))
    wait_until(lambda: not driver.find_elements(By.CSS_SELECTOR, "[role=dialog][aria-label='Backup Progress']"),
               10, what="the dialog to close")

    check_backup_on_disk(database, destination, outcome_text)


def backup_files(destination):
    """{name: bytes} of the one backup the run left under the destination, folder or archive."""
    # Hidden entries count too: the run's work folder must be gone once it reports success.
    entries = os.listdir(destination)
    assert len(entries) == 1, f"expected one backup under {destination}: {sorted(entries)}"
    path = os.path.join(destination, entries[0])
    if os.path.isdir(path):
        files = {}
        for name in os.listdir(path):
            with open(os.path.join(path, name), "rb") as f:
                files[name] = f.read()
        return path, files
    assert zipfile.is_zipfile(path), f"the backup is neither a folder nor a ZIP archive: {path}"
    with zipfile.ZipFile(path) as archive:
        return path, {os.path.basename(n): archive.read(n) for n in archive.namelist() if not n.endswith("/")}


def check_backup_on_disk(database, destination, outcome):
    path, files = backup_files(destination)
    # The dialog names what it wrote.
    assert path in outcome, (path, outcome)
    assert sorted(files) == sorted([f"{t}.csv" for t in TABLES] + ["schema.sql", "manifest.json"]), sorted(files)

    for table in TABLES:
        columns, rows = database_rows(database, table)
        text = files[f"{table}.csv"].decode("utf-8")
        read = list(csv.reader(io.StringIO(text, newline="")))
        assert read[0] == columns, (table, read[0])
        assert read[1:] == [as_csv_fields(row) for row in rows], table
    # A reader sees both as '': only the file's own text tells NULL (a bare empty field) from
    # the empty text (a quoted one).
    lines = files["orders.csv"].decode("utf-8").split("\r\n")
    assert "11,3," in lines and '12,2,""' in lines, lines

    # The schema rebuilds every table it names.
    schema = files["schema.sql"].decode("utf-8")
    rebuilt = sqlite3.connect(":memory:")
    try:
        rebuilt.executescript(schema)
        made = {r[0] for r in rebuilt.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    finally:
        rebuilt.close()
    assert made == set(TABLES), schema
