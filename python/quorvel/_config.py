"""Finding the deployment's settings module `config` when the package loads.

A program that imports quorvel needs `config` (its `_CLEAN_IP` is the data-cleaning service's
address); a missing one is a ModuleNotFoundError that says what to write and where. The
`quorvel` command looks in the working directory first, as `python3 -m quorvel` does, and
loads without one: only the verbs that reach the cleaning service ask for it (`require`).
"""
from __future__ import annotations

import importlib
import os
import sys
from types import ModuleType

EXAMPLE = '_CLEAN_IP = "10.0.0.5:8080"'


def started_as_command() -> bool:
    """Is the package being loaded by the `quorvel` console script or `python3 -m quorvel`?"""
    if sys.argv[:1] == ["-m"]:  # the interpreter is still locating the -m target: this package
        return True
    script = getattr(sys.modules.get("__main__"), "__file__", None)
    if not script or not sys.argv or os.path.basename(script) != "quorvel":
        return False
    # The script's __file__ is absolute; argv[0] is the path it was started by (./venv/bin/quorvel).
    return os.path.realpath(script) == os.path.realpath(sys.argv[0])


def _import() -> ModuleType | None:
    try:
        return importlib.import_module("config")
    except ModuleNotFoundError as e:
        if e.name != "config":  # a config.py that itself fails to import says so unchanged
            raise
        return None


def _home() -> str:
    """The directory a script's own modules are found in (the working directory for -c and -m)."""
    return os.path.abspath(sys.path[0] if sys.path and sys.path[0] else os.getcwd())


def missing_message(where: str) -> str:
    return (f"no settings module 'config': create {os.path.join(where, 'config.py')} holding the "
            f"data-cleaning service's address as host[:port], e.g. {EXAMPLE}, or put one in a "
            f"directory named in PYTHONPATH")


def load() -> ModuleType | None:
    """`config`, imported; None only for the command, which reports it where it is needed."""
    command = started_as_command()
    if command and sys.argv[:1] != ["-m"]:
        # The console script's sys.path starts at its bin directory; -m starts at the working one.
        sys.path.insert(0, os.getcwd())
    module = _import()
    if module is None and not command:
        raise ModuleNotFoundError(missing_message(_home()), name="config")
    return module


def require() -> ModuleType:
    """`config` for a verb that reaches the cleaning service; one line saying what to create if none."""
    module = _import()
    if module is None:
        raise ModuleNotFoundError(missing_message(os.getcwd()), name="config")
    return module
