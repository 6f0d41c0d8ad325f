"""An operator's backup to an SFTP server through the interface: the store chosen and its Connect
test passed on the Backup Settings step, the run started, and what landed on the server read back
against the database. The server is the system's sshd with a configuration, host key and folder
of its own; the program logs in with the user's own SSH key, since the password stays empty."""
import os
import pwd
import socket
import subprocess

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from conftest import open_scenario
from harness import x11
from harness.desktop import free_port
from harness.procs import wait_until
from harness.program import Program
from test_backup_road import (button, check_backup_on_disk, field, make_database, replace_text, shown_text,
                              sqlite_to_backup_settings, visible)


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def start_sshd(scenario, home):
    """sshd on a free loopback port that takes the key of `home`'s user; returns port and folder."""
    root = scenario.desktop.folder("sshd")
    ssh = os.path.join(home, ".ssh")
    os.makedirs(ssh, mode=0o700, exist_ok=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(ssh, "id_ed25519")], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", os.path.join(root, "host_key")], check=True)
    with open(os.path.join(ssh, "id_ed25519.pub")) as src, open(os.path.join(root, "authorized_keys"), "w") as dst:
        dst.write(src.read())
    folder = scenario.desktop.folder("sftp-backups")
    port = free_port()
    config = os.path.join(root, "sshd_config")
    with open(config, "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {root}/host_key\nPidFile {root}/sshd.pid\n"
                f"AuthorizedKeysFile {root}/authorized_keys\nStrictModes no\nUsePAM no\n"
                "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                "PermitRootLogin prohibit-password\nSubsystem sftp internal-sftp\nLogLevel ERROR\n")
    if os.getuid() == 0:
        os.makedirs("/run/sshd", exist_ok=True)  # its privilege separation folder
    log = open(os.path.join(root, "sshd.log"), "w")
    scenario.desktop.procs.start(["/usr/sbin/sshd", "-D", "-e", "-f", config], stdout=log, stderr=log)
    wait_until(lambda: port_open(port), 15, what="sshd to listen")
    return port, folder


@pytest.fixture(scope="module")
def sftp_road(build_dir):
    with open_scenario("sftp-backup", build_dir) as scenario:
        database = os.path.join(scenario.desktop.folder("operator"), "shop.sqlite")
        make_database(database)
        port, folder = start_sshd(scenario, scenario.desktop.home)
        program = Program(scenario.desktop, build_dir).start_driven()
        program.wait_service_answers()
        wait_until(lambda: x11.viewable_titles(program.env, program.pid) == [x11.MAIN_TITLE], 15,
                   what="the main window alone on screen, after the splash hand-over")
        yield scenario, program, database, port, folder


def test_sftp_backup_through_the_interface(sftp_road):
    scenario, program, database, port, folder = sftp_road
    driver = program.driver
    click = lambda element: program.click(element, x11.MAIN_TITLE)  # noqa: E731

    sqlite_to_backup_settings(program, database)

    # The remote store: SFTP, the server and the folder; no password, so the user's key logs in.
    click(wait_until(lambda: visible(driver, By.XPATH, "//label[normalize-space()='Cloud Storage']"), 10,
                     what='the "Cloud Storage" choice'))
    Select(field(driver, "Select Cloud Provider")).select_by_value("sftp")
    wait_until(lambda: field(driver, "Port").get_attribute("placeholder") == "22", 5, what="the SFTP fields")
    for label, text in (("Server / Host", "127.0.0.1"), ("Port", str(port)),
                        ("Username", pwd.getpwuid(os.getuid()).pw_name), ("Remote Path (Optional)", folder)):
        replace_text(program, field(driver, label), text)

    click(button(driver, "Connect", within=""))
    ok = wait_until(lambda: visible(driver, By.XPATH, "//*[@role='status'][normalize-space()='Connection Successful']"),
                    20, what='"Connection Successful" after the Connect test')
    assert ok is not None
    known_hosts = os.path.join(scenario.desktop.data_home, "kestro-api", "known_hosts")
    with open(known_hosts) as f:
        assert f"[127.0.0.1]:{port} ssh-ed25519 " in f.read(), "the server's key is remembered"
    assert os.listdir(folder) == [], "the probe file is gone again"

    click(button(driver, "Start Backup"))
    dialog = wait_until(lambda: visible(driver, By.CSS_SELECTOR, "[role=dialog][aria-label='Backup Progress']"),
                        10, what="the Backup Progress dialog")
    outcome = dialog.find_element(By.CSS_SELECTOR, "[role=status]")
    wait_until(lambda: button(driver, "Close", within="//*[@role='dialog']"), 60, what="the run to end")
    outcome_text = shown_text(driver, outcome)
    assert outcome_text.startswith("Backup completed successfully"), outcome_text
    assert "sftp://" in outcome_text, outcome_text
    scenario.screenshot(x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE])
    click(button(driver, "Close", within="//*[@role='dialog']"))

    # On the server: the one backup, whole, under its final name; nothing left locally.
    check_backup_on_disk(database, folder, outcome_text)
    uploads = os.path.join(scenario.desktop.data_home, "kestro-api", "uploads")
    assert not os.path.exists(uploads) or os.listdir(uploads) == [], os.listdir(uploads)
