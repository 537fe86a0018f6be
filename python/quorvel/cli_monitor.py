"""`quorvel monitor`: watch a live plant, scoring and diagnosing new history as it arrives.

    quorvel monitor (--model-id ID | --model MODEL.json) --points P1,P2,... --interval MS
                    [--test FAI] [--method rbc] [--alarm-after 3] [--clear-after 3]
                    [--events EVENTS.jsonl] [--page STATUS.html] [--state STATE.json]
                    [--poll SECONDS] [--start TIME] [--until TIME]

Each cycle asks the historian (`get_history_value`) for the rows after the last one processed,
scores each row once, in order, and prints the events they cause. With --state a restart
resumes after the last processed row: the events file is cut back to the length the state
recorded, so a row's events are written once even if the process died between the two writes.
"""
from __future__ import annotations

import argparse
import calendar
import collections
import json
import os
import signal
import sys
import time
from typing import Any

import numpy as np

from quorvel._inputs import TEST_TYPES, positive_integer

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def plant_ms(text: str) -> int:
    """A plant time text ("YYYY-MM-DD HH:MM:SS", the plant's local time, no zone) as ms."""
    try:
        return calendar.timegm(time.strptime(text.strip(), TIME_FORMAT)) * 1000
    except ValueError:
        raise ValueError(f"invalid time {text!r}: expected YYYY-MM-DD HH:MM:SS") from None


