"""Stand-in for the plant's web services (data cleaning and historian sampling) on loopback.

    python3 devstack/plant_server.py [--host 127.0.0.1] [--port 0]

prints the port once it listens and serves until interrupted or terminated.

In a test:

    with PlantServer() as plant:
        ...  # point the client at plant.address
        plant.requests[-1].params["Constraint"]

Switches for failure cases: set_answer (fixed status, body and content type),
set_delay (answer late), set_drop (close the connection without answering),
set_historian_form ("wrapped" as the historian sends it, or "plain").

Scripted history for a live monitor: set_historian_fault (a bias on one point from a time),
set_historian_gap (samples that never arrive), set_historian_outage (one point's samples that
never arrive, or arrive as null, while the others do), set_historian_clock (answer in real time:
no sample after the stand-in's clock is returned).
"""
from __future__ import annotations

import argparse
import ast
import collections
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import plantdata  # noqa: E402

CLEANING_PATH = "/kivwebapi/kivtime/GetCleaningData"
HISTORIAN_PATH = "/kivwebapi/kivtime/GetSamplingValueArrayFloat"
JSON_TYPE = "application/json; charset=utf-8"
GOOD_QUALITY = 192
BAD_QUALITY = 0
CACHE_BYTES = 200 * 1024 * 1024


@dataclass
class Request:
    """One logged request."""
    method: str
    target: str  # the request target as received (path and raw query)
    path: str
    raw_query: str
    query: list  # decoded (name, value) pairs in their order
    headers: list  # (name, value) pairs in their order
    params: dict = field(default_factory=dict)  # name -> first decoded value
    client_port: int = 0  # the client's end of the connection: requests on one connection share it

    def header(self, name: str):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class BadRequest(Exception):
    pass


def _literal_records(text: str, keys, what: str) -> list:
    """A list of dicts of texts in Python's text form (never evaluated as code)."""
    try:
        value = ast.literal_eval(text)
    except (ValueError, SyntaxError, MemoryError, RecursionError) as exc:
        raise BadRequest(f"{what} is not a list of records: {exc}") from None
    if not isinstance(value, list) or not all(isinstance(r, dict) for r in value):
        raise BadRequest(f"{what} is not a list of records")
    for r in value:
        for key in keys:
            if not isinstance(r.get(key), str):
                raise BadRequest(f"{what}: every record needs the text {key!r}")
    return value


def _int_param(params, name, default=None):
    text = params.get(name)
    if text is None:
        if default is None:
            raise BadRequest(f"missing parameter {name}")
        return default
    try:
        return int(float(text))
    except ValueError:
        raise BadRequest(f"parameter {name} is not a number: {text!r}") from None


def _require(params, *names):
    missing = [n for n in names if n not in params]
    if missing:
        raise BadRequest("missing parameter " + ", ".join(missing))


def cleaning_answer(params: dict) -> dict:
    """The answer of GetCleaningData for decoded query parameters (a JSON-ready dict)."""
    _require(params, "ItemsInfo", "SamplingTimePeriods", "Constraint")
    items = _literal_records(params["ItemsInfo"], ("ItemName", "ClearDeadZone"), "ItemsInfo")
    periods = _literal_records(params["SamplingTimePeriods"], ("StartingTime", "TerminalTime"),
                               "SamplingTimePeriods")
    period_ms = _int_param(params, "SamplingPeriod", plantdata.PERIOD_MS)
    dcount = _int_param(params, "DCount", plantdata.DEFAULT_DCOUNT)
    if period_ms <= 0:
        raise BadRequest("SamplingPeriod must be positive")
    try:
        res = plantdata.clean(
            [(r["ItemName"], r["ClearDeadZone"].strip().lower() == "true") for r in items],
            [(r["StartingTime"], r["TerminalTime"]) for r in periods],
            params["Constraint"], period_ms, dcount)
    except (plantdata.ConstraintError, plantdata.TimeFormatError) as exc:
        raise BadRequest(str(exc)) from None
    return {
        "ClearData": [v.tolist() for v in res["ClearData"]],
        "BeforeCleanSamNum": res["BeforeCleanSamNum"],
        "AfterCleanSamNum": res["AfterCleanSamNum"],
        "Message": "success",
    }


