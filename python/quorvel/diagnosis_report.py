"""The diagnosis page: a `diagnose` result as one self-contained HTML page, readable offline.

Drawn as the evaluation report is (matplotlib SVG inline, no script, a policy that forbids every
load, every text escaped). The statistic is drawn from per-bin minima and maxima and the episodes
are listed up to a bound, so the page's size does not grow with the number of rows.
"""
from __future__ import annotations

import datetime
from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from .diagnosis import Episode, alarm_runs, episodes, variable_names
from .htmlreport import DETECTION_COLOUR, FALSE_ALARM_COLOUR
from ._page import STYLE, _e, _log_scale, _matplotlib, _rc, _svg, footer, head
from ._core import __version__

# Up to this many rows the statistic is drawn row by row; beyond, as the range of each of as many bins.
STATISTIC_POINTS = 2000
# Episodes whose peak row's contributions are drawn, and episodes listed in the tables.
RBC_CHARTS = 4
LISTED_EPISODES = 30
EPISODE_SHADE = "#fbd9c9"
NAMED_COLOUR = "#b2182b"

PAGE_STYLE = STYLE + """
tr.named td { font-weight: bold; }
"""


def _binned(values: np.ndarray, bins: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Bin centres and the smallest and largest value of each bin of consecutive rows."""
    edges = np.linspace(0, len(values), bins + 1).astype(np.int64)
    # a row not scored (NaN) is a gap: a bin is one only when none of its rows was scored
    lo = np.fmin.reduceat(values, edges[:-1])
    hi = np.fmax.reduceat(values, edges[:-1])
    return (edges[:-1] + edges[1:] - 1) / 2.0, lo, hi


def _shaded_spans(alarm: np.ndarray, width: int) -> list[tuple[int, int]]:
    """The alarmed stretches at the chart's resolution: runs closer than `width` rows merge."""
    rows = np.flatnonzero(alarm)
    if rows.size == 0:
        return []
    breaks = np.flatnonzero(np.diff(rows) > width)
    starts = np.concatenate(([rows[0]], rows[breaks + 1]))
    ends = np.concatenate((rows[breaks], [rows[-1]]))
    return list(zip(starts.tolist(), ends.tolist()))


def statistic_chart(result: Mapping[str, Any], test_type: str, total: int) -> str:
    matplotlib, Figure = _matplotlib()
    statistic = np.asarray(result["statistic"], dtype=float)
    alarm = np.asarray(result["alarm"], dtype=bool)
    limit = float(result["limit"])
    n = len(statistic)
    with matplotlib.rc_context(_rc("statistic")):
        fig = Figure(figsize=(11.0, 3.8))
        ax = fig.add_subplot()
        width = max(1, n // STATISTIC_POINTS)
        for a, b in _shaded_spans(alarm, width):
            ax.axvspan(a - 0.5, b + 0.5, color=EPISODE_SHADE, zorder=0, linewidth=0)
        if n <= STATISTIC_POINTS:
            ax.plot(np.arange(n), statistic, color=DETECTION_COLOUR, linewidth=0.9, zorder=2)
            how = "every row"
        else:
            x, lo, hi = _binned(statistic, STATISTIC_POINTS)
            lo = np.maximum(lo, hi * 1e-12)  # a log scale has no 0
            ax.fill_between(x, lo, hi, color=DETECTION_COLOUR, linewidth=0.6, step="mid", zorder=2)
            how = f"the smallest and largest value of each of {STATISTIC_POINTS} bins of consecutive rows"
        ax.axhline(limit, color=FALSE_ALARM_COLOUR, linewidth=1.2, linestyle="--", zorder=3, label="limit")
        unscored = np.isnan(statistic)
        positive = statistic[statistic > 0]
        if positive.size and limit > 0 and positive.max() / max(positive.min(), limit * 1e-3) > 200:
            _log_scale(ax)
        ax.set_xlim(-0.5, max(n - 0.5, 0.5))
        ax.set_xlabel("row")
        ax.set_ylabel(f"{test_type} statistic")
        ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), frameon=False)
        alarmed = int(alarm.sum())
        desc = (f"The {test_type} statistic of each of the {n} rows ({how}) against the limit {limit:.6g} "
                f"(dashed). {alarmed} rows are at or above it, in {total} episodes (shaded).")
        if unscored.any():
            desc += (f" {int(unscored.sum())} rows had too few values to be scored: they are gaps in the line, "
                     "never alarms.")
        if alarmed:
            row = int(np.argmax(np.where(alarm, statistic, -np.inf)))
            desc += f" The highest is {statistic[row]:.6g} at row {row}."
        return _svg(fig, "statistic-chart", f"{test_type} statistic per row with its limit", desc)


