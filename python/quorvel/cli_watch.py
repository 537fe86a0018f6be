"""`quorvel watch`: one process watches every model of a fleet file.

    quorvel watch [FLEET.toml] [--all-stored] [--shard I/N] [--events EVENTS.jsonl]
                  [--state STATE.json] [--page DIR] [--poll SECONDS] [--start TIME] [--until TIME]

A composition of the single monitor: one `Monitor` per model, one poll of the historian per
sampling interval for the union of the fleet's points, each model fed its own columns. The
rows of every model are taken in order, once: all the models' events of a cycle go to the
events file (synced) before the one state file is written (and renamed), so that a restart
cuts the events file back to what the state recorded and every model takes its rows again.
SIGHUP reads the fleet file again: models added start, models removed stop, the others go on.
"""
from __future__ import annotations

import argparse
import bisect
import collections
import hashlib
import json
import os
import signal
import sys
import time
from typing import Any

import numpy as np

from quorvel._inputs import positive_integer
from quorvel.cli_monitor import (Advisory, EventLog, Fault, Stop, _event_line, _write_atomic, plant_ms, plant_now_ms,
                                 plant_text, poll_loop)

STATE_VERSION = 1
LAST_EVENTS = 30          # events the fleet page lists
PAGE_SHARE = 0.03         # of the time, for redrawing the models' pages (each draws a chart)
FLEET_EVENTS = ("failed", "added", "changed", "removed", "fleet")
ARRAY_MEMBERS = ("Train_X_mean", "Train_X_std", "featValue", "featVec")


def event_line(e: dict) -> str:
    """An event for people: the model's name, then what happened."""
    kind = e["event"]
    if kind == "failed":
        return f"{e['model']}  not watched: {e['error']} ({e['where']})"
    if kind in ("added", "changed", "removed"):
        return f"{e['model']}  {kind} ({e['where']})"
    if kind == "fleet":
        return f"fleet  {e['error']}"
    return f"{e['model']}  {_event_line(e)}"


class FleetLog(EventLog):
    describe = staticmethod(event_line)


class Ring:
    """The recent statistic of one model for its page: times (ms) and values, in fixed arrays."""

    def __init__(self, size: int):
        self.t = np.zeros(size, dtype=np.int64)
        self.v = np.zeros(size, dtype=np.float64)
        self.n = self.at = 0

    def extend(self, t: np.ndarray, v: np.ndarray) -> None:
        size = self.t.size
        t, v = t[-size:], v[-size:]
        k = t.size
        first = min(k, size - self.at)
        self.t[self.at:self.at + first], self.v[self.at:self.at + first] = t[:first], v[:first]
        self.t[:k - first], self.v[:k - first] = t[first:], v[first:]
        self.at = (self.at + k) % size
        self.n = min(size, self.n + k)

    def mark(self) -> tuple[int, int]:
        return self.n, self.at

    def back_to(self, mark: tuple[int, int]) -> None:
        """Forget what came after `mark` (rows taken again after a failed write)."""
        self.n, self.at = mark

    def pairs(self) -> list[tuple[str, float]]:
        order = np.arange(self.at - self.n, self.at) % self.t.size
        return [(plant_text(int(t)), float(v)) for t, v in zip(self.t[order], self.v[order])]


class Watched:
    """One model of the fleet: its entry, its monitor, its columns in the poll, where its next row
    is, and a stretch of missing rows not yet reported."""

    def __init__(self, entry, monitor, model: dict, points: list[str], next_ms: int, ring: int):
        self.entry, self.monitor, self.model, self.points = entry, monitor, model, points
        self.next_ms = self.first_ms = next_ms
        self.gap: dict | None = None   # a stretch of rows of none of its points, still running
        self.cols = np.zeros(0, dtype=np.intp)
        self.ring = Ring(ring) if ring else None
        self.ring_mark = (0, 0)
        self.last_event: dict | None = None
        self.last_statistic: float | None = None
        self.news = True                # its page is due
        self.restored = False           # from the state a restart found

    @property
    def id(self) -> str:
        return self.entry.id

    def saved(self) -> dict:
        return {"settings": self.entry.settings(), "points": points_digest(self.points), "next_ms": self.next_ms,
                "next": plant_text(self.next_ms), "gap": self.gap, "monitor": self.monitor.state()}

    # the page of one model reads these, as it reads the single monitor's loop
    @property
    def recent(self) -> list[tuple[str, float]]:
        return self.ring.pairs() if self.ring is not None else []


