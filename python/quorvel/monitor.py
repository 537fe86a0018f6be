"""`quorvel.Monitor`: alarms on a live stream of rows, opened and closed with hysteresis and
diagnosed as they open.

Pure logic: rows and their times go in through `update`, events come out; nothing is read or
written. Its state is a small JSON-ready dict (`state()` / `Monitor.restore`), so that a
process that restarts continues an open alarm instead of opening it again.
"""
from __future__ import annotations

import calendar
import math
import pickle
import time as _time
from typing import Any, Iterable, Sequence

import numpy as np

from . import filtered as _filtered

STATE_VERSION = 1
TOP_RBC = 3          # contributions an open event shows
TOP_VARIABLES = 5    # variables a close event names


def named_most_often(named: dict[str, int], names: Sequence[str]) -> list[tuple[str, int]]:
    """The TOP_VARIABLES variables named on the most rows, with how often; a tie goes to the
    variable that comes first in the model."""
    order = {n: j for j, n in enumerate(names)}
    return sorted(named.items(), key=lambda kv: (-kv[1], order.get(kv[0], len(order))))[:TOP_VARIABLES]


def _positive_int(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"{name} must be at least 1 (got {value})")
    return int(value)


def seconds_of(t: Any) -> float | None:
    """Seconds since 1970 of a row time: a number as it is, a plant time text
    ("YYYY-MM-DD HH:MM:SS", no zone) as UTC; None when it is neither."""
    if isinstance(t, bool):
        return None
    if isinstance(t, (int, float, np.integer, np.floating)):
        return float(t)
    if isinstance(t, str):
        for fmt in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S"):
            try:
                return float(calendar.timegm(_time.strptime(t.strip(), fmt)))
            except ValueError:
                continue
    return None


def _copied(state: dict) -> dict:
    """A deep copy of a JSON-ready state: pickle's, which makes the same copy as copy.deepcopy
    at a third of its cost (a fleet copies hundreds of states a second)."""
    return pickle.loads(pickle.dumps(state, pickle.HIGHEST_PROTOCOL))


def _plain(t: Any) -> Any:
    """A time as JSON can carry it."""
    if isinstance(t, np.generic):
        return t.item()
    return t


