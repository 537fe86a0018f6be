"""A fleet file: the models one `quorvel watch` process watches, read from TOML.

    interval = 60000          # defaults for every model below (each may set its own)
    test = "FAI"
    method = "rbc"
    alarm_after = 3
    clear_after = 3

    [[model]]
    id = "1953"               # a stored model; points default to its stored point names
    test = "SPE"
    limit = 12.5              # default: the model's own limit of its test

    [[model]]
    id = "boiler-a"
    file = "models/boiler.json"   # a model file, as `quorvel fit -o` writes it
    points = ["U2MS:TE3003", "U2FW:FT2012"]

Nothing here reads the store or the historian: `read_fleet` checks what the file alone can
tell (its syntax, each entry's keys and types, duplicate ids), naming the entry and its line;
what needs the model (an unknown id, a missing limit, a point list of the wrong length) is found
when the model is loaded. `shard_of` splits a fleet by a stable hash of the model id.
"""
from __future__ import annotations

import dataclasses
import hashlib
import math
import os
import re
from typing import Any

from ._inputs import TEST_TYPES

METHODS = ("rbc", "engine")
# The keys an entry may carry, and those the file's top level may set for every entry.
DEFAULT_KEYS = ("interval", "test", "method", "alarm_after", "clear_after")
ENTRY_KEYS = ("id", "file", "points", "limit") + DEFAULT_KEYS
BUILT_IN = {"test": "FAI", "method": "rbc", "alarm_after": 3, "clear_after": 3}
_HEADER = re.compile(r"^\s*\[\[\s*model\s*\]\]\s*(#.*)?$")


class Problem(str):
    """The message of an entry that cannot be watched, with its model's id (None when the entry
    names none) and where it is."""

    def __new__(cls, model_id: str | None, where: str, message: str):
        self = super().__new__(cls, f"{where}: {message}")
        self.model_id, self.where = model_id, where
        return self


class FleetFileError(ValueError):
    """The fleet file as a whole cannot be read (not TOML, not UTF-8, a bad top level)."""


@dataclasses.dataclass(frozen=True)
class Entry:
    """One model of the fleet, as its entry asks for it."""
    id: str                       # the name its events carry: the stored id, or the entry's id
    file: str | None              # a model file; None: the stored model of this id
    points: tuple[str, ...] | None  # None: the stored model's point names
    interval: int                 # ms
    test: str
    method: str
    alarm_after: int
    clear_after: int
    limit: float | None
    where: str                    # "FLEET.toml:12", to name it in messages

    def settings(self) -> dict:
        """What the entry asks for, as JSON: a restart checks a saved model against it."""
        return {"file": self.file, "points": None if self.points is None else list(self.points),
                "interval": self.interval, "test": self.test, "method": self.method,
                "alarm_after": self.alarm_after, "clear_after": self.clear_after, "limit": self.limit}


def _toml():
    try:
        import tomllib
        return tomllib
    except ModuleNotFoundError:
        pass
    try:
        import tomli
        return tomli
    except ModuleNotFoundError:
        raise ModuleNotFoundError(
            "reading a fleet file needs Python 3.11's tomllib or the tomli package on older Pythons: "
            "pip install 'quorvel[fleet]'", name="tomli") from None


def _header_lines(text: str) -> list[int]:
    """The line of each `[[model]]` header, in order: TOML readers do not say where a table was."""
    lines, in_multiline = [], None
    for n, line in enumerate(text.splitlines(), 1):
        if in_multiline is None and _HEADER.match(line):
            lines.append(n)
        # A header-like line inside a multi-line string is not a header.
        for quote in ('"""', "'''"):
            count = line.count(quote)
            if in_multiline in (None, quote) and count % 2 == 1:
                in_multiline = None if in_multiline == quote else quote
    return lines


def _whole(value: Any, key: str, least: int = 1) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise ValueError(f"{key} must be a whole number, not {_shown(value)}")
    if value < least:
        raise ValueError(f"{key} must be at least {least} (got {value})")
    return value


