"""`quorvel detection`: false alarms on new normal history and detection of labelled faults.

    quorvel detection MODEL.json --normal NEW.csv --fault NAME=FILE.csv@ROW [--fault ...]
                      [--test FAI] [--alarm-after 3] [--report PAGE.html] [-o OUT.json]
"""
from __future__ import annotations

import argparse
from typing import Any

import numpy as np

from ._inputs import load_json
from ._output import output, write_json
from ._inputs import LIMIT_KEYS, check_columns, model_of, read_table


def _fault(text: str) -> tuple[str, str, int]:
    name, eq, rest = text.partition("=")
    path, at, row = rest.rpartition("@")
    if not eq or not name or not at or not path:
        raise argparse.ArgumentTypeError(f"not NAME=FILE.csv@ROW: {text!r}")
    try:
        start = int(row)
    except ValueError:
        raise argparse.ArgumentTypeError(f"the fault's start row is not a whole number: {text!r}") from None
    return name, path, start


def _names_of(model: dict, model_names: list[str] | None) -> list[str] | None:
    """The points a CSV must have: the document's, or a ruled record's own columns."""
    lags = model.get("lags", 0) if isinstance(model.get("lags", 0), int) else 0
    names = model_names if model_names is not None else model.get("columns")
    if names is not None and lags > 0:
        names = names[:len(names) // (lags + 1)]  # the points; the rest are their lagged copies
    return names


def _rows(path: str, names: list[str] | None) -> tuple[np.ndarray, list[str] | None]:
    header, rows, times = read_table(path)
    check_columns(header, names, path)
    if not rows:
        raise ValueError(f"{path}: no samples")
    return np.asarray(rows, dtype=float), times


def detection(args: argparse.Namespace) -> int:
    import quorvel
    from .detection import table
    from .detection_report import detection_report

    model, model_names = model_of(load_json(args.model), args.model)
    names = _names_of(model, model_names)
    normal, _ = _rows(args.normal, names)
    faults: dict[str, Any] = {}
    for name, path, start in args.fault or []:
        if name in faults:
            raise ValueError(f"--fault {name!r} is given twice")
        rows, times = _rows(path, names)
        if not 0 <= start < len(rows):
            raise ValueError(f"--fault {name}={path}@{start}: the start row is outside the file's rows "
                             f"0 .. {len(rows) - 1}")
        faults[name] = (rows, start, times)
    result = quorvel.detection_accuracy(model, normal, faults, args.test, alarm_after=args.alarm_after)
    print(table(result))
    if args.output is not None:
        write_json(args.output, result)
    if args.report is not None:
        page = detection_report(result, model_name=args.model, normal_source=args.normal)
        with output(args.report) as f:
            f.write(page)
    return 0


def register(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "detection", help="false alarms on new normal history and detection of labelled faults",
        description="Scores new normal history and labelled fault history under a model and prints, per fault, "
                    "the false alarms before its start, the detection after it and the delay to the first alarm "
                    "the monitor's rule opens.")
    p.add_argument("model", metavar="MODEL.json", help="a model document (as fit writes it) or a model record")
    p.add_argument("--normal", required=True, metavar="NEW.csv", help="new normal history: its false alarms")
    p.add_argument("--fault", action="append", type=_fault, metavar="NAME=FILE.csv@ROW",
                   help="a labelled fault: its rows, and the row where it starts (0 for the first); repeatable")
    p.add_argument("--test", default="FAI", choices=sorted(LIMIT_KEYS), help="the statistic (default FAI)")
    p.add_argument("--alarm-after", type=int, default=3, metavar="N",
                   help="rows at or above the limit that open an alarm (default 3, as the monitor's)")
    p.add_argument("-o", "--output", metavar="OUT.json", help="write the result as JSON ('-': standard output)")
    p.add_argument("--report", metavar="PAGE.html", help="write the detection page here ('-': standard output)")
    p.set_defaults(func=detection)