class Monitor:
    """Alarm logic over a stream of rows (engineering units, columns in model order).

    An alarm opens after `alarm_after` consecutive rows at or above the limit and closes after
    `clear_after` consecutive rows below it. Every row is diagnosed as `quorvel.diagnose` does it
    (`method`, the model's own limit unless `limit` is given), under the model as it is when the
    monitor is made (a model dict, or one made by `quorvel.prepare`, whose preparation it shares); `names` are the points' names in events (default "x0", "x1", ...).

    Events are dicts with "event" = "open" or "close":

    - open: "time" (the row that opened it), "since" (the first row of the run), "statistic",
      "peak" and "peak_time" (the run's largest statistic so far), "limit", "variables" (the
      variables named at the peak row, with their estimated fault in engineering units) and
      "rbc" (the three largest contributions of the peak row, each with its control limit), and
      for a filtered model "filtered_rbc" (the three largest contributions of the filtered row there);
    - close: "time" (the row that closed it), "opened", "since", "last_alarm",
      "duration_rows" (from "since" to "last_alarm", inclusive), "duration_s" (when the times
      are numbers or plant time texts), "peak", "peak_time", "limit" and "variables" (the
      variables named most often over the episode's alarmed rows, with how often).

    Rows with missing values (NaN) are scored from the values they have. Events about them:
    "missing" ("name", "index", "time": the first row without it) when a point goes missing,
    "missing_end" ("name", "index", "time": the first row with it again, "since", "rows"
    missing) when it returns; "unscored" ("time", "missing": the points missing then) when rows
    have too few values to be scored (fewer than K + 1), "unscored_end" ("time", "since",
    "rows") at the first row that can be scored again. `missing` is diagnose's: "nan" leaves every
    row with a missing value unscored, "raise" refuses a block that has one.
    """

    def __init__(self, model: Any, test_type: str = "FAI", *, method: str = "rbc", alarm_after: int = 3,
                 clear_after: int = 3, limit: float | None = None, names: Sequence[str] | None = None,
                 missing: str = "estimate"):
        from . import _core

        self.model = model
        self.test_type = test_type
        self.method = method
        self.missing = missing
        self.alarm_after = _positive_int(alarm_after, "alarm_after")
        self.clear_after = _positive_int(clear_after, "clear_after")
        # A filtered model alarms on the moving average of the rows' statistic and names variables
        # on the filtered row; both filters are carried in the state.
        self._filter = _filtered.filter_of(model, test_type)
        row_limit, naming_limit = limit, None
        if self._filter is not None:
            limit = self._filter.limit if limit is None else limit
            naming_limit = self._filter.naming_limit
            row_limit = limit if naming_limit is None else _filtered.NO_ALARM
            naming_limit = _filtered.NO_ALARM if naming_limit is None else naming_limit

        # diagnose's preparation, made once for the stream (the model as it is now): it checks the
        # model, test type, method and limit here rather than at the first row.
        # A prepared model keeps that preparation, shared by every monitor and diagnose call on it.
        def preparation(at):
            if isinstance(model, _core.PreparedModel):
                return model._diagnosis(test_type, method=method, limit=at, missing=missing)
            return _core._PreparedDiagnosis(model, test_type, method=method, limit=at, missing=missing)

        self._prepared = preparation(row_limit)
        self._prepared_rows = preparation(naming_limit) if self._filter is not None else None
        self.limit = self._prepared.limit if self._filter is None else float(limit)
        m = self._prepared.variables
        if names is None:
            names = [f"x{j}" for j in range(m)]
        names = [str(n) for n in names]
        if len(names) != m:
            raise ValueError(f"names: {len(names)} names for a model of {m} variables")
        self.names = names
        self._rbc_limit = self._prepared.rbc_limit
        self._s = self._fresh_state()
        self.last_statistic = np.zeros(0)  # the statistic of the rows of the last update

    # ---------------------------------------------------------------- state

    def _fresh_state(self) -> dict:
        state = {
            "version": STATE_VERSION,
            "test_type": self.test_type, "method": self.method, "limit": self.limit,
            "alarm_after": self.alarm_after, "clear_after": self.clear_after,
            "rows": 0,              # rows seen in all
            "last_time": None,      # the time of the last row seen
            "alarm": False,         # is an alarm open
            "above": 0, "below": 0,  # the current runs at or above / below the limit
            "run": None,            # the run at or above the limit while no alarm is open
            "episode": None,        # the open alarm
            "missing": {},          # the points missing now: name -> {"index", "since", "since_row"}
            "unscored": None,       # the run of rows too incomplete to score: {"since", "since_row"}
        }
        if self.missing != "estimate":
            state["missing_values"] = self.missing  # what a row with a missing value is given
        if self._filter is not None:
            state["filter"] = self._filter.start  # the filtered statistic after the last row seen
            state["row_filter"] = list(self._filter.row_start)  # each variable's moving average, likewise
        return state

    def state(self) -> dict:
        """A JSON-ready copy of the state (settings included, to check them on restore)."""
        return _copied(self._s)

    @classmethod
    def restore(cls, model: dict, state: dict, *, names: Sequence[str] | None = None) -> "Monitor":
        """A monitor that continues from `state()` of an earlier one over the same model.

        A state that this monitor could not continue from (a member missing or of the wrong kind)
        is a ValueError naming the member, so that nothing fails later in the middle of a row."""
        import copy

        if not isinstance(state, dict) or state.get("version") != STATE_VERSION:
            raise ValueError(f"not a monitor state of version {STATE_VERSION}")
        for key, kind in (("test_type", str), ("method", str)):
            if not isinstance(state.get(key), kind):
                raise ValueError(f"state member {key!r}: {_shown(state.get(key))} is not a text")
        if not isinstance(state.get("missing_values", "estimate"), str):
            raise ValueError(f"state member 'missing_values': {_shown(state['missing_values'])} is not a text")
        for key in ("alarm_after", "clear_after"):
            _check_count(state, key, key, 1)
        _check_number(state, "limit", "limit")
        mon = cls(model, state["test_type"], method=state["method"], alarm_after=state["alarm_after"],
                  clear_after=state["clear_after"], limit=state["limit"], names=names,
                  missing=state.get("missing_values", "estimate"))
        _check_state(state, mon.names)
        if mon._filter is not None:
            if "filter" in state:
                _check_number(state, "filter", "filter")
            rows = state.get("row_filter")
            if rows is not None and not (isinstance(rows, list) and len(rows) == len(mon.names)):
                raise ValueError(f"state member 'row_filter': {_shown(rows)} is not one moving average per variable")
            for j, v in enumerate(rows or ()):
                _check_number({"v": v}, "v", f"row_filter[{j}]")
        mon._s = copy.deepcopy(state)
        # a state saved before missing values were watched has none open
        mon._s.setdefault("missing", {})
        mon._s.setdefault("unscored", None)
        if mon._filter is not None:
            mon._s.setdefault("filter", mon._filter.start)
            mon._s.setdefault("row_filter", list(mon._filter.row_start))
        return mon

    @property
    def alarm_open(self) -> bool:
        return bool(self._s["alarm"])

    @property
    def rows_seen(self) -> int:
        return int(self._s["rows"])

    # ---------------------------------------------------------------- rows

    def _row_view(self, d: dict, i: int) -> dict:
        """What the events keep of one diagnosed row (the i-th alarmed one of `d`, see `_alarmed`): the
        named variables and the top contributions."""
        named = np.flatnonzero(d["isolated"][i])
        rbc = d["rbc"][i]
        # a missing variable has no contribution (NaN): it is never among the largest
        order = np.argsort(-rbc, kind="stable")
        top = order[~np.isnan(rbc[order])][:TOP_RBC]
        view = {
            "variables": [{"name": self.names[j], "index": int(j), "fault": float(d["fault"][i, j])} for j in named],
            "rbc": [{"name": self.names[j], "index": int(j), "rbc": float(rbc[j]),
                     "limit": float(self._rbc_limit[j])} for j in top],
        }
        if "filtered_rbc" in d:
            f = d["filtered_rbc"][i]
            order = np.argsort(-f, kind="stable")
            view["filtered_rbc"] = [{"name": self.names[j], "index": int(j), "rbc": float(f[j])}
                                    for j in order[~np.isnan(f[order])][:TOP_RBC]]
        return view

    def update(self, rows: Any, times: Iterable[Any]) -> list[dict]:
        """Takes the next rows, in order, with their times; returns the events they cause."""
        pending = self.advance(rows, times)
        pending.commit()
        return pending.events

    def advance(self, rows: Any, times: Iterable[Any]) -> "Pending":
        """The events of the next rows, without taking them yet: the monitor changes only when
        the result's `commit()` is called (after its events are safely written, say), so that a
        failed write leaves it as it was and the same rows given again give the same events."""
        kept, kept_statistic = self._s, self.last_statistic
        # Every piece of the monitor's state lives in `_s`: the rows run on a copy of it.
        self._s = _copied(kept)
        try:
            events = self._take(rows, times)
            return Pending(self, kept, self._s, events, self.last_statistic)
        finally:
            self._s, self.last_statistic = kept, kept_statistic

    def _take(self, rows: Any, times: Iterable[Any]) -> list[dict]:
        x = np.asarray(rows, dtype=np.float64)
        if x.ndim == 1 and x.size == 0:
            x = x.reshape(0, len(self.names))
        if x.ndim != 2 or x.shape[1] != len(self.names):
            raise ValueError(f"rows must be (N, {len(self.names)}), got shape {x.shape}")
        times = list(times)
        if len(times) != x.shape[0]:
            raise ValueError(f"{len(times)} times for {x.shape[0]} rows")
        if x.shape[0] == 0:
            self.last_statistic = np.zeros(0)
            return []
        if self._filter is None:
            d = self._prepared.run_alarmed(x)
        else:
            d = self._prepared.run(x)
            self._s["filter"] = _filtered.apply(d, self._filter.weight, self._s["filter"], self.limit)
            filtered_rows, last = _filtered.filter_rows(x, self._filter.weight, self._s["row_filter"])
            self._s["row_filter"] = last.tolist()
            df = self._prepared_rows.run(filtered_rows)
            if self._filter.naming_limit is None:
                d["filtered_rbc"] = df["rbc"]
            else:
                _filtered.name_on_filtered_rows(d, df)
            d = _alarmed(d)
        self.last_statistic = d["statistic"]
        return self._events(d, times)

    def _events(self, d: dict, times: list) -> list[dict]:
        """The events of the diagnosed rows, in row order, and the state after them.

        The run rule's counters are counts of consecutive rows: from the runs of rows at or above
        the limit and below it, the rows where an alarm opens or closes are looked up rather than
        stepped to; the rows between are counted into the run or the episode together, and a
        peak's view is made only where an event or the state after the rows needs it."""
        s, events = self._s, []
        n = len(times)
        if not len(d["alarmed"]) and not len(d["holes"]) and not s["alarm"] and not s["missing"] and s["unscored"] is None:
            # quiet rows with no alarm open and nothing missing, the common update: counters only
            s["rows"] += n
            s["below"] += n
            s["above"], s["run"], s["last_time"] = 0, None, _plain(times[n - 1])
            return events
        stat = np.asarray(d["statistic"], dtype=np.float64)
        alarm = np.asarray(d["alarm"], dtype=bool)
        alarmed, holes, unscored = d["alarmed"], d["holes"], np.isnan(stat)
        changes = self._gap_changes(holes, d["missing"], unscored).tolist()
        base = s["rows"]  # row r of these is the monitor's row base + r + 1
        # the runs [starts[r], ends[r]), alternately at or above the limit and below it; the first
        # continues the run the state counts
        edges = np.flatnonzero(alarm[1:] != alarm[:-1]) + 1
        starts, ends = np.concatenate(([0], edges)), np.concatenate((edges, [n]))
        carried = np.zeros(len(starts), dtype=np.int64)
        carried[0] = s["above"] if alarm[0] else s["below"]
        # the row of each run where its count reaches the rule (past its end when it does not)
        reach = starts + np.maximum(0, np.where(alarm[starts], self.alarm_after, self.clear_after) - 1 - carried)
        reached = reach < ends
        opens = reach[reached & alarm[starts]]
        closes = reach[reached & ~alarm[starts]]
        k = 0

        def gaps_through(r: int) -> None:
            nonlocal k
            while k < len(changes) and changes[k] <= r:
                j = changes[k]
                h = int(np.searchsorted(holes, j))
                gaps = d["missing"][h] if h < len(holes) and holes[h] == j else np.zeros(len(self.names), dtype=bool)
                events.extend(self._gaps_at(gaps, bool(unscored[j]), _plain(times[j]), base + j + 1))
                k += 1

        def among(first: int, last: int) -> slice:
            """Where the alarmed rows from `first` to `last` (inclusive) are in `d`'s alarmed arrays."""
            return slice(int(np.searchsorted(alarmed, first)), int(np.searchsorted(alarmed, last, side="right")))

        view = None  # the alarmed row of these whose view the open run's or episode's peak still needs
        closed, i = -1, 0
        while i < n:
            if s["alarm"]:
                ep = s["episode"]
                q = int(np.searchsorted(closes, i))
                close = int(closes[q]) if q < len(closes) else None
                end = n - 1 if close is None else close
                hit = among(i, end)
                if hit.stop > hit.start:
                    view = self._tracked(ep, d, stat, times, hit, view)
                    last = int(alarmed[hit.stop - 1])
                    ep["last_alarm"], ep["last_alarm_row"] = _plain(times[last]), base + last + 1
                gaps_through(end)
                if close is None:
                    break
                s["rows"] = base + close + 1
                events.append(self._close(_plain(times[close])))
                view, closed, i = None, close, close + 1
            else:
                q = int(np.searchsorted(opens, i))
                opened = int(opens[q]) if q < len(opens) else None
                end = n - 1 if opened is None else opened
                run = None
                if alarm[end]:
                    start = int(starts[np.searchsorted(starts, end, side="right") - 1])  # its run's first row
                    run = s["run"] if start == 0 else None
                    if run is None:
                        t = _plain(times[start])
                        run = {"since": t, "since_row": base + start + 1, "peak": -math.inf, "peak_time": t,
                               "peak_view": None, "named": {}}
                        view = None
                    view = self._tracked(run, d, stat, times, among(start, end), view)
                s["run"] = run
                gaps_through(end)
                if opened is None:
                    break
                s["rows"] = base + opened + 1
                if view is not None:
                    run["peak_view"], view = self._row_view(d, view), None
                events.append(self._open(_plain(times[opened]), float(stat[opened])))
                i = opened + 1
        live = s["episode"] if s["alarm"] else s["run"]
        if view is not None and live is not None:
            live["peak_view"] = self._row_view(d, view)
        s["rows"], s["last_time"] = base + n, _plain(times[n - 1])
        last = n - int(starts[-1]) + int(carried[-1])  # the last run's count
        s["above"] = last if alarm[n - 1] else 0
        # a close starts the count below the limit again
        s["below"] = 0 if alarm[n - 1] else n - 1 - closed if closed >= starts[-1] else last
        return events

    def _tracked(self, acc: dict, d: dict, stat: np.ndarray, times: list, hit: slice,
                 view: int | None) -> int | None:
        """Counts the variables named on the alarmed rows `hit` (a stretch of `d`'s alarmed arrays)
        into the run or episode `acc` and moves its peak to their largest statistic when that is
        larger. Returns the alarmed row whose view the peak now needs: `view` when the peak stayed."""
        rows = d["alarmed"][hit]
        iso = d["isolated"][hit]
        counts = iso.sum(axis=0)
        cols = np.flatnonzero(counts).tolist()
        if cols:
            named = acc["named"]
            fresh = [j for j in cols if self.names[j] not in named]
            if len(fresh) > 1:
                # a name joins the count where a row-by-row count first meets it: by row, then by variable
                first = iso[:, fresh].argmax(axis=0)
                fresh = [fresh[q] for q in np.lexsort((fresh, first)).tolist()]
            for j in fresh:
                named.setdefault(self.names[j], 0)
            for j in cols:
                named[self.names[j]] += int(counts[j])
        v = stat[rows]
        if np.isnan(v).any():
            v = np.where(np.isnan(v), -np.inf, v)  # a row without a statistic is no peak
        top = int(np.argmax(v))  # the first of equal largest, as a running maximum keeps it
        if v[top] > acc["peak"]:
            acc["peak"], acc["peak_time"] = float(v[top]), _plain(times[rows[top]])
            return hit.start + top
        return view

    def _gap_changes(self, holes: np.ndarray, missing: np.ndarray, unscored: np.ndarray) -> np.ndarray:
        """The rows (ascending) whose missing points, or whether they could be scored, differ from
        the row before. Only a row with a missing cell (`holes`, ascending, their cells `missing`),
        or the row after one, can differ in its points: those are the rows compared."""
        n, m = len(unscored), len(self.names)
        before = np.zeros(m, dtype=bool)
        for v in self._s["missing"].values():
            before[v["index"]] = True
        if not len(holes):  # no row misses a cell, and every row is scored
            return np.zeros(int(before.any() or self._s["unscored"] is not None), dtype=np.int64)
        near = np.union1d(holes, holes + 1)
        near = near[near < n]
        # each of those rows' missing cells and the row before's (the state's before the first)
        cells = np.zeros((len(near) + 1, m), dtype=bool)
        cells[np.searchsorted(near, holes) + 1] = missing
        prior = cells[:-1].copy()
        prior[1:][near[1:] - 1 != near[:-1]] = False  # the row before is not among them: it has none missing
        if len(near) and near[0] == 0:
            prior[0] = before
        change = np.zeros(n, dtype=bool)
        change[near] = (cells[1:] != prior).any(axis=1)
        change[1:] |= unscored[1:] != unscored[:-1]
        if not len(near) or near[0] != 0:
            change[0] = bool(before.any())
        change[0] |= bool(unscored[0]) != (self._s["unscored"] is not None)
        return np.flatnonzero(change)

    def _gaps_at(self, gaps: np.ndarray, unscored: bool, t: Any, row: int) -> list[dict]:
        """The events of a row whose missing points changed: a point that went missing opens a
        "missing" event, one that came back closes it ("missing_end"); rows that cannot be
        scored open an "unscored" event, the first that can closes it ("unscored_end")."""
        s, events = self._s, []
        now = {self.names[j]: int(j) for j in np.flatnonzero(gaps)}
        for name, v in list(s["missing"].items()):
            if name not in now:
                del s["missing"][name]
                events.append({"event": "missing_end", "name": name, "index": v["index"], "time": t,
                               "since": v["since"], "rows": row - v["since_row"]})
        for name, j in now.items():
            if name not in s["missing"]:
                s["missing"][name] = {"index": j, "since": t, "since_row": row}
                events.append({"event": "missing", "name": name, "index": j, "time": t})
        run = s["unscored"]
        if unscored and run is None:
            s["unscored"] = {"since": t, "since_row": row}
            events.append({"event": "unscored", "time": t, "missing": sorted(now, key=now.get)})
        elif not unscored and run is not None:
            s["unscored"] = None
            events.append({"event": "unscored_end", "time": t, "since": run["since"], "rows": row - run["since_row"]})
        return events

    @property
    def missing_now(self) -> list[str]:
        """The points missing in the last row, in the model's order."""
        return sorted(self._s["missing"], key=lambda n: self._s["missing"][n]["index"])

    def _commit(self, pending: "Pending") -> None:
        if pending.base is not self._s:
            raise RuntimeError("the monitor has moved on since these rows were taken: take them again")
        self._s, self.last_statistic = pending.state, pending.statistic

    def break_runs(self) -> None:
        """Rows are missing: the rows on either side are not consecutive. An open alarm stays open."""
        self._s["above"] = self._s["below"] = 0
        if not self._s["alarm"]:
            self._s["run"] = None

    def _open(self, t: Any, v: float) -> dict:
        s = self._s
        run = s["run"]
        s["alarm"], s["run"] = True, None
        s["episode"] = dict(run, opened=t, last_alarm=t, last_alarm_row=s["rows"])
        view = run["peak_view"]
        return {"event": "open", "time": t, "since": run["since"], "statistic": v, "peak": run["peak"],
                "peak_time": run["peak_time"], "limit": self.limit, "test": self.test_type,
                "variables": view["variables"], "rbc": view["rbc"],
                **({"filtered_rbc": view["filtered_rbc"]} if "filtered_rbc" in view else {})}

    def _close(self, t: Any) -> dict:
        s = self._s
        ep = s["episode"]
        s["alarm"], s["episode"], s["below"] = False, None, 0
        alarmed = ep["last_alarm_row"] - ep["since_row"] + 1
        top = named_most_often(ep["named"], self.names)
        t0, t1 = seconds_of(ep["since"]), seconds_of(ep["last_alarm"])
        return {"event": "close", "time": t, "opened": ep["opened"], "since": ep["since"],
                "last_alarm": ep["last_alarm"], "duration_rows": alarmed,
                "duration_s": None if t0 is None or t1 is None else t1 - t0,
                "peak": ep["peak"], "peak_time": ep["peak_time"], "limit": self.limit, "test": self.test_type,
                "variables": [{"name": n, "rows": c} for n, c in top]}


