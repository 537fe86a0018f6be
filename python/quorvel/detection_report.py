"""The detection page: a `detection_accuracy` result as one self-contained HTML page.

Drawn as the other pages are (matplotlib SVG inline, no script, a policy that forbids every load,
every text escaped): the facts, a chart of each fault's detection and false-alarm rates, and the
table with the delays."""
from __future__ import annotations

import datetime
from collections.abc import Mapping
from typing import Any

import numpy as np

from .htmlreport import DETECTION_COLOUR, FALSE_ALARM_COLOUR
from ._page import _e, _matplotlib, _rc, _svg, footer, head
from ._core import __version__


def _pct(x: float | None) -> str:
    return "-" if x is None else f"{100 * x:.1f} %"


def _delay(e: Mapping[str, Any]) -> str:
    if e["delay_rows"] is None:
        return "never"
    text = f"{e['delay_rows']} rows"
    return text + (f" ({e['delay_minutes']:g} min)" if e.get("delay_minutes") is not None else "")


def rates_chart(result: Mapping[str, Any]) -> str:
    matplotlib, Figure = _matplotlib()
    faults = result["faults"]
    names = [str(e["name"]) for e in faults]
    det = np.array([np.nan if e["detection_rate"] is None else 100 * e["detection_rate"] for e in faults])
    far = np.array([np.nan if e["false_alarm_rate"] is None else 100 * e["false_alarm_rate"] for e in faults])
    m = len(faults)
    with matplotlib.rc_context(_rc("detection")):
        fig = Figure(figsize=(min(16.0, max(6.0, 0.45 * m + 2.5)), 3.8))
        ax = fig.add_subplot()
        x = np.arange(m)
        ax.bar(x - 0.2, det, 0.4, color=DETECTION_COLOUR, label="detection after the start", zorder=2)
        ax.bar(x + 0.2, far, 0.4, color=FALSE_ALARM_COLOUR, label="false alarms before it", zorder=2)
        normal = result["normal"]["false_alarm_rate"]
        if normal is not None:
            ax.axhline(100 * normal, color="#1b1b1b", linewidth=1.0, linestyle="--", zorder=3,
                       label="false alarms on the normal rows")
        ax.set_xlim(-0.6, max(m - 0.4, 0.6))
        ax.set_ylim(0, 100)
        ax.set_xticks(x)
        ax.set_xticklabels([n[:24] for n in names], rotation=45 if m > 6 else 0, ha="right" if m > 6 else "center")
        ax.set_ylabel("share of rows (%)")
        ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), frameon=False)
        desc = (f"Bar chart of {m} faults: the share of rows alarmed after each fault's start and before it, "
                f"with the false-alarm rate on the normal rows ({_pct(normal)}) as a dashed line. " +
                "; ".join(f"{n}: detection {_pct(e['detection_rate'])}, false alarms {_pct(e['false_alarm_rate'])}"
                          for n, e in zip(names[:12], faults[:12])) + ("." if m <= 12 else "; ..."))
        return _svg(fig, "detection-chart", "Detection and false alarms per fault", desc)


def _table(result: Mapping[str, Any]) -> str:
    head = ("fault", "rows", "start", "false alarms before it", "detection after it", "delay to the first alarm")
    num = (False, True, True, True, True, True)
    ths = "".join(f'<th scope="col"{" class=num" if k else ""}>{_e(h)}</th>' for h, k in zip(head, num))
    body = []
    for e in result["faults"]:
        cells = (e["name"], str(e["rows"]), str(e["start"]), _pct(e["false_alarm_rate"]), _pct(e["detection_rate"]),
                 _delay(e))
        body.append("<tr>" + "".join(f'<td{" class=num" if k else ""}>{_e(c)}</td>' for c, k in zip(cells, num))
                    + "</tr>")
    return f'<table id="detection-table"><thead><tr>{ths}</tr></thead><tbody>{"".join(body)}</tbody></table>'


def detection_report(result: Mapping[str, Any], *, model_name: str | None = None, normal_source: str | None = None,
                     title: str | None = None) -> str:
    """A `detection_accuracy` result as one self-contained HTML page (offline, no script, no network)."""
    for key in ("test_type", "limit", "alarm_after", "normal", "faults"):
        if key not in result:
            raise ValueError(f"not a detection_accuracy result: it has no {key!r}")
    test = str(result["test_type"])
    title = title or f"Detection by {test}" + (f" of {model_name}" if model_name else "")
    med = result.get("median_delay_rows")
    facts = [("Statistic and limit", f"{test}, limit {float(result['limit']):.6g}"),
             ("Alarm rule", f"an alarm opens after {result['alarm_after']} rows at or above the limit"),
             ("Normal rows", f"{result['normal']['rows']}" + (f" from {normal_source}" if normal_source else "")),
             ("False alarms on them", _pct(result["normal"]["false_alarm_rate"])),
             ("Faults", str(len(result["faults"]))),
             ("Mean detection", _pct(result.get("mean_detection_rate"))),
             ("Median delay", "-" if med is None else f"{med:g} rows"),
             ("quorvel version", __version__),
             ("Made", datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC"))]
    if model_name:
        facts.insert(0, ("Model", model_name))
    facts_html = "".join(f"<dt>{_e(a)}</dt><dd>{_e(b)}</dd>" for a, b in facts)
    parts = [
        *head(title, "detection"),
        f"<header><h1>{_e(title)}</h1>",
        "<p>Every row of the normal history and of each labelled fault was scored under the model. A row alarms "
        "when its statistic is at or above the limit; the delay counts the rows from a fault's start to the first "
        "alarm the monitor would open.</p>",
        f'<dl class="facts" id="facts">{facts_html}</dl></header>',
    ]
    if result["faults"]:
        parts += ['<section id="rates"><h2>Detection and false alarms</h2>',
                  f"<figure>{rates_chart(result)}<figcaption>Per fault, the share of its rows alarmed after its "
                  "start (blue) and before it (red); the dashed line is the false-alarm rate on the normal "
                  "rows.</figcaption></figure></section>",
                  '<section id="faults"><h2>Faults</h2>', _table(result), "</section>"]
    else:
        parts.append("<p>No fault was given: only the false alarms on the normal rows.</p>")
    parts += footer()
    return "\n".join(parts) + "\n"
