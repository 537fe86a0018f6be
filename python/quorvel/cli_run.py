"""Verbs `run` (one evaluation from a request file), `sample` (the built-in request, to edit) and
`report` (the HTML page of a saved result)."""
from __future__ import annotations

import argparse
import contextlib
import json
import pathlib
import sys
import time
import warnings
from typing import Any

from quorvel._inputs import load_json, unknown_test_warning


def register(subparsers) -> None:
    run = subparsers.add_parser(
        "run", help="evaluate the request in a file and summarise the result",
        description="Runs cleanmain on the request in REQUEST.json (the keys of the built-in sample, "
                    "`quorvel sample`) and prints a summary table. "
                    "The module's settings apply: the `config` module with _CLEAN_IP must be importable "
                    "and QUORVEL_DB_* name the model database.")
    run.add_argument("request", metavar="REQUEST.json", help="the evaluation request, a JSON object")
    run.add_argument("-o", "--output", metavar="RESULT.json",
                     help="write the full result as JSON (error_data included); `null` when the model is not PCA")
    run.add_argument("--report", metavar="REPORT.html", help="write the HTML report of the result")
    run.add_argument("--seed", type=int, metavar="S",
                     help="call numpy.random.seed(S) first, so that the fault sizes, and the result, repeat")
    run.set_defaults(func=run_verb)

    sample = subparsers.add_parser(
        "sample", help="write the built-in sample request, to edit and run",
        description="Writes the built-in sample request (quorvel.info_str) as JSON: the keys `run` takes. "
                    "Needs no settings module.")
    sample.add_argument("-o", "--output", metavar="REQUEST.json", default="-",
                        help="where to write it (default: standard output)")
    sample.set_defaults(func=sample_verb)

    rep = subparsers.add_parser(
        "report", help="build the HTML report of a saved result",
        description="Builds the self-contained HTML report of a result saved by `quorvel run -o`.")
    rep.add_argument("result", metavar="RESULT.json", help="a result saved by `quorvel run -o`")
    rep.add_argument("--request", metavar="REQUEST.json",
                     help="the request the result came from: adds the model id, the point names, the fault "
                          "ranges, the test and its limit to the page")
    rep.add_argument("-o", "--output", metavar="REPORT.html", required=True, help="where to write the page")
    rep.add_argument("--seed", type=int, metavar="S", help="the seed the result was made with, shown on the page")
    rep.set_defaults(func=report_verb)


def write_text(path: str, text: str) -> None:
    pathlib.Path(path).write_text(text, encoding="utf-8")


@contextlib.contextmanager
def warning_on_stale_settings(request: Any):
    """While cleanmain runs, the model it reads is compared with the request's K and Limit_Value.

    cleanmain finds the lookup as the package's attribute at each call; wrapping it there costs
    no second read of the model."""
    import quorvel
    from quorvel.cli_request import stale_settings

    lookup = quorvel.get_model_by_ID

    def checked(model_id):
        document = lookup(model_id)
        warning = stale_settings(request, document)
        if warning:
            print(warning, file=sys.stderr, flush=True)
        return document

    quorvel.get_model_by_ID = checked
    try:
        yield
    finally:
        quorvel.get_model_by_ID = lookup


def sample_verb(args: argparse.Namespace) -> int:
    import quorvel
    from quorvel._output import output

    text = json.dumps(json.loads(quorvel.info_str), ensure_ascii=False, indent=1) + "\n"
    with output(args.output) as f:  # opened only once the request is in hand: no empty file on a failure
        f.write(text)
    return 0


def run_verb(args: argparse.Namespace) -> int:
    import numpy

    import quorvel
    from quorvel import _config
    from quorvel.summary import printable, summary_text

    _config.require()
    request = load_json(args.request)
    warning = unknown_test_warning(request)
    if warning:
        print(warning, file=sys.stderr)
    if args.seed is not None:
        numpy.random.seed(args.seed)
    start = time.perf_counter()
    with warning_on_stale_settings(request), warnings.catch_warnings():
        # the samples left out for their missing values are said in the summary, with the rest
        warnings.filterwarnings("ignore", ".*were left out of the simulation", RuntimeWarning)
        result = quorvel.cleanmain(request)
    elapsed = time.perf_counter() - start
    if result is None:
        print(f"model {printable(str(request.get('Model_id')))} is not a PCA model: nothing was evaluated")
    else:
        # The summary comes first: a file that cannot be written must not hide the figures.
        print(summary_text(result, request, seed=args.seed, elapsed=elapsed), flush=True)
    if args.output:
        with open(args.output, "w", encoding="utf-8") as out:
            json.dump(result, out)
        what = "result (null)" if result is None else "full result (error_data included)"
        print(f"{what} written to {args.output}")
    if args.report:
        if result is None:
            print(f"no report written to {args.report}: there is no result to show")
        else:
            write_text(args.report, quorvel.report(result, request, seed=args.seed, elapsed=elapsed))
            print(f"report written to {args.report} (open it in a web browser; it needs no network)")
    return 0


def report_verb(args: argparse.Namespace) -> int:
    import quorvel

    result = load_json(args.result)
    request = load_json(args.request) if args.request else None
    write_text(args.output, quorvel.report(result, request, seed=args.seed))
    print(f"report written to {args.output} (open it in a web browser; it needs no network)")
    return 0