def _alarmed(d: dict) -> dict:
    """A whole diagnosis as `run_alarmed` gives it: the alarmed rows' members only, and the rows with
    missing cells with those cells."""
    alarmed = np.flatnonzero(d["alarm"])
    holes = np.flatnonzero(np.asarray(d["missing"]).any(axis=1))
    out = {key: np.asarray(d[key])[alarmed] for key in ("rbc", "isolated", "fault", "filtered_rbc") if key in d}
    out.update(statistic=d["statistic"], alarm=d["alarm"], alarmed=alarmed, holes=holes,
               missing=np.asarray(d["missing"])[holes])
    return out


class Pending:
    """The outcome of `Monitor.advance`: its `events`, and `commit()`, which makes the monitor take
    the rows (once; a monitor that took other rows meanwhile refuses it)."""

    def __init__(self, monitor: Monitor, base: dict, state: dict, events: list[dict], statistic: np.ndarray):
        self._monitor, self.base, self.state, self.events, self.statistic = monitor, base, state, events, statistic

    def commit(self) -> None:
        self._monitor._commit(self)
        self.base = None  # spent: a second commit is refused too


# ---------------------------------------------------------------- a saved state, checked member by member

def _shown(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _check_count(d: dict, key: str, where: str, least: int = 0) -> None:
    v = d.get(key)
    if isinstance(v, bool) or not isinstance(v, int) or v < least:
        raise ValueError(f"state member {where!r}: {_shown(v)} is not a whole number of at least {least}")


def _check_number(d: dict, key: str, where: str) -> None:
    v = d.get(key)
    if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v):
        raise ValueError(f"state member {where!r}: {_shown(v)} is not a finite number")


