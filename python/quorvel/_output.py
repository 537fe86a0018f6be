"""Where a verb writes what it makes: the file named, or standard output for `-`."""
from __future__ import annotations

import contextlib
import sys
from collections.abc import Iterator
from typing import TextIO

STDOUT = "-"


def is_stdout(path: str | None) -> bool:
    """Whether the output goes to standard output (a verb's messages then go to standard error)."""
    return path == STDOUT


@contextlib.contextmanager
def output(path: str) -> Iterator[TextIO]:
    """The text stream to write to: standard output, left open, or the file, closed afterwards."""
    if is_stdout(path):
        yield sys.stdout
    else:
        with open(path, "w", encoding="utf-8") as f:
            yield f
