"""`quorvel monitor`: watch a live plant, scoring and diagnosing new history as it arrives.

    quorvel monitor (--model-id ID | --model MODEL.json) [--points P1,P2,...] --interval MS
                    [--test FAI] [--limit L] [--method rbc] [--alarm-after 3] [--clear-after 3]
                    [--events EVENTS.jsonl] [--page STATUS.html] [--state STATE.json]
                    [--poll SECONDS] [--start TIME] [--until TIME]

Each cycle asks the historian (`get_history_value`) for the rows after the last one processed,
scores each row once, in order, and prints the events they cause. With --state a restart
resumes after the last processed row: the events file is cut back to the length the state
recorded, so a row's events are written once even if the process died between the two writes.
The monitor takes a row only once its events are on disk: a write that fails (a full disk) is cut
back and retried, and the rows with it.
"""
from __future__ import annotations

import argparse
import calendar
import collections
import contextlib
import itertools
import json
import math
import os
import signal
import sys
import time
from collections.abc import Callable
from typing import Any

import numpy as np

from quorvel._inputs import TEST_TYPES, positive_integer

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
KEPT_RECENT = 1500  # rows of the page's chart the state keeps across a restart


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


class Stop(BaseException):
    """SIGTERM: end the loop as Ctrl-C does (and, like it, never taken for a failure to retry)."""


class Fault(Exception):
    """A failure the loop survives and retries, named by where it happened (the historian, the
    events file, the state file), with the error that caused it."""

    def __init__(self, where: str, cause: BaseException):
        super().__init__(f"{where}: {type(cause).__name__}: {cause}")
        self.cause = cause


class Advisory:
    """A write that may fail without stopping anything (a status page): its failure is said
    once, and its end once."""

    def __init__(self, what: str, goes_on: str):
        self.what, self.goes_on, self.failure = what, goes_on, None

    def write(self, write) -> None:
        try:
            write()
        except OSError as e:
            failure = f"{self.what}: {type(e).__name__}: {e}"
            if failure != self.failure:
                print(f"{failure}; {self.goes_on}", file=sys.stderr, flush=True)
            self.failure = failure
            return
        if self.failure is not None:
            print(f"{self.what}: written again", file=sys.stderr, flush=True)
            self.failure = None