def _check_time(d: dict, key: str, where: str, optional: bool = False) -> None:
    v = d.get(key)
    if (v is None and optional) or isinstance(v, str) or (
            isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)):
        return
    raise ValueError(f"state member {where!r}: {_shown(v)} is not a row time")


def _check_view(view: Any, where: str, m: int) -> None:
    if not isinstance(view, dict):
        raise ValueError(f"state member {where!r}: {_shown(view)} is not a diagnosed row")
    for part, numbers in (("variables", ("fault",)), ("rbc", ("rbc", "limit"))):
        items = view.get(part)
        if not isinstance(items, list):
            raise ValueError(f"state member '{where}.{part}': {_shown(items)} is not a list")
        for k, item in enumerate(items):
            at = f"{where}.{part}[{k}]"
            if not isinstance(item, dict) or not isinstance(item.get("name"), str):
                raise ValueError(f"state member {at!r}: {_shown(item)} has no point name")
            index = item.get("index")
            if isinstance(index, bool) or not isinstance(index, int) or not 0 <= index < m:
                raise ValueError(f"state member '{at}.index': {_shown(index)} is not a variable of the model")
            for key in numbers:
                _check_number(item, key, f"{at}.{key}")


def _check_tracked(acc: Any, where: str, names: list[str], episode: bool) -> None:
    if not isinstance(acc, dict):
        raise ValueError(f"state member {where!r}: {_shown(acc)} is not a record of rows")
    _check_time(acc, "since", f"{where}.since")
    _check_count(acc, "since_row", f"{where}.since_row", 1)
    _check_number(acc, "peak", f"{where}.peak")
    _check_time(acc, "peak_time", f"{where}.peak_time")
    if acc.get("peak_view") is not None or episode:
        _check_view(acc.get("peak_view"), f"{where}.peak_view", len(names))
    named = acc.get("named")
    if not isinstance(named, dict):
        raise ValueError(f"state member '{where}.named': {_shown(named)} is not a mapping of point names to counts")
    for name in named:
        if name not in names:
            raise ValueError(f"state member '{where}.named': {_shown(name)} is not one of the monitor's points")
        _check_count(named, name, f"{where}.named.{name}", 1)
    if episode:
        _check_time(acc, "opened", f"{where}.opened")
        _check_time(acc, "last_alarm", f"{where}.last_alarm")
        _check_count(acc, "last_alarm_row", f"{where}.last_alarm_row", acc["since_row"])


