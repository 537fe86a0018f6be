"""The diagnosis page: one self-contained file whose size does not grow with the rows, and as a
person sees it in a real headless Chromium with the page's network off."""
import re

import numpy as np
import pytest

import quorvel
from headless_chromium import Chromium, browser_skip_reason
from test_diagnose_cli import NAMES, model, plant, with_episode  # noqa: F401  (model is a fixture)
from test_report_browser import assert_not_blank, keep_screenshot, open_report

SIZE_BOUND = 1_500_000
HOSTILE = ['<script>window.__pwned = 1</script>', '"><img src=x onerror="window.__pwned = 2">',
           "Tom & Jerry's \"tag\" &amp;", "</title></svg><b>bold</b>", "$\\frac{1}{0}$ 100%", "F-6", "温度-7", "L8"]


def synthetic(n, m=14, every=2, seed=0):
    """A diagnose result of n rows whose alarms come in runs of one row out of `every`."""
    rng = np.random.default_rng(seed)
    alarm = np.zeros(n, dtype=bool)
    alarm[::every] = True
    statistic = np.where(alarm, 2.0 + rng.random(n), rng.random(n))
    isolated = np.zeros((n, m), dtype=bool)
    isolated[alarm, 3] = True
    rbc = rng.random((n, m))
    return dict(statistic=statistic, limit=1.5, alarm=alarm, rbc=rbc, rbc_limit=np.full(m, 0.9),
                isolated=isolated, fault=np.where(isolated, 4.0, 0.0), reconstructed=statistic / 3)


def test_a_million_rows_and_half_a_million_episodes_give_a_page_under_the_bound():
    small = quorvel.diagnosis_report(synthetic(2000))
    page = quorvel.diagnosis_report(synthetic(1_000_000))
    size = len(page.encode("utf-8"))
    assert size < SIZE_BOUND, size
    assert size < 2 * len(small.encode("utf-8"))
    assert "The 30 largest of the 500000 episodes are listed" in page
    assert page.count('role="img"') == 1 + 4 and page.count("<tr class=\"named\">") == 30


def test_the_page_loads_nothing_and_runs_nothing():
    page = quorvel.diagnosis_report(synthetic(500), names=[f"P{j}" for j in range(14)])
    assert page.startswith("<!DOCTYPE html>")
    assert "Content-Security-Policy" in page and "default-src 'none'" in page
    for needle in ("<script", "src=\"http", "href=\"http", "<link", "@import"):
        assert needle not in page
    assert re.findall(r"url\(([^)]*)\)", page) and all(u.startswith("#") for u in re.findall(r"url\(([^)]*)\)", page))
    with pytest.raises(ValueError, match="3 names for a diagnosis of 14 variables"):
        quorvel.diagnosis_report(synthetic(10), names=["a", "b", "c"])
    with pytest.raises(ValueError, match="not a diagnose result: it has no 'rbc'"):
        quorvel.diagnosis_report({"statistic": [], "limit": 1, "alarm": []})
    quiet = synthetic(50, every=10**6)
    quiet["alarm"][:] = False
    assert "No row reached the limit" in quorvel.diagnosis_report(quiet)


_SKIP = browser_skip_reason()


@pytest.fixture(scope="module")
def browser():
    if _SKIP is not None:
        pytest.skip(_SKIP)
    with Chromium() as b:
        yield b


TABLE_JS = "[...document.querySelectorAll('#{} tbody tr')].map(tr => [...tr.cells].map(c => c.textContent))"
CHARTS_JS = """[...document.querySelectorAll('figure svg')].map(svg => {
    const ids = (svg.getAttribute('aria-labelledby') || '').split(' ').filter(Boolean);
    const box = svg.getBoundingClientRect();
    return {id: svg.id, role: svg.getAttribute('role'),
            alt: ids.map(i => (document.getElementById(i) || {}).textContent || ''),
            width: box.width, height: box.height, shapes: svg.querySelectorAll('path, rect, use').length};
})"""


