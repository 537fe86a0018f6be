"""Synthetic plant history and the cleaning rules of the data-cleaning stand-in.

The history of a coal-fired unit ("U2"): a few latent factors (unit load, ambient and
coal quality, combustion balance) drive the process measurements as linear mixtures plus
measurement noise; equipment status signals and trip signals are mostly steady, with
occasional outages, unit trips and frozen (dead) measurement stretches.

Every value is a function of the tag name and the absolute sample time only, so any
request for the same tag and time gets the same value, whatever the period boundaries.
Tags outside the catalogue get a generic signal derived from their name.
"""
from __future__ import annotations

import calendar
import functools
import hashlib
import re
import time
from dataclasses import dataclass

import numpy as np

PERIOD_MS = 300000
DEFAULT_DCOUNT = 6
TIME_FORMAT = "%Y-%m-%d %H:%M:%S"

N_FACTORS = 3


@dataclass(frozen=True)
class ProcessTag:
    name: str
    unit: str
    mean: float
    std: float
    loadings: tuple  # on the latent factors (load, ambient/coal, combustion)
    noise: float  # measurement noise, same scale as the loadings
    decimals: int
    trip_level: float | None  # value while the unit is tripped (None: unaffected)


# The sample's fourteen measurements. The population mean and standard deviation of each
# tag are `mean` and `std` (outside trips and frozen stretches).
PROCESS_TAGS = [
    ProcessTag("U2GEN:JT0101", "MW", 228.0, 34.0, (1.0, 0.0, 0.0), 0.08, 2, 0.0),
    ProcessTag("U2FW:FT2012", "t/h", 62.0, 16.0, (0.6, 0.3, 0.25), 0.6, 2, 0.0),
    ProcessTag("U2MS:PT3001", "MPa", 16.1, 0.9, (0.95, 0.05, 0.0), 0.2, 3, 1.2),
    ProcessTag("U2MS:TE3003", "degC", 538.0, 2.6, (0.3, 0.1, 0.25), 0.6, 2, 420.0),
    ProcessTag("U2RH:TE3105", "degC", 536.0, 3.5, (0.45, 0.2, 0.3), 0.5, 2, 400.0),
    ProcessTag("U2FW:TE2015", "degC", 268.0, 6.0, (0.95, 0.1, 0.0), 0.15, 2, 150.0),
    ProcessTag("U2BLR:FT1102", "t/h", 112.0, 15.0, (0.9, 0.35, 0.1), 0.2, 2, 0.0),
    ProcessTag("U2AIR:FT4001", "t/h", 905.0, 110.0, (0.85, 0.1, 0.35), 0.2, 1, 260.0),
    ProcessTag("U2FG:AT4105", "%", 3.6, 0.45, (-0.4, 0.1, 0.7), 0.35, 3, 17.0),
    ProcessTag("U2FG:TE4210", "degC", 131.0, 4.5, (0.5, 0.6, 0.25), 0.3, 2, 95.0),
    ProcessTag("U2CND:PT5001", "kPa", 5.4, 0.8, (0.4, 0.85, 0.0), 0.2, 3, 8.0),
    ProcessTag("U2BLR:PT1020", "Pa", -85.0, 22.0, (0.0, 0.0, 0.3), 0.9, 1, -40.0),
    ProcessTag("U2TB:TE6012", "degC", 76.0, 1.8, (0.3, 0.7, 0.0), 0.4, 2, 45.0),
    ProcessTag("U2CW:TE5102", "degC", 19.5, 3.2, (0.0, 1.0, 0.0), 0.12, 2, None),
]
PROCESS = {t.name: t for t in PROCESS_TAGS}
SAMPLE_POINTS = [t.name for t in PROCESS_TAGS]

# Unit trip and breaker signals: 1 while the unit is tripped, otherwise 0.
TRIP_TAGS = ["U2ETS:ZS0901", "U2FSSS:XS1001", "U2GEN:XS0703"]
# Running / in-auto signals: 1 while running, 0 during an outage of that equipment.
# The coordinated control (U2DCS:XB0001) leaves auto during a trip and the restart.
RUN_TAGS = ["U2DCS:XB0001", "U2FW:XB2101", "U2FW:XB2102", "U2BLR:XB1201", "U2AIR:XB4011",
            "U2AIR:XB4012", "U2FG:XB4111", "U2FG:XB4112", "U2CND:XB5201", "U2CW:XB5301"]
