"""`quorvel detection`: the table, its JSON and its page, and the inputs it refuses by name."""
import json
import re

import numpy as np
import pytest

import quorvel
from headless_chromium import Chromium, browser_skip_reason
from test_cli_model import NAMES, history, run, write_csv
from test_report_browser import keep_screenshot, open_report


@pytest.fixture()
def files(tmp_path, capsys):
    code, _, err = run(capsys, "fit", write_csv(tmp_path / "h.csv", history(n=600).tolist()), "--K", "2",
                       "-o", tmp_path / "m.json")
    assert code == 0, err
    normal = history(n=200, seed=1)
    fault = history(n=100, seed=2)
    fault[60:, 3] += 300  # a bias of about ten standard deviations on the last point from row 60
    return dict(model=tmp_path / "m.json", normal=write_csv(tmp_path / "n.csv", normal.tolist()),
                fault=write_csv(tmp_path / "f.csv", fault.tolist()), rows=(normal, fault))


def test_the_table_and_its_json_are_detection_accuracy_s(tmp_path, capsys, files):
    code, out, err = run(capsys, "detection", files["model"], "--normal", files["normal"],
                         "--fault", f"bias={files['fault']}@60", "--fault", f"early={files['fault']}@0",
                         "--test", "SPE", "-o", tmp_path / "d.json")
    assert code == 0, err
    model = json.loads(files["model"].read_text(encoding="utf-8"))["para"]["Model_info"]
    normal, fault = files["rows"]
    expected = quorvel.detection_accuracy(model, normal, {"bias": (fault, 60), "early": (fault, 0)}, "SPE")
    assert json.loads((tmp_path / "d.json").read_text(encoding="utf-8")) == json.loads(json.dumps(expected))
    bias = expected["faults"][0]
    assert bias["detection_rate"] == 1.0 and bias["delay_rows"] == 2
    line = next(line for line in out.splitlines() if line.startswith("bias"))
    assert line.split()[1:4] == ["100", "60", f"{100 * bias['false_alarm_rate']:.1f}"] and line.endswith("2 rows")
    assert f"false alarms on the normal rows (200 rows): {100 * expected['normal']['false_alarm_rate']:.1f} %" in out


@pytest.mark.parametrize("fault, message", [
    ("bias={fault}@100", r"--fault bias=.*f\.csv@100: the start row is outside the file's rows 0 \.\. 99"),
    ("bias={fault}@-1", r"the start row is outside the file's rows 0 \.\. 99"),
    ("bias={other}@5", r"o\.csv: column 1 is 'flow', the model's point 1 is '" + NAMES[1] + "'"),
])
def test_bad_faults_are_named(tmp_path, capsys, files, fault, message):
    other = write_csv(tmp_path / "o.csv", history(n=20).tolist(), names=[NAMES[0], "flow"] + NAMES[2:])
    code, _, err = run(capsys, "detection", files["model"], "--normal", files["normal"],
                       "--fault", fault.format(fault=files["fault"], other=other))
    assert code == 1
    assert err.startswith("ValueError: ")
    assert re.search(message, err), err


def test_a_csv_without_the_model_s_columns_is_named(tmp_path, capsys, files):
    wrong = write_csv(tmp_path / "w.csv", history(n=20)[:, :3].tolist(), names=NAMES[:3])
    code, _, err = run(capsys, "detection", files["model"], "--normal", wrong)
    assert code == 1 and "ValueError: " in err and "w.csv: 3 columns for a model of 4 points" in err
    code, _, err = run(capsys, "detection", files["model"], "--normal", files["normal"], "--fault", "nofile")
    assert code == 2 and "not NAME=FILE.csv@ROW: 'nofile'" in err


_SKIP = browser_skip_reason()


@pytest.mark.skipif(_SKIP is not None, reason=str(_SKIP))
def test_the_detection_page_in_the_browser(tmp_path, capsys, files):
    code, _, err = run(capsys, "detection", files["model"], "--normal", files["normal"],
                       "--fault", f"bias={files['fault']}@60", "--fault", f"<b>x</b>&={files['fault']}@10",
                       "--report", tmp_path / "page.html")
    assert code == 0, err
    html = (tmp_path / "page.html").read_text(encoding="utf-8")
    assert "<script" not in html and "default-src 'none'" in html and "<b>x</b>" not in html
    with Chromium() as b:
        page = b.new_page()
        url = open_report(page, tmp_path, html, "detection.html")
        assert page.requests == [url] and page.failed == [] and page.log == []
        facts = dict(zip(page.evaluate("[...document.querySelectorAll('#facts dt')].map(e => e.textContent)"),
                         page.evaluate("[...document.querySelectorAll('#facts dd')].map(e => e.textContent)")))
        assert facts["Normal rows"].startswith("200 from ") and facts["Faults"] == "2"
        rows = page.evaluate("[...document.querySelectorAll('#detection-table tbody tr')]"
                             ".map(tr => [...tr.cells].map(c => c.textContent))")
        assert [r[0] for r in rows] == ["bias", "<b>x</b>&"]
        assert rows[0][1:3] == ["100", "60"] and rows[0][4] == "100.0 %"
        chart = page.evaluate("(() => { const s = document.querySelector('#detection-chart');"
                              " const r = s.getBoundingClientRect(); return [r.width, r.height,"
                              " s.querySelectorAll('path, rect, use').length]; })()")
        assert chart[0] > 300 and chart[1] > 150 and chart[2] > 5
        png = page.screenshot()
        keep_screenshot(png, tmp_path, "detection.png")
        from PIL import Image
        import io
        pixels = np.asarray(Image.open(io.BytesIO(png)).convert("RGB"), dtype=np.int32)
        assert np.any(pixels < 200, axis=2).mean() > 0.02  # drawn, not a blank page
        assert len(np.unique(pixels.reshape(-1, 3)[::7], axis=0)) > 50


def test_fit_with_a_filter_prints_the_filtered_limits_and_their_expected_rates(tmp_path, capsys):
    code, out, err = run(capsys, "fit", write_csv(tmp_path / "h.csv", history(n=600).tolist()), "--K", "2",
                         "--filter", "0.1", "-o", tmp_path / "m.json")
    assert code == 0, err
    model = json.loads((tmp_path / "m.json").read_text(encoding="utf-8"))["para"]["Model_info"]
    assert model["filter"] == 0.1
    assert "filtered statistics (EWMA, filter = 0.1, started at the training means)" in out
    assert f"  SPE: limit {model['filter_limits']['SPE']:.10g}, start {model['filter_start']['SPE']:.10g}" in out
    assert "expected false alarms on new data of the filtered statistics, at level 0.9: T2 " in out
    code, _, err = run(capsys, "fit", tmp_path / "h.csv", "--filter", "1.5")
    assert code == 1 and "ValueError: --filter must be above 0 and at most 1, got 1.5" in err
    code, out, err = run(capsys, "fit", tmp_path / "h.csv", "--K", "2", "--filter", "auto", "-o", tmp_path / "a.json")
    assert code == 0, err
    assert "filter_choice" in json.loads((tmp_path / "a.json").read_text(encoding="utf-8"))["para"]["Model_info"]
