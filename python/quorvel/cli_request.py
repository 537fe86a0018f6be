"""`quorvel request`: a request file for a stored model, with the model's own K and limit; and the
check `run` makes of a request's K and Limit_Value against the model it names.

    quorvel request --model-id ID --time "start,end[;start,end...]" [--points P1,P2,...] [-o REQUEST.json]
"""
from __future__ import annotations

import argparse
import json
from typing import Any

from quorvel._output import STDOUT, is_stdout, output
from quorvel._inputs import LIMIT_KEYS, model_from, model_of, stored_model

# A fault of this many of the variable's training standard deviations, unless given.
DEFAULT_FAULT = (3.0, 6.0)


def stale_settings(request: Any, document: Any) -> str | None:
    """One line when the request's K or Limit_Value differ from the model's, else None."""
    if not isinstance(request, dict):
        return None
    try:
        record, _ = model_of(document, "the model")
    except ValueError:
        return None
    key = LIMIT_KEYS.get(request.get("Test_Type"))
    differ = []
    if "K" in request and "K" in record and request["K"] != record["K"]:
        differ.append((f"K = {request['K']}", f"K = {record['K']}"))
    if key in record and "Limit_Value" in request and request["Limit_Value"] != record[key]:
        differ.append((f"Limit_Value = {request['Limit_Value']}", f"{key} = {record[key]}"))
    if not differ:
        return None
    ours, theirs = (" and ".join(d[i] for d in differ) for i in (0, 1))
    model_id = request.get("Model_id")
    return (f"warning: the request's {ours} differ from {stored_model(model_id)}'s {theirs}; "
            f"`quorvel request --model-id {model_id} ...` writes a request with the model's own")


def _numbers(text: str) -> list[float]:
    try:
        return [float(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a comma-separated list of numbers: {text!r}") from None


def build_request(args: argparse.Namespace, record: dict, names: list[str] | None, source: str) -> dict:
    """The request for the model `record` (its point names `names`, named in messages as `source`)."""
    import quorvel

    key = LIMIT_KEYS[args.test]
    if key not in record:
        raise ValueError(f"{source} has no {key}, the limit of --test {args.test}")
    m = len(record["Train_X_std"])
    points = args.points.split(",") if args.points is not None else names
    if points is None:
        raise ValueError(f"{source} does not name its points: give --points")
    if len(points) != m:
        raise ValueError(f"--points names {len(points)} points for {source} of {m} variables")
    bounds = []
    for flag, given in (("--low-f", args.low_f), ("--high-f", args.high_f)):
        if given is not None and len(given) != m:
            raise ValueError(f"{flag} has {len(given)} values for a model of {m} variables")
        bounds.append(given)
    std = record["Train_X_std"]
    low = bounds[0] if bounds[0] is not None else [DEFAULT_FAULT[0] * s for s in std]
    high = bounds[1] if bounds[1] is not None else [DEFAULT_FAULT[1] * s for s in std]

    # The built-in sample gives the keys, their order and the fields with no per-model meaning.
    request = json.loads(quorvel.info_str)
    request["Test_Data"] = {"time": args.time, "points": ",".join(points),
                            "interval": args.interval if args.interval is not None else request["Test_Data"]["interval"]}
    request.update(
        Model_id=args.model_id, number_fault_variable=args.faulted, dead=",".join(["1"] * m),
        limit=",".join(["1"] * m), low_f=",".join(f"{v:.6g}" for v in low), high_f=",".join(f"{v:.6g}" for v in high),
        Test_Type=args.test, Limit_Value=record[key], uplow=";".join([","] * m), K=record["K"])
    if args.samples is not None:
        request["number_sample"] = args.samples
    if args.condition is not None:
        request["condition"] = args.condition
    return request


def request_verb(args: argparse.Namespace) -> int:
    for flag, value in (("--interval", args.interval), ("--samples", args.samples), ("--faulted", args.faulted)):
        if value is not None and value < 1:
            raise ValueError(f"{flag} must be a positive whole number, not {value}")
    request = build_request(args, *model_from(None, args.model_id))
    target = STDOUT if args.output is None else args.output
    with output(target) as f:
        f.write(json.dumps(request, ensure_ascii=False, indent=1) + "\n")
    if not is_stdout(target):
        # the limit as fit and score print it (the request file keeps every bit)
        print(f"request for model {args.model_id} (K = {request['K']}, {LIMIT_KEYS[args.test]} = "
              f"{float(request['Limit_Value']):.10g}) written to {args.output}")
    return 0


def register(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "request", help="write a request for a stored model, with its K and limit",
        description="Reads the stored model MODEL_ID and writes a request for `quorvel run` with the model's "
                    "own K and the limit of its test; the other fields follow the built-in sample request. "
                    f"Unless --low-f/--high-f are given every variable gets a fault of {DEFAULT_FAULT[0]:g} to "
                    f"{DEFAULT_FAULT[1]:g} of its training standard deviations.")
    p.add_argument("--model-id", required=True, metavar="ID", help="the stored model (as `quorvel fit --store ID`)")
    p.add_argument("--time", required=True, metavar="START,END",
                   help="the test periods, 'start,end' with ';' between periods")
    p.add_argument("--points", metavar="P1,P2,...", help="the points in the model's variable order "
                                                         "(default: the names stored with the model)")
    p.add_argument("--interval", type=int, metavar="MS", help="sampling interval (default: the sample's)")
    p.add_argument("--test", choices=sorted(LIMIT_KEYS), default="FAI", help="the statistic (default FAI)")
    p.add_argument("--samples", type=int, metavar="N", help="number_sample (default: the sample's)")
    p.add_argument("--faulted", type=int, default=1, metavar="N",
                   help="number_fault_variable (default 1)")
    p.add_argument("--low-f", type=_numbers, metavar="L1,L2,...", help="lower fault size of each variable")
    p.add_argument("--high-f", type=_numbers, metavar="H1,H2,...", help="upper fault size of each variable")
    p.add_argument("--condition", help="the running condition (default: the sample's)")
    p.add_argument("-o", "--output", metavar="REQUEST.json", help="where to write it (default or '-': standard output)")
    p.set_defaults(func=request_verb)
