"""The report as a person sees it: loaded in a real headless Chromium with the page's network off."""
import io
import json
import math
import os
import pathlib
import shutil

import numpy as np
import pytest

import quorvel
import quorvel.cli
from headless_chromium import Chromium, browser_skip_reason
from helpers_eval import sample_request
from test_report import BIDI, bidi_request, request_for, synthetic_result

_SKIP = browser_skip_reason()
pytestmark = pytest.mark.skipif(_SKIP is not None, reason=_SKIP or "")

ROWS_JS = """[...document.querySelectorAll('#variable-table tbody tr')].map(tr => [...tr.cells].map(c => c.textContent))"""
CHARTS_JS = """[...document.querySelectorAll('figure svg')].map(svg => {
    const ids = (svg.getAttribute('aria-labelledby') || '').split(' ').filter(Boolean);
    const box = svg.getBoundingClientRect();
    return {id: svg.id, role: svg.getAttribute('role'),
            alt: ids.map(i => (document.getElementById(i) || {}).textContent || ''),
            width: box.width, height: box.height, shapes: svg.querySelectorAll('path, rect, use').length,
            caption: svg.closest('figure').querySelector('figcaption').textContent};
})"""


@pytest.fixture(scope="module")
def browser():
    with Chromium() as b:
        yield b


@pytest.fixture
def page(browser):
    return browser.new_page()


@pytest.fixture
def evaluated(db_env, clean_service):
    """A real evaluation of the sample over one day of the stand-in's history."""
    request = sample_request()
    np.random.seed(11)
    return quorvel.cleanmain(request), request


def open_report(page, tmp_path, html_text, name="report.html"):
    path = tmp_path / name
    path.write_text(html_text, encoding="utf-8")
    page.open(str(path))
    return "file://" + str(path)


def keep_screenshot(png, tmp_path, name):
    (tmp_path / name).write_bytes(png)
    # QUORVEL_SCREENSHOT_DIR keeps a copy for a person to look at.
    keep = os.environ.get("QUORVEL_SCREENSHOT_DIR")
    if keep:
        pathlib.Path(keep).mkdir(parents=True, exist_ok=True)
        shutil.copy(tmp_path / name, pathlib.Path(keep) / name)


def assert_not_blank(png):
    from PIL import Image

    image = Image.open(io.BytesIO(png)).convert("RGB")
    assert image.width >= 1000 and image.height >= 1500
    pixels = np.asarray(image, dtype=np.int32)
    ink = np.any(pixels < 200, axis=2).mean()  # anything clearly darker than the white background
    colours = len(np.unique(pixels.reshape(-1, 3)[::7], axis=0))
    assert ink > 0.02, ink
    assert colours > 50, colours
    # The charts' blue is on the screen: bars and histograms were painted, not only text.
    blue = np.all(np.abs(pixels - (0x21, 0x66, 0xac)) < 40, axis=2).sum()
    assert blue > 500, blue


def cell_number(text):
    return math.nan if text == "nan" else float(text)


def test_report_of_a_real_evaluation_in_the_browser(page, tmp_path, evaluated):
    result, request = evaluated
    url = open_report(page, tmp_path, quorvel.report(result, request, seed=11, elapsed=0.5))

    # Nothing but the page itself was asked for, nothing failed, nothing was blocked or logged.
    assert page.requests == [url]
    assert page.failed == [] and page.log == []
    assert page.evaluate("performance.getEntriesByType('resource').length") == 0

    rows = page.evaluate(ROWS_JS)
    points = request["Test_Data"]["points"].split(",")
    lows = request["low_f"].split(",")
    assert len(rows) == len(result["fdr_variable"]) == 14
    for i, (pos, point, faulted, fault_range, fdr, far, prec) in enumerate(rows):
        assert (int(pos), point, faulted == "yes") == (i, points[i], float(lows[i]) != 0)
        assert fault_range == lows[i]
        assert cell_number(fdr) == result["fdr_variable"][i]
        assert cell_number(far) == result["far_variable"][i]
        assert cell_number(prec) == result["Reconstruction_precision"][i]

    facts = dict(zip(page.evaluate("[...document.querySelectorAll('#facts dt')].map(e => e.textContent)"),
                     page.evaluate("[...document.querySelectorAll('#facts dd')].map(e => e.textContent)")))
    assert facts["Model"] == "1953" and facts["Seed"] == "11" and facts["K / k (components kept)"] == "2"
    assert facts["Test"] == "FAI, limit 1.324"
    assert facts["Samples"] == (f"{result['BeforeCleanSamNum']} before cleaning, {result['AfterCleanSamNum']} "
                                f"after cleaning, {result['AfterCleanSamNum']} tested")
    assert facts["Faulted variables"] == "1 U2FW:FT2012"

    # The error statistics agree with the engine's own mean absolute error (error_data is rounded to 3 places).
    stats = page.evaluate("[...document.querySelectorAll('#error-table tbody td')].map(c => c.textContent)")
    assert stats[0] == "1 U2FW:FT2012" and int(stats[1]) == result["AfterCleanSamNum"]
    assert abs(float(stats[2]) - result["Reconstruction_precision"][1]) <= 1e-3

    charts = page.evaluate(CHARTS_JS)
    assert [c["id"] for c in charts] == ["rates-chart", "error-chart"]
    for chart in charts:
        assert chart["role"] == "img"
        title, desc = chart["alt"]
        assert len(title) > 20 and len(desc) > 60 and chart["caption"]
        assert chart["width"] > 300 and chart["height"] > 150 and chart["shapes"] > 14
    assert "1 U2FW:FT2012: detection " + f"{result['fdr_variable'][1]:.3f}" in charts[0]["alt"][1]
    assert "1 U2FW:FT2012: " + f"{result['AfterCleanSamNum']} samples" in charts[1]["alt"][1]

    png = page.screenshot()
    keep_screenshot(png, tmp_path, "report-sample.png")
    assert_not_blank(png)