def points_digest(points: list[str]) -> str:
    """The model's points in the state, to see at a restart that they are the same (a stored
    model's names may have changed): a digest, since the state is written every cycle."""
    return hashlib.sha256("\n".join(points).encode("utf-8")).hexdigest()[:32]


def load_model(entry) -> tuple[dict, list[str]]:
    """The model record of an entry and its points, checked against what the entry asks for."""
    from quorvel._inputs import LIMIT_KEYS, model_from

    model, names, _ = model_from(entry.file, entry.id if entry.file is None else None)
    m = len(model.get("Train_X_mean") or ())
    points = list(entry.points) if entry.points is not None else names
    if points is None:
        raise ValueError("the model records no point names: list them as points = [...]")
    if len(points) != m:
        raise ValueError(f"points names {len(points)} points for a model of {m} variables")
    key = LIMIT_KEYS[entry.test]
    if entry.limit is None and key not in model:
        raise ValueError(f"the model has no {key}, the limit of {entry.test}: give limit = ... in its entry "
                         "or another test")
    # Kept for the whole run, hundreds of them: the large members as arrays (8 bytes a number, not
    # a Python float's 32), which the engine reads with the same values.
    model = dict(model)
    for member in ARRAY_MEMBERS:
        value = model.get(member)
        if isinstance(value, list):
            try:
                model[member] = np.asarray(value, dtype=np.float64)
            except (TypeError, ValueError):
                pass  # left as it is, for the engine to name what is wrong
    return model, points


