"""The operator's road for a PostgreSQL database: a real server started for the scenario, its
connection typed into the generic form, its tables previewed, a CSV backup run through the
interface, and the files on disk read back against the server's own rows."""
import csv
import glob
import io
import json
import os
import pwd
import shutil
import socket
import subprocess
import tempfile

import pytest
from selenium.webdriver.common.by import By

from conftest import open_scenario
from harness import x11
from harness.procs import wait_until
from harness.program import Program
from test_backup_road import button, heading_shown, replace_text, shown_text, visible

PASSWORD = "e2e p@ss"
FIXTURE = r'''
CREATE SCHEMA "Sales Dept";
CREATE TABLE items (id int PRIMARY KEY, name text, price numeric(20,6), big bigint, data bytea,
                    created timestamptz);
INSERT INTO items VALUES
  (1, 'comma, "quote"', 12345678901234.123456, 9007199254740993, '\x00ff0a', '2026-03-01 12:00:00+05'),
  (2, '', NULL, -1, '\x', NULL),
  (3, NULL, 0.5, NULL, NULL, '1999-12-31 23:59:59+00');
CREATE TABLE "Sales Dept"."Odd ""Name""" ("col q" text);
INSERT INTO "Sales Dept"."Odd ""Name""" VALUES ('a'), (NULL);
CREATE VIEW cheap AS SELECT id, name FROM items WHERE price < 10;
'''


