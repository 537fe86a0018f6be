"""What an evaluation result says, arranged for people: the per-variable rows, the facts
around them and a plain-text table for the terminal. The HTML report draws on the same rows,
so the page and the terminal never disagree."""
from __future__ import annotations

import math
import textwrap
import unicodedata
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

RATE_KEYS = ("fdr_variable", "far_variable", "Reconstruction_precision")

# Plain-language key shared by the terminal legend and the page: (term, what it means).
KEY = {
    "detection": ("Detection rate", "the fraction of samples in which the isolation named this faulted "
                  "variable (1.000 = every sample)."),
    "false_alarm": ("False-alarm rate", "the mean fraction of fault-free variables that the isolation named "
                    "wrongly, over all samples; it is the same for every faulted variable and 0 for fault-free "
                    "ones."),
    "precision": ("Reconstruction error", "(Reconstruction_precision in the result) the mean absolute "
                  "difference between the estimated and the injected fault, in the variable's engineering "
                  "units; 0 is a perfect reconstruction. error_data holds that difference for every sample."),
    "faulted": ("Faulted variable", "a fault of a size between the range's low and high value (engineering "
                "units) was added to this variable in every sample; a variable whose low value is 0 gets no "
                "fault."),
    "k": ("K / k", "the number of principal components the test keeps (the request's K)."),
    "test": ("Test and limit", "the statistic that drives the isolation, FAI (combined index), SPE (squared "
             "prediction error) or T2 (Hotelling's T\u00b2), and its control limit."),
    "samples": ("Samples", "the sample counts the data-cleaning service reported before and after cleaning; "
                "the cleaned samples are the ones tested."),
}


@dataclass(frozen=True)
class VariableRow:
    position: int
    point: str  # empty when the request is not known
    fault_range: str  # the request's bounds to 4 significant digits; empty when not known
    faulted: bool
    detection: Any
    false_alarm: Any
    precision: Any


def check_result(result: Any) -> int:
    """Raises ValueError unless `result` looks like an evaluation result; returns its variable count."""
    if result is None:
        raise ValueError("there is no result to show: the stored model is not a PCA model")
    if not isinstance(result, Mapping):
        raise ValueError(f"an evaluation result is a mapping, not {type(result).__name__}")
    for key in (*RATE_KEYS, "error_data"):
        if key not in result:
            raise ValueError(f"not an evaluation result: it has no {key!r}")
        if not isinstance(result[key], Sequence) or isinstance(result[key], (str, bytes)):
            raise ValueError(f"not an evaluation result: {key!r} is not a list")
    m = len(result["fdr_variable"])
    for key in (*RATE_KEYS[1:], "error_data"):
        if len(result[key]) != m:
            raise ValueError(f"not an evaluation result: {key!r} has {len(result[key])} entries, "
                             f"'fdr_variable' has {m}")
    return m


def _pieces(request: Mapping[str, Any] | None, *path: str, sep: str = ",") -> list[str]:
    value: Any = request
    for key in path:
        if not isinstance(value, Mapping) or key not in value:
            return []
        value = value[key]
    return value.split(sep) if isinstance(value, str) else []


def _nonzero(text: str) -> bool | None:
    try:
        return float(text) != 0
    except ValueError:
        return None


def _short(text: str) -> str:
    """A fault bound to 4 significant digits (a request may carry every digit of a float)."""
    try:
        value = float(text)
    except ValueError:
        return text
    return f"{value:.4g}" if math.isfinite(value) else text


def _is_zero(value: Any) -> bool:
    return isinstance(value, (int, float)) and value == 0


def variable_rows(result: Mapping[str, Any], request: Mapping[str, Any] | None = None) -> list[VariableRow]:
    """One row per model variable. The faulted variables are those whose `low_f` entry is nonzero;
    without the request they are inferred from the rates (fault-free variables report 0 and 0)."""
    m = check_result(result)
    points = _pieces(request, "Test_Data", "points")
    lows, highs = _pieces(request, "low_f"), _pieces(request, "high_f")
    rows = []
    for i in range(m):
        fdr, far, prec = (result[key][i] for key in RATE_KEYS)
        low = lows[i].strip() if i < len(lows) else ""
        high = highs[i].strip() if i < len(highs) else ""
        faulted = _nonzero(low) if low else None
        if faulted is None:
            faulted = not (_is_zero(fdr) and _is_zero(far))
        low, high = _short(low), _short(high)
        fault_range = low if low == high or not high else f"{low} to {high}"
        rows.append(VariableRow(i, points[i] if i < len(points) else "", fault_range, faulted, fdr, far, prec))
    return rows


def faults_known(request: Mapping[str, Any] | None) -> bool:
    return bool(_pieces(request, "low_f"))