CONTROL_AUTO_TAG = "U2DCS:XB0001"

# Events, in seconds.
TRIP_BLOCK = 86400.0  # at most one trip per day
TRIP_PROB = 0.03
TRIP_MIN, TRIP_MAX = 2 * 3600.0, 8 * 3600.0
RESTART = 4 * 3600.0  # ramp back to normal after a trip
OUTAGE_BLOCK = 86400.0
OUTAGE_PROB = 0.05
OUTAGE_MIN, OUTAGE_MAX = 3600.0, 5 * 3600.0
FREEZE_BLOCK = 6 * 3600.0  # frozen measurement stretches
FREEZE_PROB = 0.02
FREEZE_MIN, FREEZE_MAX = 40 * 60.0, 120 * 60.0


# ---------------------------------------------------------------- hashing and time

_M64 = np.uint64(0xFFFFFFFFFFFFFFFF)


def _seed(*parts) -> np.uint64:
    h = hashlib.blake2b("\x1f".join(str(p) for p in parts).encode("utf-8"), digest_size=8)
    return np.uint64(int.from_bytes(h.digest(), "little"))


def _mix(x: np.ndarray) -> np.ndarray:
    """splitmix64 finaliser, element-wise on uint64 (wrap-around is intended)."""
    with np.errstate(over="ignore"):
        x = x.astype(np.uint64, copy=True)
        x ^= x >> np.uint64(30)
        x *= np.uint64(0xBF58476D1CE4E5B9)
        x ^= x >> np.uint64(27)
        x *= np.uint64(0x94D049BB133111EB)
        x ^= x >> np.uint64(31)
    return x


def _uniform(seed: np.uint64, keys: np.ndarray, stream: int = 0) -> np.ndarray:
    """Uniform [0, 1) numbers, one per integer key, fixed by the seed and the stream."""
    with np.errstate(over="ignore"):
        k = keys.astype(np.int64).view(np.uint64) * np.uint64(0x9E3779B97F4A7C15)
        k ^= seed + np.uint64(stream) * np.uint64(0xD1B54A32D192ED03)
    return (_mix(k) >> np.uint64(11)).astype(np.float64) * (1.0 / 9007199254740992.0)


def _normal(seed: np.uint64, keys: np.ndarray, stream: int = 0) -> np.ndarray:
    u1 = _uniform(seed, keys, 2 * stream)
    u2 = _uniform(seed, keys, 2 * stream + 1)
    return np.sqrt(-2.0 * np.log1p(-u1)) * np.cos(2.0 * np.pi * u2)


class TimeFormatError(ValueError):
    pass


@functools.lru_cache(maxsize=4096)
def parse_time(text: str) -> int:
    """Milliseconds since 1970-01-01 of a plant time text (plant local time, no zone).
    Kept for the texts seen last: a poll of many points asks the same two times of each."""
    t = str(text).strip()
    for fmt in (TIME_FORMAT, "%Y-%m-%dT%H:%M:%S", "%Y/%m/%d %H:%M:%S", "%Y-%m-%d %H:%M"):
        try:
            return calendar.timegm(time.strptime(t, fmt)) * 1000
        except ValueError:
            continue
    raise TimeFormatError(f"invalid time {text!r}, expected YYYY-MM-DD HH:MM:SS")


def format_times(t_ms: np.ndarray) -> list:
    texts = np.datetime_as_string(np.asarray(t_ms, dtype=np.int64).astype("datetime64[ms]").astype("datetime64[s]"))
    return [s.replace("T", " ") for s in texts.tolist()]


def sample_times(start: str, end: str, period_ms: int = PERIOD_MS) -> np.ndarray:
    """Sample times in ms: start, start + period, ... up to and including end."""
    if period_ms <= 0:
        raise ValueError("the sampling period must be positive")
    t0, t1 = parse_time(start), parse_time(end)
    if t1 < t0:
        return np.zeros(0, dtype=np.int64)
    n = (t1 - t0) // period_ms + 1
    return t0 + np.arange(n, dtype=np.int64) * period_ms


