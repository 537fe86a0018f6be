"""The fleet's status page: every model's state, alarms first, each linking to its own page; when
the page was written (a stopped service shows as a page that ages); the last events. The
report's rules hold: one self-contained page, no script, every text escaped, a meta refresh."""
from __future__ import annotations

import time
from typing import Any

from ._page import STYLE, _e, footer, head

FLEET_STYLE = """
td.alarm { background: #b2182b; color: #fff; } td.hole { background: #fdb863; }
td.failed { background: #762a83; color: #fff; } td.normal { color: #1a9850; }
table.fleet td, table.fleet th { padding: .15em .6em; text-align: left; }
"""


def page_name(model_id: str) -> str:
    """A model's page beside the fleet's: its id made safe as a file name and a link, one name
    per id (each byte outside letters, digits, "-", "_" and "." as ~XX, "~" itself too)."""
    return "model-" + "".join(chr(b) if chr(b).isascii() and (chr(b).isalnum() or chr(b) in "-_.") else f"~{b:02X}"
                              for b in model_id.encode("utf-8")) + ".html"


def model_rows(fleet: Any) -> list[dict]:
    """One row per model (and per entry that is not watched), alarms first (the oldest first),
    then models without rows, not scored or missing points, then entries that failed, then the
    others by id."""
    rows = []
    for model_id, w in fleet.models.items():
        s = w.monitor.state()
        if s["alarm"]:
            ep = s["episode"]
            rank, since, kind = 0, str(ep["since"]), "alarm"
            text = f"alarm since {ep['since']} (peak {ep['peak']:.4g})"
        elif w.gap is not None:
            from .cli_monitor import plant_text

            rank, since, kind = 1, plant_text(w.gap["from"]), "hole"
            text = f"no rows since {plant_text(w.gap['from'])}"
        elif s.get("unscored"):
            rank, since, kind = 1, str(s["unscored"]["since"]), "hole"
            text = f"not scored since {s['unscored']['since']}: too few points"
        elif w.monitor.missing_now:
            rank, since, kind = 1, "", "hole"
            text = "scored; missing now: " + ", ".join(w.monitor.missing_now)
        elif s["rows"] == 0:
            rank, since, kind, text = 3, "", "normal", "no rows yet"
        else:
            rank, since, kind, text = 3, "", "normal", "normal"
        last = w.last_event
        rows.append({"id": model_id, "rank": rank, "since": since, "kind": kind, "text": text,
                     "page": page_name(model_id), "test": w.monitor.test_type, "limit": w.monitor.limit,
                     "statistic": w.last_statistic, "last_row": s["last_time"], "rows": s["rows"],
                     "last_event": None if last is None else f"{last['event']} at {last.get('time', last.get('from'))}"})
    for key, message in fleet.failed.items():
        if key in fleet.models:
            continue
        rows.append({"id": key, "rank": 2, "since": "", "kind": "failed", "text": "not watched: " + message,
                     "page": None, "test": "", "limit": None, "statistic": None, "last_row": None, "rows": 0,
                     "last_event": None})
    rows.sort(key=lambda r: (r["rank"], r["since"], r["id"]))
    return rows


def _number(v: float | None) -> str:
    return "" if v is None else f"{v:.4g}"


def fleet_page(fleet: Any, refresh: int) -> str:
    rows = model_rows(fleet)
    alarms = sum(r["kind"] == "alarm" for r in rows)
    holes = sum(r["kind"] == "hole" for r in rows)
    failed = sum(r["kind"] == "failed" for r in rows)
    written = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    title = f"{alarms} ALARM{'S' if alarms != 1 else ''}" if alarms else "Normal"
    facts = [("Models watched", str(len(fleet.models))), ("In alarm", str(alarms)),
             ("Missing or unscored rows", str(holes)), ("Not watched (failed to load)", str(failed)),
             ("Page written", written)]
    if fleet.args.shard:
        facts.append(("Shard", fleet.args.shard))
    body = []
    for r in rows:
        name = f'<a href="{_e(r["page"])}"><bdi>{_e(r["id"])}</bdi></a>' if r["page"] else f"<bdi>{_e(r['id'])}</bdi>"
        body.append(
            f'<tr><td>{name}</td><td class="{r["kind"]}"><bdi>{_e(r["text"])}</bdi></td><td>{_e(r["test"])}</td>'
            f'<td>{_number(r["statistic"])}</td><td>{_number(r["limit"])}</td>'
            f'<td><bdi>{_e(r["last_row"] or "")}</bdi></td><td>{r["rows"]}</td>'
            f'<td><bdi>{_e(r["last_event"] or "")}</bdi></td></tr>')
    events = []
    for e in reversed(fleet.recent_events):
        when = e.get("time", e.get("from", ""))
        detail = e.get("error") or ", ".join(v["name"] for v in e.get("variables", ())) or ""
        events.append(f"<li><bdi>{_e(when)}</bdi> <bdi>{_e(e.get('model') or 'fleet')}</bdi>: "
                      f"<bdi>{_e(e['event'])}</bdi> <bdi>{_e(detail)}</bdi></li>")
    parts = [
        *head(title, "fleet", style=STYLE + FLEET_STYLE, refresh=refresh),
        "<header><h1>Fleet monitor</h1>",
        '<dl class="facts">' + "".join(f"<dt>{_e(a)}</dt><dd><bdi>{_e(b)}</bdi></dd>" for a, b in facts) + "</dl>",
        "</header>",
        '<section id="models"><h2>Models</h2>',
        '<table class="fleet"><thead><tr><th>Model</th><th>State</th><th>Test</th><th>Last statistic</th>'
        "<th>Limit</th><th>Last row</th><th>Rows</th><th>Last event</th></tr></thead><tbody>",
        "".join(body) or '<tr><td colspan="8">no model</td></tr>',
        "</tbody></table></section>",
        '<section id="events"><h2>Last events</h2><ul>',
        "".join(events) or "<li>none yet</li>",
        "</ul></section>",
        *footer(refresh, written=written, after=" A time written that no longer moves means the service has stopped."),
    ]
    return "\n".join(parts) + "\n"