def rbc_chart(result: Mapping[str, Any], ep: Episode, labels: list[str]) -> str:
    matplotlib, Figure = _matplotlib()
    rbc = np.asarray(result["rbc"][ep.peak_row], dtype=float)
    limit = np.asarray(result["rbc_limit"], dtype=float)
    named = np.asarray(result["isolated"][ep.peak_row], dtype=bool)
    # a missing variable has no contribution: no bar, "missing" under its name
    missing = np.isnan(rbc)
    m = len(rbc)
    n = ep.number
    name = f"rbc-chart-{n}"
    with matplotlib.rc_context(_rc(name)):
        fig = Figure(figsize=(min(16.0, max(6.0, 0.3 * m + 2.0)), 3.6))
        ax = fig.add_subplot()
        x = np.arange(m)
        ax.bar(x, rbc, 0.7, color=[NAMED_COLOUR if s else DETECTION_COLOUR for s in named], zorder=2,
               label="RBC at the peak row")
        ax.scatter(x, limit, marker="_", s=120, color="#1b1b1b", zorder=3, label="the variable's limit")
        positive = np.concatenate((rbc[rbc > 0], limit[limit > 0]))
        if positive.size and positive.max() > 100 * np.median(positive):
            # one variable far above the rest: the others' bars and limits stay readable
            _log_scale(ax)
            ax.set_ylim(bottom=max(positive.min() / 2, positive.max() * 1e-9))
        ax.set_xlim(-0.6, m - 0.4)
        step = max(1, -(-m // 60))
        ax.set_xticks(x[::step])
        ax.set_xticklabels([labels[j][:32] + (" (missing)" if missing[j] else "") for j in range(0, m, step)],
                           rotation=45 if m > 8 or max(len(s) for s in labels) > 6 or missing.any() else 0,
                           ha="right")
        ax.set_ylabel("reconstruction-based contribution")
        ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), frameon=False)
        order = [j for j in np.argsort(-rbc, kind="stable") if not missing[j]][:5]
        desc = (f"Bar chart of the contribution of each of the {m} variables at row {ep.peak_row}, the peak of "
                f"episode {n} (rows {ep.first} to {ep.last}), with each variable's limit as a mark; named "
                f"variables in red. Largest: " +
                "; ".join(f"{labels[j]}: {rbc[j]:.4g} (limit {limit[j]:.4g})" for j in order) + "." +
                (f" Missing at that row, with no contribution: {', '.join(labels[j] for j in np.flatnonzero(missing))}."
                 if missing.any() else ""))
        return _svg(fig, name, f"Contributions at the peak of episode {n}", desc)


def _when(times: Sequence[str] | None, row: int) -> str:
    return f"{row} ({times[row]})" if times is not None else str(row)


def _episode_table(eps: list[Episode], times: Sequence[str] | None) -> str:
    head = ("episode", "first row", "last row", "rows", "peak", "peak row", "named most often")
    ths = "".join(f'<th scope="col"{" class=num" if i in (0, 3, 4) else ""}>{_e(h)}</th>' for i, h in enumerate(head))
    body = []
    for ep in eps:
        cells = (str(ep.number), _when(times, ep.first), _when(times, ep.last), str(ep.rows), f"{ep.peak:.6g}",
                 _when(times, ep.peak_row), ", ".join(v.name for v in ep.named) or "none")
        body.append("<tr>" + "".join(f'<td{" class=num" if i in (0, 3, 4) else ""}>{_e(c)}</td>'
                                     for i, c in enumerate(cells)) + "</tr>")
    return f'<table id="episode-table"><thead><tr>{ths}</tr></thead><tbody>{"".join(body)}</tbody></table>'


def _named_table(eps: list[Episode]) -> str:
    head = ("episode", "variable", "rows named", "share of the episode", "median estimated fault",
            "RBC above its limit")
    num = (True, False, True, True, True, True)
    ths = "".join(f'<th scope="col"{" class=num" if k else ""}>{_e(h)}</th>' for h, k in zip(head, num))
    body = []
    for ep in eps:
        for v in ep.named:
            cells = (str(ep.number), v.name, str(v.rows), f"{100 * v.share:.0f} %", f"{v.median_fault:+.4g}",
                     f"{100 * v.rbc_above:.0f} %")
            body.append('<tr class="named">' + "".join(f'<td{" class=num" if k else ""}>{_e(c)}</td>'
                                                       for c, k in zip(cells, num)) + "</tr>")
    return f'<table id="named-table"><thead><tr>{ths}</tr></thead><tbody>{"".join(body)}</tbody></table>'


