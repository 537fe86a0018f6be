"""`quorvel diagnose` and `quorvel accuracy`: which sensors real alarms point at, and how well a
model can tell, from a model document (or a stored model) and a CSV (or the historian).

    quorvel diagnose (MODEL.json | --model-id ID) (DATA.csv | --points P,.. --time S,E --interval MS)
                     [--test FAI] [--method engine|rbc] [-o OUT.json] [--report PAGE.html]
    quorvel accuracy (MODEL.json | --model-id ID) (DATA.csv | --points ...) [--test FAI] [--sigmas 3,5,10]
"""
from __future__ import annotations

import argparse
import math
import sys
from typing import Any

import numpy as np

from ._inputs import LIMIT_KEYS, check_columns, model_from, rows_from
from ._output import is_stdout, output, write_json
from .cli_model import add_history_arguments
from .diagnosis import METHODS, Episode, alarm_runs, episodes, pooled_accuracy

# Episodes listed on the terminal; the rest are counted.
SHOWN_EPISODES = 20


class Inputs:
    """The model, its point names and the rows (with their times when the CSV has them)."""

    def __init__(self, args: argparse.Namespace):
        self.model, model_names, _ = model_from(args.model, args.model_id)
        names, rows, self.times, source = rows_from(args)
        check_columns(names, model_names, source)
        if len(rows) == 0:
            raise ValueError(f"{source}: no samples to diagnose")
        self.names = model_names or names
        self.rows = np.asarray(rows, dtype=float)
        self.source = source


def _when(times: list[str] | None, row: int) -> str:
    return f" ({times[row]})" if times else ""


def _signed(x: float) -> str:
    return f"{x:+.4g}"


def print_episodes(eps: list[Episode], total: int, times: list[str] | None, out=None) -> None:
    out = out or sys.stdout
    for ep in eps:
        n = ep.number
        span = (f"row {ep.first}{_when(times, ep.first)}" if ep.rows == 1 else
                f"rows {ep.first}{_when(times, ep.first)} to {ep.last}{_when(times, ep.last)}")
        print(f"episode {n}: {span}, {ep.rows} row{'s' if ep.rows > 1 else ''}, "
              f"peak {ep.peak:.6g} at row {ep.peak_row}{_when(times, ep.peak_row)}", file=out)
        if not ep.named:
            print("    no variable named", file=out)
        for v in ep.named:
            print(f"    {v.name}: named in {v.rows} of {ep.rows} rows ({100 * v.share:.0f} %), "
                  f"median fault {_signed(v.median_fault)}, RBC above its limit in {100 * v.rbc_above:.0f} % "
                  f"of the rows", file=out)
    if total > len(eps):
        print(f"... and {total - len(eps)} more episodes (the arrays are in -o, the largest on --report)", file=out)


def _limit_source(test: str, given: float | None) -> str:
    return "given" if given is not None else f"the model's {LIMIT_KEYS[test]}"


def diagnose(args: argparse.Namespace) -> int:
    import quorvel

    inputs = Inputs(args)
    result = quorvel.diagnose(inputs.model, inputs.rows, args.test, method=args.method, limit=args.limit)
    eps = episodes(result, inputs.names, count=SHOWN_EPISODES)
    total = len(alarm_runs(result["alarm"])[0])
    alarmed = int(result["alarm"].sum())
    n = len(result["alarm"])
    # With the arrays on standard output the summary goes to standard error.
    out = sys.stderr if is_stdout(args.output) else sys.stdout
    print(f"{args.test} of {n} rows from {inputs.source}, limit {result['limit']:.6g} "
          f"({_limit_source(args.test, args.limit)}), method {args.method}: {alarmed} rows alarmed "
          f"({100.0 * alarmed / n:.2f} %) in {total} episode{'' if total == 1 else 's'}", file=out)
    gaps = result["missing"]
    if gaps.any():
        print(f"{int(gaps.any(axis=1).sum())} rows had missing values ({int(gaps.sum())} cells), scored from their "
              f"observed values; {result['unscored']} not scored (too few observed values)", file=out)
    print_episodes(eps, total, inputs.times, out)
    if args.output is not None:
        document = {key: (_json_ready(value) if isinstance(value, np.ndarray) else value) for key, value in result.items()}
        document = {"test": args.test, "method": args.method, "names": inputs.names, "times": inputs.times,
                    **document}
        write_json(args.output, document)
        if not is_stdout(args.output):
            print(f"wrote {args.output}", file=out)
    if args.report is not None:
        page = quorvel.diagnosis_report(result, names=inputs.names, times=inputs.times, test_type=args.test,
                                        method=args.method, source=inputs.source)
        with output(args.report) as f:
            f.write(page)
        if not is_stdout(args.report):
            print(f"wrote {args.report}", file=out)
    return 0


def _json_ready(values: np.ndarray) -> list:
    """An array as JSON lists; a value not scored or not seen (NaN) as null."""
    if values.dtype.kind == "f" and np.isnan(values).any():
        return np.where(np.isnan(values), None, values).tolist()
    return values.tolist()


def _pct(x: float) -> str:
    return "-" if math.isnan(x) else f"{100 * x:.1f}"


