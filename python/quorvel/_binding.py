"""Functions of the package's Python that take their arguments as the compiled ones do: bound by
their one declaration in the binding (python/signatures.hpp), with its messages, and with the
signature inspect reads from that declaration."""
from __future__ import annotations

import ast
import functools
import inspect
from typing import Any, Callable

from ._core import _bind_arguments, _parameters


def declared(fn: Callable[..., Any]) -> Callable[..., Any]:
    """fn, its arguments bound by the declaration of its name (an optional one not given as None)."""
    name = fn.__name__
    P = inspect.Parameter
    params = []
    for pname, default, keyword_only, positional_only in _parameters(name):
        kind = P.KEYWORD_ONLY if keyword_only else P.POSITIONAL_ONLY if positional_only else P.POSITIONAL_OR_KEYWORD
        params.append(P(pname, kind, default=P.empty if default is None else ast.literal_eval(default)))

    @functools.wraps(fn)
    def call(*args: Any, **kwargs: Any) -> Any:
        return fn(*_bind_arguments(name, args, kwargs))

    call.__signature__ = inspect.Signature(params)  # type: ignore[attr-defined]
    return call