def _shown(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _checked(key: str, value: Any) -> Any:
    """An entry's (or the top level's) value of `key`, checked; ValueError saying what is wrong."""
    if key == "interval":
        return _whole(value, "interval (ms)")
    if key in ("alarm_after", "clear_after"):
        return _whole(value, key)
    if key == "test":
        if value not in TEST_TYPES:
            raise ValueError(f"test must be one of {', '.join(sorted(TEST_TYPES))}, not {_shown(value)}")
        return value
    if key == "method":
        if value not in METHODS:
            raise ValueError(f"method must be one of {', '.join(METHODS)}, not {_shown(value)}")
        return value
    if key == "limit":
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value <= 0:
            raise ValueError(f"limit must be a positive number, not {_shown(value)}")
        return float(value)
    if key == "points":
        if not isinstance(value, list) or not value or not all(isinstance(p, str) and p for p in value):
            raise ValueError(f"points must be a list of point names, not {_shown(value)}")
        if len(set(value)) != len(value):
            twice = next(p for i, p in enumerate(value) if p in value[:i])
            raise ValueError(f"points names {twice!r} twice")
        return tuple(value)
    if key in ("id", "file"):
        if not isinstance(value, str) or not value.strip():
            raise ValueError(f"{key} must be a text, not {_shown(value)}")
        return value
    raise AssertionError(key)


def read_fleet(path: str, *, defaults: dict | None = None) -> tuple[list[Entry], list[str], dict]:
    """The entries of the fleet file at `path`, one message for each entry that cannot be
    watched ("FLEET.toml:12: model '4242': ..."; the good entries are returned all the same),
    and the settings every entry starts from.
    `defaults` (the command line's) come under the file's own top-level settings.
    FleetFileError when the file as a whole cannot be read."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise FleetFileError(f"{path}: not UTF-8 text ({e.reason} at byte {e.start})") from None
    toml = _toml()
    try:
        doc = toml.loads(text)
    except toml.TOMLDecodeError as e:
        found = re.search(r"at line (\d+)", str(e))
        lineno = getattr(e, "lineno", None) or (int(found.group(1)) if found else None)
        where, inside = path, ""
        if lineno:
            where = f"{path}:{lineno}"
            headers = [n for n in _header_lines(text) if n <= lineno]
            if headers:
                inside = f" (in the [[model]] table of line {headers[-1]}, model table {len(headers)})"
        raise FleetFileError(f"{where}: not a TOML fleet file{inside}: {e}") from None
    return fleet_entries(doc, text, path, defaults=defaults)


def fleet_entries(doc: dict, text: str, path: str, *,
                  defaults: dict | None = None) -> tuple[list[Entry], list[str], dict]:
    """The entries of a parsed fleet file (`text` for the entries' lines, `path` for the names),
    the messages of the bad ones, and the settings every entry starts from."""
    base = dict(BUILT_IN)
    base.update({k: v for k, v in (defaults or {}).items() if v is not None})
    for key, value in doc.items():
        if key == "model":
            continue
        if key not in DEFAULT_KEYS:
            raise FleetFileError(f"{path}: unknown top-level key {key!r} (the keys are "
                                 f"{', '.join(DEFAULT_KEYS)}, and [[model]] tables)")
        try:
            base[key] = _checked(key, value)
        except ValueError as e:
            raise FleetFileError(f"{path}: {e}") from None
    models = doc.get("model", [])
    if not isinstance(models, list) or not all(isinstance(m, dict) for m in models):
        raise FleetFileError(f"{path}: 'model' must be [[model]] tables")
    lines = _header_lines(text)
    if len(lines) != len(models):
        lines = [None] * len(models)  # written some other way (an inline array): no lines to name
    base_dir = os.path.dirname(os.path.abspath(path))
    entries: list[Entry] = []
    problems: list[Problem] = []
    seen: dict[str, str] = {}
    for number, (table, line) in enumerate(zip(models, lines), 1):
        where = f"{path}:{line}" if line else f"{path}: model table {number}"
        label = table.get("id", table.get("file"))
        named = f"model {label!r}" if isinstance(label, str) else f"model table {number}"
        try:
            entry = _entry(table, base, base_dir, where)
            label = entry.id
            if entry.id in seen:
                raise ValueError(f"the id is listed already, at {seen[entry.id]}")
            seen[entry.id] = where
            entries.append(entry)
        except ValueError as e:
            problems.append(Problem(label if isinstance(label, str) else None, where, f"{named}: {e}"))
    return entries, problems, base


def _entry(table: dict, base: dict, base_dir: str, where: str) -> Entry:
    unknown = [k for k in table if k not in ENTRY_KEYS]
    if unknown:
        raise ValueError(f"unknown key {unknown[0]!r} (an entry's keys are {', '.join(ENTRY_KEYS)})")
    values = dict(base)
    for key, value in table.items():
        values[key] = _checked(key, value)
    if "id" not in values and "file" not in values:
        raise ValueError("an entry needs an id (a stored model) or a file (a model file)")
    if "interval" not in values:
        raise ValueError("no interval: give interval (ms) in the entry, at the top of the file, or --interval")
    file = values.get("file")
    if file is not None:
        file = os.path.join(base_dir, os.path.expanduser(file))
    model_id = values.get("id")
    if model_id is None:
        model_id = os.path.splitext(os.path.basename(values["file"]))[0]
    return Entry(id=model_id, file=file, points=values.get("points"), interval=values["interval"],
                 test=values["test"], method=values["method"], alarm_after=values["alarm_after"],
                 clear_after=values["clear_after"], limit=values.get("limit"), where=where)


def stored_entries(ids: list[str], base: dict, listed: set[str], origin: str) -> list[Entry]:
    """Entries for the stored models `ids` not `listed` already, with the fleet's settings `base`."""
    values = base
    if "interval" not in values:
        raise ValueError("--all-stored needs an interval: --interval MS, or interval in the fleet file")
    return [Entry(id=i, file=None, points=None, interval=values["interval"], test=values["test"],
                  method=values["method"], alarm_after=values["alarm_after"], clear_after=values["clear_after"],
                  limit=None, where=origin) for i in ids if i not in listed]


def shard_of(model_id: str, shards: int) -> int:
    """The shard (1 to `shards`) of a model: a hash of its id that every process and every
    Python computes alike (not `hash`, which is salted per process)."""
    digest = hashlib.sha256(model_id.encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "big") % shards + 1


def parse_shard(text: str) -> tuple[int, int]:
    """`I/N` with 1 <= I <= N."""
    m = re.fullmatch(r"\s*(\d+)\s*/\s*(\d+)\s*", text or "")
    if not m or not 1 <= int(m.group(1)) <= int(m.group(2)):
        raise ValueError(f"--shard must be I/N with 1 <= I <= N (for example 2/3), not {text!r}")
    return int(m.group(1)), int(m.group(2))
