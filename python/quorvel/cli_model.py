"""`quorvel fit` and `quorvel score`: a model from history, and any data scored against one.

    quorvel fit DATA.csv [--K N|parallel|cv | --variance F] [--confidence F] [--limits theory|cv] [--folds N]
                [--lags N|auto] [-o MODEL.json] [--store ID [--replace]]
    quorvel fit --points P1,P2,... --time "start,end" --interval MS [...]
    quorvel score MODEL.json DATA.csv --test FAI [-o SCORES.csv]
"""
from __future__ import annotations

import argparse
import csv
import sys
import warnings
from typing import Any

from quorvel._core import _alarmed, _lagged_rows, _model_lags
from quorvel._inputs import LIMIT_KEYS, THEORY_KEYS, check_columns, load_json, model_of, read_csv, rows_from
from quorvel._output import is_stdout, output, write_json


def fit(args: argparse.Namespace) -> int:
    import quorvel

    if args.replace and args.store is None:
        raise ValueError("--replace goes with --store MODEL_ID")
    names, data, _, where = rows_from(args)
    source = f"{where} ({len(data)} samples)"
    try:
        # What the fit warns of (limits its rows cannot vouch for) goes to standard error as lines.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = quorvel.fit_model(data, K=args.K, variance=args.variance, confidence=args.confidence,
                                      limits=args.limits, folds=args.folds, lags=args.lags, level=args.level,
                                      filter=args.filter)
    except ValueError as e:
        # The library names the keyword it refused (`argument`); on the command line it is the flag
        # of the same name.
        if getattr(e, "argument", None) in vars(args):
            raise ValueError(f"--{e}") from e
        raise
    for w in caught:
        print(f"warning: {w.message}", file=sys.stderr)
    document = quorvel.model_document(model, names)

    # With the document on standard output the summary goes to standard error.
    out = sys.stderr if is_stdout(args.output) else sys.stdout
    lam = model["featValue"]
    k = model["K"]
    lags = model.get("lags", 0)
    width = f"{len(lam)} columns ({len(names)} variables with lags = {lags})" if lags else f"{len(lam)} variables"
    print(f"fitted on {source}: K = {k} of {width}, explaining "
          f"{100.0 * sum(lam[:k]) / sum(lam):.2f} % of the variance", file=out)
    if args.K in ("parallel", "cv"):
        _print_k_curve(quorvel, _lagged_rows(data, lags), args.K, args.folds, out)
    limits = "from held-out rows" if args.limits == "cv" else "theoretical"
    print(f"control limits at confidence {args.confidence:g} ({limits}):", file=out)
    for test, key in LIMIT_KEYS.items():
        theory = f"  (theoretical {model[THEORY_KEYS[key]]:.10g})" if args.limits == "cv" else ""
        print(f"  {key} = {model[key]:.10g}  ({test}){theory}", file=out)
    _print_held_out_check(quorvel, data, model, args, out)
    _print_expected(model, out)
    if args.output is not None:
        write_json(args.output, document)
        if not is_stdout(args.output):
            print(f"wrote {args.output}", file=out)
    if args.store is not None:
        try:
            quorvel.store_model(args.store, document, replace=args.replace)
        except quorvel.IntegrityError as e:
            # The server's own integrity errors carry its number; the one the client raises
            # itself, without one, is the refusal of a stored id, whose message names the
            # library's keyword where the command's user has a flag.
            if args.replace or e.number is not None:
                raise
            raise quorvel.IntegrityError(f"a model with id {args.store!r} is already stored; "
                                         f"give --replace to overwrite it") from e
        print(f"stored as model {args.store}", file=out)
    if args.output is None and args.store is None:
        print("the document was not written: give -o MODEL.json or --store MODEL_ID", file=out)
    return 0


def _print_k_curve(quorvel: Any, rows: Any, method: str, folds: int, out: Any) -> None:
    chosen = quorvel.select_k(rows, method, folds=folds)
    if method == "parallel":
        print("parallel analysis: eigenvalues of the correlation matrix against the 95th percentile of "
              "random data's", file=out)
        print("     K  eigenvalue      random", file=out)
        for j, (lam, rand) in enumerate(zip(chosen["eigenvalues"], chosen["random"]), 1):
            print(f"  {j:4d}  {lam:10.6g}  {rand:10.6g}{'  kept' if j <= chosen['K'] else ''}", file=out)
    else:
        print(f"cross-validation over {folds} blocks: PRESS per K (K: the first whose next component gains "
              "less than 1 %)", file=out)
        print("     K       PRESS", file=out)
        for j, press in enumerate(chosen["press"]):
            print(f"  {j:4d}  {press:10.6g}{'  chosen' if j == chosen['K'] else ''}", file=out)


