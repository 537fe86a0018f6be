"""What the verbs read: the CSV of rows (with its time column), a model document or record from a
file or the model store, rows from a CSV or the historian (each choice made once), the limit keys
of the statistics' table; failures that name the file, a count option, and warnings about a
request's values."""
from __future__ import annotations

import argparse
import contextlib
import csv
import json
import math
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


# The limit each statistic is compared with, by its key in the model record, and the
# theoretical limit a model with limits from held-out rows keeps beside it: the core's table.
LIMIT_KEYS = {name: limit for name, limit, _ in _statistics}
THEORY_KEYS = {limit: theory for _, limit, theory in _statistics}


# A first column of one of these names holds each row's time, not a measurement.
TIME_COLUMNS = ("time", "timestamp", "datetime", "date")


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def read_csv(path: str) -> tuple[list[str], list[list[float]]]:
    """A header row of point names, then one row of numbers per sample; blank lines are skipped. A
    first column headed time (or timestamp, datetime, date) is left out.

    Errors name the file's line and the point's column."""
    names, rows, _ = read_table(path)
    return names, rows


def read_table(path: str) -> tuple[list[str], list[list[float]], list[str] | None]:
    """As read_csv, and the rows' times as written in a first column headed time (or timestamp,
    datetime, date), or None without one."""
    with reading(path), open(path, newline="", encoding="utf-8-sig") as f:
        lines = [(n, row) for n, row in enumerate(csv.reader(f), 1) if any(cell.strip() for cell in row)]
    if not lines:
        raise ValueError(f"{path}: no header row of point names")
    _, header = lines[0]
    names = [h.strip() for h in header]
    for j, name in enumerate(names):
        if not name:
            raise ValueError(f"{path} line {lines[0][0]}: column {j} of the header has no point name")
    if all(_is_number(name) for name in names):
        # A file without its header would lose its first sample to the point names.
        raise ValueError(f"{path} line {lines[0][0]}: the first row holds numbers ({', '.join(names[:3])}"
                         f"{', ...' if len(names) > 3 else ''}), not point names: the file needs a header row "
                         "of point names first")
    stamps: list[str] | None = None
    if names and names[0].lower() in TIME_COLUMNS:
        stamps = []
    rows = []
    for n, row in lines[1:]:
        if len(row) != len(names):
            raise ValueError(f"{path} line {n}: {len(row)} values for a header of {len(names)} point names")
        if stamps is not None:
            stamps.append(row[0].strip())
            row = row[1:]
        values = []
        for name, cell in zip(names[len(names) - len(row):], row):
            # An empty cell or NaN is a missing value; an infinite one is refused.
            if not cell.strip():
                values.append(math.nan)
                continue
            try:
                v = float(cell)
            except ValueError:
                raise ValueError(f"{path} line {n}, column {name!r}: {cell.strip()!r} is not a number") from None
            if math.isinf(v):
                raise ValueError(f"{path} line {n}, column {name!r}: {cell.strip()} is not a finite value")
            values.append(v)
        rows.append(values)
    return (names[1:] if stamps is not None else names), rows, stamps


def check_columns(names: list[str], model_names: list[str] | None, path: str) -> None:
    """The data's columns must be the model's points, in the model's order."""
    if model_names is None or names == model_names:
        return
    for j, (a, b) in enumerate(zip(names, model_names)):
        if a != b:
            raise ValueError(f"{path}: column {j} is {a!r}, the model's point {j} is {b!r}")
    raise ValueError(f"{path}: {len(names)} columns for a model of {len(model_names)} points")


def point_names(document: Any) -> list[str] | None:
    """The point names of a stored document's `pointInfo`, entry by entry (`name`, as `quorvel fit`
    writes it, or `pointName`), or None unless every entry names its point."""
    info = document.get("pointInfo") if isinstance(document, dict) else None
    if not isinstance(info, list):
        return None
    names = [e.get("name", e.get("pointName")) if isinstance(e, dict) else None for e in info]
    return names if all(isinstance(n, str) for n in names) else None


def model_of(document: Any, path: str) -> tuple[dict, list[str] | None]:
    """The model record of a stored document (or a bare record), and its point names if it has them.
    A record kept as JSON text in the document is read as the record."""
    if isinstance(document, dict) and isinstance(document.get("para"), dict) and "Model_info" in document["para"]:
        record = document["para"]["Model_info"]
        if isinstance(record, str):
            record = json.loads(record)
        return record, point_names(document)
    if isinstance(document, dict) and "featValue" in document:
        return document, None
    raise ValueError(f"{path}: neither a model document (para.Model_info) nor a model record (featValue)")


def stored_model(model_id: Any) -> str:
    """How messages name the model of the store's id `model_id`."""
    return f"stored model {model_id}"


def model_from(path: str | None, model_id: str | None) -> tuple[dict, list[str] | None, str]:
    """The model record, its point names (None when it has none) and where it came from (how
    messages name it): a file holding a model document or record (MODEL.json), or the model
    store's id (--model-id); exactly one of the two."""
    import quorvel

    if (path is None) == (model_id is None):
        raise ValueError("give either MODEL.json or --model-id ID")
    if path is not None:
        return (*model_of(load_json(path), path), path)
    source = stored_model(model_id)
    return (*model_of(quorvel.get_model_by_ID(model_id), source), source)


def rows_from(args: argparse.Namespace) -> tuple[list[str], Any, list[str] | None, str]:
    """The rows' point names, the rows, their times (None without a time column) and where they
    came from: DATA.csv (args.data), or the historian's samples of --points over --time every
    --interval ms; exactly one of the two."""
    import quorvel

    if (args.data is None) == (args.points is None):
        raise ValueError("give either DATA.csv or --points (with --time and --interval)")
    if args.points is not None:
        if args.time is None or args.interval is None:
            raise ValueError("--points needs --time and --interval")
        return args.points.split(","), quorvel.get_history_value(args.points, args.time, args.interval), None, \
            "the historian"
    names, rows, times = read_table(args.data)
    return names, rows, times, args.data