def pg_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if not found:
        pytest.fail("PostgreSQL is not installed (scripts/install-deps.sh)")
    return os.path.dirname(found[-1])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PostgresServer:
    """initdb and postgres in a temporary folder, as nobody when run as root, ended by its pid."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kestro-e2e-pg-")
        os.chmod(self.root, 0o755)
        self.bin = pg_bin()
        self.port = free_port()
        self.proc = None
        with open(os.path.join(self.root, "pw"), "w") as f:
            f.write(PASSWORD + "\n")
        os.makedirs(os.path.join(self.root, "sock"))
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for dirpath, _, files in os.walk(self.root):
                os.chown(dirpath, nobody.pw_uid, nobody.pw_gid)
                for name in files:
                    os.chown(os.path.join(dirpath, name), nobody.pw_uid, nobody.pw_gid)

    def _as_server(self, argv):
        if os.geteuid() == 0:
            return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"] + argv
        return argv

    def start(self):
        data = os.path.join(self.root, "data")
        subprocess.run(self._as_server([f"{self.bin}/initdb", "-D", data, "-U", "postgres", "--auth=scram-sha-256",
                                        f"--pwfile={self.root}/pw", "--no-locale", "-E", "UTF8", "--no-sync"]),
                       check=True, capture_output=True, timeout=120)
        log = open(os.path.join(self.root, "postgres.log"), "w")
        self.proc = subprocess.Popen(
            self._as_server([f"{self.bin}/postgres", "-D", data, "-p", str(self.port), "-k",
                             os.path.join(self.root, "sock"), "-c", "listen_addresses=127.0.0.1",
                             "-c", "fsync=off"]),
            stdout=log, stderr=log)
        wait_until(lambda: self.psql("postgres", "SELECT 1", check=False).returncode == 0, 30,
                   what="PostgreSQL to accept logins")

    def psql(self, database, sql, check=True):
        return subprocess.run([f"{self.bin}/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                               str(self.port), "-U", "postgres", "-d", database, "-c", sql],
                              env=dict(os.environ, PGPASSWORD=PASSWORD), capture_output=True, text=True,
                              check=check, timeout=60)

    def psql_file(self, database, path):
        return subprocess.run([f"{self.bin}/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                               str(self.port), "-U", "postgres", "-d", database, "-f", path],
                              env=dict(os.environ, PGPASSWORD=PASSWORD, PGCLIENTENCODING="UTF8"),
                              capture_output=True, text=True, check=True, timeout=60)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="module")
def road(build_dir):
    server = PostgresServer()
    try:
        server.start()
        server.psql("postgres", "CREATE DATABASE shop")
        server.psql("shop", FIXTURE)
        with open_scenario("postgres-road", build_dir) as scenario:
            destination = os.path.join(scenario.desktop.folder("operator"), "backups")
            program = Program(scenario.desktop, build_dir).start_driven()
            program.wait_service_answers()
            wait_until(lambda: x11.viewable_titles(program.env, program.pid) == [x11.MAIN_TITLE], 15,
                       what="the main window alone on screen")
            yield scenario, program, server, destination
    finally:
        server.stop()


def field(driver, label):
    element = wait_until(lambda: visible(driver, By.XPATH, f"//label[normalize-space()='{label}']"), 10,
                         what=f'the "{label}" field')
    return driver.find_element(By.ID, element.get_attribute("for"))


def read_cells(text):
    """CSV rows with None for a bare empty field, '' for a quoted one."""
    rows, row, cell, quoted, inside, i = [], [], "", False, False, 0
    while i < len(text):
        c = text[i]
        if inside:
            if c == '"' and text[i + 1:i + 2] == '"':
                cell += '"'
                i += 1
            elif c == '"':
                inside = False
            else:
                cell += c
        elif c == '"':
            inside = quoted = True
        elif c in ",\r":
            row.append(cell if cell or quoted else None)
            cell, quoted = "", False
            if c == "\r":
                rows.append(row)
                row = []
                i += 1  # the "\n"
        else:
            cell += c
        i += 1
    return rows


def test_postgres_backup_through_the_interface(road):
    scenario, program, server, destination = road
    driver = program.driver
    click = lambda element: program.click(element, x11.MAIN_TITLE)  # noqa: E731

    click(button(driver, "New Backup"))
    wait_until(lambda: heading_shown(driver, "Connection Setup"), 10, what="the Connection Setup step")
    click(wait_until(lambda: visible(driver, By.CSS_SELECTOR, "button[aria-label=PostgreSQL]"), 10,
                     what="PostgreSQL in the engine list"))
    for label, value in (("Server / Host", "127.0.0.1"), ("Port", str(server.port)), ("Database Name", "shop"),
                         ("Username", "postgres"), ("Password", PASSWORD)):
        replace_text(program, field(driver, label), value)

    click(button(driver, "Test Connection"))
    status = wait_until(
        lambda: visible(driver, By.CSS_SELECTOR, "section[aria-label='Connection form'] [role=status]"),
        15, what="the connection test's status line")
    assert "text-[#107c10]" in status.get_attribute("class"), shown_text(driver, status)

    click(button(driver, "Next"))
    wait_until(lambda: heading_shown(driver, "Data Preview"), 10, what="the Data Preview step")

    def table_list():
        names = [shown_text(driver, e) for e in driver.find_elements(By.CSS_SELECTOR, "ul[aria-label='Table list'] li")]
        return names if names and all(names) else None
    names = wait_until(table_list, 15, what="the table list")
    assert names == ['Sales Dept.Odd "Name"', "public.cheap", "public.items"], names

    click(button(driver, "Next"))
    wait_until(lambda: heading_shown(driver, "Backup Settings"), 10, what="the Backup Settings step")
    dest_field = wait_until(lambda: visible(driver, By.CSS_SELECTOR, "input[aria-label='Destination folder']"),
                            10, what="the destination field")
    replace_text(program, dest_field, destination)
    click(button(driver, "Start Backup"))
    dialog = wait_until(lambda: visible(driver, By.CSS_SELECTOR, "[role=dialog][aria-label='Backup Progress']"),
                        10, what="the Backup Progress dialog")
    outcome = dialog.find_element(By.CSS_SELECTOR, "[role=status]")
    wait_until(lambda: button(driver, "Close", within="//*[@role='dialog']"), 60, what="the run to end")
    outcome_text = shown_text(driver, outcome)
    assert outcome_text.startswith("Backup completed successfully"), outcome_text
    scenario.screenshot(x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE])
    click(button(driver, "Close", within="//*[@role='dialog']"))

    entries = os.listdir(destination)
    assert len(entries) == 1, entries
    folder = os.path.join(destination, entries[0])
    assert folder in outcome_text
    with open(os.path.join(folder, "manifest.json")) as f:
        manifest = json.load(f)
    files = {e["table"]: e for e in manifest["files"]}
    assert set(files) == set(names)

    with open(os.path.join(folder, files["public.items"]["file"]), newline="") as f:
        cells = read_cells(f.read())
    assert cells[0] == ["id", "name", "price", "big", "data", "created"]
    assert cells[1:] == [
        ["1", 'comma, "quote"', "12345678901234.123456", "9007199254740993", "base64:AP8K", "2026-03-01 07:00:00+00"],
        ["2", "", None, "-1", "base64:", None],
        ["3", None, "0.500000", None, None, "1999-12-31 23:59:59+00"],
    ]
    # The README's procedure: the schema recreates every table in a new database, the rows load
    # back, and what goes after the rows follows them.
    assert manifest["restoreOrder"] == ["schema.sql", "files", "schema-after.sql"], manifest["restoreOrder"]
    server.psql("postgres", "CREATE DATABASE restored")
    server.psql_file("restored", os.path.join(folder, "schema.sql"))
    odd = os.path.join(folder, files['Sales Dept.Odd "Name"']["file"])
    server.psql("restored", f"\\copy \"Sales Dept\".\"Odd \"\"Name\"\"\" FROM '{odd}' WITH (FORMAT csv, HEADER true)")
    server.psql_file("restored", os.path.join(folder, "schema-after.sql"))
    back = server.psql("restored", "SELECT coalesce(\"col q\", '<null>') FROM \"Sales Dept\".\"Odd \"\"Name\"\"\" ORDER BY 1").stdout
    assert back.split() == ["<null>", "a"], back