# ---------------------------------------------------------------- latent factors

def _build_factor_spectra():
    rng = np.random.RandomState(19531031)
    spectra = []
    # (shortest, longest period in hours) per factor: load moves over hours to days,
    # ambient and coal quality over a day to a week, combustion over tens of minutes.
    for lo, hi in ((1.5, 96.0), (12.0, 240.0), (0.3, 12.0)):
        periods = np.exp(rng.uniform(np.log(lo), np.log(hi), 16)) * 3600.0
        amps = np.sqrt(periods / periods.max()) * rng.uniform(0.5, 1.0, 16)
        phases = rng.uniform(0.0, 2.0 * np.pi, 16)
        spectra.append((2.0 * np.pi / periods, amps, phases))
    return spectra


_SPECTRA = _build_factor_spectra()
_DAY = 86400.0
_LOAD_KNOT = 2 * 3600.0  # load set-point changes every two hours
_LOAD_SEED = _seed("U2", "load set-point")


def latent_factors(t_ms: np.ndarray) -> np.ndarray:
    """The unit's latent factors at the given times, shape (n, 3), each of unit variance."""
    t = np.asarray(t_ms, dtype=np.float64) / 1000.0
    out = np.empty((t.size, N_FACTORS))
    for j, (omega, amps, phases) in enumerate(_SPECTRA):
        f = np.zeros(t.size)
        for w, a, p in zip(omega, amps, phases):
            f += a * np.sin(w * t + p)
        var = 0.5 * float(np.sum(amps ** 2))
        if j == 0:
            # Demand: a daily cycle (high by day, low at night) and set-point ramps.
            hour = (t % _DAY) / _DAY * 2.0 * np.pi
            f += 1.1 * np.sin(hour - 2.0) + 0.35 * np.sin(2.0 * hour + 0.7)
            var += 0.5 * (1.1 ** 2 + 0.35 ** 2)
            k = np.floor(t / _LOAD_KNOT)
            w = t / _LOAD_KNOT - k
            ki = k.astype(np.int64)
            knots0 = _normal(_LOAD_SEED, ki)
            knots1 = _normal(_LOAD_SEED, ki + 1)
            f += 0.9 * ((1.0 - w) * knots0 + w * knots1)
            var += 0.81 * 2.0 / 3.0
        out[:, j] = f / np.sqrt(var)
    return out


# ---------------------------------------------------------------- events

def _windows(seed, t, block, prob, dmin, dmax):
    """Per block of `block` seconds, with probability `prob`, one window inside it.
    Returns (inside mask, window start, window end) per time."""
    blocks, at = np.unique(np.floor(t / block).astype(np.int64), return_inverse=True)
    hit = (_uniform(seed, blocks, 0) < prob)[at]
    dur = (dmin + (dmax - dmin) * _uniform(seed, blocks, 1))
    start = (blocks * block + (block - dur) * _uniform(seed, blocks, 2))[at]
    end = start + dur[at]
    inside = hit & (t >= start) & (t < end)
    return inside, start, end


_TRIP_SEED = _seed("U2", "unit trip")


def _trip_state(t):
    """(tripped mask, restart weight in [0, 1): 0 just after the trip, 1 when back)."""
    tripped, _, _ = _windows(_TRIP_SEED, t, TRIP_BLOCK, TRIP_PROB, TRIP_MIN, TRIP_MAX)
    # A restart ramp follows the end of a trip in this block or the previous one.
    weight = np.ones(t.size)
    for shift in (0, 1):
        blocks, at = np.unique(np.floor(t / TRIP_BLOCK).astype(np.int64) - shift, return_inverse=True)
        hit = (_uniform(_TRIP_SEED, blocks, 0) < TRIP_PROB)[at]
        dur = TRIP_MIN + (TRIP_MAX - TRIP_MIN) * _uniform(_TRIP_SEED, blocks, 1)
        end = (blocks * TRIP_BLOCK + (TRIP_BLOCK - dur) * _uniform(_TRIP_SEED, blocks, 2) + dur)[at]
        ramp = hit & (t >= end) & (t < end + RESTART)
        weight = np.where(ramp, np.minimum(weight, (t - end) / RESTART), weight)
    weight = np.where(tripped, 0.0, weight)
    return tripped, weight