def _print_held_out_check(quorvel: Any, data: Any, model: dict, args: argparse.Namespace, out: Any) -> None:
    """The share of held-out rows above their fold's theoretical limits: when it is well above
    1 - confidence, the theoretical limits will not hold on new data."""
    rates = model.get("heldout_theory_alarm_rate")
    if rates is None:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # only its theoretical rates are read
                rates = quorvel.fit_model(data, K=model["K"], confidence=args.confidence, limits="cv",
                                          folds=args.folds, lags=model.get("lags", 0))["heldout_theory_alarm_rate"]
        except ValueError as e:
            # The check is the fit's own with limits='cv', which was not asked for: its reason without that name.
            reason = str(e).replace("limits='cv' with ", "", 1).replace("folds needs", "folds need", 1)
            print(f"false alarms of the theoretical limits on held-out rows: not checked ({reason})", file=out)
            return
    nominal = 100.0 * (1.0 - args.confidence)
    shares = ", ".join(f"{test} {100.0 * rates[test]:.2f} %" for test in LIMIT_KEYS)
    print(f"false alarms of the theoretical limits on held-out rows ({args.folds} contiguous blocks): {shares} "
          f"(nominal {nominal:g} %)", file=out)


def _print_expected(model: dict, out: Any) -> None:
    """The false-alarm rate each statistic's limit in force gave on held-out rows, with its range
    at the model's level: what to expect on new data of the same kind."""
    def line(what: str, rates: dict) -> None:
        shares = ", ".join(f"{t} {100 * r['rate']:.2f} % ({100 * r['low']:.2f} to {100 * r['high']:.2f} %)"
                           for t, r in rates.items())
        print(f"expected false alarms on new data{what}, at level {model['level']:g}: {shares}", file=out)

    if "expected_alarm_rate" in model:
        line("", model["expected_alarm_rate"])
    if "filter" in model:
        print(f"filtered statistics (EWMA, filter = {model['filter']:g}, started at the training means), "
              "their limits from held-out rows filtered the same way:", file=out)
        for test, key in LIMIT_KEYS.items():
            print(f"  {test}: limit {model['filter_limits'][test]:.10g}, start {model['filter_start'][test]:.10g}",
                  file=out)
        line(" of the filtered statistics", model["filter_expected_alarm_rate"])


