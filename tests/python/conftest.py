# The module imports `config` on load; the tests supply theirs (tests/python/support, on the
# path by pyproject.toml's pytest settings, as are devstack/ and this folder).

# Fixtures that start the stand-ins, one module per stand-in.
pytest_plugins = ["fixtures_tds", "fixtures_plant"]


import signal  # noqa: E402
import threading  # noqa: E402

import pytest  # noqa: E402


@pytest.fixture
def sigint_raises():
    """SIGINT raises KeyboardInterrupt here for the test, and a child started meanwhile starts
    with SIGINT's default action, so that its Python installs the same handler.

    A run started with SIGINT ignored (nohup, some CI launchers) would otherwise pass that on,
    and a test waiting for Ctrl-C to land would wait for its time limit.
    """
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


@pytest.fixture
def ctrl_c(sigint_raises):
    """Sends this process SIGINT after `delay` seconds: ctrl_c(delay) -> the timer."""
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
