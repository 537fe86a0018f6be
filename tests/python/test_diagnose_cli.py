"""From a CSV with an alarm episode to the terminal, the arrays and the page: the episodes, the
accuracy table and the `diagnose` and `accuracy` verbs."""
import csv
import json
import math

import numpy as np
import pytest

import quorvel
from quorvel.cli import main
from quorvel.diagnosis import alarm_runs, episodes, pooled_accuracy
from helpers_eval import SAMPLE

NAMES = ["FT-101", "TI-温度", "PT-203", "LT-104", "FT-105", "TI-106", "PT-107", "LT-108"]
TIME = "2026-12-01 {h:02d}:{m:02d}"


def plant(n, seed):
    rng = np.random.default_rng(seed)
    mix = np.random.default_rng(99).standard_normal((3, 8))
    return (rng.standard_normal((n, 3)) @ mix + 0.4 * rng.standard_normal((n, 8))) * [1, 2, 5, 10, 1, 3, 2, 4] + 100


@pytest.fixture(scope="module")
def model():
    return quorvel.fit_model(plant(4000, 1), K=3)


def with_episode(model, n=300, first=120, last=159, v=2, sigma=6.0):
    x = plant(n, 2)
    x[first:last + 1, v] += sigma * model["Train_X_std"][v]
    return x