def score(args: argparse.Namespace) -> int:
    import numpy as np

    import quorvel

    model, model_names = model_of(load_json(args.model), args.model)
    names, rows = read_csv(args.data)
    lags = _model_lags(model)
    if model_names is not None and lags > 0:
        model_names = model_names[:len(model_names) // (lags + 1)]  # the points; the rest are their lagged copies
    check_columns(names, model_names, args.data)
    if not rows:
        raise ValueError(f"{args.data}: no samples to score")
    key = LIMIT_KEYS[args.test]
    if key not in model:
        raise KeyError(key)
    limit = float(model[key])
    with warnings.catch_warnings():
        # the rows it could not score are said below, with the rest
        warnings.filterwarnings("ignore", ".*rows were not scored", RuntimeWarning)
        values = quorvel.score(model, rows, args.test)
    alarm = _alarmed(values, limit)  # the engine's rule: at the limit is an alarm
    # With the scores on standard output the summary goes to standard error.
    out = sys.stderr if is_stdout(args.output) else sys.stdout
    alarms = int(alarm.sum())
    first = min(lags, len(values))  # a lagged model's first rows have no statistic
    unscored = int(np.isnan(values[first:]).sum())
    scored = len(values) - first - unscored
    rate = f"alarm rate {100.0 * alarms / scored:.2f} %" if scored else "no sample could be scored"
    skipped = f" (the first {lags} have no statistic: a lagged model needs their previous rows)" if lags else ""
    print(f"{args.test}: {alarms} of {scored} samples at or above {key} = {limit:.10g}, {rate}{skipped}", file=out)
    gaps = np.isnan(np.asarray(rows, dtype=float))
    holed = int(gaps.any(axis=1).sum())
    if holed:
        print(f"{holed} samples had missing values ({int(gaps.sum())} cells), "
              f"scored from their observed values; {unscored} not scored (fewer than K + 1 = {int(model['K']) + 1} "
              "observed values)", file=out)
    if args.output is not None:
        with output(args.output, newline="") as f:
            w = csv.writer(f)
            w.writerow(["sample", args.test, "alarm"])
            for i, (v, a) in enumerate(zip(values.tolist(), alarm.tolist())):
                w.writerow([i, repr(v), int(a)])
        if not is_stdout(args.output):
            print(f"wrote {args.output}", file=out)
    return 0


def _fraction(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _k_rule(text: str) -> int | str:
    if text in ("parallel", "cv"):
        return text
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer, 'parallel' or 'cv': {text!r}") from None


def _filter(text: str) -> float | str:
    if text == "auto":
        return text
    return _fraction(text)


def _lags(text: str) -> int | str:
    if text == "auto":
        return text
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not an integer or 'auto': {text!r}") from None


def add_history_arguments(p: argparse.ArgumentParser, what: str) -> None:
    """--points, --time and --interval: rows from the historian instead of a CSV."""
    p.add_argument("--points", metavar="P1,P2,...", help=f"{what}: these points ...")
    p.add_argument("--time", metavar="START,END", help="... over these periods (';' between periods) ...")
    p.add_argument("--interval", metavar="MS", help="... sampled every MS milliseconds")


def register(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "fit", help="fit a PCA model to history and write or store its document",
        description="Fits a PCA monitoring model (scaling, eigenstructure, K and the T2, SPE and combined "
                    "limits) to a CSV of history or to the historian's samples, prints K, the limits and the "
                    "explained variance, and writes the model document.")
    p.add_argument("data", nargs="?", metavar="DATA.csv",
                   help="header row of point names, then one numeric row per sample")
    add_history_arguments(p, "fit from the historian")
    k = p.add_mutually_exclusive_group()
    k.add_argument("--K", type=_k_rule, metavar="N|parallel|cv",
                   help="retained components, or the rule that chooses them: parallel analysis or "
                        "cross-validation, whose curve is printed (default: by --variance)")
    k.add_argument("--variance", type=_fraction, default=0.85, metavar="F",
                   help="share of the variance the retained components reach (default 0.85)")
    p.add_argument("--confidence", type=_fraction, default=0.99, metavar="F",
                   help="confidence of the control limits (default 0.99)")
    p.add_argument("--limits", choices=("theory", "cv"), default="theory",
                   help="theoretical control limits, or limits from rows held out of the fit (default theory)")
    p.add_argument("--folds", type=int, default=5, metavar="N",
                   help="contiguous blocks of rows for cross-validation and held-out limits (default 5)")
    p.add_argument("--lags", type=_lags, default=0, metavar="N|auto",
                   help="each row followed by its N previous rows, or 'auto' to find N (default 0)")
    p.add_argument("--level", type=_fraction, default=0.9, metavar="F",
                   help="level of the upper confidence bound that held-out limits take (default 0.9)")
    p.add_argument("--filter", type=_filter, default=1.0, metavar="LAMBDA|auto",
                   help="alarm on the exponentially weighted moving average of each statistic, LAMBDA the "
                        "newest row's weight in (0, 1] (default 1: no filter)")
    p.add_argument("-o", "--output", metavar="MODEL.json", help="write the document here ('-': standard output)")
    p.add_argument("--store", metavar="MODEL_ID", help="store the document in the model table under this id")
    p.add_argument("--replace", action="store_true", help="with --store: overwrite a model of that id")
    p.set_defaults(func=fit)

    s = subparsers.add_parser(
        "score", help="score data against a model and report its alarm rate",
        description="Computes the T2, SPE or combined statistic of every sample of a CSV under a model "
                    "document and prints the share of samples at or above the model's limit.")
    s.add_argument("model", metavar="MODEL.json", help="a model document (as fit writes it) or a model record")
    s.add_argument("data", metavar="DATA.csv", help="header row of point names, then one numeric row per sample")
    s.add_argument("--test", required=True, choices=sorted(LIMIT_KEYS), help="the statistic")
    s.add_argument("-o", "--output", metavar="SCORES.csv", help="write sample, statistic and alarm per row ('-': standard output)")
    s.set_defaults(func=score)
