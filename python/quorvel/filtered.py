"""A filtered model's alarms: the exponentially weighted moving average of each row's statistic
against the filtered limit, the filters carried from one block of rows to the next.

The variables are named on the filtered row (each variable's moving average with the same weight,
from the training mean), against the limit of the filtered row's statistic that the fit took
from held-out rows (`filter_row_limits`): a small persistent fault stands out of the filtered row
where one noisy row hides it. A record without those limits (made before them) names on the
current row against the filtered limit."""
from __future__ import annotations

import sys
from typing import Any, NamedTuple

import numpy as np

from ._core import _alarmed

# A limit no statistic reaches: a diagnosis of rows without any naming.
NO_ALARM = sys.float_info.max


class Filter(NamedTuple):
    weight: float
    start: float                # the filtered statistic before the first row
    limit: float                # the filtered statistic's limit
    naming_limit: float | None  # the filtered row's statistic's limit (None: name the current row)
    row_start: list[float]      # the filtered row before the first row: the training means


def filter_of(model: Any, test_type: Any) -> Filter | None:
    """A filtered model's filter for `test_type` (a model record or a PreparedModel), or None for
    a model without a filter."""
    from . import _core

    if isinstance(model, _core.PreparedModel):
        model = model.model
    lam = _core._model_filter(model)  # the rule score follows too
    if lam is None:
        return None
    if not isinstance(test_type, str) or test_type not in model["filter_limits"]:
        return None  # the statistic's own check names it
    naming = model.get("filter_row_limits", {}).get(test_type)
    return Filter(lam, float(model["filter_start"][test_type]), float(model["filter_limits"][test_type]),
                  None if naming is None else float(naming), [float(v) for v in model["Train_X_mean"]])


def apply(d: dict, lam: float, value: float, limit: float) -> float:
    """Turns a diagnosis of rows into the filtered model's: "statistic" the filtered one (the
    rows' own kept as "row_statistic"), "alarm" and "limit" the filtered ones, and nothing named
    on rows the filter does not alarm. `value` is the filter before the first row; returns it
    after the last."""
    rows = np.asarray(d["statistic"], dtype=np.float64)
    out = np.empty_like(rows)
    f = value
    for i, s in enumerate(rows.tolist()):
        if s == s:  # a row without a statistic leaves the filter as it was
            f = lam * s + (1.0 - lam) * f
            out[i] = f
        else:
            out[i] = s
    alarm = _alarmed(out, limit)
    quiet = ~alarm
    d["row_statistic"] = rows
    d["statistic"], d["alarm"], d["limit"] = out, alarm, limit
    for key in ("isolated", "fault"):
        if key in d:
            d[key][quiet] = 0
    if "reconstructed" in d:
        d["reconstructed"] = np.where(quiet, rows, d["reconstructed"])
    return f


def name_on_filtered_rows(d: dict, df: dict) -> None:
    """The naming of the filtered rows (`df`, diagnosed against the filtered row's limit) on the
    rows the filter alarms in `d`; their contributions beside the rows' own."""
    alarm = d["alarm"]
    d["isolated"] = np.asarray(df["isolated"]) & alarm[:, None]
    d["fault"] = np.where(alarm[:, None], df["fault"], 0.0)
    d["reconstructed"] = np.where(alarm, df["reconstructed"], d["row_statistic"])
    d["filtered_rbc"] = df["rbc"]
    d["filtered_row_statistic"] = df["statistic"]


def filter_rows(rows: Any, lam: float, value: Any) -> tuple[np.ndarray, np.ndarray]:
    """Each variable's moving average over the rows, from `value` (the row filter before the
    first row); a missing cell leaves its variable's average as it was. Returns the filtered rows
    and the filter after the last row."""
    x = np.asarray(rows, dtype=np.float64)
    f = np.array(value, dtype=np.float64)
    out = np.empty_like(x)
    for i in range(x.shape[0]):
        seen = ~np.isnan(x[i])
        f[seen] = lam * x[i, seen] + (1.0 - lam) * f[seen]
        out[i] = f
    return out, f