def number(value: Any) -> str:
    """A result number as the table shows it: three decimals, like the result itself."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return str(value)
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return f"{value:.3f}"


@dataclass(frozen=True)
class Facts:
    """The facts around the table, each already text; empty when not known."""
    model_id: str
    periods: list[str]
    first_start: str
    test: str
    limit: str
    k: str
    before: str
    after: str
    rows_tested: int
    rows_left_out: int  # samples with missing values, left out of the fault simulation
    seed: str
    elapsed: str


def _text(value: Any) -> str:
    return "" if value is None else str(value)


def _count(value: Any) -> int:
    return value if isinstance(value, int) and not isinstance(value, bool) and value > 0 else 0


def left_out_text(f: Facts) -> str:
    """What the fault simulation did not see; empty when it saw every sample."""
    if not f.rows_left_out:
        return ""
    one = f.rows_left_out == 1
    return (f"{f.rows_left_out} sample{'' if one else 's'} had missing values (NaN) and {'was' if one else 'were'} "
            f"left out of the fault simulation; the {f.rows_tested} complete ones were tested")


def facts(result: Mapping[str, Any], request: Mapping[str, Any] | None = None,
          seed: int | None = None, elapsed: float | None = None) -> Facts:
    check_result(result)
    req: Mapping[str, Any] = request if isinstance(request, Mapping) else {}
    errors = result["error_data"]
    return Facts(
        model_id=_text(req.get("Model_id")),
        periods=_pieces(request, "Test_Data", "time", sep=";"),
        first_start=_text(result.get("time")),
        test=_text(req.get("Test_Type")),
        limit=_text(req.get("Limit_Value")),
        k=_text(result.get("k", req.get("K"))),
        before=_text(result.get("BeforeCleanSamNum")),
        after=_text(result.get("AfterCleanSamNum")),
        rows_tested=len(errors[0]) if errors else 0,
        rows_left_out=_count(result.get("rows_missing")),
        seed=_text(seed),
        elapsed="" if elapsed is None else f"{elapsed:.1f} s",
    )


# ---------------------------------------------------------------- terminal

def printable(text: str) -> str:
    """Control characters (a terminal would obey them) written out as escapes."""
    return "".join(ch if ch.isprintable() else ch.encode("unicode_escape").decode("ascii") for ch in text)


def _width(text: str) -> int:
    return sum(2 if unicodedata.east_asian_width(ch) in "WF" else 1 for ch in text)


def _pad(text: str, width: int, right: bool) -> str:
    fill = " " * (width - _width(text))
    return fill + text if right else text + fill


def table_text(rows: list[VariableRow]) -> str:
    head = ("#", "point", "faulted", "fault range", "detection", "false alarm", "recon. error")
    right = (True, False, False, True, True, True, True)
    body = [(str(r.position), printable(r.point) or "-", "*" if r.faulted else "",
             printable(r.fault_range) or "-", number(r.detection), number(r.false_alarm), number(r.precision))
            for r in rows]
    widths = [max(_width(c) for c in col) for col in zip(head, *body)]
    return "\n".join("  ".join(_pad(c, w, a) for c, w, a in zip(line, widths, right)).rstrip()
                     for line in (head, *body))


def summary_text(result: Mapping[str, Any], request: Mapping[str, Any] | None = None,
                 seed: int | None = None, elapsed: float | None = None) -> str:
    """The table, a legend and the facts of the run, as lines for a terminal."""
    rows = variable_rows(result, request)
    f = facts(result, request, seed, elapsed)
    faulted = [f"{r.position} {printable(r.point)}".rstrip() for r in rows if r.faulted]
    how = "" if faults_known(request) else " (inferred from the rates)"
    lines = [table_text(rows), "", f"* faulted variables{how}: {', '.join(faulted) or 'none'}"]
    for name, column in (("detection", "detection"), ("false_alarm", "false alarm"), ("precision", "recon. error")):
        lines += textwrap.wrap(f"{column}: {KEY[name][1]}", width=100, subsequent_indent="    ")
    if f.model_id:
        lines.append(f"model: {printable(f.model_id)}")
    if f.periods:
        lines.append(f"periods: {len(f.periods)}, from {printable(f.periods[0].split(',')[0])}")
    elif f.first_start:
        lines.append(f"first period starts: {printable(f.first_start)}")
    lines.append(f"samples: {printable(f.before) or '?'} before cleaning, {printable(f.after) or '?'} after "
                 f"({f.rows_tested} tested)")
    if f.rows_left_out:
        lines.append(left_out_text(f))
    test = printable(f.test) or "?"
    lines.append(f"test: {test}, limit {printable(f.limit) or '?'}, components k = {printable(f.k) or '?'}")
    if f.seed:
        lines.append(f"seed: {f.seed}")
    if f.elapsed:
        lines.append(f"elapsed: {f.elapsed}")
    return "\n".join(lines)
