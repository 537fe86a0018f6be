"""`model_document`: the document a model is stored as, from its record and its points."""
from __future__ import annotations

import operator
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from ._core import _augmented_names, _model_lags, _type_name

INT64 = (-(2 ** 63), 2 ** 63 - 1)


def _stored(name: str, what: str) -> str:
    """A point's name as stored (UTF-8, as a plain str); one that cannot be, such as a lone
    surrogate, is named."""
    try:
        return name.encode("utf-8").decode("utf-8")
    except UnicodeEncodeError as e:
        raise ValueError(f"{what} {name!r} cannot be stored: the character at {e.start} is a lone surrogate, "
                         "not text") from None


def _names(points: Iterable[str]) -> list[str]:
    if isinstance(points, str):
        raise TypeError("points must be a sequence of names, not a str")
    names: list[str] = []
    first: dict[str, int] = {}
    for p in points:
        i = len(names)
        if not isinstance(p, str):
            raise TypeError(f"point {i} must be a str, not {_type_name(p)}")
        name = _stored(p, f"point {i}")
        if name in first:
            raise ValueError(f"points {first[name]} and {i} have the same name '{name}'")
        first[name] = i
        names.append(name)
    return names


def _lock_flags(names: Sequence[str], locked: Iterable[Any]) -> list[bool]:
    """`locked` entries are point names or 0-based positions."""
    flags = [False] * len(names)
    where = {name: i for i, name in enumerate(names)}
    for item in locked:
        if isinstance(item, str):
            name = _stored(item, "locked point")
            if name not in where:
                raise ValueError(f"locked point '{name}' is not one of the points")
            flags[where[name]] = True
            continue
        if isinstance(item, bool) or not hasattr(type(item), "__index__"):
            raise TypeError(f"a locked position must be an integer, not {_type_name(item)}")
        i = min(max(operator.index(item), INT64[0]), INT64[1])
        if not 0 <= i < len(names):
            raise ValueError(f"locked position {i} is outside 0 .. {len(names) - 1}")
        flags[i] = True
    return flags


def _document(model: Any, names: Sequence[str], flags: Sequence[bool]) -> dict:
    return {"algorithm": "PCA", "pointInfo": [{"name": n, "lock": f} for n, f in zip(names, flags)],
            "para": {"Model_info": model}}


def model_document(model: Mapping[str, Any], points: Sequence[str], locked: Iterable[Any] = ()) -> dict:
    """The stored document of a PCA model: its points in variable order, the locked ones (names or
    positions) flagged. A lagged model's points are named once; their lagged copies, named after
    them, are locked with them, and the record copied with its "columns"."""
    m = len(model["featValue"])
    names = _names(points)
    lags = _model_lags(model)
    if lags > 0 and len(names) * (lags + 1) == m:
        flags = _lock_flags(names, locked) * (lags + 1)
        columns = _augmented_names(names, lags)
        record = {key: model[key] for key in model}  # a copy: the caller's record stays as it is
        record["columns"] = columns
        return _document(record, columns, flags)
    if len(names) != m:
        per_lag = f" ({m // (lags + 1)} points with lags = {lags})" if lags > 0 else ""
        raise ValueError(f"{len(names)} points for a model of {m} variables{per_lag}")
    return _document(model, names, _lock_flags(names, locked))