def accuracy(args: argparse.Namespace) -> int:
    import quorvel

    inputs = Inputs(args)
    rows = quorvel.diagnosis_accuracy(inputs.model, inputs.rows, args.test, sigmas=args.sigmas,
                                      methods=args.methods)
    print(f"{args.test}: a bias of sigma training standard deviations put on one variable at a time in each of "
          f"the {len(inputs.rows)} rows of {inputs.source}; shares in % of the alarmed rows")
    print_accuracy(rows, inputs.names, args.methods)
    return 0


def print_accuracy(rows: list[dict[str, Any]], names: list[str], methods, out=None) -> None:
    """One table per sigma: a line per variable, then the pooled line."""
    out = out or sys.stdout
    heads = ["alarm %"] + [f"{m} {what}" for m in methods for what in ("alone", "has it")] + ["top RBC"]
    width = max([len(n) for n in names] + [len("all variables")])
    by_key = {(r["sigma"], r["variable"], r["method"]): r for r in rows}
    pooled = {(p["sigma"], p["method"]): p for p in pooled_accuracy(rows)}
    for sigma in sorted({r["sigma"] for r in rows}):
        print(f"\nbias {sigma:g} sigma", file=out)
        print(f"  {'variable':<{width}}  " + "  ".join(f"{h:>12}" for h in heads), file=out)

        def line(label, get):
            first = get(methods[0])
            cells = [_pct(first["alarm_rate"])]
            for m in methods:
                r = get(m)
                cells += [_pct(r["alone"]), _pct(r["contains"])]
            cells.append(_pct(first["top_rbc"]))
            print(f"  {label:<{width}}  " + "  ".join(f"{c:>12}" for c in cells), file=out)

        for v, name in enumerate(names):
            line(name, lambda m, v=v: by_key[(sigma, v, m)])
        line("all variables", lambda m: pooled[(sigma, m)])


def _sigmas(text: str) -> list[float]:
    try:
        values = [float(s) for s in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of numbers: {text!r}") from None
    if not values or any(not math.isfinite(v) or v <= 0 for v in values):
        raise argparse.ArgumentTypeError(f"sigmas must be positive numbers: {text!r}")
    return values


def _methods(text: str) -> list[str]:
    values = text.split(",")
    for v in values:
        if v not in METHODS:
            raise argparse.ArgumentTypeError(f"methods are 'engine' and 'rbc', not {v!r}")
    return values


def _inputs(p: argparse.ArgumentParser) -> None:
    p.add_argument("model", nargs="?", metavar="MODEL.json",
                   help="a model document (as fit writes it) or a model record")
    p.add_argument("data", nargs="?", metavar="DATA.csv",
                   help="header row of point names (a first column 'time' holds the rows' times), "
                        "then one row per sample")
    p.add_argument("--model-id", metavar="ID", help="the stored model of this id instead of MODEL.json")
    add_history_arguments(p, "rows from the historian")
    p.add_argument("--test", default="FAI", choices=sorted(LIMIT_KEYS), help="the statistic (default FAI)")


def _positionals(args: argparse.Namespace) -> argparse.Namespace:
    # With --model-id the one positional is the data.
    if args.model_id is not None and args.model is not None and args.data is None:
        args.model, args.data = None, args.model
    return args


def register(subparsers: Any) -> None:
    d = subparsers.add_parser(
        "diagnose", help="which variables real alarms point at, and by how much",
        description="Diagnoses every row of a CSV (or the historian's samples) under a model: the alarm "
                    "episodes, their peaks and the variables named most often, with their median estimated "
                    "fault and how often their reconstruction-based contribution was above its limit.")
    _inputs(d)
    d.add_argument("--method", default="engine", choices=METHODS,
                   help="engine: the model test's own isolation; rbc: the shortest run of variables by "
                        "falling contribution that clears the limit (default engine)")
    d.add_argument("--limit", type=float, metavar="X", help="the statistic's limit (default: the model's own)")
    d.add_argument("-o", "--output", metavar="OUT.json",
                   help="write the arrays of the diagnosis here ('-': standard output)")
    d.add_argument("--report", metavar="PAGE.html", help="write the diagnosis page here ('-': standard output)")
    d.set_defaults(func=lambda args: diagnose(_positionals(args)))

    a = subparsers.add_parser(
        "accuracy", help="how well the model diagnoses a bias on each of its sensors",
        description="Puts a bias of each sigma (times the training std) on one variable at a time in every "
                    "row of clean history and prints, per variable, the alarm rate and the share of alarmed "
                    "rows that name that variable alone, that name it among others, and where its "
                    "contribution is the largest.")
    _inputs(a)
    a.add_argument("--sigmas", type=_sigmas, default=[3.0, 5.0, 10.0], metavar="S1,S2,...",
                   help="bias sizes in training standard deviations (default 3,5,10)")
    a.add_argument("--methods", type=_methods, default=list(METHODS), metavar="M1,M2",
                   help="engine, rbc or both (default engine,rbc)")
    a.set_defaults(func=lambda args: accuracy(_positionals(args)))
