"""pandas at the edge of fit_model, score and diagnose: a DataFrame in gives its column names to the
model (`columns`), is checked against them when scored, and gets results indexed as it is (a
Series per row, a DataFrame per row and variable). numpy in, numpy out, as always; pandas is never
imported here: a DataFrame can only come from a process that has imported it already."""
from __future__ import annotations

import functools
import math
import sys
from collections.abc import Mapping
from typing import Any, Callable

import numpy as np


PER_VARIABLE = {"rbc_limit"}  # diagnose's members of one value per variable, not per row


def _pandas_of(x: Any) -> Any:
    pd = sys.modules.get("pandas")
    return pd if pd is not None and isinstance(x, pd.DataFrame) else None


def _names(frame: Any) -> list[str]:
    return [str(c) for c in frame.columns]


def _rows_of(frame: Any) -> np.ndarray:
    return frame.to_numpy(dtype=np.float64, na_value=math.nan)


def _in_model_order(frame: Any, model: Any) -> Any:
    """The frame's columns as the model's `columns` name them: reordered when the same names come
    in another order; a ValueError naming what is missing or extra otherwise."""
    wanted = model.get("columns") if isinstance(model, Mapping) else None
    if wanted is None:
        return frame
    have = _names(frame)
    if have == list(wanted):
        return frame
    if len(set(have)) == len(have) and set(have) == set(wanted):
        by_name = dict(zip(have, frame.columns))
        return frame[[by_name[n] for n in wanted]]
    missing = [n for n in wanted if n not in have]
    extra = [n for n in have if n not in wanted]
    raise ValueError(f"the data's columns are not the model's: missing {missing}, not in the model {extra} "
                     f"(the model's columns: {list(wanted)})")


def _data_at(args: tuple, kwargs: dict, position: int) -> tuple[Any, Callable[[Any], tuple[tuple, dict]]]:
    """The data argument, and how to put another in its place."""
    if len(args) > position:
        return args[position], lambda v: (args[:position] + (v,) + args[position + 1:], kwargs)
    if "data" in kwargs:
        return kwargs["data"], lambda v: (args, dict(kwargs, data=v))
    return None, lambda v: (args, kwargs)


def _model_of(args: tuple, kwargs: dict) -> Any:
    return args[0] if args else kwargs.get("model")


def fitting(inner: Callable) -> Callable:
    @functools.wraps(inner)
    def fit_model(*args, **kwargs):
        data, put = _data_at(args, kwargs, 0)
        if _pandas_of(data) is None:
            return inner(*args, **kwargs)
        a, k = put(_rows_of(data))
        model = inner(*a, **k)
        if isinstance(model, dict):
            model["columns"] = _names(data)
        return model

    return fit_model


def _on_model_rows(dress: Callable) -> Callable[[Callable], Callable]:
    """A wrapper of a function of a model and its rows (score, diagnose): a DataFrame of rows is put
    in the model's order and handed on as its rows, and `dress(pd, frame, result, args, kwargs)`
    gives the result its index; other rows go through as they are."""
    def wrap(inner: Callable) -> Callable:
        @functools.wraps(inner)
        def on_rows(*args, **kwargs):
            data, put = _data_at(args, kwargs, 1)
            pd = _pandas_of(data)
            if pd is None:
                return inner(*args, **kwargs)
            frame = _in_model_order(data, _model_of(args, kwargs))
            a, k = put(_rows_of(frame))
            return dress(pd, frame, inner(*a, **k), args, kwargs)

        return on_rows

    return wrap


@_on_model_rows
def scoring(pd: Any, frame: Any, out: Any, args: tuple, kwargs: dict) -> Any:
    """score's statistic (and missing counts) as Series on the frame's index, named by the test."""
    name = args[2] if len(args) > 2 else kwargs.get("test_type")
    if isinstance(out, tuple):
        values, counts = out
        return (pd.Series(values, index=frame.index, name=name),
                pd.Series(counts, index=frame.index, name="missing"))
    return pd.Series(out, index=frame.index, name=name)


@_on_model_rows
def diagnosing(pd: Any, frame: Any, out: Any, args: tuple, kwargs: dict) -> Any:
    """diagnose's arrays as pandas: per row on the frame's index, per variable by its columns."""
    n, columns = len(frame.index), frame.columns
    for key, value in list(out.items()):
        if not isinstance(value, np.ndarray):
            continue
        if key in PER_VARIABLE and value.shape == (len(columns),):
            out[key] = pd.Series(value, index=columns, name=key)
        elif value.ndim == 1 and value.shape[0] == n:
            out[key] = pd.Series(value, index=frame.index, name=key)
        elif value.ndim == 2 and value.shape == (n, len(columns)):
            out[key] = pd.DataFrame(value, index=frame.index, columns=columns)
    return out
