"""`fit_model(..., filter="auto")`: the filter weight picked from a short list by how the model of
each weight detects a small sensor bias on the history it was fitted on.

Rule: for each weight of FILTER_CHOICES the model is fitted as asked; a bias of BIAS_SIGMAS
training standard deviations is put on one variable at a time over all the rows, and each model's
detection (the share of rows at or above its limit) and delay (rows to the first alarm the
monitor's rule opens, a never-opened alarm counting as all the rows) are taken over the variables
and the three statistics (the detection's mean, the delay's median: a bias one statistic cannot
see does not decide), the detection less the share of the unbiased rows that alarm
(so that a lower limit gains nothing by its false alarms). Of the weights whose median delay is at most MAX_DELAY_ROWS the
one with the largest mean detection is taken; 1 (no filter) when none qualifies."""
from __future__ import annotations

import warnings
from typing import Any

import numpy as np

FILTER_CHOICES = (1.0, 0.5, 0.2, 0.1, 0.05)
BIAS_SIGMAS = 3.0
MAX_DELAY_ROWS = 10
ALARM_AFTER = 3


def judge(model: dict, data: np.ndarray) -> tuple[float, float]:
    """Mean detection and median delay of a bias on each variable in turn, over the three statistics."""
    from . import score
    from .detection import LIMIT_KEYS, alarm_limit, first_opening

    lags = int(model.get("lags", 0) or 0)
    m = len(model["Train_X_std"]) // (lags + 1)
    std = np.asarray(model["Train_X_std"], dtype=float)[:m]
    det, delay = [], []
    base = {}
    for test in LIMIT_KEYS:
        s = np.asarray(score(model, data, test))
        base[test] = float((s[~np.isnan(s)] >= alarm_limit(model, test)).mean())
    for j in range(m):
        biased = data.copy()
        biased[:, j] += BIAS_SIGMAS * std[j]
        for test in LIMIT_KEYS:
            s = np.asarray(score(model, biased, test))
            alarm = (s >= alarm_limit(model, test)) & ~np.isnan(s)
            counted = ~np.isnan(s)
            det.append(float(alarm[counted].mean()) - base[test])
            at = first_opening(alarm, lags, ALARM_AFTER)
            delay.append(len(s) if at is None else at - lags)
    return float(np.mean(det)), float(np.median(delay))


def choose(fit: Any, data: Any, **options: Any) -> dict:
    """The model of the chosen weight, with "filter_choice": each weight's detection and delay."""
    x = np.asarray(data, dtype=float)
    tried, models = [], {}
    for lam in FILTER_CHOICES:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            model = fit(x, filter=lam, **options)
        detection, delay = judge(model, x)
        tried.append({"filter": lam, "detection": detection, "delay_rows": delay})
        models[lam] = (model, caught)
    fits = [t for t in tried if t["delay_rows"] <= MAX_DELAY_ROWS]
    best = max(fits, key=lambda t: t["detection"])["filter"] if fits else 1.0
    model, caught = models[best]
    for w in caught:  # only the chosen fit's warnings are the caller's
        warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
    model = dict(model)
    model["filter_choice"] = {"rule": f"largest mean detection of a {BIAS_SIGMAS:g}-sigma bias with a median delay "
                                      f"of at most {MAX_DELAY_ROWS} rows", "tried": tried, "filter": best}
    return model
