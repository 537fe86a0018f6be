"""How well a model detects on labelled history: false alarms on normal rows, and per fault the
false alarms before it starts, the detection after, and the delay to the first alarm that the
monitor's rule (`alarm_after` consecutive rows at or above the limit) would open."""
from __future__ import annotations

import math
from typing import Any, Mapping, Sequence

import numpy as np

from ._core import _alarmed, _model_filter, _statistics

LIMIT_KEYS = {name: limit for name, limit, _ in _statistics}


def alarm_limit(model: Mapping[str, Any], test_type: str) -> float:
    """The limit a row's statistic (the filtered one for a filtered model) is alarmed at."""
    if test_type not in LIMIT_KEYS:
        raise ValueError(f"test_type must be 'T2', 'SPE' or 'FAI', got {test_type!r}")
    if _model_filter(model) is not None:
        return float(model["filter_limits"][test_type])
    key = LIMIT_KEYS[test_type]
    if key not in model:
        raise ValueError(f"the model has no {key}: no limit for {test_type}")
    return float(model[key])


def first_opening(alarm: np.ndarray, start: int, alarm_after: int) -> int | None:
    """The first row at or after `start` that ends `alarm_after` consecutive alarmed rows."""
    run = 0
    for i, a in enumerate(alarm):
        run = run + 1 if a else 0
        if i >= start and run >= alarm_after:
            return i
    return None


def _rate(alarm: np.ndarray, scored: np.ndarray) -> float | None:
    n = int(scored.sum())
    return float(alarm[scored].sum()) / n if n else None


def _minutes(times: Sequence[Any] | None, start: int, at: int | None) -> float | None:
    from .monitor import seconds_of

    if times is None or at is None:
        return None
    a, b = seconds_of(times[start]), seconds_of(times[at])
    return None if a is None or b is None else (b - a) / 60.0


def _fault_entry(name: str, labelled: Any) -> tuple[Any, int, Sequence[Any] | None]:
    if isinstance(labelled, Mapping):
        rows, start, times = labelled.get("rows"), labelled.get("start"), labelled.get("times")
    elif isinstance(labelled, (tuple, list)) and len(labelled) in (2, 3):
        rows, start, times = labelled[0], labelled[1], labelled[2] if len(labelled) == 3 else None
    else:
        raise ValueError(f"fault {name!r}: give (rows, start) or (rows, start, times), or a dict of them")
    if isinstance(start, bool) or not isinstance(start, (int, np.integer)):
        raise ValueError(f"fault {name!r}: its start must be a row number, got {start!r}")
    return rows, int(start), times


def detection_accuracy(model: Mapping[str, Any], normal: Any, faults: Mapping[str, Any], test_type: str = "FAI", *,
                       alarm_after: int = 3, missing: str = "estimate") -> dict:
    """False alarms on the new normal rows `normal`, and for each labelled fault (name: (rows,
    start) or (rows, start, times), start the row where the fault begins) the false-alarm rate
    before it, the detection rate from it on, and the delay to the first alarm the monitor's rule
    would open: in rows, and in minutes when times are given.

    A row alarms when its statistic (`score`: the filtered one for a filtered model) is at or
    above the limit (the filtered limit for a filtered model); rows without a statistic (a lagged
    model's first rows, rows with too few values, with `missing` as `score` takes it) are not
    counted."""
    from . import score

    if isinstance(alarm_after, bool) or not isinstance(alarm_after, (int, np.integer)) or alarm_after < 1:
        raise ValueError(f"alarm_after must be a whole number of at least 1, got {alarm_after!r}")
    limit = alarm_limit(model, test_type)

    def alarms(rows: Any) -> tuple[np.ndarray, np.ndarray]:
        s = np.asarray(score(model, rows, test_type, missing=missing), dtype=np.float64)
        scored = ~np.isnan(s)
        return _alarmed(s, limit) & scored, scored

    out: dict[str, Any] = {"test_type": test_type, "limit": limit, "alarm_after": int(alarm_after)}
    a, scored = alarms(normal)
    out["normal"] = {"rows": int(len(a)), "false_alarm_rate": _rate(a, scored)}
    entries = []
    for name, labelled in faults.items():
        rows, start, times = _fault_entry(name, labelled)
        n = len(rows)
        if not 0 <= start < n:
            raise ValueError(f"fault {name!r}: its start, row {start}, is outside its rows 0 .. {n - 1}")
        if times is not None and len(times) != n:
            raise ValueError(f"fault {name!r}: {len(times)} times for {n} rows")
        a, scored = alarms(rows)
        before = np.arange(n) < start
        at = first_opening(a, start, alarm_after)
        entries.append({
            "name": name, "rows": n, "start": start,
            "false_alarm_rate": _rate(a & before, scored & before),
            "detection_rate": _rate(a & ~before, scored & ~before),
            "delay_rows": None if at is None else at - start,
            "delay_minutes": _minutes(times, start, at),
        })
    out["faults"] = entries
    rates = [e["detection_rate"] for e in entries if e["detection_rate"] is not None]
    delays = [e["delay_rows"] for e in entries if e["delay_rows"] is not None]
    out["mean_detection_rate"] = float(np.mean(rates)) if rates else None
    out["median_delay_rows"] = float(np.median(delays)) if delays else None
    out["undetected"] = [e["name"] for e in entries if e["delay_rows"] is None]
    return out


def table(result: dict) -> str:
    """The terminal table of a detection_accuracy result."""
    def pct(x: float | None) -> str:
        return "-" if x is None else f"{100 * x:.1f} %"

    lines = [f"{result['test_type']} at limit {result['limit']:.6g}, an alarm opening after "
             f"{result['alarm_after']} rows at or above it",
             f"false alarms on the normal rows ({result['normal']['rows']} rows): "
             f"{pct(result['normal']['false_alarm_rate'])}",
             f"{'fault':<20} {'rows':>6} {'start':>6} {'false alarms':>13} {'detection':>10} {'delay':>14}"]
    for e in result["faults"]:
        delay = "never" if e["delay_rows"] is None else f"{e['delay_rows']} rows"
        if e["delay_minutes"] is not None and not math.isnan(e["delay_minutes"]):
            delay += f" ({e['delay_minutes']:g} min)"
        lines.append(f"{e['name']:<20} {e['rows']:>6} {e['start']:>6} {pct(e['false_alarm_rate']):>13} "
                     f"{pct(e['detection_rate']):>10} {delay:>14}")
    med = result["median_delay_rows"]
    lines.append(f"mean detection {pct(result['mean_detection_rate'])}, median delay "
                 f"{'-' if med is None else f'{med:g} rows'}")
    return "\n".join(lines)