# ---------------------------------------------------------------- signals

class _Clock:
    """Sample times with the unit-wide quantities computed once per request."""

    def __init__(self, t_ms):
        self.t_ms = np.asarray(t_ms, dtype=np.int64)
        self.t = self.t_ms.astype(np.float64) / 1000.0
        self._factors = None
        self._trip = None

    @property
    def factors(self):
        if self._factors is None:
            self._factors = latent_factors(self.t_ms)
        return self._factors

    @property
    def trip(self):
        if self._trip is None:
            self._trip = _trip_state(self.t)
        return self._trip


def _process_values(tag: ProcessTag, clock: _Clock) -> np.ndarray:
    frozen, fstart, _ = _windows(_seed(tag.name, "freeze"), clock.t, FREEZE_BLOCK, FREEZE_PROB,
                                 FREEZE_MIN, FREEZE_MAX)
    v = _live_values(tag, clock)
    if frozen.any():
        # A frozen measurement repeats the value it had when it froze.
        v[frozen] = _live_values(tag, _Clock(np.floor(fstart[frozen] * 1000.0).astype(np.int64)))
    return v


def _live_values(tag: ProcessTag, clock: _Clock) -> np.ndarray:
    seed = _seed(tag.name)
    a = np.asarray(tag.loadings, dtype=np.float64)
    scale = np.sqrt(float(a @ a) + tag.noise ** 2)
    z = (clock.factors @ a + tag.noise * _normal(seed, clock.t_ms)) / scale
    v = tag.mean + tag.std * z
    if tag.trip_level is not None:
        _, weight = clock.trip
        v = tag.trip_level + (v - tag.trip_level) * weight
        off = weight < 1.0
        v[off] += 0.01 * tag.std * _normal(seed, clock.t_ms[off], 1)
    return np.round(v, tag.decimals)


def _trip_values(name: str, clock: _Clock) -> np.ndarray:
    tripped, _ = clock.trip
    if name == "U2GEN:XS0703":
        # The breaker closes again a while after the boiler and turbine are back.
        tripped = tripped | _trip_state(clock.t - 1800.0)[0]
    return tripped.astype(np.float64)


def _run_values(name: str, clock: _Clock) -> np.ndarray:
    if name == CONTROL_AUTO_TAG:
        _, weight = clock.trip
        return (weight >= 1.0).astype(np.float64)
    out, _, _ = _windows(_seed(name, "outage"), clock.t, OUTAGE_BLOCK, OUTAGE_PROB,
                         OUTAGE_MIN, OUTAGE_MAX)
    return (~out).astype(np.float64)


_CODE_RE = re.compile(r"^(?:.*:)?\s*([A-Za-z]+)")


def _generic_values(name: str, clock: _Clock) -> np.ndarray:
    """A tag outside the catalogue: status-like for codes XB (running, mostly 1) and
    XS / ZS / XA (alarm or trip, mostly 0); otherwise a measurement mixed from the
    unit's factors with loadings, level and spread taken from its name."""
    m = _CODE_RE.match(name)
    code = m.group(1).upper() if m else ""
    if code.startswith("XB"):
        return _run_values(name, clock)
    if code.startswith(("XS", "ZS", "XA")):
        return np.zeros(clock.t.size)
    u = _uniform(_seed(name, "generic"), np.arange(6, dtype=np.int64), 7)
    mean = float(np.round(10.0 ** (1.0 + 2.0 * u[0]), 1))
    std = mean * (0.02 + 0.08 * u[1])
    a = (2.0 * u[2] - 1.0, 2.0 * u[3] - 1.0, 2.0 * u[4] - 1.0)
    return _process_values(ProcessTag(name, "", mean, std, a, 0.3 + 0.5 * u[5], 3, None), clock)


def _values(name: str, clock: _Clock) -> np.ndarray:
    if name in PROCESS:
        return _process_values(PROCESS[name], clock)
    if name in TRIP_TAGS:
        return _trip_values(name, clock)
    if name in RUN_TAGS:
        return _run_values(name, clock)
    return _generic_values(name, clock)


