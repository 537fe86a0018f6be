"""What the verbs read: failures that name the file, a count option, and warnings about a request's values."""
from __future__ import annotations

import argparse
import contextlib
import json
from collections.abc import Iterator, Mapping
from typing import Any

from ._core import _statistics

# The tests the engine knows by name (its table of statistics); pca tests any other text as T2.
TEST_TYPES = tuple(sorted(name for name, _, _ in _statistics))


def positive_integer(text: str) -> int:
    """An option's whole number of 1 or more (argparse's type)."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    return value


@contextlib.contextmanager
def reading(path: str) -> Iterator[None]:
    """Bytes that are not UTF-8 and text that is not JSON, read within, fail naming `path`; the
    failures keep their types."""
    try:
        yield
    except UnicodeDecodeError as e:
        raise UnicodeDecodeError(e.encoding, e.object, e.start, e.end,
                                 f"{e.reason}: {path} is not UTF-8 text") from None
    except json.JSONDecodeError as e:
        raise json.JSONDecodeError(f"{path} is not JSON: {e.msg}", e.doc, e.pos) from None


def load_json(path: str) -> Any:
    """The JSON value in the file at `path`."""
    with reading(path), open(path, encoding="utf-8") as f:
        return json.loads(f.read())


def unknown_test_warning(request: Any) -> str | None:
    """What to tell the user when the request's Test_Type is text naming no known test."""
    test = request.get("Test_Type") if isinstance(request, Mapping) else None
    if not isinstance(test, str) or test in TEST_TYPES:
        return None
    return (f"warning: Test_Type {test!r} is not \"FAI\", \"SPE\" or \"T2\" (the names are case-sensitive); "
            "the model is tested with T2")