def _write_atomic(path: str, text: str) -> None:
    """Write and rename, with fsync, so that a kill at any instant leaves the old or the new file
    whole; a failed write leaves the old file and no temporary one."""
    tmp = f"{path}.tmp{os.getpid()}"
    try:
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise
    dfd = os.open(os.path.dirname(os.path.abspath(path)), os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


class EventLog:
    """Events: a JSON line each, written (and synced) to the events file, then a line on stdout.

    `size` is the length of the events known to be on disk. A write that fails (a full disk, an
    I/O error) is cut back to it, so the file never keeps part of a batch and the same events
    written again appear once."""

    # An event as a line for people (a subclass may say it otherwise).
    describe = staticmethod(lambda e: _event_line(e))

    def __init__(self, path: str | None, keep_bytes: int | None, state_path: str | None = None):
        self.path = path
        self.fd: int | None = None
        self.size = 0
        if path is None:
            return
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            on_disk = os.fstat(self.fd).st_size
            if keep_bytes is not None and on_disk < keep_bytes:
                # Padding it would put NUL bytes in a JSON-lines file; starting afresh would lose
                # the alarms it held. Neither is the monitor's choice to make.
                raise ValueError(
                    f"{path} holds {on_disk} bytes of events but the state {state_path} recorded {keep_bytes}: "
                    "the events file was cut, replaced or lost. Put the whole file back, or move the state "
                    "file away to start afresh (the rows from now on)")
            if keep_bytes is not None and on_disk > keep_bytes:
                # Lines past what the state recorded belong to rows it had not saved: they come again.
                os.ftruncate(self.fd, keep_bytes)
            self.size = on_disk if keep_bytes is None else keep_bytes
        except BaseException:
            os.close(self.fd)
            raise

    def write(self, events: list[dict]) -> None:
        if not events:
            return
        if self.fd is not None:
            data = "".join(json.dumps(e, ensure_ascii=False, allow_nan=False) + "\n" for e in events).encode("utf-8")
            try:
                if os.fstat(self.fd).st_size != self.size:
                    os.ftruncate(self.fd, self.size)  # what a failed write left behind
                done = 0
                while done < len(data):
                    done += os.pwrite(self.fd, data[done:], self.size + done)
                os.fsync(self.fd)
            except OSError as e:
                with contextlib.suppress(OSError):
                    os.ftruncate(self.fd, self.size)
                raise Fault(f"events file {self.path}", e) from e
            self.size += len(data)
        for e in events:
            print(self.describe(e), flush=True)

    def close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def rows(n: int) -> str:
    """A count of rows as people say it: "1 row", "2 rows"."""
    return f"{n} row" if n == 1 else f"{n} rows"


def _event_line(e: dict) -> str:
    kind = e["event"]
    if kind == "open":
        named = ", ".join(f"{v['name']} ({v['fault']:+.4g})" for v in e["variables"]) or "no variable named"
        return (f"{e['time']}  ALARM {e['test']} {e['statistic']:.4g} >= {e['limit']:.4g} since {e['since']}: "
                f"{named}")
    if kind == "close":
        named = ", ".join(f"{v['name']} ({rows(v['rows'])})" for v in e["variables"]) or "no variable named"
        return (f"{e['time']}  clear after {rows(e['duration_rows'])} alarmed since {e['since']}, "
                f"peak {e['peak']:.4g}: {named}")
    if kind == "missing":
        return f"{e['time']}  MISSING {e['name']}: no value, the rows scored from the other points"
    if kind == "missing_end":
        return f"{e['time']}  {e['name']} back after {rows(e['rows'])} missing since {e['since']}"
    if kind == "unscored":
        return (f"{e['time']}  UNSCORED: too few values to score a row ({', '.join(e['missing'])} "
                "missing)")
    if kind == "unscored_end":
        return f"{e['time']}  scored again after {rows(e['rows'])} not scored since {e['since']}"
    return f"{e['from']}  gap: no samples from {e['from']} to {e['to']} ({rows(e['rows'])})"


class Watcher:
    """The loop's state: where the next row is, the monitor, the recent statistic for the page."""

    def __init__(self, args: argparse.Namespace):
        import quorvel
        from quorvel._inputs import model_from

        self.args = args
        self.interval = int(args.interval)
        if self.interval <= 0:
            raise ValueError("--interval must be a positive number of milliseconds")
        model, names, self.source = model_from(args.model, args.model_id)
        m = len(model.get("Train_X_mean", ()))
        if args.points is not None:
            self.points = args.points.split(",")
        else:
            self.points = names
            if self.points is None:
                raise ValueError(f"{self.source} does not name its points: give --points")
        if len(self.points) != m:
            raise ValueError(f"--points names {len(self.points)} points for a model of {m} variables")
        self.model = model
        self.gap: list[int] | None = None  # [first, last] ms of rows missing so far, not yet an event
        kept = self._load_state()
        if kept is not None:
            try:
                self.monitor = quorvel.Monitor.restore(model, kept["monitor"], names=self.points)
            except ValueError as e:
                raise ValueError(f"{args.state}: {e}".replace("state member '", "state member 'monitor.")) from None
            self.next_ms = kept["next_ms"]
            self.gap = kept.get("gap")
            events_bytes = kept["events_bytes"]
        else:
            self.monitor = quorvel.Monitor(model, args.test, method=args.method, alarm_after=args.alarm_after,
                                           clear_after=args.clear_after, names=self.points, limit=args.limit)
            if args.start:
                self.next_ms = plant_ms(args.start)
            else:
                now = plant_now_ms()
                self.next_ms = now - now % self.interval
            events_bytes = None
        self.until_ms = plant_ms(args.until) if args.until else None
        self.log = EventLog(args.events, events_bytes, args.state)
        window = max(1, int(args.page_hours * 3600_000 // self.interval))
        self.recent: collections.deque = collections.deque(maxlen=window)
        if kept is not None and args.page is not None:
            # the chart goes on from where the last run left it
            self.recent.extend((t, math.nan if v is None else float(v)) for t, v in kept.get("recent") or ())
        self.last_event: dict | None = None
        self.unsaved = False     # the state in memory is ahead of the state file
        self.behind = False      # the last cycle stopped at --max-rows with more rows due
        self.page_writer = Advisory(f"status page {args.page}", "the monitor goes on, and writes the page again "
                                                                "next cycle")

    # ---------------------------------------------------------------- persistence

    def _load_state(self) -> dict | None:
        path = self.args.state
        if path is None or not os.path.exists(path):
            return None
        try:
            with open(path, "rb") as f:
                kept = json.loads(f.read().decode("utf-8"))
        except UnicodeDecodeError as e:
            raise ValueError(f"{path}: not a monitor state (not UTF-8 text: {e.reason} at byte {e.start})") from None
        except json.JSONDecodeError as e:
            raise ValueError(f"{path}: not a monitor state ({e})") from None
        if not isinstance(kept, dict):
            raise ValueError(f"{path}: not a monitor state (a JSON {type(kept).__name__}, not an object)")
        for key in ("points", "interval", "next_ms", "events_bytes", "monitor"):
            if key not in kept:
                raise ValueError(f"{path}: not a monitor state: it has no member {key!r}")
        if kept["points"] != self.points or kept["interval"] != self.interval:
            raise ValueError(f"{path}: the state was saved for other points or another interval")
        for key in ("next_ms", "events_bytes"):
            v = kept[key]
            if isinstance(v, bool) or not isinstance(v, int) or v < 0:
                raise ValueError(f"{path}: state member {key!r}: {v!r} is not a whole number of at least 0")
        if not isinstance(kept["monitor"], dict):
            raise ValueError(f"{path}: state member 'monitor': {kept['monitor']!r} is not an object")
        recent = kept.get("recent")
        if recent is not None and not (isinstance(recent, list) and all(
                isinstance(r, list) and len(r) == 2 and isinstance(r[0], str)
                and (r[1] is None or (isinstance(r[1], (int, float)) and not isinstance(r[1], bool))) for r in recent)):
            raise ValueError(f"{path}: state member 'recent': not a list of [time, statistic] pairs")
        gap = kept.get("gap")
        if gap is not None and not (isinstance(gap, list) and len(gap) == 2 and all(
                isinstance(v, int) and not isinstance(v, bool) for v in gap) and gap[0] <= gap[1] < kept["next_ms"]):
            raise ValueError(f"{path}: state member 'gap': {gap!r} is not the first and last time of missing rows")
        return kept

    def save(self) -> None:
        self.unsaved = True
        if self.args.state is None:
            self.unsaved = False
            return
        kept = {"points": self.points, "interval": self.interval, "next_ms": self.next_ms,
                "next": plant_text(self.next_ms), "events_bytes": self.log.size, "gap": self.gap,
                "monitor": self.monitor.state()}
        if self.args.page is not None:
            # The page's last rows (as many as its chart shows at most), so that a restart does not
            # start it empty; a row not scored is null.
            kept["recent"] = [[t, v if math.isfinite(v) else None]
                              for t, v in itertools.islice(self.recent, max(0, len(self.recent) - KEPT_RECENT), None)]
        text = json.dumps(kept, ensure_ascii=False, allow_nan=False)
        try:
            _write_atomic(self.args.state, text)
        except OSError as e:
            raise Fault(f"state file {self.args.state}", e) from e
        self.unsaved = False

    # ---------------------------------------------------------------- history

    def _fetch(self, a: int, b: int) -> np.ndarray:
        import quorvel

        try:
            x = quorvel.get_history_value(",".join(self.points), f"{plant_text(a)},{plant_text(b)}", self.interval)
            x = np.asarray(x, dtype=np.float64)
        except Exception as e:  # noqa: BLE001 - whatever the historian did, the loop asks again
            raise Fault("historian", e) from e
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
        if self.unsaved:
            self.save()  # a state file that could not be written last time
        now = plant_now_ms()
        # A sample is taken as complete one interval after its time.
        due = (now - self.interval - self.next_ms) // self.interval + 1
        rows = min(due, self.args.max_rows)
        end = self.next_ms + (rows - 1) * self.interval
        if self.until_ms is not None:
            end = min(end, self.until_ms)
        self.behind = False
        if end >= self.next_ms:
            waiting = False
            for piece in _joined_gaps(self._collect(self.next_ms, end, now)):
                if piece[0] == "wait":
                    waiting = True
                    break
                if piece[0] == "gap":
                    self._missing(piece[1], piece[2])
                else:
                    self._rows(piece[1], piece[2])
                self.save()
            self.behind = not waiting and due > rows and (self.until_ms is None or end < self.until_ms)
        more = self.until_ms is None or self.next_ms <= self.until_ms
        if not more and self.gap is not None:
            self.end_gap()  # the replay ends inside a gap: it ends there too
        return more

    def _missing(self, a: int, b: int) -> None:
        """Rows a to b never came: one gap, whatever the polls that find it, until rows come again."""
        if self.gap is None:
            self.gap = [a, b]
            self.monitor.break_runs()
            print(f"{plant_text(a)}  no samples since then: a gap, until rows come again", file=sys.stderr, flush=True)
        else:
            self.gap[1] = b
        self.next_ms = b + self.interval

    def _gap_event(self) -> dict:
        a, b = self.gap
        return {"event": "gap", "from": plant_text(a), "to": plant_text(b), "rows": (b - a) // self.interval + 1}

    def end_gap(self) -> None:
        self.log.write([self._gap_event()])
        self.last_event, self.gap = self._gap_event(), None
        self.save()

    def _rows(self, a: int, x: np.ndarray) -> None:
        """Rows from time a on: scored, their events made durable, and only then taken. A row the
        monitor refuses is named and passed over; the rows around it go on."""
        times = [plant_text(a + i * self.interval) for i in range(x.shape[0])]
        try:
            pending = self.monitor.advance(x, times)
        except ValueError as e:
            if x.shape[0] > 1:
                half = x.shape[0] // 2
                self._rows(a, x[:half])
                self._rows(a + half * self.interval, x[half:])
                return
            print(f"{times[0]}  row not scored: {e}", file=sys.stderr, flush=True)
            self.monitor.break_runs()
            self.next_ms = a + self.interval
            return
        events = ([self._gap_event()] if self.gap is not None else []) + pending.events
        self.log.write(events)
        pending.commit()
        self.gap = None
        if events:
            self.last_event = events[-1]
        self._remember(times)
        self.next_ms = a + x.shape[0] * self.interval

    def _remember(self, times: list[str]) -> None:
        if self.args.page is None:
            return
        self.recent.extend(zip(times, self.monitor.last_statistic.tolist()))

    def write_page(self) -> None:
        """The page is advisory: a failure to write it is said once (and its end once), and the
        monitor goes on."""
        if self.args.page is None:
            return
        from quorvel.status_page import status_page

        self.page_writer.write(lambda: _write_atomic(self.args.page,
                                                     status_page(self.monitor, self.recent, self.last_event,
                                                                 refresh=max(1, round(self.args.poll)))))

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


def _started_line(watcher: Watcher) -> str:
    mon, args = watcher.monitor, watcher.args
    where = [f"events to {args.events}" if args.events else "events on standard output only"]
    if args.state:
        where.append(f"state in {args.state}")
    if args.page:
        where.append(f"page {args.page}")
    resumed = f"resuming after {mon.rows_seen} rows" if mon.rows_seen else "starting"
    until = f" until {args.until}" if args.until else ""
    return (f"monitor: {watcher.source}, {len(watcher.points)} points, {mon.test_type} limit {mon.limit:.6g}; {resumed} at "
            f"{plant_text(watcher.next_ms)}{until}, a row every {watcher.interval / 1000:g} s; {', '.join(where)}")


def poll_loop(poll: float, cycle: Callable[[], bool], after: Callable[[], None], behind: Callable[[], bool],
              before: Callable[[], None] = lambda: None) -> None:
    """The loop of `monitor` and `watch`, until `cycle()` says no rows are to come: every `poll`
    seconds `before()`, `cycle()` and, once it went through, `after()`; at once again while
    `behind()` (rows already due: a replay, a catch-up)."""
    backoff = min(0.5, poll)
    while True:
        started = time.monotonic()
        before()
        try:
            more = cycle()
            backoff = min(0.5, poll)
        except Fault as e:
            # The historian's faults and the disk's are said as what they are, and retried with a
            # backoff up to the poll period: the rows not yet taken come again, and nothing they
            # caused was kept.
            print(f"{e}; retrying in {backoff:g} s", file=sys.stderr, flush=True)
            time.sleep(backoff)
            backoff = min(2 * backoff, poll)
            continue
        after()
        if not more:
            return
        if not behind():
            time.sleep(max(0.0, poll - (time.monotonic() - started)))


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
        print(_started_line(watcher), file=sys.stderr, flush=True)
        poll_loop(args.poll, watcher.cycle, watcher.write_page, lambda: watcher.behind)
        return 0
    except (Stop, KeyboardInterrupt) as e:
        saved = ""
        if watcher is not None:
            try:
                if watcher.gap is not None and args.state is None:
                    watcher.end_gap()  # nothing would carry it over: it ends here
                watcher.save()
                saved = f"; state saved in {args.state}" if args.state else ""
            except Fault as failure:
                saved = f"; the state could not be saved ({failure}): a restart repeats the rows since it last was"
        print("stopped" + saved, file=sys.stderr)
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
    p.add_argument("--points", metavar="P1,P2,...",
                   help="the model's points, in model order (default: the point names the model document holds)")
    p.add_argument("--interval", required=True, type=positive_integer, metavar="MS", help="sampling interval in milliseconds")
    p.add_argument("--test", default="FAI", choices=sorted(TEST_TYPES), help="the statistic (default FAI)")
    p.add_argument("--limit", type=float, metavar="L",
                   help="the statistic's limit (default: the model's own, e.g. FAICUL_99 for FAI)")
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