# A historian reads its samples from storage; the stand-in makes them. A short request (a poll
# of the latest samples, point after point) is answered from blocks of samples made once and
# kept, so that it costs a lookup as it would on the historian, not the generator's set-up.
BLOCK = 600             # samples a kept block holds
KEPT_BLOCKS = 8192      # blocks kept at most (about 40 MB)
_blocks: collections.OrderedDict = collections.OrderedDict()
_blocks_lock = threading.Lock()


def recorded_values(name: str, t: np.ndarray, period_ms: int) -> np.ndarray:
    """plantdata.tag_values(name, t) for the sample times t (start, start + period, ...): for a
    short request from kept blocks of BLOCK samples each (the values are a function of each
    sample's time alone, so the same bits)."""
    if t.size == 0 or t.size > BLOCK:
        return plantdata.tag_values(name, t)
    phase = int(t[0]) % period_ms
    first = (int(t[0]) - phase) // period_ms
    parts = []
    for b in range(first // BLOCK, (first + t.size - 1) // BLOCK + 1):
        key = (name, period_ms, phase, b)
        with _blocks_lock:
            block = _blocks.get(key)
            if block is not None:
                _blocks.move_to_end(key)
        if block is None:
            block = plantdata.tag_values(name, phase + (b * BLOCK + np.arange(BLOCK, dtype=np.int64)) * period_ms)
            with _blocks_lock:
                _blocks[key] = block
                while len(_blocks) > KEPT_BLOCKS:
                    _blocks.popitem(last=False)
        parts.append(block)
    at = first - (first // BLOCK) * BLOCK
    return np.concatenate(parts)[at:at + t.size]


def historian_rows(params: dict, script: dict | None = None) -> list:
    """Rows [time text, value, quality] of GetSamplingValueArrayFloat.

    `script` plays a scripted plant: "faults" [(point, bias, start_ms, end_ms or None)],
    "gaps" [(start_ms, end_ms)] of samples that never arrive, "outages" [(point, start_ms, end_ms,
    as_null, value)] of one point's samples that never arrive (or, with as_null, come with `value`
    in place of a number, null by default, and bad quality), "now_ms" (no later sample)."""
    _require(params, "ItemName", "StartingTime", "TerminalTime")
    period_ms = _int_param(params, "SamplingPeriod")
    if period_ms <= 0:
        raise BadRequest("SamplingPeriod must be positive")
    try:
        t = plantdata.sample_times(params["StartingTime"], params["TerminalTime"], period_ms)
    except plantdata.TimeFormatError as exc:
        raise BadRequest(str(exc)) from None
    script = script or {}
    keep = np.ones(t.shape, dtype=bool)
    if script.get("now_ms") is not None:
        keep &= t <= script["now_ms"]
    for g0, g1 in script.get("gaps", ()):
        keep &= ~((t >= g0) & (t <= g1))
    nulls = np.zeros(t.shape, dtype=bool)
    null_value = None
    for point, o0, o1, as_null, value in script.get("outages", ()):
        if point == params["ItemName"]:
            out = (t >= o0) & (t <= o1)
            if as_null:
                nulls |= out
                null_value = value
            else:
                keep &= ~out
    all_values = recorded_values(params["ItemName"], t, period_ms)
    t, nulls, values = t[keep], nulls[keep], all_values[keep]
    for point, bias, f0, f1 in script.get("faults", ()):
        if point == params["ItemName"]:
            values = values + bias * ((t >= f0) & ((t <= f1) if f1 is not None else True))
    return [[s, null_value, BAD_QUALITY] if null else [s, v, GOOD_QUALITY]
            for s, v, null in zip(plantdata.format_times(t), values.tolist(), nulls.tolist())]


def historian_body(rows: list, form: str) -> str:
    text = json.dumps(rows, ensure_ascii=False, allow_nan=False)
    if form == "plain":
        return text
    # The historian wraps the array text in quotes; its clients strip `"[` and `]"`.
    return '"' + text + '"'


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PlantStandIn/1.0"
    # A kept connection's answer goes out at once: with Nagle's algorithm the body, written after
    # the headers, would wait for the client's delayed acknowledgement (40 ms an answer).
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        self.server.owner._opened(self.connection)

    def finish(self):
        try:
            super().finish()
        finally:
            self.server.owner._closed(self.connection)

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        if self.server.owner.verbose:
            sys.stderr.write("plant_server: " + (format % args) + "\n")

    def _record(self) -> Request:
        target = self.path
        path, _, raw_query = target.partition("?")
        query = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
        params = {}
        for k, v in query:
            params.setdefault(k, v)
        req = Request(self.command, target, path, raw_query, query, list(self.headers.items()), params,
                      self.client_address[1])
        self.server.owner._log(req)
        return req

    def _send(self, status: int, body: bytes, content_type: str | None):
        try:
            self.send_response(status)
            if content_type is not None:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            # The client gave up (a time-out test); nothing left to answer.
            self.close_connection = True

    def _send_json(self, status: int, value):
        self._send(status, json.dumps(value, ensure_ascii=False).encode("utf-8"), JSON_TYPE)

    def _handle(self):
        req = self._record()
        owner = self.server.owner
        sw = owner._switches_for(req)
        if sw["delay"]:
            sw["wake"].wait(sw["delay"])
        if sw["drop"]:
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if sw["answer"] is not None:
            status, body, content_type = sw["answer"]
            self._send(status, body, content_type)
            return
        if self.command != "GET":
            self._send_json(405, {"Message": f"The requested resource does not support {self.command}."})
            return
        try:
            if req.path == CLEANING_PATH:
                self._send(200, owner._cleaning_body(req), JSON_TYPE)
            elif req.path == HISTORIAN_PATH:
                body = historian_body(historian_rows(req.params, sw["script"]), sw["historian_form"])
                self._send(200, body.encode("utf-8"), JSON_TYPE)
            else:
                self._send_json(404, {"Message": f"No HTTP resource was found that matches {req.path}."})
        except BadRequest as exc:
            self._send_json(400, {"Message": str(exc)})

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A batch connects from every core at once; with the default backlog of 5 a refused SYN
    # costs its client a second-long retransmission.
    request_queue_size = 128

    def handle_error(self, request, client_address):
        # A client that went away (killed, timed out) is not the stand-in's fault.
        if isinstance(sys.exc_info()[1], (ConnectionResetError, BrokenPipeError)):
            return
        super().handle_error(request, client_address)


class _SharedServer(_Server):
    allow_reuse_port = True


class PlantServer:
    """The stand-in on host:port (port 0: a free port), serving in a background thread."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, verbose: bool = False,
                 share_port: bool = False):
        self.host = host
        self._port = port
        # Several processes may listen on one port (SO_REUSEPORT), the kernel sharing the
        # connections out among them, as a service behind a balancer answers many clients at once.
        self.share_port = share_port
        self.verbose = verbose
        self._lock = threading.Lock()
        self._requests: list[Request] = []
        self._stopping = threading.Event()
        self._wake = threading.Event()  # set to end the delays under way (stop, reset)
        self._httpd = None
        self._thread = None
        self._cache = collections.OrderedDict()
        self._connections = set()
        self.reset()

    # -- life cycle
    def start(self) -> "PlantServer":
        if self._httpd is not None:
            return self
        self._stopping.clear()
        self._wake = threading.Event()
        self._httpd = (_SharedServer if self.share_port else _Server)((self.host, self._port), _Handler)
        self._httpd.owner = self
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        name="plant-server", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._httpd is None:
            return
        self._stopping.set()
        self._wake.set()  # delayed answers go out now
        self._httpd.shutdown()
        self._httpd.server_close()
        self.close_connections()  # a stopped service answers no kept connection either
        self._thread.join(timeout=5)
        self._httpd = None
        self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self) -> int:
        if self._httpd is None:
            raise RuntimeError("the plant stand-in is not running")
        return self._httpd.server_address[1]

    @property
    def address(self) -> str:
        """host:port, the form the cleaning client's setting takes."""
        return f"{self.host}:{self.port}"

    @property
    def url(self) -> str:
        return f"http://{self.address}"

    def _cleaning_body(self, req: Request) -> bytes:
        # The history is a function of the query alone, so a repeated query (benchmarks)
        # is answered from a small cache of recent bodies.
        with self._lock:
            body = self._cache.get(req.raw_query)
            if body is not None:
                self._cache.move_to_end(req.raw_query)
                return body
        body = json.dumps(cleaning_answer(req.params)).encode("utf-8")
        with self._lock:
            self._cache[req.raw_query] = body
            while sum(map(len, self._cache.values())) > CACHE_BYTES and len(self._cache) > 1:
                self._cache.popitem(last=False)
        return body

    # -- connections
    def _opened(self, conn):
        with self._lock:
            self._connections.add(conn)

    def _closed(self, conn):
        with self._lock:
            self._connections.discard(conn)

    @property
    def open_connections(self) -> int:
        with self._lock:
            return len(self._connections)

    def close_connections(self) -> int:
        """Closes every open connection as a service does with its idle kept connections after
        its keep-alive time-out (call it between requests); how many there were."""
        with self._lock:
            conns = list(self._connections)
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return len(conns)

    # -- request log
    def _log(self, req: Request):
        with self._lock:
            self._requests.append(req)

    @property
    def requests(self) -> list:
        with self._lock:
            return list(self._requests)

    def clear_requests(self):
        with self._lock:
            self._requests.clear()

    # -- switches
    def reset(self):
        """Back to normal answers, and an empty request log; answers being delayed go out now."""
        with self._lock:
            self._wake.set()
            self._wake = threading.Event()
            self._answer = None
            self._answer_path = None
            self._delay = 0.0
            self._delay_path = None
            self._drop = False
            self._drop_path = None
            self._drop_matching = None
            self._drops_left = None
            self._historian_form = "wrapped"
            self._faults = []
            self._gaps = []
            self._outages = []
            self._clock = None
            self._requests = []

    def set_answer(self, body=None, status: int = 200, content_type: str | None = JSON_TYPE,
                   path: str | None = None):
        """Answer every request (or those for `path`) with this status and body. A text
        body is encoded in the charset that content_type names (UTF-8 if none); bytes go
        out as they are. A dict or list body is sent as JSON. body=None switches it off."""
        if body is None:
            with self._lock:
                self._answer = None
            return
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False)
        if isinstance(body, str):
            body = body.encode(_charset(content_type))
        with self._lock:
            self._answer = (int(status), bytes(body), content_type)
            self._answer_path = path

    def set_delay(self, seconds: float, path: str | None = None):
        with self._lock:
            self._delay = float(seconds)
            self._delay_path = path

    def set_drop(self, on: bool = True, path: str | None = None, matching: str | None = None,
                 times: int | None = None):
        """Close the connection without any answer; with `matching`, only for requests whose
        decoded query contains that text (one request of many meets a dead service); with
        `times`, only so many requests, then answer again."""
        with self._lock:
            self._drop = bool(on)
            self._drop_path = path
            self._drop_matching = matching
            self._drops_left = times

    def set_historian_form(self, form: str):
        """"wrapped": the array text inside quotes, as the historian sends it;
        "plain": the JSON array itself."""
        if form not in ("wrapped", "plain"):
            raise ValueError("form must be 'wrapped' or 'plain'")
        with self._lock:
            self._historian_form = form

    def set_historian_fault(self, point: str, bias: float, start: str, end: str | None = None):
        """From `start` (to `end`, inclusive, if given) the historian's samples of `point` carry `bias`."""
        f = (point, float(bias), plantdata.parse_time(start), None if end is None else plantdata.parse_time(end))
        with self._lock:
            self._faults.append(f)

    def set_historian_gap(self, start: str, end: str):
        """Samples from `start` to `end` (inclusive) never arrive: the historian leaves them out."""
        with self._lock:
            self._gaps.append((plantdata.parse_time(start), plantdata.parse_time(end)))

    def set_historian_outage(self, point: str, start: str, end: str, as_null: bool = False, value=None):
        """From `start` to `end` (inclusive) the historian has no samples of `point` (with
        `as_null`: it answers them with `value`, null unless given, in place of a number, and bad
        quality); the other points answer."""
        with self._lock:
            self._outages.append((point, plantdata.parse_time(start), plantdata.parse_time(end), bool(as_null), value))

    def set_historian_clock(self, start: str | None = None, speed: float = 1.0):
        """Answer as a live plant: the clock starts at `start` (plant time) now and runs `speed`
        times as fast as the wall clock; no sample after it is returned. start=None: off."""
        with self._lock:
            if start is None:
                self._clock = None
            else:
                self._clock = (plantdata.parse_time(start), time.monotonic(), float(speed))

    def historian_now(self) -> int | None:
        """The clock of set_historian_clock, ms of plant time, or None when it is off."""
        with self._lock:
            clock = self._clock
        return None if clock is None else self._clock_ms(clock)

    def _switches_for(self, req: Request) -> dict:
        path = req.path

        def applies(p):
            return p is None or p == path

        def matches(text):
            return text is None or text in urllib.parse.unquote_plus(req.raw_query)

        with self._lock:
            drop = self._drop and applies(self._drop_path) and matches(self._drop_matching)
            if drop and self._drops_left is not None:
                self._drops_left -= 1
                self._drop = self._drops_left > 0
            return {
                "answer": self._answer if self._answer is not None and applies(self._answer_path) else None,
                "delay": self._delay if applies(self._delay_path) else 0.0,
                "wake": self._wake,
                "drop": drop,
                "historian_form": self._historian_form,
                "script": {"faults": list(self._faults), "gaps": list(self._gaps), "outages": list(self._outages),
                           "now_ms": None if self._clock is None else self._clock_ms(self._clock)},
            }

    @staticmethod
    def _clock_ms(clock) -> int:
        t0, wall0, speed = clock
        return int(t0 + (time.monotonic() - wall0) * 1000.0 * speed)


def _charset(content_type: str | None) -> str:
    if content_type:
        for part in content_type.split(";")[1:]:
            name, _, value = part.strip().partition("=")
            if name.strip().lower() == "charset" and value.strip():
                return value.strip().strip('"')
    return "utf-8"


def main(argv=None):
    ap = argparse.ArgumentParser(description="Plant web services stand-in (loopback).")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--verbose", action="store_true", help="log requests to stderr")
    ap.add_argument("--processes", type=int, default=1, metavar="N",
                    help="answer from N processes on one port, for load: each keeps its own state, so "
                         "outages and the request log set through one process are not the others'")
    args = ap.parse_args(argv)

    shared = args.processes > 1
    server = PlantServer(args.host, args.port, verbose=args.verbose, share_port=shared).start()
    helpers = [_helper_process(args, server.port) for _ in range(args.processes - 1)]
    done = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: done.set())
    # The port first (what starters read), then the helpers' pids (to count their CPU).
    print(server.port, flush=True)
    print(" ".join(str(h.pid) for h in helpers), flush=True)
    try:
        while not done.wait(0.5):
            pass
    finally:
        for h in helpers:
            h.terminate()
        for h in helpers:
            try:
                h.wait(timeout=5)
            except subprocess.TimeoutExpired:
                h.kill()
        server.stop()


def _helper_process(args, port):
    """One more process answering on `port`; it ends when this one does (its stdin closes)."""
    cmd = [sys.executable, os.path.abspath(__file__), "--helper-of", str(os.getpid()),
           "--host", args.host, "--port", str(port)] + (["--verbose"] if args.verbose else [])
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)


def helper_main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper-of", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args(argv)
    server = PlantServer(args.host, args.port, verbose=args.verbose, share_port=True).start()
    try:
        sys.stdin.read()  # the parent's end closes when it exits, however it exits
    finally:
        server.stop()


if __name__ == "__main__":
    if "--helper-of" in sys.argv[1:]:
        helper_main(sys.argv[1:])
    else:
        main()
