"""The page in the main window, driven through WebDriver: served from the embedded store, and the
road of one request from the page through the shell to the running service."""
import contextlib
import json

import pytest

from conftest import open_scenario
from harness import x11
from harness.procs import wait_until
from harness.program import Program, invoke_in_page

SCHEDULES = {"endpoint": "api/schedules", "method": "GET", "body": None}


@pytest.fixture(scope="module")
def driven(build_dir):
    with open_scenario("page", build_dir) as scenario:
        program = Program(scenario.desktop, build_dir).start_driven()
        config = program.service_config()
        program.wait_service_answers()
        wait_until(lambda: page_ready(program.driver), 15, what="the main page to render")
        wait_until(lambda: x11.viewable_titles(program.env, program.pid) == [x11.MAIN_TITLE], 15,
                   what="the main window alone on screen, after the splash hand-over")
        scenario.screenshot(x11.windows_of(program.env, program.pid)[x11.MAIN_TITLE])
        yield scenario, program, config


def page_ready(driver):
    return driver.execute_script(
        "return document.readyState === 'complete' && !!document.getElementById('root')"
        " && document.getElementById('root').childElementCount > 0")


def test_main_page_comes_from_the_embedded_store(driven):
    _scenario, program, _config = driven
    driver = program.driver
    assert driver.current_url == "app://localhost/index.html"
    scripts = driver.execute_script(
        "return [...document.querySelectorAll('script[type=module]')].map(s => s.src)")
    assert scripts and all(s.startswith("app://localhost/assets/") for s in scripts), scripts
    sheets = driver.execute_script("return [...document.styleSheets].map(s => s.href).filter(Boolean)")
    assert sheets and all(s.startswith("app://localhost/assets/") for s in sheets), sheets


def test_get_api_config_answers_the_services_port_and_token(driven):
    _scenario, program, config = driven
    reply = program.invoke("get_api_config")
    assert reply["ok"], reply
    assert reply["value"] == config
    assert list(reply["value"]) == ["port", "token"]


@pytest.mark.parametrize("args", [
    SCHEDULES,
    # What a caller may hand over: leading slashes and a lower-case method.
    {"endpoint": "//api/schedules", "method": "get", "body": None},
])
def test_schedules_go_through_api_request_to_the_service(driven, args):
    _scenario, program, _config = driven
    reply = program.invoke("api_request", args)
    assert reply["ok"], reply
    assert list(reply["value"]) == ["status", "body"]
    assert reply["value"]["status"] == 200, reply
    assert isinstance(json.loads(reply["value"]["body"]), list)


@pytest.mark.parametrize("cmd, args, error", [
    ("plugin:window|hide", {}, "Command plugin:window|hide not allowed by ACL"),
    ("no_such_command", {}, "Command no_such_command not found"),
    ("api_request", {"endpoint": "api/schedules", "method": "PATCH", "body": None}, "Unsupported method"),
])
def test_refused_calls_reject_with_their_text(driven, cmd, args, error):
    _scenario, program, _config = driven
    assert program.invoke(cmd, args) == {"ok": False, "error": error}
    # A refused call changes nothing: the hide above must not have hidden the window.
    assert x11.MAIN_TITLE in x11.viewable_titles(program.env, program.pid)


@pytest.fixture
def second_window(driven):
    """A window of its own for another page, closed again afterwards."""
    _scenario, program, _config = driven
    driver = program.driver
    main_handle = driver.current_window_handle
    driver.switch_to.new_window("window")
    try:
        yield driver
    finally:
        driver.close()
        driver.switch_to.window(main_handle)


@contextlib.contextmanager
def on_splash_page(driver):
    """The session on the splash window's page, and back on the main page afterwards."""
    main_handle = driver.current_window_handle
    try:
        # Every view of a driven program is open to the session, the splash window's included.
        for handle in driver.window_handles:
            driver.switch_to.window(handle)
            if driver.current_url == "app://localhost/splash.html":
                break
        else:
            raise AssertionError("the session does not see the splash window's page")
        yield
    finally:
        driver.switch_to.window(main_handle)


def test_get_api_config_from_the_splash_page(driven):
    _scenario, program, config = driven
    with on_splash_page(program.driver):
        assert invoke_in_page(program.driver, "get_api_config") == {"ok": True, "value": config}


def test_the_hidden_splash_page_lets_its_picture_go(driven):
    _scenario, program, _config = driven
    driver = program.driver
    with on_splash_page(driver):
        # Hidden for good after the hand-over, the page shows a blank pixel in the picture's
        # place, so the web process need not keep the picture decoded.
        state = lambda: driver.execute_script(  # noqa: E731
            "const img = document.querySelector('img');"
            "return [document.visibilityState, img.getAttribute('src').slice(0, 15), img.alt,"
            " img.complete, img.naturalWidth, document.title]")
        wait_until(lambda: state()[1] != "./splash.png", 10, what="the hidden splash to let its picture go")
        assert state() == ["hidden", "data:image/gif;", "Kestro", True, 1, "Kestro Starting"]


@pytest.mark.parametrize("address", [
    "data:text/html,<p>not ours</p>",
    # The program's own page, but a call without the page script's per-process key.
    "app://localhost/index.html",
])
def test_a_call_without_the_page_key_is_refused(driven, second_window, address):
    _scenario, _program, config = driven
    second_window.get(address)
    wait_until(lambda: second_window.execute_script("return document.readyState") == "complete", 10,
               what=address)
    # Every page can send to the call scheme; what decides is the key.
    reply = second_window.execute_async_script(
        """
        const done = arguments[arguments.length - 1];
        fetch("desk-call://localhost/", {method: "POST",
                                         body: JSON.stringify({cmd: "get_api_config", args: {}, key: "guessed"})})
          .then((r) => r.json())
          .then((value) => done({reached: true, value: value}),
                (error) => done({reached: false, error: String(error)}));
        """)
    assert config["token"] not in json.dumps(reply)
    if reply.get("reached") and "value" in reply:
        assert reply["value"].get("ok") is False and reply["value"].get("error"), reply