def tag_values(name: str, t_ms) -> np.ndarray:
    """Values of one tag at the given sample times (ms since 1970), float64."""
    return _values(name, _Clock(t_ms))


def history(tags, periods, period_ms: int = PERIOD_MS):
    """Raw history: (times in ms, {tag: values}, period sizes) for the periods
    [(start text, end text), ...] one after another."""
    chunks = [sample_times(s, e, period_ms) for s, e in periods]
    t = np.concatenate(chunks) if chunks else np.zeros(0, dtype=np.int64)
    clock = _Clock(t)
    return t, {name: _values(name, clock) for name in dict.fromkeys(tags)}, [c.size for c in chunks]


def sample_periods():
    """The sample request's points and periods [(start, end), ...]."""
    req = sample_request()
    points = req["Test_Data"]["points"].split(",")
    periods = [tuple(p.split(",")[:2]) for p in req["Test_Data"]["time"].split(";")]
    return points, periods


def sample_request() -> dict:
    import json
    import os

    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_request.json")
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def sample_constraint() -> str:
    """The constraint the cleaning client builds from the sample request (no range
    condition applies, the equality signs rewritten, line feeds turned into blanks)."""
    condition = sample_request()["condition"]
    condition = condition.replace("=", "==").replace(">=", ">").replace("<=", "<")
    return ("1==1 and (" + condition + ")").replace("\n", " ")


def normal_data(points=None, periods=None, period_ms: int = PERIOD_MS):
    """Normal operating data as the cleaning service hands it out for the sample's
    condition with dead-zone clearing on every point: an (n, len(points)) matrix.
    Defaults: the sample's points and periods."""
    sp, speriods = sample_periods()
    points = sp if points is None else points
    periods = speriods if periods is None else periods
    res = clean([(p, True) for p in points], periods, sample_constraint(), period_ms)
    return np.array(res["ClearData"], dtype=np.float64).T


# ---------------------------------------------------------------- constraint language

class ConstraintError(ValueError):
    pass


_TOKEN_RE = re.compile(r"""
    (?P<ws>\s+)
  | (?P<tag>\[[^\]]*\])
  | (?P<num>[0-9]+(?:\.[0-9]*)?(?:[eE][+-]?[0-9]+)?|\.[0-9]+(?:[eE][+-]?[0-9]+)?)
  | (?P<op>!=+|<>|>=+|<=+|=+|>|<)
  | (?P<word>[A-Za-z_]+|&&|\|\|)
  | (?P<paren>[()])
  | (?P<sign>[-+])
""", re.VERBOSE)


def _tokenize(text):
    pos, out = 0, []
    while pos < len(text):
        m = _TOKEN_RE.match(text, pos)
        if not m:
            raise ConstraintError(f"unexpected character {text[pos]!r} at position {pos}")
        kind = m.lastgroup
        if kind != "ws":
            out.append((kind, m.group(), pos))
        pos = m.end()
    out.append(("end", "", pos))
    return out


def _op_name(text):
    # The request side rewrites "=" to "==", so "==" arrives as "====" and "!=" as "!==".
    if text.startswith("!") or text == "<>":
        return "ne"
    if text.startswith(">"):
        return "ge" if "=" in text else "gt"
    if text.startswith("<"):
        return "le" if "=" in text else "lt"
    return "eq"