def diagnosis_report(result: Mapping[str, Any], *, names: Sequence[str] | None = None,
                     times: Sequence[str] | None = None, test_type: str = "FAI", method: str = "engine",
                     source: str | None = None, title: str | None = None) -> str:
    """A `diagnose` result as one self-contained HTML page (offline, no script, no network).

    `names` are the variables' point names in model order, `times` the rows' times as text;
    `test_type`, `method` and `source` (where the rows came from) are shown as given.
    """
    for key in ("statistic", "limit", "alarm", "rbc", "rbc_limit", "isolated", "fault"):
        if key not in result:
            raise ValueError(f"not a diagnose result: it has no {key!r}")
    labels = variable_names(result, names)
    n = len(result["statistic"])
    if times is not None:
        times = [str(t) for t in times]
        if len(times) != n:
            raise ValueError(f"{len(times)} times for {n} rows")
    total = len(alarm_runs(result["alarm"])[0])
    listed = episodes(result, labels, count=LISTED_EPISODES, largest=True)
    drawn = episodes(result, labels, count=RBC_CHARTS, largest=True)
    alarmed = int(np.asarray(result["alarm"]).sum())
    title = title or f"Diagnosis of {n} rows by {test_type}"

    gaps = np.asarray(result["missing"], dtype=bool) if "missing" in result else None
    facts = [("Rows", f"{n}" + (f" from {source}" if source else "")),
             ("Statistic and limit", f"{test_type}, limit {float(result['limit']):.6g}"),
             ("Method", method),
             ("Alarmed rows", f"{alarmed} ({100.0 * alarmed / n:.2f} %)" if n else "0"),
             ("Episodes", str(total)),
             ("quorvel version", __version__),
             ("Made", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC"))]
    if times is not None and n:
        facts.insert(1, ("From", f"{times[0]} to {times[-1]}"))
    if gaps is not None and gaps.any():
        facts.insert(-2, ("Missing values", f"{int(gaps.sum())} cells in {int(gaps.any(axis=1).sum())} rows, "
                                            f"{int(result.get('unscored', 0))} rows too incomplete to score"))
    facts_html = "".join(f"<dt>{_e(a)}</dt><dd>{_e(b)}</dd>" for a, b in facts)
    more = (f" The {LISTED_EPISODES} largest of the {total} episodes are listed, in row order."
            if total > LISTED_EPISODES else "")

    parts = [
        *head(title, "diagnosis", style=PAGE_STYLE),
        f"<header><h1>{_e(title)}</h1>",
        "<p>Every row was scored under the model; the rows at or above the limit form alarm episodes (runs of "
        "consecutive alarmed rows). For each alarmed row the model named the variables that explain the alarm "
        "and estimated their faults; the contributions show how much of the statistic each variable carries.</p>",
        f'<dl class="facts" id="facts">{facts_html}</dl></header>',
        '<section id="statistic"><h2>The statistic per row</h2>',
        f"<figure>{statistic_chart(result, test_type, total)}<figcaption>The {_e(test_type)} statistic of every "
        "row (blue) against its limit (dashed red); alarmed stretches are shaded.</figcaption></figure></section>",
        '<section id="episodes"><h2>Alarm episodes</h2>',
    ]
    if total:
        parts += [f"<p>Each episode with its peak and the variables named most often.{_e(more)}</p>",
                  _episode_table(listed, times), "</section>",
                  '<section id="contributions"><h2>Contributions at the peaks</h2>',
                  f"<p>The reconstruction-based contribution of every variable at the peak row of the "
                  f"{len(drawn)} largest episodes, beside each variable's own limit; the variables named at that "
                  "row are red. A single tall bar far above its limit points at one sensor.</p>"]
        for ep in drawn:
            parts.append(f"<figure>{rbc_chart(result, ep, labels)}<figcaption>Episode {ep.number}: rows "
                         f"{_e(_when(times, ep.first))} to {_e(_when(times, ep.last))}, peak "
                         f"{ep.peak:.6g} at row {_e(_when(times, ep.peak_row))}.</figcaption></figure>")
        parts += ["</section>", '<section id="named"><h2>Named variables</h2>',
                  "<p>For each listed episode, the variables named most often: in how many of its rows, their "
                  "median estimated fault in engineering units, and how often their contribution was above its "
                  "limit.</p>", _named_table(listed)]
    else:
        parts.append("<p>No row reached the limit: there is nothing to diagnose.</p>")
    parts += [
        "</section>",
        *footer(),
    ]
    return "\n".join(parts) + "\n"
