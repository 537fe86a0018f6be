# The module imports `config` on load; the tests supply theirs (tests/python/support, on the
# path by pyproject.toml's pytest settings, as are devstack/ and this folder).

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