def test_the_request_probe_sees_what_a_page_asks_for(page, tmp_path):
    # The harness's own check: a page that does reach out is caught, although its network is off.
    url = open_report(page, tmp_path, '<!DOCTYPE html><img src="http://127.0.0.1:9/probe.png"><p>x</p>', "probe.html")
    assert page.requests[0] == url and "http://127.0.0.1:9/probe.png" in page.requests[1:]
    assert page.failed


HOSTILE_POINTS = ['<script>window.__pwned = 1</script>', '"><img src=x onerror="window.__pwned = 2">',
                  "Tom & Jerry's \"tag\" &amp;", "</title></svg><b>bold</b>", "$\\frac{1}{0}$ 100%"]
HOSTILE_MODEL = "</title><script>window.__pwned = 3</script>&lt;"


def test_hostile_text_shows_as_text_and_never_runs(page, tmp_path):
    m = len(HOSTILE_POINTS)
    result = synthetic_result(m, 300, [0, 1, 3])
    request = request_for(m, [0, 1, 3])
    request["Test_Data"]["points"] = ",".join(HOSTILE_POINTS)
    request["Model_id"] = HOSTILE_MODEL
    request["Test_Type"] = "<i>FAI</i>"
    open_report(page, tmp_path, quorvel.report(result, request))

    assert page.evaluate("typeof window.__pwned") == "undefined"
    assert page.evaluate("document.querySelectorAll('script, iframe, object, embed, [onerror], b, i').length") == 0
    assert page.log == []
    assert page.evaluate("document.title") == f"Model test of model {HOSTILE_MODEL} - quorvel report"
    assert page.evaluate("document.querySelector('h1').textContent") == f"Model test of model {HOSTILE_MODEL}"
    rows = page.evaluate(ROWS_JS)
    assert [r[1] for r in rows] == HOSTILE_POINTS
    facts = page.evaluate("[...document.querySelectorAll('#facts dd')].map(e => e.textContent)")
    assert HOSTILE_MODEL in facts and "<i>FAI</i>, limit 2.5" in facts
    # In the charts too: tick labels, histogram titles and the text alternatives hold the names as written.
    texts = page.evaluate("[...document.querySelectorAll('svg text')].map(t => t.textContent).join('\\n')")
    for i, name in enumerate(HOSTILE_POINTS):
        assert f"{i} {name}"[:40] in texts
    charts = page.evaluate(CHARTS_JS)
    assert f"3 {HOSTILE_POINTS[3]}" in charts[0]["alt"][1]
    assert page.evaluate("document.querySelectorAll('svg').length") == 2  # "</svg>" closed nothing

    png = page.screenshot()
    keep_screenshot(png, tmp_path, "report-hostile.png")
    assert_not_blank(png)


# The left edges of an element's characters outside its isolates, in text order: increasing
# when no name's direction has leaked into the text around it.
EDGES_JS = """(el => {
    const out = [], walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node; (node = walker.nextNode());) {
        if (node.parentElement.closest('bdi')) continue;
        for (let i = 0; i < node.length; i++) {
            if (/\\s/.test(node.data[i])) continue;
            const r = document.createRange();
            r.setStart(node, i);
            r.setEnd(node, i + 1);
            out.push(r.getBoundingClientRect().left);
        }
    }
    return out;
})(%s)"""


