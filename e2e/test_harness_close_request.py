"""The harness's own desktop close request, on a window of the test's own: every
WM_DELETE_WINDOW it sends must arrive, or a close the program never saw reads as a close it
ignored (the scenarios in test_close_and_tray.py rely on this)."""
import pytest
from Xlib import X, display

from conftest import open_scenario
from harness import x11

# The server loses a request now and then, not every time, when the sender hangs up right
# after it; this many in a row show such a loss in practically every run.
REQUESTS = 200


@pytest.fixture(scope="module")
def owned_window(build_dir):
    with open_scenario("harness-close-request", build_dir, with_watcher=False) as scenario:
        owner = display.Display(scenario.desktop.display)
        try:
            window = owner.screen().root.create_window(0, 0, 100, 100, 0, X.CopyFromParent)
            window.map()
            owner.sync()
            yield scenario.desktop.env, owner, window
        finally:
            owner.close()


def test_every_close_request_reaches_the_window(owned_window):
    env, owner, window = owned_window
    protocols = owner.intern_atom("WM_PROTOCOLS")
    delete = owner.intern_atom("WM_DELETE_WINDOW")
    for _ in range(REQUESTS):
        x11.XWindow(env, window.id).request_close()
    # Each request has been carried out once request_close returns, and the owner's own round
    # trip comes back behind every message the server queued for it before.
    owner.sync()
    received = 0
    while owner.pending_events():
        event = owner.next_event()
        if (event.type == X.ClientMessage and event.window.id == window.id
                and event.client_type == protocols and event.data[1][0] == delete):
            received += 1
    assert received == REQUESTS
