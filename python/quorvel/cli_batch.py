"""Verb `batch`: one evaluation per line of a JSONL file, locally or on a Dask cluster."""
from __future__ import annotations

import json
import sys

from quorvel._inputs import positive_integer, reading, unknown_test_warning
from quorvel._output import output

FIRST_ERRORS = 5


def register(subparsers):
    """Adds the `batch` verb to the command line."""
    p = subparsers.add_parser(
        "batch", help="run many evaluations, locally or on a Dask cluster",
        description="Runs one evaluation per line of REQUESTS.jsonl and writes one line per result, in "
                    "input order: the result, null for a model that is not PCA, or "
                    '{"error": type, "message": text}. Exits non-zero when any evaluation failed.')
    p.add_argument("requests", metavar="REQUESTS.jsonl", help="one JSON request per line (blank lines are skipped)")
    p.add_argument("-o", "--output", required=True, metavar="RESULTS.jsonl", help="where the results go ('-': standard output)")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=positive_integer, metavar="N", help="local worker processes (default: the cores)")
    where.add_argument("--scheduler", metavar="ADDRESS", help="run on the Dask cluster of this scheduler (tcp://host:8786)")
    p.add_argument("--seed", type=int, default=0, metavar="BASE",
                   help="request i of the file (counting from 0) is evaluated with seed BASE + i (default 0)")
    p.set_defaults(func=run_batch)


def _read_requests(path):
    """The requests of a JSONL file with their line numbers; a line that is not JSON becomes
    its decode error."""
    requests, lines, bad = [], [], {}
    with reading(path), open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            try:
                requests.append(json.loads(line))
            except json.JSONDecodeError as exc:
                bad[len(requests)] = json.JSONDecodeError(f"{path} line {number} is not JSON: {exc.msg}",
                                                          exc.doc, exc.pos)
                requests.append(None)
            lines.append(number)
    return requests, lines, bad


def _line(entry):
    if isinstance(entry, BaseException):
        entry = {"error": type(entry).__name__, "message": str(entry)}
    return json.dumps(entry, ensure_ascii=False, default=_plain)


def _plain(value):
    if hasattr(value, "tolist"):
        return value.tolist()
    raise TypeError(f"{type(value).__name__} is not JSON serializable")


def run_batch(args):
    from quorvel import _config, evaluate_many
    from quorvel._cluster import load_distributed

    if not args.scheduler:  # a cluster's workers hold their own settings
        _config.require()
    requests, lines, bad = _read_requests(args.requests)
    todo = [i for i in range(len(requests)) if i not in bad]
    for i in todo:
        warning = unknown_test_warning(requests[i])
        if warning:
            print(f"line {lines[i]}: {warning}", file=sys.stderr)
    seeds = [args.seed + i for i in todo]
    if args.scheduler:
        with load_distributed().Client(args.scheduler) as client:
            done = evaluate_many([requests[i] for i in todo], seeds, client=client)
    else:
        done = evaluate_many([requests[i] for i in todo], seeds, workers=args.workers)
    results = dict(bad)
    results.update(zip(todo, done))
    entries = [results[i] for i in range(len(requests))]

    with output(args.output) as out:
        for entry in entries:
            out.write(_line(entry) + "\n")

    failed = [(i, e) for i, e in enumerate(entries) if isinstance(e, BaseException)]
    not_pca = sum(e is None for e in entries)
    print(f"{len(entries)} evaluations: {len(entries) - not_pca - len(failed)} succeeded, "
          f"{not_pca} not PCA, {len(failed)} failed", file=sys.stderr)
    for i, exc in failed[:FIRST_ERRORS]:
        print(f"  line {lines[i]}: {type(exc).__name__}: {exc}", file=sys.stderr)
    if len(failed) > FIRST_ERRORS:
        print(f"  ... and {len(failed) - FIRST_ERRORS} more", file=sys.stderr)
    return 1 if failed else 0
