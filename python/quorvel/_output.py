"""Where a verb writes what it makes: the file named, or standard output for `-`."""
from __future__ import annotations

import contextlib
import json
import sys
from collections.abc import Iterator
from typing import Any, TextIO

STDOUT = "-"


def is_stdout(path: str | None) -> bool:
    """Whether the output goes to standard output (a verb's messages then go to standard error)."""
    return path == STDOUT


@contextlib.contextmanager
def output(path: str, newline: str | None = None) -> Iterator[TextIO]:
    """The text stream to write to: standard output, left open, or the file, closed afterwards
    (opened with `newline` as open() takes it: "" for the csv module, which ends its own lines)."""
    if is_stdout(path):
        yield sys.stdout
    else:
        with open(path, "w", encoding="utf-8", newline=newline) as f:
            yield f


def write_json(path: str, document: Any) -> None:
    """A document as the verbs write JSON: UTF-8 as it is, one space of indent, no NaN."""
    text = json.dumps(document, ensure_ascii=False, indent=1, allow_nan=False) + "\n"
    with output(path) as f:
        f.write(text)
