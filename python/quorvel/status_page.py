"""The live monitor's status page: the recent statistic against its limit, the state now, and the
open alarm with its diagnosis. The report's rules hold: one self-contained page, no script, every
text escaped; a meta refresh reloads it, and its size is bounded whatever the history."""
from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np

from ._page import STYLE, _e, _matplotlib, _rc, _svg, footer, head
from .monitor import named_most_often

MAX_POINTS = 1500  # chart points: longer histories are reduced to each stretch's largest value
STATUS_STYLE = """
.state { font-size: 1.3em; padding: .4em .8em; display: inline-block; border-radius: .3em; }
.state.alarm { background: #b2182b; color: #fff; } .state.normal { background: #1a9850; color: #fff; }
.state.waiting { background: #777; color: #fff; }
"""


def _reduced(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Positions and values, at most MAX_POINTS of them: each stretch keeps its largest value,
    so no alarm disappears from the chart."""
    n = values.size
    if n <= MAX_POINTS:
        return np.arange(n), values
    edges = np.linspace(0, n, MAX_POINTS + 1).astype(int)
    pos = np.array([a + int(np.nanargmax(values[a:b])) if np.isfinite(values[a:b]).any() else a
                    for a, b in zip(edges[:-1], edges[1:])])
    return pos, values[pos]


def statistic_chart(times: list[str], values: np.ndarray, limit: float, test: str) -> str:
    matplotlib, Figure = _matplotlib()
    with matplotlib.rc_context(_rc("status")):
        fig = Figure(figsize=(9, 2.8))
        ax = fig.add_subplot()
        pos, shown = _reduced(values)
        # a single row is a point: a line through one point draws nothing
        ax.plot(pos, shown, color="#2166ac", linewidth=0.8, marker="o" if len(shown) == 1 else None, markersize=3)
        ax.axhline(limit, color="#b2182b", linestyle="--", linewidth=1)
        ax.set_ylabel(test)
        if len(times):
            ticks = np.linspace(0, len(times) - 1, min(5, len(times))).astype(int)
            ax.set_xticks(ticks)
            ax.set_xticklabels([times[i] for i in ticks], fontsize=7)
        ax.set_xlim(0, max(1, len(times) - 1))
        desc = (f"{test} of the last {len(times)} rows, from {times[0]} to {times[-1]}, against its limit "
                f"{limit:.4g}" if len(times) else "no rows yet")
        return _svg(fig, "statistic", f"{test} over the recent rows", desc)


def status_page(mon: Any, recent: Sequence[tuple[Any, float]], last_event: dict | None, refresh: int,
                written: str | None = None) -> str:
    """The page of one monitor (a `quorvel.Monitor`): `recent`, the recent rows' (time, statistic);
    `last_event`, the monitor's last event or None. `written`: when the page is written (the wall
    clock, UTC), shown so that a page a stopped monitor left behind is seen as old."""
    import time

    state = mon.state()
    times = [t for t, _ in recent]
    values = np.array([v for _, v in recent], dtype=np.float64)
    alarm = state["alarm"]
    written = written or time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    # No row scored yet is no evidence that all is well.
    kind, label = ("alarm", "Alarm open") if alarm else ("normal", "Normal") if state["rows"] else ("waiting", "No rows yet")
    facts = [
        ("Written", written),
        ("Statistic", f"{mon.test_type}, limit {mon.limit:.6g}, variables named by {mon.method}"),
        ("Rows processed", str(state["rows"])),
        ("Last row", str(state["last_time"] or "none yet")),
        ("Missing now", ", ".join(f"{n} (since {v['since']})" for n, v in
                                  sorted(state.get("missing", {}).items(), key=lambda kv: kv[1]["index"]))
         or "none"),
        ("Alarm rule", f"opens after {mon.alarm_after} rows at or above the limit, closes after "
                       f"{mon.clear_after} below"),
    ]
    parts = [
        *head("ALARM" if alarm else label, "monitor", style=STYLE + STATUS_STYLE, refresh=refresh),
        "<header><h1>Live monitor</h1>",
        f'<p class="state {kind}">{label}</p>',
        # Each point name isolated on its own, so that one name's direction marks never reach the next.
        '<dl class="facts"><dt>Points</dt><dd>' + ", ".join(f"<bdi>{_e(n)}</bdi>" for n in mon.names) + "</dd>"
        + "".join(f"<dt>{_e(a)}</dt><dd><bdi>{_e(b)}</bdi></dd>" for a, b in facts) + "</dl>",
        "</header>",
    ]
    if alarm:
        ep = state["episode"]
        view = ep["peak_view"]
        parts += [
            '<section id="alarm"><h2>The open alarm</h2>',
            f"<p>Since <bdi>{_e(ep['since'])}</bdi> (opened at <bdi>{_e(ep['opened'])}</bdi>); peak "
            f"{ep['peak']:.6g} at <bdi>{_e(ep['peak_time'])}</bdi>.</p>",
            "<table><thead><tr><th>Variable</th><th>Named at the peak</th><th>Estimated fault</th></tr></thead><tbody>",
            "".join(f"<tr><td><bdi>{_e(v['name'])}</bdi></td><td>yes</td><td>{v['fault']:.6g}</td></tr>"
                    for v in view["variables"]) or '<tr><td colspan="3">no variable named</td></tr>',
            "</tbody></table>",
            "<table><thead><tr><th>Largest contributions at the peak</th><th>RBC</th><th>Its limit</th></tr></thead>"
            "<tbody>",
            "".join(f"<tr><td><bdi>{_e(r['name'])}</bdi></td><td>{r['rbc']:.6g}</td><td>{r['limit']:.6g}</td></tr>"
                    for r in view["rbc"]),
            "</tbody></table>",
            "<p>Named most often so far: " + (", ".join(
                f"<bdi>{_e(n)}</bdi> ({c} rows)" for n, c in named_most_often(ep["named"], mon.names))
                or "none") + ".</p></section>",
        ]
    if state.get("unscored") is not None:
        parts.append('<section id="unscored"><h2>Rows not scored</h2><p>Since <bdi>'
                     f'{_e(state["unscored"]["since"])}</bdi> the rows have too few values to be scored.</p></section>')
    if last_event is not None:
        e = last_event
        parts.append(f'<section id="last-event"><h2>Last event</h2><p><bdi>{_e(e["event"])}</bdi> at '
                     f'<bdi>{_e(e.get("time", e.get("from")))}</bdi></p></section>')
    parts += [
        '<section id="recent"><h2>Recent rows</h2>',
        f"<figure>{statistic_chart(times, values, mon.limit, mon.test_type)}<figcaption>The statistic of the "
        "recent rows (blue) and its limit (red, dashed); longer stretches show each part's largest value."
        "</figcaption></figure></section>",
        *footer(refresh),
    ]
    return "\n".join(parts) + "\n"