class Fleet:
    """The models, grouped by sampling interval, their events file and their one state file."""

    def __init__(self, args: argparse.Namespace):
        self.args = args
        self.models: dict[str, Watched] = {}
        self.failed: dict[str, str] = {}       # entry id -> the message last reported
        self.pending: list[dict] = []          # fleet events waiting for the next write
        self.recent_events: collections.deque = collections.deque(maxlen=LAST_EVENTS)
        self.until_ms = plant_ms(args.until) if args.until else None
        self.start_ms = plant_ms(args.start) if args.start else None
        self.groups: dict[int, dict] = {}
        self.page_turn: str | None = None  # the last model whose page was drawn in turn
        self.page_credit = 0.0
        self.unsaved = self.behind = False
        self.page_writer = Advisory(f"pages {args.page}", "the models go on, and the pages are written again "
                                                          "next cycle")
        kept = self._load_state()
        self.kept_models = kept["models"] if kept else {}
        if kept:
            self.failed = dict(kept.get("failed", {}))
        self.log = FleetLog(args.events, int(kept["events_bytes"]) if kept else None)
        self.saved: dict | None = kept
        entries = self.read_entries(first=True)
        self.apply(entries, first=True)
        self.kept_models = {}
        if not self.models and (self.failed_now or not self.listed):
            # Nothing to watch (a store that is down, say): an error, so that a service manager
            # starts it again, rather than a process that watches nothing. A shard that the
            # fleet's ids leave empty waits for a reload.
            raise ValueError("no model of the fleet could be loaded" + (" in this shard" if args.shard else "")
                             if self.failed_now else "the fleet has no model to watch")

    # ---------------------------------------------------------------- the fleet file

    def read_entries(self, first: bool = False) -> list:
        """The entries of this shard, reporting each bad one; a file that cannot be read at all
        ends a first start and is reported (the fleet going on as it was) on a reload."""
        from quorvel import fleet as fl

        args = self.args
        cli = {"interval": args.interval, "test": args.test, "method": args.method,
               "alarm_after": args.alarm_after, "clear_after": args.clear_after}
        entries, problems, base = [], [], {**fl.BUILT_IN, **{k: v for k, v in cli.items() if v is not None}}
        if args.fleet is not None:
            entries, problems, base = fl.read_fleet(args.fleet, defaults=cli)
        if args.all_stored:
            import quorvel

            listed = {e.id for e in entries}
            entries += fl.stored_entries(quorvel.stored_model_ids(), base, listed, "--all-stored")
        self.listed = len(entries)
        if args.shard:
            i, n = fl.parse_shard(args.shard)
            entries = [e for e in entries if fl.shard_of(e.id, n) == i]
            # A bad entry is reported by the shard its id falls in (by the first when it has none).
            problems = [p for p in problems if fl.shard_of(p.model_id, n) == i or (p.model_id is None and i == 1)]
        self.problem_ids = set()
        for p in problems:
            print(f"fleet: {p}", file=sys.stderr, flush=True)
            # Known by its place: a second entry of an id is a problem while the first one runs.
            self.problem_ids.add(p.where)
            self._fail_event(p.where, p.model_id, p.where, str(p))
        return entries

    def _fail_event(self, key: str, model_id: str | None, where: str, message: str) -> None:
        """One event per entry and message: a restart or a reload that meets it again says it on
        stderr only."""
        if self.failed.get(key) == message:
            return
        self.failed[key] = message
        self.pending.append({"model": model_id, "event": "failed", "where": where, "error": message})

    def apply(self, entries: list, first: bool = False) -> None:
        """Watch exactly these entries: new ones loaded, removed ones dropped, changed ones
        started again, the others left as they are."""
        wanted = {e.id: e for e in entries}
        self.failed_now = []
        for model_id in [i for i in self.models if i not in wanted]:
            w = self.models.pop(model_id)
            self.pending.append({"model": model_id, "event": "removed", "where": w.entry.where})
            print(f"fleet: {model_id}: removed", file=sys.stderr, flush=True)
        for model_id, entry in wanted.items():
            current = self.models.get(model_id)
            if current is not None and current.entry.settings() == entry.settings():
                current.entry = entry
                continue
            try:
                w = self._load(entry)
            except Exception as e:  # noqa: BLE001 - one model that cannot load must not stop the others
                message = f"{type(e).__name__}: {e}"
                print(f"fleet: {entry.where}: model {entry.id!r}: {message}", file=sys.stderr, flush=True)
                self._fail_event(entry.id, entry.id, entry.where, message)
                self.failed_now.append(entry.id)
                continue  # a model that was watched goes on as it was
            self.failed.pop(entry.id, None)
            kind = None
            if not first:
                kind = "changed" if current else "added"
            elif self.saved is not None and not w.restored:
                # A restart meets a file edited meanwhile: said as a reload would say it.
                kind = "changed" if entry.id in self.kept_models else "added"
            if kind is not None:
                self.pending.append({"model": entry.id, "event": kind, "where": entry.where})
                print(f"fleet: {entry.where}: model {entry.id!r}: {kind}", file=sys.stderr, flush=True)
            self.models[entry.id] = w
        if first:
            for model_id in [i for i in self.kept_models if i not in wanted]:
                self.pending.append({"model": model_id, "event": "removed", "where": self.args.fleet or "--all-stored"})
                print(f"fleet: {model_id}: removed", file=sys.stderr, flush=True)
        for model_id in [i for i in self.failed if i not in wanted and i not in self.problem_ids]:
            del self.failed[model_id]
        self._regroup()

    def _load(self, entry) -> Watched:
        import quorvel

        model, points = load_model(entry)
        kept = self.kept_models.get(entry.id)
        ring = 0
        if self.args.page is not None:
            ring = max(1, min(200_000, int(self.args.page_hours * 3600_000 // entry.interval)))
        if kept is not None and kept.get("settings") == entry.settings() and kept.get("points") == points_digest(points):
            monitor = quorvel.Monitor.restore(model, kept["monitor"], names=points)
            w = Watched(entry, monitor, model, points, int(kept["next_ms"]), ring)
            w.gap, w.restored = kept.get("gap"), True
            return w
        monitor = quorvel.Monitor(model, entry.test, method=entry.method, alarm_after=entry.alarm_after,
                                  clear_after=entry.clear_after, limit=entry.limit, names=points)
        return Watched(entry, monitor, model, points, self._start_of(entry.interval), ring)

    def _start_of(self, interval: int) -> int:
        """Where a new model starts: with the models of its interval, else --start, else now."""
        group = [w.next_ms for w in self.models.values() if w.entry.interval == interval]
        group += [int(k["next_ms"]) for k in self.kept_models.values()
                  if isinstance(k, dict) and k.get("settings", {}).get("interval") == interval]
        if group:
            return max(group)
        if self.start_ms is not None:
            return self.start_ms
        now = plant_now_ms()
        return now - now % interval

    def _regroup(self) -> None:
        """The union of the points of each interval's models, and each model's columns in it."""
        self.groups = {}
        for w in sorted(self.models.values(), key=lambda w: w.id):
            g = self.groups.setdefault(w.entry.interval, {"points": [], "index": {}, "members": []})
            for p in w.points:
                if p not in g["index"]:
                    g["index"][p] = len(g["points"])
                    g["points"].append(p)
            w.cols = np.array([g["index"][p] for p in w.points], dtype=np.intp)
            g["members"].append(w)

    def reload(self) -> None:
        """The fleet file (and the store, with --all-stored) read again; on any failure the fleet
        goes on as it was."""
        try:
            entries = self.read_entries()
        except Exception as e:  # noqa: BLE001 - a file being edited or a store that is down stops nothing
            message = f"{type(e).__name__}: {e}"
            print(f"fleet: not reloaded, the models go on as they were: {message}", file=sys.stderr, flush=True)
            self.pending.append({"model": None, "event": "fleet", "error": f"not reloaded: {message}"})
            return
        self.apply(entries)

    # ---------------------------------------------------------------- persistence

    def _load_state(self) -> dict | None:
        path = self.args.state
        if path is None or not os.path.exists(path):
            return None
        try:
            with open(path, encoding="utf-8") as f:
                kept = json.load(f)
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            raise ValueError(f"{path}: not a fleet state ({e})") from None
        if not isinstance(kept, dict) or kept.get("version") != STATE_VERSION or not isinstance(
                kept.get("models"), dict) or isinstance(kept.get("events_bytes"), bool) or not isinstance(
                kept.get("events_bytes"), int) or kept["events_bytes"] < 0:
            raise ValueError(f"{path}: not a fleet state of version {STATE_VERSION} (with models and events_bytes)")
        return kept

    def save(self) -> None:
        state = {"version": STATE_VERSION, "events_bytes": self.log.size, "failed": self.failed,
                 "models": {i: w.saved() for i, w in self.models.items()}}
        if self.args.state is not None:
            try:
                _write_atomic(self.args.state, json.dumps(state, ensure_ascii=False, allow_nan=False))
            except OSError as e:
                # The events are on disk: the next cycle saves the state again before anything else.
                self.unsaved = True
                raise Fault(f"state file {self.args.state}", e) from e
        self.unsaved = False
        self.saved = state
        for w in self.models.values():
            w.ring_mark = w.ring.mark() if w.ring is not None else None

    def roll_back(self) -> None:
        """The events of a cycle could not be written: every model as the state last saved has it,
        so that the next cycle takes the same rows and gives the same events once."""
        import quorvel

        kept = (self.saved or {}).get("models", {})
        for model_id, w in list(self.models.items()):
            if w.ring is not None:
                w.ring.back_to(w.ring_mark)
            k = kept.get(model_id)
            if k is None:  # not saved yet: as it started
                w.monitor = quorvel.Monitor(w.model, w.entry.test, method=w.entry.method,
                                            alarm_after=w.entry.alarm_after, clear_after=w.entry.clear_after,
                                            limit=w.entry.limit, names=w.points)
                w.next_ms, w.gap = w.first_ms, None
                continue
            w.monitor = quorvel.Monitor.restore(w.model, k["monitor"], names=w.points)
            w.next_ms, w.gap = int(k["next_ms"]), k.get("gap")

    # ---------------------------------------------------------------- history

    def _fetch(self, points: list[str], a: int, b: int, interval: int) -> list[np.ndarray]:
        """Each point's values from a to b: one request per point (the historian's own form),
        --fetch-threads at a time, each thread on a connection it keeps from poll to poll."""
        from quorvel._historian import point_samples

        try:
            return point_samples(points, plant_text(a), plant_text(b), interval, self.args.fetch_threads)
        except Exception as e:  # noqa: BLE001 - whatever the historian answers is its fault, retried
            raise Fault("historian", e) from e

    def collect(self, points: list[str], a: int, b: int, interval: int, now: int):
        """The rows a to b of every point: values (NaN where absent), which cells are absent, and
        per point the first row not arrived yet (rows from there on wait for the next cycle).
        A point whose answer is short is asked again in halves to find the rows it lacks: the
        historian gives values without their times."""
        n = (b - a) // interval + 1
        values = np.full((n, len(points)), np.nan)
        absent = np.ones((n, len(points)), dtype=bool)
        ready = np.full(len(points), n, dtype=np.int64)
        old_before = now - self.args.gap_after * 1000

        def fill(cols: list[int], a: int, b: int, r0: int) -> None:
            k = (b - a) // interval + 1
            got = self._fetch([points[c] for c in cols], a, b, interval)
            split = []
            for c, x in zip(cols, got):
                if x.size == k:
                    values[r0:r0 + k, c] = x
                    absent[r0:r0 + k, c] = False
                elif x.size == 0 or k == 1:
                    if b >= old_before:
                        ready[c] = min(ready[c], r0)  # not here yet: it may still come
                else:
                    split.append(c)
            if split:
                mid = a + ((k - 1) // 2) * interval
                fill(split, a, mid, r0)
                right = [c for c in split if ready[c] == n]
                if right:
                    fill(right, mid + interval, b, r0 + (mid - a) // interval + 1)

        fill(list(range(len(points))), a, b, 0)
        return values, absent, ready

    # ---------------------------------------------------------------- one cycle

    def cycle(self) -> bool:
        """One poll of every interval whose next row is due; False once every model is past --until."""
        if self.unsaved:
            self.save()  # a state file that could not be written last time
        now = plant_now_ms()
        events: list[dict] = list(self.pending)
        moved = bool(self.pending)
        self.behind = False
        for interval, g in self.groups.items():
            members = g["members"]
            a = min(w.next_ms for w in members)
            due = (now - interval - a) // interval + 1
            rows = min(due, self.args.max_rows)
            # Rows already due (a replay, a catch-up) are asked for at once, without the pause.
            self.behind = self.behind or due > rows
            end = a + (rows - 1) * interval
            if self.until_ms is not None:
                end = min(end, self.until_ms)
            if end < a:
                continue
            values, absent, ready = self.collect(g["points"], a, end, interval, now)
            for w in members:
                was = w.next_ms
                events += self._feed(w, values, absent, ready, a, interval)
                moved = moved or w.next_ms != was
        if self.until_ms is not None:
            for w in self.models.values():
                if w.next_ms > self.until_ms and w.gap is not None:
                    events.append(self._gap_event(w))
                    moved = True
        if moved:
            try:
                self.log.write(events)
            except Exception:
                # (A stop meanwhile ends the process: the restart cuts the file back to the state.)
                self.roll_back()
                raise
            self.pending = []
            for e in events:
                self.recent_events.append(e)
                w = self.models.get(e.get("model"))
                if w is not None and e["event"] not in FLEET_EVENTS:
                    w.last_event, w.news = e, True
            self.save()
        return self.until_ms is None or any(w.next_ms <= self.until_ms for w in self.models.values())

    def _gap_event(self, w: Watched) -> dict:
        h, w.gap = w.gap, None
        return {"model": w.id, "event": "gap", "from": plant_text(h["from"]), "to": plant_text(h["to"]),
                "rows": (h["to"] - h["from"]) // w.entry.interval + 1}

    def _gap(self, w: Watched, t0: int, t1: int) -> None:
        """Rows t0..t1 of none of the model's points: one stretch with those before, reported when
        rows come again (or the replay ends)."""
        if w.gap is None:
            w.monitor.break_runs()
            w.gap = {"from": t0, "to": t1}
        w.gap["to"] = t1

    def _feed(self, w: Watched, values, absent, ready, a: int, interval: int) -> list[dict]:
        """The model's rows from its next one up to the first that has not arrived, in order."""
        r0 = (w.next_ms - a) // interval
        r1 = int(ready[w.cols].min()) if w.cols.size else 0
        if r1 <= r0:
            return []
        x = values[r0:r1][:, w.cols]
        gone = absent[r0:r1][:, w.cols].all(axis=1)
        t = a + (r0 + np.arange(r1 - r0, dtype=np.int64)) * interval
        out: list[dict] = []
        i, n = 0, r1 - r0
        while i < n:
            j = i
            while j < n and gone[j] == gone[i]:
                j += 1
            if gone[i]:
                self._gap(w, int(t[i]), int(t[j - 1]))
            else:
                out += self._score(w, x[i:j], t[i:j])
            i = j
        w.next_ms = int(a + r1 * interval)
        return out

    def _score(self, w: Watched, x: np.ndarray, t: np.ndarray) -> list[dict]:
        """Rows with some points present: the monitor scores them (a missing cell, NaN, is its
        own missing event). A row the monitor refuses is named and passed over, as the single
        monitor does: the rows around it, and the other models, go on."""
        out = []
        times = [plant_text(int(s)) for s in t]
        try:
            events = w.monitor.update(x, times)
        except ValueError as e:
            if x.shape[0] > 1:
                half = x.shape[0] // 2
                return self._score(w, x[:half], t[:half]) + self._score(w, x[half:], t[half:])
            print(f"{w.id}  {times[0]}  row not scored: {e}", file=sys.stderr, flush=True)
            w.monitor.break_runs()
            return out
        if w.gap is not None:
            out.append(self._gap_event(w))
        out += [{"model": w.id, **e} for e in events]
        stat = w.monitor.last_statistic
        if stat.size:
            w.last_statistic = float(stat[-1])
            if w.ring is not None:
                w.ring.extend(t, stat)
        return out

    # ---------------------------------------------------------------- pages

    def write_pages(self) -> None:
        """The fleet's page every cycle; the models' pages (each draws a chart) those with news
        first, then the others in turn, in a share of the time: each cycle adds its share of the
        poll period to a credit that the pages drawn spend."""
        if self.args.page is None:
            return
        from quorvel.fleet_page import fleet_page, page_name
        from quorvel.status_page import status_page

        os.makedirs(self.args.page, exist_ok=True)
        refresh = max(1, round(self.args.poll))
        ids = sorted(self.models)
        # In turn from the id after the last one drawn, whatever came and went meanwhile.
        after = bisect.bisect_right(ids, self.page_turn) if self.page_turn is not None else 0
        turn = ids[after:] + ids[:after]
        share = PAGE_SHARE * self.args.poll
        self.page_credit = min(self.page_credit + share, 10 * share)
        for model_id in dict.fromkeys([i for i in ids if self.models[i].news] + turn):
            if self.page_credit <= 0:
                break
            started = time.monotonic()
            w = self.models[model_id]
            _write_page(os.path.join(self.args.page, page_name(model_id)),
                        status_page(w.monitor, w.recent, w.last_event, refresh=refresh))
            if not w.news:
                self.page_turn = model_id  # drawn in turn, not for its news
            w.news = False
            self.page_credit -= time.monotonic() - started
        _write_page(os.path.join(self.args.page, "index.html"), fleet_page(self, refresh=refresh))

    def close(self) -> None:
        self.log.close()


def _write_page(path: str, text: str) -> None:
    """The pages are advisory and rewritten every cycle: renamed whole, without a sync."""
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def watch(args: argparse.Namespace) -> int:
    if args.fleet is None and not args.all_stored:
        raise ValueError("give a fleet file, --all-stored, or both")
    if args.shard:
        from quorvel.fleet import parse_shard

        parse_shard(args.shard)
    if args.poll is not None and args.poll <= 0:
        raise ValueError("--poll must be a positive number of seconds")
    reload_asked = []

    def on_term(signum, frame):
        raise Stop()

    def on_hup(signum, frame):
        reload_asked.append(True)

    previous = signal.signal(signal.SIGTERM, on_term)
    previous_hup = signal.signal(signal.SIGHUP, on_hup)
    fleet = None
    try:
        fleet = Fleet(args)
        if args.poll is None:
            args.poll = min((i for i in fleet.groups), default=1000) / 1000.0
        # A slow historian must not hold a cycle for the client's default ten minutes.
        os.environ.setdefault("QUORVEL_HTTP_TIMEOUT", str(max(5.0, 2 * args.poll)))
        print(f"watching {len(fleet.models)} models" + (f" (shard {args.shard})" if args.shard else "")
              + (f", {len(fleet.failed_now)} not loaded" if fleet.failed_now else ""), file=sys.stderr, flush=True)
        retry_at = [time.monotonic() + args.retry_failed]

        def reload_when_due():
            if reload_asked or (fleet.failed_now and time.monotonic() >= retry_at[0]):
                # Models that failed to load (a store that was down) are tried again now and then.
                reload_asked.clear()
                fleet.reload()
                retry_at[0] = time.monotonic() + args.retry_failed

        poll_loop(args.poll, fleet.cycle, lambda: fleet.page_writer.write(fleet.write_pages),
                  lambda: fleet.behind, reload_when_due)
        return 0
    except (Stop, KeyboardInterrupt) as e:
        print("stopped" + (f"; state saved in {args.state}" if args.state else ""), file=sys.stderr)
        return 0 if isinstance(e, Stop) else 130
    finally:
        if fleet is not None:
            fleet.close()
        signal.signal(signal.SIGTERM, previous)
        signal.signal(signal.SIGHUP, previous_hup)


def register(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "watch", help="watch every model of a fleet file in one process",
        description="Watches every model listed in a fleet file (TOML) in one process: one historian poll per "
                    "sampling interval for the union of the models' points, each model's rows scored once, in "
                    "order, and its events (each naming its model) in one events file. SIGHUP reads the fleet "
                    "file again. Runs until Ctrl-C or SIGTERM (or past --until).")
    p.add_argument("fleet", nargs="?", metavar="FLEET.toml", help="the fleet file")
    p.add_argument("--all-stored", action="store_true",
                   help="every model of the store too (those the file does not list, with its settings)")
    p.add_argument("--shard", metavar="I/N", help="watch only the models whose id hashes to shard I of N")
    p.add_argument("--interval", type=positive_integer, metavar="MS",
                   help="sampling interval of the models whose entry and file give none")
    p.add_argument("--test", choices=("FAI", "SPE", "T2"), help="the statistic where the file names none (FAI)")
    p.add_argument("--method", choices=("rbc", "engine"), help="how variables are named where the file says not (rbc)")
    p.add_argument("--alarm-after", type=positive_integer, metavar="N", help="where the file says not (3)")
    p.add_argument("--clear-after", type=positive_integer, metavar="N", help="where the file says not (3)")
    p.add_argument("--events", metavar="EVENTS.jsonl", help="append each event here as a JSON line")
    p.add_argument("--state", metavar="STATE.json", help="keep the fleet's state here and resume from it")
    p.add_argument("--page", metavar="DIR", help="write the fleet's page (DIR/index.html) and one page per model")
    p.add_argument("--page-hours", type=float, default=1.0, metavar="H",
                   help="hours of each model's statistic its page shows (default 1)")
    p.add_argument("--poll", type=float, metavar="SECONDS", help="poll period (default: the shortest interval)")
    p.add_argument("--gap-after", type=float, default=60.0, metavar="SECONDS",
                   help="rows still missing this long after their time are missing for good (default 60)")
    p.add_argument("--max-rows", type=positive_integer, default=3600, metavar="N",
                   help="rows one poll asks for at the most (default 3600)")
    p.add_argument("--retry-failed", type=float, default=300.0, metavar="SECONDS",
                   help="try the models that failed to load again this often (default 300)")
    p.add_argument("--fetch-threads", type=positive_integer, default=4, metavar="N",
                   help="historian requests in flight at once (default 4)")
    p.add_argument("--start", metavar="TIME", help="the first row's time of a new model (default: now)")
    p.add_argument("--until", metavar="TIME", help="stop after the row of this time (a replay of history)")
    p.set_defaults(func=watch)
