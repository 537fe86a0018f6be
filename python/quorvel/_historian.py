"""`get_history_value`: the historian's samples of points over periods, one row per sample."""
from __future__ import annotations

import json
from typing import Any

import numpy as np

from ._binding import declared
from ._core import _historian_address, _historian_get, _historian_get_many

# How much of an error answer's body its failure shows.
BODY_START = 200


def _saying(e: Exception, lead: str) -> Exception:
    """The failure as the same type, its message led by `lead`; itself when its type cannot be
    made again."""
    try:
        if isinstance(e, json.JSONDecodeError):
            return type(e)(lead + e.msg, e.doc, e.pos)
        return type(e)(lead + str(e))
    except Exception:  # noqa: BLE001 - a type that cannot be made again goes on as it was
        return e


def _samples(address: tuple[str, int], name: str, start: str, end: str, period: str) -> tuple[list, list]:
    """One point's values and their times over one period."""
    return _read(address, *_historian_get(*address, name, start, end, period))


def _read(address: tuple[str, int], status: int, body: str) -> tuple[list, list]:
    """The values and times of one answer. An error status whose body still holds the data is
    used; otherwise its failure says what the service answered."""
    error_status = not 200 <= status <= 299
    try:
        # The service sends its array wrapped in a JSON string: unwrap it.
        rows = json.loads(body.replace('"[', "[").replace(']"', "]"))
        values, stamps = [], []
        for row in rows:
            values.append(row[1])
            stamps.append(row[0])
        if error_status:
            np.array(values, dtype=np.float64)
        return values, stamps
    except Exception as e:
        if not error_status:
            raise
        host, port = address
        raise _saying(e, f"{host}:{port}: the historian answered HTTP {status} {body[:BODY_START]!r}: ") from None


def _aligned(groups: list[list], group_times: list[list]) -> list[list]:
    """Where the points' answers do not hold the same sample times (a point that returned nothing
    for a while), the rows are the times any point has, in order, and a point's cell without a
    sample is NaN. Times can place the values only where each point's are distinct."""
    same = all(t == group_times[0] for t in group_times)
    distinct = all(len(set(t)) == len(t) for t in group_times)
    if same or not distinct:
        return groups
    order = sorted(set().union(*group_times))
    nan = float("nan")
    return [[dict(zip(times, values)).get(t, nan) for t in order] for times, values in zip(group_times, groups)]


@declared
def get_history_value(points: Any, time: Any, interval: Any) -> np.ndarray:
    """Sampled values of the points (tag names separated by ',') over the periods (start,end pairs
    separated by ';') from the historian, sampling period `interval` ms: a float64 array with one
    row per sample and one column per point; a value that is null or not a number is NaN."""
    point_list = points.split(",")
    periods = time.split(";")
    period = str(interval)
    period.encode("utf-8")  # each text is UTF-8 on the wire: one that cannot be fails before any request
    address = _historian_address()
    groups, group_times = [], []
    for name in point_list:
        name.encode("utf-8")
        values, times = [], []
        for span in periods:
            pieces = span.split(",")
            got, stamps = _samples(address, name, pieces[0], pieces[1], period)
            values.extend(got)
            times.extend(stamps)
        groups.append(values)
        group_times.append(times)
    groups = _aligned(groups, group_times)
    # Value groups of different lengths leave no matrix: say which points differ.
    if any(len(g) != len(groups[0]) for g in groups):
        counts = ", ".join(f"{p!r}: {len(g)}" for p, g in zip(point_list, groups))
        raise ValueError(f"the points returned different numbers of values ({counts})")
    return np.ascontiguousarray(_numbers(groups).T)


def point_samples(points: list[str], start: str, end: str, interval: Any, threads: int) -> list[np.ndarray]:
    """Each point's values over one period (start to end, every `interval` ms) as a float64 array,
    a request a point as get_history_value sends it, `threads` requests at a time: a poll of many
    points. The first failure in the points' order is raised."""
    period = str(interval)
    address = _historian_address()
    answers = _historian_get_many(*address, points, start, end, period, threads)
    return [_numbers([_read(address, status, body)[0]])[0] for status, body in answers]


def _number(value: Any) -> float:
    """A sampled value as numpy reads it; one that is not a number (a text such as "x", a list)
    is NaN: a sample the historian could not give, which the callers treat as missing."""
    try:
        return float(np.float64(value))
    except (TypeError, ValueError):
        return float("nan")


def _numbers(groups: list[list]) -> np.ndarray:
    try:
        return np.array(groups, dtype=np.float64)
    except (TypeError, ValueError):
        return np.array([[_number(v) for v in g] for g in groups], dtype=np.float64)
