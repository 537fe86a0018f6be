"""What a diagnosis says for people: the alarm episodes of a `diagnose` result, and how well a
model diagnoses a bias on each of its sensors before any real fault happens."""
from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np

METHODS = ("engine", "rbc")


@dataclass
class NamedVariable:
    """A variable named in an episode: how often, how large, and how often its RBC was out."""
    position: int
    name: str
    rows: int  # rows of the episode that named it
    share: float  # of the episode's rows
    median_fault: float  # over the rows that named it, engineering units
    rbc_above: float  # share of the episode's rows whose RBC of it was above its limit


@dataclass
class Episode:
    """A run of consecutive alarmed rows, the `number`-th in row order (from 1)."""
    number: int
    first: int
    last: int
    peak_row: int
    peak: float
    named: list[NamedVariable] = field(default_factory=list)

    @property
    def rows(self) -> int:
        return self.last - self.first + 1


def alarm_runs(alarm: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The first and last row of each run of consecutive True entries, in row order."""
    a = np.asarray(alarm, dtype=bool).astype(np.int8)
    edges = np.diff(np.concatenate(([0], a, [0])))
    return np.flatnonzero(edges == 1), np.flatnonzero(edges == -1) - 1


def variable_names(result: Mapping[str, Any], names: Sequence[str] | None) -> list[str]:
    m = np.asarray(result["rbc_limit"]).shape[0]
    if names is None:
        return [str(j) for j in range(m)]
    names = [str(n) for n in names]
    if len(names) != m:
        raise ValueError(f"{len(names)} names for a diagnosis of {m} variables")
    return names


def episodes(result: Mapping[str, Any], names: Sequence[str] | None = None, *, top: int = 3,
             count: int | None = None, largest: bool = False) -> list[Episode]:
    """The alarm episodes of a `diagnose` result, each with its peak and the `top` variables named
    most often (ties by position). With `count`, only that many: the first ones, or with `largest`
    the largest ones (most rows, then the highest peak), in row order either way."""
    labels = variable_names(result, names)
    statistic = np.asarray(result["statistic"], dtype=float)
    alarm = np.asarray(result["alarm"], dtype=bool)
    starts, ends = alarm_runs(alarm)
    chosen = np.arange(len(starts))
    if count is not None and count < len(starts):
        if largest:
            peaks = np.maximum.reduceat(np.where(alarm, statistic, -np.inf), starts) if len(starts) else starts
            chosen = np.sort(np.lexsort((starts, -peaks, -(ends - starts)))[:count])
        else:
            chosen = chosen[:count]
    isolated = np.asarray(result["isolated"], dtype=bool)
    fault = np.asarray(result["fault"], dtype=float)
    rbc = np.asarray(result["rbc"], dtype=float)
    rbc_limit = np.asarray(result["rbc_limit"], dtype=float)
    out = []
    for k in chosen.tolist():
        first, last = int(starts[k]), int(ends[k])
        span = slice(first, last + 1)
        peak_row = first + int(np.argmax(statistic[span]))
        ep = Episode(k + 1, first, last, peak_row, float(statistic[peak_row]))
        counts = isolated[span].sum(axis=0)
        above = rbc[span] > rbc_limit
        for j in np.argsort(-counts, kind="stable")[:top]:
            if counts[j] == 0:
                break
            rows_named = isolated[span, j]
            ep.named.append(NamedVariable(
                int(j), labels[j], int(counts[j]), float(counts[j] / ep.rows),
                float(np.median(fault[span, j][rows_named])), float(above[:, j].mean())))
        out.append(ep)
    return out


def diagnosis_accuracy(model: Mapping[str, Any], data: Any, test_type: str = "FAI", *,
                       sigmas: Sequence[float] = (3, 5, 10),
                       methods: Sequence[str] = METHODS, missing: str = "estimate") -> list[dict[str, Any]]:
    """How well the model diagnoses a sensor bias, variable by variable, before any real fault.

    For each variable and each sigma, a bias of sigma times the variable's training std is put on
    that one variable in every row of `data` (clean history, engineering units) and the rows are
    diagnosed with each method. One dict per (variable, sigma, method): `alarmed` rows and the
    `alarm_rate`; of the alarmed rows, the share whose named set is exactly that variable
    (`alone`), the share that names it among others (`contains`) and the share where its RBC is
    the largest (`top_rbc`, the same for every method). Shares over no alarmed row are NaN.
    A missing value (NaN) stays missing, biased or not; `missing` is `diagnose`'s.
    """
    import quorvel

    for method in methods:
        if method not in METHODS:
            raise ValueError(f"method must be 'engine' or 'rbc', got {method!r}")
    x = np.array(data, dtype=np.float64)
    if x.ndim != 2:
        raise ValueError(f"expected a 2-dimensional array, got {x.ndim} dimension(s)")
    if x.shape[0] == 0:
        raise ValueError("no rows to put the biases on")
    std = np.asarray(model["Train_X_std"], dtype=np.float64)
    if std.shape != (x.shape[1],):
        raise ValueError(f"data has {x.shape[1]} columns and the model {std.size} variables")
    rows = []
    for v in range(x.shape[1]):
        clean = x[:, v].copy()
        for sigma in sigmas:
            x[:, v] = clean + float(sigma) * std[v]
            top = None
            for method in methods:
                d = quorvel.diagnose(model, x, test_type, method=method, missing=missing)
                alarm = d["alarm"]
                n = int(alarm.sum())
                named = d["isolated"][alarm]
                if top is None:
                    top = int((np.argmax(d["rbc"][alarm], axis=1) == v).sum()) if n else 0
                share = (lambda k: k / n) if n else (lambda k: float("nan"))
                rows.append({
                    "variable": v, "sigma": float(sigma), "method": method, "rows": x.shape[0], "alarmed": n,
                    "alarm_rate": n / x.shape[0],
                    "alone": share(int((named[:, v] & (named.sum(axis=1) == 1)).sum())),
                    "contains": share(int(named[:, v].sum())),
                    "top_rbc": share(top),
                })
        x[:, v] = clean
    return rows


def pooled_accuracy(rows: Sequence[Mapping[str, Any]]) -> list[dict[str, Any]]:
    """The table of `diagnosis_accuracy` pooled over the variables: one row per (sigma, method),
    shares over all alarmed rows of all variables."""
    out: dict[tuple[float, str], dict[str, Any]] = {}
    for r in rows:
        p = out.setdefault((r["sigma"], r["method"]), {"sigma": r["sigma"], "method": r["method"], "rows": 0,
                                                       "alarmed": 0, "alone": 0.0, "contains": 0.0, "top_rbc": 0.0})
        p["rows"] += r["rows"]
        p["alarmed"] += r["alarmed"]
        for key in ("alone", "contains", "top_rbc"):
            if r["alarmed"]:
                p[key] += r[key] * r["alarmed"]
    for p in out.values():
        p["alarm_rate"] = p["alarmed"] / p["rows"] if p["rows"] else float("nan")
        for key in ("alone", "contains", "top_rbc"):
            p[key] = p[key] / p["alarmed"] if p["alarmed"] else float("nan")
    return list(out.values())