def write_inputs(tmp_path, model, x, times=True):
    (tmp_path / "model.json").write_text(json.dumps(quorvel.model_document(model, NAMES)), encoding="utf-8")
    with open(tmp_path / "data.csv", "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow((["time"] if times else []) + NAMES)
        for i, row in enumerate(x):
            w.writerow(([TIME.format(h=i // 60, m=i % 60)] if times else []) + [repr(v) for v in row.tolist()])
    return str(tmp_path / "model.json"), str(tmp_path / "data.csv")


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_episodes_of_a_hand_made_result():
    alarm = np.array([0, 1, 1, 0, 1, 0, 0, 1, 1, 1], dtype=bool)
    statistic = np.array([0, 5, 7, 0, 3, 0, 0, 4, 9, 6], dtype=float)
    isolated = np.zeros((10, 3), dtype=bool)
    fault = np.zeros((10, 3))
    isolated[[1, 2], 0] = True
    fault[[1, 2], 0] = [2.0, 4.0]
    isolated[[7, 8, 9], 2] = True
    isolated[8, 1] = True
    fault[[7, 8, 9], 2] = [-1.0, -3.0, -2.0]
    fault[8, 1] = 0.5
    rbc = np.zeros((10, 3))
    rbc[[7, 8], 2] = 10.0
    result = dict(statistic=statistic, limit=3.0, alarm=alarm, rbc=rbc, rbc_limit=np.full(3, 1.0),
                  isolated=isolated, fault=fault, reconstructed=statistic)
    assert [r.tolist() for r in alarm_runs(alarm)] == [[1, 4, 7], [2, 4, 9]]
    eps = episodes(result, ["a", "b", "c"])
    assert [(e.number, e.first, e.last, e.rows, e.peak_row, e.peak) for e in eps] == [
        (1, 1, 2, 2, 2, 7.0), (2, 4, 4, 1, 4, 3.0), (3, 7, 9, 3, 8, 9.0)]
    assert [e.number for e in episodes(result, count=2, largest=True)] == [1, 3]  # most rows, in row order
    assert [e.number for e in episodes(result, count=1)] == [1]
    assert [(v.name, v.rows, v.median_fault, v.rbc_above) for v in eps[0].named] == [("a", 2, 3.0, 0.0)]
    assert eps[1].named == []
    assert [(v.name, v.rows, v.share, v.median_fault, v.rbc_above) for v in eps[2].named] == [
        ("c", 3, 1.0, -2.0, 2 / 3), ("b", 1, 1 / 3, 0.5, 0.0)]


def test_accuracy_puts_the_bias_on_one_variable_and_counts_the_alarmed_rows(model):
    x = plant(300, 3)
    rows = quorvel.diagnosis_accuracy(model, x, "SPE", sigmas=(2, 8))
    assert [(r["variable"], r["sigma"], r["method"]) for r in rows[:4]] == [
        (0, 2.0, "engine"), (0, 2.0, "rbc"), (0, 8.0, "engine"), (0, 8.0, "rbc")]
    assert len(rows) == 8 * 2 * 2
    # the figures of one entry from a diagnosis of the same biased rows
    biased = x.copy()
    biased[:, 5] += 8 * model["Train_X_std"][5]
    d = quorvel.diagnose(model, biased, "SPE", method="rbc")
    named = d["isolated"][d["alarm"]]
    entry = next(r for r in rows if (r["variable"], r["sigma"], r["method"]) == (5, 8.0, "rbc"))
    assert entry["alarm_rate"] == d["alarm"].mean() > 0.9
    assert entry["alone"] == (named[:, 5] & (named.sum(axis=1) == 1)).mean()
    assert entry["contains"] == named[:, 5].mean()
    assert entry["top_rbc"] == (d["rbc"][d["alarm"]].argmax(axis=1) == 5).mean()
    # a bias grows easier to see, and the data is left as it was given
    assert np.array_equal(x, plant(300, 3))
    for p in pooled_accuracy(rows):
        assert p["rows"] == 8 * 300
    by = {(p["sigma"], p["method"]): p for p in pooled_accuracy(rows)}
    assert by[(8.0, "rbc")]["alarm_rate"] > by[(2.0, "rbc")]["alarm_rate"]
    assert by[(8.0, "rbc")]["alone"] > 0.85
    with pytest.raises(ValueError, match="method must be 'engine' or 'rbc'"):
        quorvel.diagnosis_accuracy(model, x, methods=("lars",))
    at_the_mean = np.tile(model["Train_X_mean"], (5, 1))
    quiet = quorvel.diagnosis_accuracy(model, at_the_mean, "T2", sigmas=(0.01,), methods=("rbc",))
    assert all(r["alarmed"] == 0 and math.isnan(r["alone"]) for r in quiet)


def test_diagnose_from_a_csv_to_the_terminal_the_arrays_and_the_page(tmp_path, capsys, model):
    x = with_episode(model)
    model_path, data_path = write_inputs(tmp_path, model, x)
    code, out, err = run(capsys, "diagnose", model_path, data_path, "--method", "rbc",
                         "-o", tmp_path / "out.json", "--report", tmp_path / "page.html")
    assert code == 0, err
    d = quorvel.diagnose(model, x, "FAI", method="rbc")
    eps = episodes(d, NAMES)
    big = max(eps, key=lambda e: e.rows)
    k = big.number
    assert (big.first, big.last) == (120, 159)
    lines = out.splitlines()
    assert lines[0].startswith(f"FAI of 300 rows from {data_path}, limit {d['limit']:.6g} (the model's FAICUL_99), "
                               f"method rbc: {int(d['alarm'].sum())} rows alarmed")
    at = lines.index(f"episode {k}: rows 120 (2026-12-01 02:00) to 159 (2026-12-01 02:39), 40 rows, peak "
                     f"{big.peak:.6g} at row {big.peak_row} ({TIME.format(h=big.peak_row // 60, m=big.peak_row % 60)})")
    assert lines[at + 1].startswith("    PT-203: named in 40 of 40 rows (100 %), median fault +")
    assert lines[at + 1].endswith("RBC above its limit in 100 % of the rows")
    saved = json.loads((tmp_path / "out.json").read_text(encoding="utf-8"))
    assert saved["names"] == NAMES and saved["times"][0] == "2026-12-01 00:00" and saved["method"] == "rbc"
    for key in ("statistic", "alarm", "rbc", "rbc_limit", "isolated", "fault", "reconstructed"):
        np.testing.assert_array_equal(np.array(saved[key]), d[key], err_msg=key)
    assert saved["limit"] == d["limit"]
    page = (tmp_path / "page.html").read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and "PT-203" in page and "<script" not in page


def test_diagnose_a_csv_with_empty_cells_says_what_was_missing_and_saves_it_as_null(tmp_path, capsys, model):
    x = with_episode(model)
    x[10:20, 4] = np.nan
    x[30, :-1] = np.nan  # one value left: not scored
    model_path, data_path = write_inputs(tmp_path, model, x)
    text = (tmp_path / "data.csv").read_text(encoding="utf-8").replace("nan", "")
    (tmp_path / "data.csv").write_text(text, encoding="utf-8")
    code, out, err = run(capsys, "diagnose", model_path, data_path, "-o", tmp_path / "out.json")
    assert code == 0, err
    assert f"11 rows had missing values ({10 + x.shape[1] - 1} cells), scored from their observed values; 1 not scored" in out
    saved = json.loads((tmp_path / "out.json").read_text(encoding="utf-8"))
    d = quorvel.diagnose(model, x, "FAI")
    assert saved["statistic"][30] is None and saved["rbc"][12][4] is None and saved["missing"][12][4] is True
    got = np.array([np.nan if v is None else v for v in saved["statistic"]])
    np.testing.assert_array_equal(got, d["statistic"])


def test_accuracy_verb_prints_a_table_per_sigma(tmp_path, capsys, model):
    model_path, data_path = write_inputs(tmp_path, model, plant(200, 4), times=False)
    code, out, err = run(capsys, "accuracy", model_path, data_path, "--test", "SPE", "--sigmas", "3,10")
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("SPE: a bias of sigma training standard deviations put on one variable")
    assert "bias 3 sigma" in lines and "bias 10 sigma" in lines
    table = lines[lines.index("bias 10 sigma") + 1:]
    assert table[0].split() == ["variable", "alarm", "%", "engine", "alone", "engine", "has", "it", "rbc", "alone",
                                "rbc", "has", "it", "top", "RBC"]
    rows = quorvel.diagnosis_accuracy(model, plant(200, 4), "SPE", sigmas=(10,))
    pooled = {p["method"]: p for p in pooled_accuracy(rows)}
    assert table[1 + len(NAMES)].split() == ["all", "variables", f"{100 * pooled['engine']['alarm_rate']:.1f}",
                                             f"{100 * pooled['engine']['alone']:.1f}",
                                             f"{100 * pooled['engine']['contains']:.1f}",
                                             f"{100 * pooled['rbc']['alone']:.1f}",
                                             f"{100 * pooled['rbc']['contains']:.1f}",
                                             f"{100 * pooled['rbc']['top_rbc']:.1f}"]
    assert table[1].split()[0] == NAMES[0]


def test_diagnose_a_stored_model_by_its_id(tmp_path, capsys, db_env, model):
    x = with_episode(model)
    _, data_path = write_inputs(tmp_path, model, x)
    quorvel.store_model("diag-1", quorvel.model_document(model, NAMES))
    code, out, err = run(capsys, "diagnose", "--model-id", "diag-1", data_path, "--test", "SPE")
    assert code == 0, err
    assert "PT-203: named in" in out and "method engine" in out.splitlines()[0]


def _pointname_document(model):
    # as the plant's own stored models name their points
    doc = quorvel.model_document(model, NAMES)
    doc["pointInfo"] = [{"pointName": e["name"], "lock": e["lock"]} for e in doc["pointInfo"]]
    return doc


def _text_record_document(model):
    doc = quorvel.model_document(model, NAMES)
    doc["para"]["Model_info"] = json.dumps(doc["para"]["Model_info"])
    return doc


@pytest.mark.parametrize("make", [lambda m: quorvel.model_document(m, NAMES), _pointname_document,
                                  _text_record_document], ids=["name", "pointName", "record as text"])
def test_a_stored_models_point_names_are_read_one_way_for_every_verb(tmp_path, capsys, db_env, model, make):
    # The columns are checked against the stored names, however the document spells them.
    quorvel.store_model("diag-names", make(model), replace=True)
    narrow = tmp_path / "narrow.csv"
    with open(narrow, "w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows([NAMES[:4] + NAMES[5:]] + plant(5, 6)[:, [0, 1, 2, 3, 5, 6, 7]].tolist())
    code, out, err = run(capsys, "diagnose", "--model-id", "diag-names", narrow)
    assert code != 0 and f"{narrow}: column 4 is 'TI-106', the model's point 4 is {NAMES[4]!r}" in err, err
    # `request` takes the same names as the request's points.
    code, out, err = run(capsys, "request", "--model-id", "diag-names", "--time", "2019-11-01 00:00:00,2019-11-02 00:00:00",
                         "--test", "SPE")
    assert code == 0, err
    assert json.loads(out)["Test_Data"]["points"] == ",".join(NAMES)


def test_diagnose_the_historians_rows(tmp_path, capsys, db_env, plant_server, monkeypatch):
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", plant_server.host)
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(plant_server.port))
    points = SAMPLE["Test_Data"]["points"]
    period = "2019-11-01 00:00:00,2019-11-02 00:00:00"
    data = quorvel.get_history_value(points, period, 300000)
    fitted = quorvel.fit_model(data)
    (tmp_path / "m.json").write_text(json.dumps(quorvel.model_document(fitted, points.split(","))), encoding="utf-8")
    code, out, err = run(capsys, "diagnose", tmp_path / "m.json", "--points", points, "--time", period,
                         "--interval", "300000", "--test", "SPE", "-o", tmp_path / "d.json")
    assert code == 0, err
    d = quorvel.diagnose(fitted, data, "SPE")
    assert out.startswith(f"SPE of {len(data)} rows from the historian, limit {d['limit']:.6g}")
    saved = json.loads((tmp_path / "d.json").read_text(encoding="utf-8"))
    np.testing.assert_array_equal(np.array(saved["statistic"]), d["statistic"])
    assert saved["names"] == points.split(",") and saved["times"] is None


@pytest.mark.parametrize("argv, message", [
    (["diagnose"], "ValueError: give either MODEL.json or --model-id ID"),
    (["diagnose", "{model}"], "ValueError: give either DATA.csv or --points"),
    (["diagnose", "{model}", "{data}", "--points", "A"], "ValueError: give either DATA.csv or --points"),
    (["diagnose", "{model}", "--points", "A,B"], "ValueError: --points needs --time and --interval"),
    (["diagnose", "{model}", "{narrow}"], "ValueError: {narrow}: column 4 is 'TI-106', the model's point 4 is"),
    (["diagnose", "{model}", "{data}", "--limit", "-1", "--method", "rbc", "--test", "T2"], None),
    (["accuracy", "{model}", "{data}", "--sigmas", "0,3"], "sigmas must be positive numbers"),
    (["accuracy", "{model}", "{data}", "--methods", "rbc,lars"], "methods are 'engine' and 'rbc', not 'lars'"),
], ids=["no model", "no data", "both data", "points alone", "wrong columns", "any limit", "zero sigma",
        "unknown method"])
def test_bad_inputs_are_one_line_on_stderr(tmp_path, capsys, model, argv, message):
    model_path, data_path = write_inputs(tmp_path, model, plant(50, 5))
    narrow = tmp_path / "narrow.csv"
    with open(narrow, "w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows([NAMES[:4] + NAMES[5:]] + plant(5, 6)[:, [0, 1, 2, 3, 5, 6, 7]].tolist())
    fill = dict(model=model_path, data=data_path, narrow=str(narrow))
    code, out, err = run(capsys, *[a.format(**fill) for a in argv])
    if message is None:  # every row alarms under a negative limit and names variables
        assert code == 0, err
        assert "50 rows alarmed (100.00 %) in 1 episode" in out, out
        return
    assert code != 0
    assert message.format(**fill) in err and "Traceback" not in err
