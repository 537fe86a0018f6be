import os
import sys

# The module imports `config` on load; the tests supply theirs.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
# devstack holds the stand-in servers the tests talk to over loopback.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "devstack"))
sys.path.insert(0, os.path.dirname(__file__))

# Fixtures that start the stand-ins, one module per stand-in.
pytest_plugins = ["fixtures_tds", "fixtures_plant"]


import signal  # noqa: E402
import threading  # noqa: E402

import pytest  # noqa: E402


@pytest.fixture
def ctrl_c():
    """Sends this process SIGINT after `delay` seconds: ctrl_c(delay) -> the timer.

    The handler that turns SIGINT into KeyboardInterrupt is installed for the test: a run
    started with SIGINT ignored (nohup, some CI launchers) would otherwise inherit that.
    """
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timers = []

    def arm(delay):
        timer = threading.Timer(delay, signal.raise_signal, (signal.SIGINT,))
        timers.append(timer)
        timer.start()
        return timer

    try:
        yield arm
    finally:
        for t in timers:
            t.cancel()
            t.join()
        signal.signal(signal.SIGINT, previous)
