"""The HTML report of an evaluation: one self-contained page, readable offline.

The charts are matplotlib SVG inlined in the page: drawn by the library, vector, no script, and
fed with aggregates (histogram counts), so the page's size does not grow with the number of
samples. A Content-Security-Policy forbids every load and every script, so the page cannot
reach the network even if opened from a server.
"""
from __future__ import annotations

import datetime
import math
from collections.abc import Mapping
from typing import Any

import numpy as np

from .summary import KEY, Facts, VariableRow, facts, faults_known, left_out_text, number, variable_rows
from ._core import __version__
from ._page import _d, _e, _log_scale, _matplotlib, _neutral, _rc, _svg, footer, head

# Histograms beyond this many faulted variables would only repeat the statistics table.
MAX_HISTOGRAMS = 12
HISTOGRAM_BINS = 60
DETECTION_COLOUR = "#2166ac"
FALSE_ALARM_COLOUR = "#d6604d"
FAULTED_SHADE = "#fdf1d6"

def _label(row: VariableRow) -> str:
    """The variable's label in a chart."""
    return _neutral(f"{row.position} {row.point}" if row.point else str(row.position))


def _label_html(row: VariableRow) -> str:
    return f"{row.position} {_d(row.point)}" if row.point else str(row.position)


def _as_float(value: Any) -> float:
    try:
        return float(value)
    except (TypeError, ValueError):
        return math.nan


def rates_chart(rows: list[VariableRow]) -> str:
    matplotlib, Figure = _matplotlib()
    from matplotlib.patches import Patch

    with matplotlib.rc_context(_rc("rates")):
        m = len(rows)
        fig = Figure(figsize=(min(16.0, max(6.0, 0.42 * m + 2.0)), 4.2))
        ax = fig.add_subplot()
        x = np.arange(m)
        for r in rows:
            if r.faulted:
                ax.axvspan(r.position - 0.5, r.position + 0.5, color=FAULTED_SHADE, zorder=0)
        width = 0.4
        ax.bar(x - width / 2, [_as_float(r.detection) for r in rows], width, color=DETECTION_COLOUR,
               label="detection rate", zorder=2)
        ax.bar(x + width / 2, [_as_float(r.false_alarm) for r in rows], width, color=FALSE_ALARM_COLOUR,
               label="false-alarm rate", zorder=2)
        ax.set_xlim(-0.6, m - 0.4)
        ax.set_ylim(0, 1.05)
        ax.set_ylabel("rate (fraction of samples)")
        ax.set_xlabel("variable (position and point; faulted ones shaded, bold and marked *)")
        ax.grid(axis="y", color="#dddddd", zorder=1)
        step = max(1, math.ceil(m / 60))
        shown = rows[::step]
        ax.set_xticks([r.position for r in shown])
        ax.set_xticklabels([(_label(r) + (" *" if r.faulted else ""))[:40] for r in shown],
                           rotation=45 if any(r.point for r in rows) or m > 20 else 0, ha="right")
        for tick, r in zip(ax.get_xticklabels(), shown):
            if r.faulted:
                tick.set_fontweight("bold")
        handles, _ = ax.get_legend_handles_labels()
        handles.append(Patch(color=FAULTED_SHADE, label="faulted variable"))
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.0, 1.0), frameon=False)
        faulted = [r for r in rows if r.faulted]
        title = "Detection and false-alarm rate per variable"
        desc = (f"Bar chart of the detection rate and the false-alarm rate of each of the {m} variables. "
                + (f"Faulted variables ({len(faulted)}): "
                   + "; ".join(f"{_label(r)}: detection {number(r.detection)}, false alarm {number(r.false_alarm)}"
                               for r in faulted[:20])
                   + ("; and more, listed in the table." if len(faulted) > 20 else ".")
                   if faulted else "No variable was faulted; every rate is 0.")
                + " Fault-free variables report 0 for both rates.")
        return _svg(fig, "rates-chart", title, desc)


def error_stats(errors: np.ndarray) -> dict[str, float]:
    finite = errors[np.isfinite(errors)]
    out: dict[str, float] = {"samples": errors.size, "non_finite": int(errors.size - finite.size)}
    if finite.size:
        p5, med, p95 = np.percentile(finite, [5, 50, 95])
        out.update(mean_abs=float(np.abs(finite).mean()), mean=float(finite.mean()), median=float(med),
                   p5=float(p5), p95=float(p95), min=float(finite.min()), max=float(finite.max()))
    return out