def test_the_diagnosis_of_an_episode_in_the_browser(browser, tmp_path, model):  # noqa: F811
    x = with_episode(model)
    times = [f"2026-12-01 {i // 60:02d}:{i % 60:02d}" for i in range(len(x))]
    d = quorvel.diagnose(model, x, "SPE", method="rbc")
    page = browser.new_page()
    url = open_report(page, tmp_path, quorvel.diagnosis_report(d, names=NAMES, times=times, test_type="SPE",
                                                              method="rbc", source="history.csv"))
    assert page.requests == [url]
    assert page.failed == [] and page.log == []
    assert page.evaluate("performance.getEntriesByType('resource').length") == 0

    facts = dict(zip(page.evaluate("[...document.querySelectorAll('#facts dt')].map(e => e.textContent)"),
                     page.evaluate("[...document.querySelectorAll('#facts dd')].map(e => e.textContent)")))
    assert facts["Rows"] == "300 from history.csv" and facts["From"] == f"{times[0]} to {times[-1]}"
    assert facts["Statistic and limit"] == f"SPE, limit {d['limit']:.6g}" and facts["Method"] == "rbc"
    assert facts["Alarmed rows"].startswith(f"{int(d['alarm'].sum())} (")

    eps = quorvel.diagnosis.episodes(d, NAMES)
    big = max(eps, key=lambda e: e.rows)
    rows = page.evaluate(TABLE_JS.format("episode-table"))
    assert [int(r[0]) for r in rows] == [e.number for e in eps]
    mine = rows[[e.number for e in eps].index(big.number)]
    assert mine[1:4] == ["120 (2026-12-01 02:00)", "159 (2026-12-01 02:39)", "40"] and mine[6].startswith("PT-203")
    named = page.evaluate(TABLE_JS.format("named-table"))
    assert [str(big.number), "PT-203", "40", "100 %"] == named[[r[0] for r in named].index(str(big.number))][:4]

    charts = page.evaluate(CHARTS_JS)
    assert charts[0]["id"] == "statistic-chart" and f"rbc-chart-{big.number}" in [c["id"] for c in charts]
    for chart in charts:
        title, desc = chart["alt"]
        assert chart["role"] == "img" and len(title) > 20 and len(desc) > 60
        assert chart["width"] > 300 and chart["height"] > 150 and chart["shapes"] > 10
    peak = next(c for c in charts if c["id"] == f"rbc-chart-{big.number}")
    assert "Largest: PT-203: " in peak["alt"][1]

    png = page.screenshot()
    keep_screenshot(png, tmp_path, "diagnosis-episode.png")
    assert_not_blank(png)


def test_hostile_names_show_as_text_and_never_run(browser, tmp_path, model):  # noqa: F811
    x = with_episode(model)
    d = quorvel.diagnose(model, x, "FAI", method="engine")
    page = browser.new_page()
    open_report(page, tmp_path, quorvel.diagnosis_report(d, names=HOSTILE, times=[HOSTILE[0]] * len(x),
                                                        source=HOSTILE[3], title=HOSTILE[1]))
    assert page.evaluate("typeof window.__pwned") == "undefined"
    assert page.evaluate("document.querySelectorAll('script, iframe, object, embed, [onerror], b').length") == 0
    assert page.log == []
    assert page.evaluate("document.querySelector('h1').textContent") == HOSTILE[1]
    named = page.evaluate(TABLE_JS.format("named-table"))
    assert HOSTILE[2] in [r[1] for r in named]  # the biased sensor, position 2
    texts = page.evaluate("[...document.querySelectorAll('svg text')].map(t => t.textContent).join('\\n')")
    for name in HOSTILE:
        assert name[:32] in texts
    assert page.evaluate("document.querySelectorAll('svg').length") == len(page.evaluate(CHARTS_JS))


def test_missing_values_show_as_gaps_in_the_browser(browser, tmp_path, model):  # noqa: F811
    x = with_episode(model)
    x[120:160, 5] = np.nan       # a point missing through the episode
    x[60:64, :-2] = np.nan       # rows too incomplete to score
    d = quorvel.diagnose(model, x, "SPE", method="rbc")
    assert d["unscored"] == 4
    page = browser.new_page()
    url = open_report(page, tmp_path, quorvel.diagnosis_report(d, names=NAMES, test_type="SPE", method="rbc"))
    assert page.requests == [url] and page.failed == [] and page.log == []
    facts = dict(zip(page.evaluate("[...document.querySelectorAll('#facts dt')].map(e => e.textContent)"),
                     page.evaluate("[...document.querySelectorAll('#facts dd')].map(e => e.textContent)")))
    gaps = np.isnan(x)
    assert facts["Missing values"] == (f"{gaps.sum()} cells in {gaps.any(axis=1).sum()} rows, "
                                       "4 rows too incomplete to score")
    charts = page.evaluate(CHARTS_JS)
    assert "4 rows had too few values to be scored: they are gaps in the line" in charts[0]["alt"][1]
    eps = quorvel.diagnosis.episodes(d, NAMES)
    big = max(eps, key=lambda e: e.rows)
    peak = next(c for c in charts if c["id"] == f"rbc-chart-{big.number}")
    assert f"Missing at that row, with no contribution: {NAMES[5]}." in peak["alt"][1]
    assert "nan" not in page.evaluate("document.body.innerText").lower()