def _check_state(s: dict, names: list[str]) -> None:
    """Every member `update` reads, of the kind it needs: the first one that is not is named."""
    for key in ("rows", "above", "below"):
        _check_count(s, key, key)
    _check_time(s, "last_time", "last_time", optional=True)
    if not isinstance(s.get("alarm"), bool):
        raise ValueError(f"state member 'alarm': {_shown(s.get('alarm'))} is not true or false")
    if s["alarm"]:
        _check_tracked(s.get("episode"), "episode", names, episode=True)
        if s.get("run") is not None:
            raise ValueError(f"state member 'run': {_shown(s.get('run'))} beside an open alarm, which has none")
    else:
        if s.get("episode") is not None:
            raise ValueError(f"state member 'episode': {_shown(s.get('episode'))} while no alarm is open")
        if s.get("run") is not None:
            _check_tracked(s["run"], "run", names, episode=False)
    # the points missing now and a run of rows not scored (absent from a state saved before them)
    missing = s.get("missing", {})
    if not isinstance(missing, dict):
        raise ValueError(f"state member 'missing': {_shown(missing)} is not a mapping of point names")
    for name, v in missing.items():
        where = f"missing.{name}"
        if name not in names or not isinstance(v, dict):
            raise ValueError(f"state member {where!r}: {_shown(v)} is not a missing point of the monitor's")
        if v.get("index") != names.index(name):
            raise ValueError(f"state member '{where}.index': {_shown(v.get('index'))} is not the point's position")
        _check_time(v, "since", f"{where}.since")
        _check_count(v, "since_row", f"{where}.since_row", 0)
    unscored = s.get("unscored")
    if unscored is not None:
        if not isinstance(unscored, dict):
            raise ValueError(f"state member 'unscored': {_shown(unscored)} is not a run of rows")
        _check_time(unscored, "since", "unscored.since")
        _check_count(unscored, "since_row", "unscored.since_row", 0)