def histogram_chart(series: list[tuple[VariableRow, np.ndarray, dict]]) -> str:
    """Small multiples: one histogram of the reconstruction errors per faulted variable."""
    matplotlib, Figure = _matplotlib()
    with matplotlib.rc_context(_rc("errors")):
        n = len(series)
        cols = min(3, n)
        rows_n = math.ceil(n / cols)
        width = 5.5 if n == 1 else 3.6 * cols + 0.4
        fig = Figure(figsize=(width, 2.9 * rows_n + 0.3), layout="constrained")
        axes = fig.subplots(rows_n, cols, squeeze=False)
        parts = []
        for ax, (row, errors, stats) in zip(axes.flat, series):
            finite = errors[np.isfinite(errors)]
            ax.set_title(_label(row)[:48], fontsize=9, loc="left")
            if not finite.size:
                ax.text(0.5, 0.5, "no finite errors", ha="center", va="center", transform=ax.transAxes)
                parts.append(f"{_label(row)}: no finite errors")
                continue
            counts, edges = np.histogram(finite, bins=HISTOGRAM_BINS)
            ax.stairs(counts, edges, fill=True, color=DETECTION_COLOUR, alpha=0.85)
            ax.axvline(0.0, color="#333333", linewidth=0.8, linestyle=":")
            ax.axvline(stats["median"], color=FALSE_ALARM_COLOUR, linewidth=1.0)
            # Log counts: the few samples whose fault was missed must stay visible beside the peak.
            _log_scale(ax, minor=False)
            ax.set_xlabel("reconstruction error (engineering units)")
            ax.set_ylabel("samples (log scale)")
            parts.append(f"{_label(row)}: {stats['samples']} samples, median {stats['median']:.3g}, "
                         f"5th to 95th percentile {stats['p5']:.3g} to {stats['p95']:.3g}, "
                         f"range {stats['min']:.3g} to {stats['max']:.3g}")
        for ax in list(axes.flat)[n:]:
            ax.set_visible(False)
        title = "Distribution of reconstruction errors of the faulted variables"
        desc = (f"Histograms of the reconstruction error of every sample, one per faulted variable, "
                f"{HISTOGRAM_BINS} bins each; a dotted line marks 0 (perfect reconstruction) and a solid "
                "line the median; the sample counts are on a log scale. " + "; ".join(parts) + ".")
        return _svg(fig, "error-chart", title, desc, tight=False)  # the constrained layout has placed it