class _Parser:
    """Recursive descent over: expr := and_expr ('or' and_expr)*;
    and_expr := unary ('and' unary)*; unary := 'not' unary | primary;
    primary := '(' [expr] ')' | operand op operand | operand;
    operand := [tag] | signed number. An empty group counts as true."""

    def __init__(self, text):
        self.toks = _tokenize(text)
        self.i = 0

    def peek(self):
        return self.toks[self.i]

    def take(self):
        tok = self.toks[self.i]
        self.i += 1
        return tok

    def word(self, *names):
        kind, text, _ = self.peek()
        return kind == "word" and text.lower() in names

    def parse(self):
        if self.peek()[0] == "end":
            return ("true",)
        node = self.expr()
        kind, text, pos = self.peek()
        if kind != "end":
            raise ConstraintError(f"unexpected {text!r} at position {pos}")
        return node

    def _chain(self, kind, names, operand):
        node = operand()
        while self.word(*names):
            self.take()
            node = (kind, node, operand())
        return node

    def expr(self):
        return self._chain("or", ("or", "||"), self.and_expr)

    def and_expr(self):
        return self._chain("and", ("and", "&&"), self.unary)

    def unary(self):
        if self.word("not"):
            self.take()
            return ("not", self.unary())
        return self.primary()

    def primary(self):
        kind, text, pos = self.peek()
        if kind == "paren" and text == "(":
            self.take()
            if self.peek()[:2] == ("paren", ")"):
                self.take()
                return ("true",)
            node = self.expr()
            kind, text, pos = self.take()
            if (kind, text) != ("paren", ")"):
                raise ConstraintError(f"expected ')' at position {pos}")
            return node
        left = self.operand()
        if self.peek()[0] != "op":
            return ("truth", left)
        op = _op_name(self.take()[1])
        return ("cmp", op, left, self.operand())

    def operand(self):
        kind, text, pos = self.take()
        if kind == "tag":
            return ("tag", text[1:-1])
        sign = 1.0
        while kind == "sign":
            if text == "-":
                sign = -sign
            kind, text, pos = self.take()
        if kind == "num":
            return ("num", sign * float(text))
        if kind == "word" and text.lower() in ("true", "false"):
            return ("num", 1.0 if text.lower() == "true" else 0.0)
        raise ConstraintError(f"expected a [tag] or a number at position {pos}, found {text!r}")


def parse_constraint(text: str):
    return _Parser(text).parse()


def constraint_tags(tree) -> list:
    found = []

    def walk(node):
        if node[0] == "tag":
            found.append(node[1])
        for child in node[1:]:
            if isinstance(child, tuple):
                walk(child)

    walk(tree)
    return list(dict.fromkeys(found))


_CMP = {"gt": np.greater, "lt": np.less, "ge": np.greater_equal, "le": np.less_equal,
        "eq": np.equal, "ne": np.not_equal}


def eval_constraint(tree, values: dict, n: int) -> np.ndarray:
    """Boolean mask of the samples that satisfy the parsed constraint."""

    def operand(node):
        return values[node[1]] if node[0] == "tag" else node[1]

    def ev(node):
        kind = node[0]
        if kind == "true":
            return np.ones(n, dtype=bool)
        if kind == "and":
            return ev(node[1]) & ev(node[2])
        if kind == "or":
            return ev(node[1]) | ev(node[2])
        if kind == "not":
            return ~ev(node[1])
        if kind == "truth":
            return np.broadcast_to(operand(node[1]) != 0, (n,)).copy()
        _, op, left, right = node
        return np.broadcast_to(_CMP[op](operand(left), operand(right)), (n,)).copy()

    return ev(tree)


def dead_zone_mask(values: np.ndarray, sizes, dcount: int) -> np.ndarray:
    """True at the samples of a stretch of at least `dcount` equal consecutive values
    within one period (a frozen measurement)."""
    mask = np.zeros(values.size, dtype=bool)
    if dcount < 1:
        return mask
    start = 0
    for size in sizes:
        v = values[start:start + size]
        if size:
            new_run = np.empty(size, dtype=bool)
            new_run[0] = True
            new_run[1:] = v[1:] != v[:-1]
            run_id = np.cumsum(new_run) - 1
            lengths = np.bincount(run_id)
            mask[start:start + size] = lengths[run_id] >= dcount
        start += size
    return mask


def clean(items, periods, constraint: str, period_ms: int = PERIOD_MS,
          dcount: int = DEFAULT_DCOUNT) -> dict:
    """The cleaning: items [(tag, dead-zone flag)], periods [(start, end)] and the
    constraint text. Returns ClearData (numpy arrays, one per item) and the counts."""
    tree = parse_constraint(constraint)
    names = [name for name, _ in items] + constraint_tags(tree)
    t, values, sizes = history(names, periods, period_ms)
    keep = eval_constraint(tree, values, t.size)
    for name, dead in items:
        if dead:
            keep &= ~dead_zone_mask(values[name], sizes, dcount)
    return {
        "ClearData": [values[name][keep] for name, _ in items],
        "BeforeCleanSamNum": int(t.size),
        "AfterCleanSamNum": int(keep.sum()),
    }