def plant_text(ms: int) -> str:
    return time.strftime(TIME_FORMAT, time.gmtime(ms // 1000))


def plant_now_ms() -> int:
    """The wall clock as a plant time: local time, counted as the texts count it."""
    now = time.time()
    return int((calendar.timegm(time.localtime(now)) + (now % 1.0)) * 1000)


class Stop(Exception):
    """SIGTERM: end the loop as Ctrl-C does."""


def _write_atomic(path: str, text: str) -> None:
    """Write and rename, with fsync, so that a kill at any instant leaves the old or the new file whole."""
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    dfd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


class EventLog:
    """Events: a line on stdout each, and a JSON line appended (and synced) to the events file."""

    # An event as a line for people (a subclass may say it otherwise).
    describe = staticmethod(lambda e: _event_line(e))

    def __init__(self, path: str | None, keep_bytes: int | None):
        self.path = path
        self.f = None
        if path is not None:
            self.f = open(path, "ab")
            if keep_bytes is not None and self.f.tell() != keep_bytes:
                # Lines past what the state recorded belong to rows it had not saved: they come again.
                self.f.truncate(keep_bytes)
                self.f.seek(keep_bytes)

    @property
    def size(self) -> int:
        return 0 if self.f is None else self.f.tell()

    def write(self, events: list[dict]) -> None:
        if not events:
            return
        for e in events:
            print(self.describe(e), flush=True)
        if self.f is not None:
            self.f.write("".join(json.dumps(e, ensure_ascii=False, allow_nan=False) + "\n" for e in events)
                         .encode("utf-8"))
            self.f.flush()
            os.fsync(self.f.fileno())

    def close(self) -> None:
        if self.f is not None:
            self.f.close()


def _event_line(e: dict) -> str:
    kind = e["event"]
    if kind == "open":
        named = ", ".join(f"{v['name']} ({v['fault']:+.4g})" for v in e["variables"]) or "no variable named"
        return (f"{e['time']}  ALARM {e['test']} {e['statistic']:.4g} >= {e['limit']:.4g} since {e['since']}: "
                f"{named}")
    if kind == "close":
        named = ", ".join(f"{v['name']} ({v['rows']} rows)" for v in e["variables"]) or "no variable named"
        return (f"{e['time']}  clear after {e['duration_rows']} alarmed rows since {e['since']}, "
                f"peak {e['peak']:.4g}: {named}")
    if kind == "missing":
        return f"{e['time']}  MISSING {e['name']}: no value, the rows scored from the other points"
    if kind == "missing_end":
        return f"{e['time']}  {e['name']} back after {e['rows']} rows missing since {e['since']}"
    if kind == "unscored":
        return (f"{e['time']}  UNSCORED: too few values to score a row ({', '.join(e['missing'])} "
                "missing)")
    if kind == "unscored_end":
        return f"{e['time']}  scored again after {e['rows']} rows not scored since {e['since']}"
    return f"{e['from']}  gap: no samples from {e['from']} to {e['to']} ({e['rows']} rows)"


class Watcher:
    """The loop's state: where the next row is, the monitor, the recent statistic for the page."""

    def __init__(self, args: argparse.Namespace):
        import quorvel
        from quorvel._inputs import load_json
        from quorvel.cli_model import model_of

        self.args = args
        self.points = args.points.split(",")
        self.interval = int(args.interval)
        if self.interval <= 0:
            raise ValueError("--interval must be a positive number of milliseconds")
        if args.model is not None:
            model, names = model_of(load_json(args.model), args.model)
        else:
            document = quorvel.get_model_by_ID(args.model_id)
            model, names = model_of(document, f"model {args.model_id}")
        if len(model.get("Train_X_mean", ())) != len(self.points):
            raise ValueError(f"--points names {len(self.points)} points for a model of "
                             f"{len(model.get('Train_X_mean', ()))} variables")
        self.model = model
        kept = self._load_state()
        if kept is not None:
            self.monitor = quorvel.Monitor.restore(model, kept["monitor"], names=self.points)
            self.next_ms = int(kept["next_ms"])
            events_bytes = int(kept["events_bytes"])
        else:
            self.monitor = quorvel.Monitor(model, args.test, method=args.method, alarm_after=args.alarm_after,
                                           clear_after=args.clear_after, names=self.points)
            if args.start:
                self.next_ms = plant_ms(args.start)
            else:
                now = plant_now_ms()
                self.next_ms = now - now % self.interval
            events_bytes = None
        self.until_ms = plant_ms(args.until) if args.until else None
        self.log = EventLog(args.events, events_bytes)
        window = max(1, int(args.page_hours * 3600_000 // self.interval))
        self.recent: collections.deque = collections.deque(maxlen=window)
        self.last_event: dict | None = None

    # ---------------------------------------------------------------- persistence

    def _load_state(self) -> dict | None:
        path = self.args.state
        if path is None or not os.path.exists(path):
            return None
        with open(path, encoding="utf-8") as f:
            try:
                kept = json.load(f)
            except json.JSONDecodeError as e:
                raise ValueError(f"{path}: not a monitor state ({e})") from None
        if kept.get("points") != self.points or kept.get("interval") != self.interval:
            raise ValueError(f"{path}: the state was saved for other points or another interval")
        return kept

    def save(self) -> None:
        if self.args.state is None:
            return
        _write_atomic(self.args.state, json.dumps({
            "points": self.points, "interval": self.interval, "next_ms": self.next_ms, "next": plant_text(self.next_ms),
            "events_bytes": self.log.size, "monitor": self.monitor.state()}, ensure_ascii=False, allow_nan=False))

    # ---------------------------------------------------------------- history

    def _fetch(self, a: int, b: int) -> np.ndarray:
        import quorvel

        x = quorvel.get_history_value(self.args.points, f"{plant_text(a)},{plant_text(b)}", self.interval)
        x = np.asarray(x, dtype=np.float64)
        return x.reshape(0, len(self.points)) if x.size == 0 else x

    def _collect(self, a: int, b: int, now: int) -> list[tuple]:
        """The rows from a to b, in order, as ("rows", a, X) and ("gap", a, b) pieces, ending with
        ("wait", a) where rows have not arrived yet. Only a short answer is split, in halves, to find
        which rows it lacks: the historian gives values without their times."""
        n = (b - a) // self.interval + 1
        x = self._fetch(a, b)
        if x.shape[0] == n:
            return [("rows", a, x)]
        if x.shape[0] == 0 or n == 1:
            old = b < now - self.args.gap_after * 1000
            return [("gap", a, b)] if old else [("wait", a)]
        mid = a + ((n - 1) // 2) * self.interval
        left = self._collect(a, mid, now)
        if left[-1][0] == "wait":
            return left
        return left + self._collect(mid + self.interval, b, now)

    def cycle(self) -> bool:
        """One poll: process what has arrived. False once --until is passed."""
        now = plant_now_ms()
        # A sample is taken as complete one interval after its time.
        rows = min((now - self.interval - self.next_ms) // self.interval + 1, self.args.max_rows)
        end = self.next_ms + (rows - 1) * self.interval
        if self.until_ms is not None:
            end = min(end, self.until_ms)
        if end >= self.next_ms:
            for piece in _joined_gaps(self._collect(self.next_ms, end, now)):
                if piece[0] == "wait":
                    break
                if piece[0] == "gap":
                    _, a, b = piece
                    self.monitor.break_runs()
                    event = {"event": "gap", "from": plant_text(a), "to": plant_text(b),
                             "rows": (b - a) // self.interval + 1}
                    self.log.write([event])
                    self.last_event = event
                    self.next_ms = b + self.interval
                else:
                    _, a, x = piece
                    times = [plant_text(a + i * self.interval) for i in range(x.shape[0])]
                    events = self.monitor.update(x, times)
                    self.log.write(events)
                    if events:
                        self.last_event = events[-1]
                    self._remember(times, x)
                    self.next_ms = a + x.shape[0] * self.interval
                self.save()
        return self.until_ms is None or self.next_ms <= self.until_ms

    def _remember(self, times: list[str], x: np.ndarray) -> None:
        if self.args.page is None:
            return
        self.recent.extend(zip(times, self.monitor.last_statistic.tolist()))

    def write_page(self) -> None:
        if self.args.page is None:
            return
        from quorvel.status_page import status_page

        _write_atomic(self.args.page, status_page(self, refresh=max(1, round(self.args.poll))))

    def close(self) -> None:
        self.log.close()


def _joined_gaps(pieces: list[tuple]) -> list[tuple]:
    """Neighbouring gap pieces as one gap: the halving finds a gap in several parts."""
    out: list[tuple] = []
    for p in pieces:
        if p[0] == "gap" and out and out[-1][0] == "gap":
            out[-1] = ("gap", out[-1][1], p[2])
        else:
            out.append(p)
    return out


def _poll_period(args: argparse.Namespace) -> float:
    return args.poll if args.poll is not None else int(args.interval) / 1000.0


def monitor(args: argparse.Namespace) -> int:
    if (args.model is None) == (args.model_id is None):
        raise ValueError("give either --model MODEL.json or --model-id ID")
    args.poll = _poll_period(args)
    if args.poll <= 0:
        raise ValueError("--poll must be a positive number of seconds")
    # A slow historian must not hold a cycle for the client's default ten minutes.
    os.environ.setdefault("QUORVEL_HTTP_TIMEOUT", str(max(5.0, 2 * args.poll)))

    def on_term(signum, frame):
        raise Stop()

    previous = signal.signal(signal.SIGTERM, on_term)
    watcher = None
    try:
        watcher = Watcher(args)
        backoff = min(0.5, args.poll)
        while True:
            started = time.monotonic()
            try:
                more = watcher.cycle()
                backoff = min(0.5, args.poll)
            except (Stop, KeyboardInterrupt):
                raise
            except Exception as e:  # noqa: BLE001 - the historian's faults are logged, and the loop goes on
                print(f"historian: {type(e).__name__}: {e}; retrying in {backoff:g} s", file=sys.stderr, flush=True)
                time.sleep(backoff)
                backoff = min(2 * backoff, args.poll)
                continue
            watcher.write_page()
            if not more:
                return 0
            time.sleep(max(0.0, args.poll - (time.monotonic() - started)))
    except (Stop, KeyboardInterrupt) as e:
        if watcher is not None:
            watcher.save()
        print("stopped" + (f"; state saved in {args.state}" if args.state else ""), file=sys.stderr)
        return 0 if isinstance(e, Stop) else 130
    finally:
        if watcher is not None:
            watcher.close()
        signal.signal(signal.SIGTERM, previous)


def register(subparsers: Any) -> None:
    p = subparsers.add_parser(
        "monitor", help="watch the plant: score and diagnose new history as it arrives",
        description="Polls the historian for the rows after the last one processed, once per sampling "
                    "interval (or every --poll seconds), scores each row once, in order, and prints an event "
                    "when an alarm opens (with its diagnosis), closes, when a point goes missing or returns, "
                    "or when rows never arrive. Runs until "
                    "Ctrl-C or SIGTERM (or past --until).")
    src = p.add_mutually_exclusive_group()
    src.add_argument("--model-id", metavar="ID", help="the stored model of this id")
    src.add_argument("--model", metavar="MODEL.json", help="a model document (as fit writes it) or a model record")
    p.add_argument("--points", required=True, metavar="P1,P2,...", help="the model's points, in model order")
    p.add_argument("--interval", required=True, type=positive_integer, metavar="MS", help="sampling interval in milliseconds")
    p.add_argument("--test", default="FAI", choices=sorted(TEST_TYPES), help="the statistic (default FAI)")
    p.add_argument("--method", default="rbc", choices=("rbc", "engine"), help="how variables are named (default rbc)")
    p.add_argument("--alarm-after", type=positive_integer, default=3, metavar="N",
                   help="rows at or above the limit in a row that open an alarm (default 3)")
    p.add_argument("--clear-after", type=positive_integer, default=3, metavar="N",
                   help="rows below the limit in a row that close it (default 3)")
    p.add_argument("--events", metavar="EVENTS.jsonl", help="append each event here as a JSON line")
    p.add_argument("--page", metavar="STATUS.html", help="rewrite this status page every cycle")
    p.add_argument("--page-hours", type=float, default=4.0, metavar="H",
                   help="hours of the statistic the page shows (default 4)")
    p.add_argument("--state", metavar="STATE.json", help="keep the state here and resume from it on restart")
    p.add_argument("--poll", type=float, metavar="SECONDS", help="poll period (default: the sampling interval)")
    p.add_argument("--gap-after", type=float, default=60.0, metavar="SECONDS",
                   help="rows still missing this long after their time are a gap (default 60)")
    p.add_argument("--max-rows", type=positive_integer, default=3600, metavar="N",
                   help="rows one request asks for at the most (default 3600)")
    p.add_argument("--start", metavar="TIME", help="the first row's time, YYYY-MM-DD HH:MM:SS (default: now)")
    p.add_argument("--until", metavar="TIME", help="stop after the row of this time (a replay of history)")
    p.set_defaults(func=monitor)