def _facts_html(f: Facts, rows: list[VariableRow], request_known: bool) -> str:
    # (name, text); the periods are the one entry of several lines
    # (name, the entry as HTML); every value from the request or the result isolated
    def known(value: Any, otherwise: str) -> str:
        return _d(value) if value else _e(otherwise)

    items: list[tuple[str, str]] = [("Model", known(f.model_id, "not known (no request given)"))]
    if f.periods:
        items.append(("Periods", "<br>".join(" to ".join(_d(t) for t in p.split(",", 1)) for p in f.periods)))
    else:
        items.append(("First period starts", known(f.first_start, "not known")))
    items += [
        ("Test", f"{known(f.test, 'not known')}, limit {known(f.limit, 'not known')}"),
        ("K / k (components kept)", known(f.k, "not known")),
        ("Samples", f"{known(f.before, '?')} before cleaning, {known(f.after, '?')} after cleaning, "
                    f"{_d(f.rows_tested)} tested" + (f"<br>{_e(left_out_text(f))}" if f.rows_left_out else "")),
        ("Faulted variables", ", ".join(_label_html(r) for r in rows if r.faulted) or "none"),
        ("Seed", known(f.seed, "not known")),
    ]
    if f.elapsed:
        items.append(("Evaluation took", _e(f.elapsed)))
    items.append(("quorvel version", _e(__version__)))
    items.append(("Made", _e(datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC"))))
    out = [f"<dt>{_e(name)}</dt><dd>{body}</dd>" for name, body in items]
    note = "" if request_known else (
        '<p class="note">No request was given: point names and fault ranges are not known, and the faulted '
        "variables are inferred from the rates.</p>")
    return f'<dl class="facts" id="facts">{"".join(out)}</dl>{note}'


def _table_html(rows: list[VariableRow]) -> str:
    head = ("position", "point", "faulted", "fault range", "detection rate", "false-alarm rate",
            "reconstruction error")
    num = (True, False, False, True, True, True, True)
    ths = "".join(f'<th scope="col"{" class=num" if n else ""}>{_e(h)}</th>' for h, n in zip(head, num))
    body = []
    for r in rows:
        cells = (_e(r.position), _d(r.point), "yes" if r.faulted else "", _d(r.fault_range),
                 _e(number(r.detection)), _e(number(r.false_alarm)), _e(number(r.precision)))
        tds = "".join(f'<td{" class=num" if n else ""}>{c}</td>' for c, n in zip(cells, num))
        body.append(f'<tr{" class=faulted" if r.faulted else ""}>{tds}</tr>')
    return (f'<table id="variable-table"><thead><tr>{ths}</tr></thead>'
            f'<tbody>{"".join(body)}</tbody></table>')


def _stats_html(series: list[tuple[VariableRow, np.ndarray, dict]]) -> str:
    head = ("variable", "samples", "mean |error|", "mean", "median", "5th pct.", "95th pct.", "min", "max",
            "not finite")
    ths = "".join(f'<th scope="col"{" class=num" if i else ""}>{_e(h)}</th>' for i, h in enumerate(head))
    body = []
    for row, _, s in series:
        vals = [s["samples"]] + [number(s[k]) if k in s else "-" for k in
                                 ("mean_abs", "mean", "median", "p5", "p95", "min", "max")] + [s["non_finite"]]
        tds = "".join(f"<td class=num>{_e(v)}</td>" for v in vals)
        body.append(f"<tr><td>{_label_html(row)}</td>{tds}</tr>")
    return f'<table id="error-table"><thead><tr>{ths}</tr></thead><tbody>{"".join(body)}</tbody></table>'


def report(result: Mapping[str, Any], request: Mapping[str, Any] | None = None, *,
           seed: int | None = None, elapsed: float | None = None) -> str:
    """The evaluation `result` as one self-contained HTML page (offline, no script, no network).

    `request` (the request the result came from) adds the model id, point names, fault ranges, the test
    and its limit; `seed` and `elapsed` (seconds) are shown when given.
    """
    rows = variable_rows(result, request)
    f = facts(result, request, seed, elapsed)
    request_known = isinstance(request, Mapping)
    faulted = [r for r in rows if r.faulted]
    series = []
    for r in faulted:
        errors = np.asarray(result["error_data"][r.position], dtype=np.float64).ravel()
        series.append((r, errors, error_stats(errors)))

    title = f"Model test of model {f.model_id}" if f.model_id else "Model test"
    heading = f"Model test of model {_d(f.model_id)}" if f.model_id else "Model test"
    rates = rates_chart(rows)
    parts = [
        *head(title, "report"),
        f"<header><h1>{heading}</h1>",
        "<p>Faults of random size were added to the chosen variables of every sample of the cleaned history; "
        "the model then had to name the faulty variables and estimate the faults. This page shows how often it "
        "named them, at what false-alarm cost, and how close its estimates came.</p>",
        _facts_html(f, rows, request_known), "</header>",
        '<section id="variables"><h2>Per-variable results</h2>',
        "<p>One row per model variable, in model order. Faulted variables are highlighted.</p>",
        _table_html(rows), "</section>",
        '<section id="rates"><h2>Detection and false-alarm rate</h2>',
        f"<figure>{rates}<figcaption>Detection rate (blue) and false-alarm rate (red) of every variable. "
        "Faulted variables are shaded, in bold and marked *; a good model shows tall blue bars there and "
        "short red ones.</figcaption></figure></section>",
        '<section id="errors"><h2>Reconstruction errors of the faulted variables</h2>',
    ]
    if series:
        shown = series[:MAX_HISTOGRAMS]
        more = (f" The first {MAX_HISTOGRAMS} of the {len(series)} faulted variables are drawn; the table "
                "lists all." if len(series) > MAX_HISTOGRAMS else "")
        parts += [
            "<p>The reconstruction error of a sample is the estimated fault minus the injected one, in the "
            "variable's engineering units, as error_data holds it for every sample.</p>",
            _stats_html(series),
            f"<figure>{histogram_chart(shown)}<figcaption>How the reconstruction errors of the samples are "
            "spread, one histogram per faulted variable, sample counts on a log scale so that rare samples show. "
            "A narrow peak at the dotted zero line means the faults were estimated well; bars far from it are "
            f"samples whose fault was missed or misjudged.{_e(more)}"
            "</figcaption></figure>",
        ]
    else:
        parts.append("<p>No variable was faulted, so there are no reconstruction errors to show.</p>")
    key = list(KEY.values())
    if not faults_known(request):
        key.append(("Without the request", "The faulted variables are inferred from the rates, since a "
                                           "fault-free variable always reports 0 for both."))
    parts += [
        "</section>",
        '<section id="key"><h2>How to read this page</h2><dl class="key">',
        "".join(f"<dt>{_e(a)}</dt><dd>{_e(b[:1].upper() + b[1:])}</dd>" for a, b in key),
        "</dl></section>",
        *footer(),
    ]
    return "\n".join(parts) + "\n"