def test_bidi_controls_in_names_reorder_nothing_around_them(page, tmp_path):
    request = bidi_request(4, [1, 3])
    open_report(page, tmp_path, quorvel.report(synthetic_result(4, 200, [1, 3]), request))
    heading = page.evaluate(EDGES_JS % "document.querySelector('h1')")
    assert heading == sorted(heading) and len(heading) == len("Modeltestofmodel")
    for name in ("Model", "Test", "Faulted variables"):
        edges = page.evaluate(EDGES_JS % f"[...document.querySelectorAll('#facts dt')]"
                                         f".find(dt => dt.textContent === {name!r}).nextElementSibling")
        assert edges == sorted(edges), name
    # The title bar and the charts cannot isolate: there the controls are written out.
    assert page.evaluate("document.title") == "Model test of model m\\u202e-1 (plant 7) - quorvel report"
    texts = page.evaluate("[...document.querySelectorAll('svg text')].map(t => t.textContent).join('')")
    assert "\\u202eTE:" in texts and not any(ch in texts for ch in BIDI)


def test_report_built_by_the_command_from_a_saved_result(page, tmp_path, evaluated):
    result, request = evaluated
    (tmp_path / "result.json").write_text(json.dumps(result))
    assert quorvel.cli.main(["report", str(tmp_path / "result.json"), "-o", str(tmp_path / "r.html")]) == 0
    page.open(str(tmp_path / "r.html"))
    rows = page.evaluate(ROWS_JS)
    assert [r[2] for r in rows] == ["yes" if i == 1 else "" for i in range(14)]
    assert [cell_number(r[4]) for r in rows] == result["fdr_variable"]
    assert page.evaluate("document.querySelector('.note').textContent").startswith("No request was given")


def test_the_browser_has_no_network_beyond_its_own_loopback(browser, page, tmp_path):
    """The browser process sits in a network namespace of its own with loopback only, so neither
    the page nor the browser's background services can send anything off this machine."""
    pid = browser.proc.pid  # unshare and bash exec into chromium: this is the browser itself
    assert os.readlink(f"/proc/{pid}/ns/net") != os.readlink("/proc/self/ns/net")
    interfaces = [ln.split(":")[0].strip() for ln in pathlib.Path(f"/proc/{pid}/net/dev").read_text().splitlines()[2:]]
    assert interfaces == ["lo"]
    assert len(pathlib.Path(f"/proc/{pid}/net/route").read_text().splitlines()) <= 1  # header only: no route
    # And a page that asks for the outside world gets nothing back.
    open_report(page, tmp_path, "<!doctype html><title>t</title><img src='http://198.51.100.7/x.png'>")
    assert page.evaluate("document.images[0].naturalWidth") == 0


CHINESE_POINTS = ["1号机组负荷", "给水流量", "主汽温度", "P:003"]


def fonts_drawing(page, selector):
    """The fonts the browser drew the first element matching `selector` with: {family: glyphs}."""
    page.send("DOM.enable")
    page.send("CSS.enable")
    root = page.send("DOM.getDocument")["root"]["nodeId"]
    node = page.send("DOM.querySelector", {"nodeId": root, "selector": selector})["nodeId"]
    assert node, selector
    fonts = page.send("CSS.getPlatformFontsForNode", {"nodeId": node})["fonts"]
    return {f["familyName"]: f["glyphCount"] for f in fonts}


def test_chinese_point_names_are_drawn_with_a_cjk_font_in_table_and_charts(page, tmp_path):
    m = len(CHINESE_POINTS)
    result = synthetic_result(m, 300, [1, 2])
    request = request_for(m, [1, 2])
    request["Test_Data"]["points"] = ",".join(CHINESE_POINTS)
    request["low_f"], request["high_f"] = "0,21.97228660084918,5,0", "0,98.87528970382131,5,0"
    open_report(page, tmp_path, quorvel.report(result, request))
    assert page.log == []

    rows = page.evaluate(ROWS_JS)
    assert [r[1] for r in rows] == CHINESE_POINTS
    assert [r[3] for r in rows] == ["0", "21.97 to 98.88", "5", "0"]
    page.evaluate("document.querySelectorAll('#variable-table tbody tr')[1].cells[1].id = 'cjk-cell'")
    page.evaluate("[...document.querySelectorAll('svg text')].find(t => t.textContent.includes('"
                  + CHINESE_POINTS[2] + "')).id = 'cjk-svg-text'")
    for selector, name in (("#cjk-cell", CHINESE_POINTS[1]), ("#cjk-svg-text", CHINESE_POINTS[2])):
        fonts = fonts_drawing(page, selector)
        # Every ideograph came from a font of the page's stack that holds it: none is left as a box.
        cjk = {family: n for family, n in fonts.items() if "CJK" in family}
        assert sum(cjk.values()) >= len(name), fonts

    png = page.screenshot()
    keep_screenshot(png, tmp_path, "report-chinese.png")
    assert_not_blank(png)
