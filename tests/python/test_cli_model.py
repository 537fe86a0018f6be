"""`quorvel fit` and `quorvel score`: from a CSV of history (or the historian) to a stored model,
and data scored against it."""
import csv
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvel
from quorvel.cli import main
from helpers_eval import ONE_DAY, SAMPLE

NAMES = ["A:flow", "B:温度", "C:pressure", "D:level"]


def history(n=400, seed=0, shift=0.0):
    rng = np.random.default_rng(seed)
    mix = np.array([[1.0, 0.7, 0.2, 0.1], [0.0, 0.5, 0.3, 0.0], [0.0, 0.0, 0.4, 0.2], [0.0, 0.0, 0.0, 0.3]])
    return rng.standard_normal((n, 4)) @ mix * [10, 2, 0.5, 30] + [100, 20, 3, 500] + shift


def write_csv(path, rows, names=NAMES):
    with open(path, "w", newline="", encoding="utf-8") as f:
        w = csv.writer(f)
        w.writerow(names)
        w.writerows(rows)
    return str(path)


def run(capsys, *argv):
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def test_fit_writes_the_document_and_prints_k_limits_and_variance(tmp_path, capsys):
    data = history()
    code, out, err = run(capsys, "fit", write_csv(tmp_path / "h.csv", data.tolist()), "--confidence", "0.95",
                         "-o", tmp_path / "model.json")
    assert code == 0, err
    model = quorvel.fit_model(data, confidence=0.95)
    expected = quorvel.model_document(model, NAMES)
    assert json.loads((tmp_path / "model.json").read_text(encoding="utf-8")) == expected
    lam = model["featValue"]
    share = 100 * sum(lam[:model["K"]]) / sum(lam)
    assert f"K = {model['K']} of 4 variables" in out and f"{share:.2f} % of the variance" in out
    for key in ("T2CUL_99", "QCUL_99", "FAICUL_99"):
        assert f"{key} = {model[key]:.10g}" in out


def test_fit_with_k_to_standard_output(tmp_path, capsys):
    data = history()
    code, out, err = run(capsys, "fit", write_csv(tmp_path / "h.csv", data.tolist()), "--K", "1", "-o", "-")
    assert code == 0, err
    assert json.loads(out) == quorvel.model_document(quorvel.fit_model(data, K=1), NAMES)
    assert "K = 1 of 4" in err


def test_fit_then_score_reports_the_alarm_rate_and_writes_the_statistic(tmp_path, capsys):
    run(capsys, "fit", write_csv(tmp_path / "h.csv", history().tolist()), "-o", tmp_path / "m.json")
    fresh = history(n=300, seed=1)
    fresh[:30, 1] += 15  # a fault on the second point
    code, out, err = run(capsys, "score", tmp_path / "m.json", write_csv(tmp_path / "t.csv", fresh.tolist()),
                         "--test", "FAI", "-o", tmp_path / "s.csv")
    assert code == 0, err
    model = json.loads((tmp_path / "m.json").read_text(encoding="utf-8"))["para"]["Model_info"]
    values = quorvel.score(model, fresh, "FAI")
    alarms = int((values >= model["FAICUL_99"]).sum())
    assert 30 <= alarms < 45
    assert f"{alarms} of 300 samples at or above FAICUL_99" in out and f"{100 * alarms / 300:.2f} %" in out
    with open(tmp_path / "s.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["sample", "FAI", "alarm"]
    assert [float(r[1]) for r in rows[1:]] == values.tolist()
    assert sum(int(r[2]) for r in rows[1:]) == alarms
    # '-': the same table on standard output, the summary on standard error
    code, out, err = run(capsys, "score", tmp_path / "m.json", tmp_path / "t.csv", "--test", "FAI", "-o", "-")
    assert code == 0, err
    assert out == (tmp_path / "s.csv").read_bytes().decode("utf-8")
    assert f"{alarms} of 300 samples at or above FAICUL_99" in err and "wrote" not in err


def test_score_reads_empty_and_nan_cells_as_missing_and_says_what_it_could_not_score(tmp_path, capsys):
    run(capsys, "fit", write_csv(tmp_path / "h.csv", history().tolist()), "--K", "2", "-o", tmp_path / "m.json")
    fresh = history(n=50, seed=2)
    text = [[repr(v) for v in row] for row in fresh.tolist()]
    text[3][1] = ""        # an empty cell
    text[7][2] = "NaN"     # as a cleaning service writes it
    text[9][1] = " nan "
    text[11] = ["", "", "", text[11][3]]  # one value: fewer than K + 1
    code, out, err = run(capsys, "score", tmp_path / "m.json", write_csv(tmp_path / "t.csv", text), "--test", "SPE",
                         "-o", tmp_path / "s.csv")
    assert code == 0, err
    model = json.loads((tmp_path / "m.json").read_text(encoding="utf-8"))["para"]["Model_info"]
    holes = fresh.copy()
    holes[3, 1] = holes[7, 2] = holes[9, 1] = np.nan
    holes[11, :3] = np.nan
    with pytest.warns(RuntimeWarning, match="1 of 50 rows were not scored"):
        values = quorvel.score(model, holes, "SPE")
    alarms = int((values >= model["QCUL_99"]).sum())
    assert f"{alarms} of 49 samples at or above QCUL_99" in out
    assert "4 samples had missing values (6 cells), scored from their observed values; 1 not scored" in out
    with open(tmp_path / "s.csv", newline="") as f:
        rows = list(csv.reader(f))
    np.testing.assert_array_equal([float(r[1]) for r in rows[1:]], values)


def test_fit_stores_and_refuses_an_existing_id_without_replace(tmp_path, capsys, db_env):
    path = write_csv(tmp_path / "h.csv", history().tolist())
    code, out, err = run(capsys, "fit", path, "--store", "cli-1")
    assert code == 0, err
    assert "stored as model cli-1" in out, out
    first = quorvel.get_model_by_ID("cli-1")
    assert first == quorvel.model_document(quorvel.fit_model(history()), NAMES)
    path2 = write_csv(tmp_path / "h2.csv", history(seed=9).tolist())
    code, out, err = run(capsys, "fit", path2, "--store", "cli-1")
    assert code == 1 and "Traceback" not in err
    assert err == "IntegrityError: a model with id 'cli-1' is already stored; give --replace to overwrite it\n"
    assert quorvel.get_model_by_ID("cli-1") == first
    code, out, err = run(capsys, "fit", path2, "--store", "cli-1", "--replace")
    assert code == 0, err
    assert quorvel.get_model_by_ID("cli-1") != first


def test_fit_from_the_historian(tmp_path, capsys, db_env, plant_server, monkeypatch):
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", plant_server.host)
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(plant_server.port))
    points = SAMPLE["Test_Data"]["points"]
    period = "2019-11-01 00:00:00,2019-11-02 00:00:00"
    code, out, err = run(capsys, "fit", "--points", points, "--time", period, "--interval", "300000",
                         "--store", "hist-1", "-o", tmp_path / "m.json")
    assert code == 0, err
    data = quorvel.get_history_value(points, period, 300000)
    expected = quorvel.model_document(quorvel.fit_model(data), points.split(","))
    assert quorvel.get_model_by_ID("hist-1") == expected
    assert json.loads((tmp_path / "m.json").read_text(encoding="utf-8")) == expected


def csv_text(tmp_path, text):
    p = tmp_path / "bad.csv"
    p.write_text(text, encoding="utf-8")
    return str(p)


BAD_CSV = [
    ("ragged row", "a,b,c\n1,2,3\n4,5\n", "line 3: 2 values for a header of 3 point names"),
    ("header narrower", "a,b\n1,2,3\n", "line 2: 3 values for a header of 2 point names"),
    ("not a number", "a,b\n1,2\n3,x\n", "line 3, column 'b': 'x' is not a number"),
    ("not finite", "a,b\n1,2\n3,2\n-inf,1\n", "line 4, column 'a': -inf is not a finite value"),
    ("empty", "", "no header row of point names"),
    ("empty name", "a,,c\n1,2,3\n", "column 1 of the header has no point name"),
    ("one sample", "a,b\n1,2\n", "at least 2 rows"),
    ("one variable", "a\n1\n2\n", "at least 2 columns"),
    ("no spread", "a,b\n1,2\n3,2\n5,2\n", "column 1 has no spread"),
    # the first sample is not taken for the point names
    ("no header", "1.5,2\n3,4\n5,6.5\n", "line 1: the first row holds numbers (1.5, 2), not point names"),
]


@pytest.mark.parametrize("text, message", [c[1:] for c in BAD_CSV], ids=[c[0] for c in BAD_CSV])
def test_bad_csv_is_one_line_on_stderr_and_stores_nothing(tmp_path, capsys, db_env, text, message):
    before = db_env.models
    code, out, err = run(capsys, "fit", csv_text(tmp_path, text), "--store", "never")
    assert code == 1
    assert err.startswith("ValueError: ") and message in err and err.count("\n") == 1
    assert db_env.models == before


@pytest.mark.parametrize("argv, message", [
    (["fit", "CSV", "--K", "0"], "ValueError: --K must be between 1 and 3"),
    (["fit", "CSV", "--variance", "1.5"], "ValueError: --variance must be in (0, 1]"),
    (["fit", "CSV", "--confidence", "1"], "ValueError: --confidence must be in (0, 1)"),
    (["fit", "CSV", "--replace"], "--replace goes with --store"),
    (["fit", "--points", "a,b"], "--points needs --time and --interval"),
    (["fit", "CSV", "--points", "a,b"], "give either DATA.csv or --points"),
    (["fit"], "give either DATA.csv or --points"),
])
def test_bad_options(tmp_path, capsys, argv, message):
    path = write_csv(tmp_path / "h.csv", history().tolist())
    code, out, err = run(capsys, *[path if a == "CSV" else a for a in argv])
    assert code == 1 and message in err, err


def test_score_checks_the_columns_against_the_models_points(tmp_path, capsys):
    run(capsys, "fit", write_csv(tmp_path / "h.csv", history().tolist()), "-o", tmp_path / "m.json")
    swapped = [NAMES[1], NAMES[0]] + NAMES[2:]
    code, out, err = run(capsys, "score", tmp_path / "m.json",
                         write_csv(tmp_path / "t.csv", history(5).tolist(), swapped), "--test", "T2")
    assert code == 1 and "column 0 is 'B:温度', the model's point 0 is 'A:flow'" in err
    code, out, err = run(capsys, "score", tmp_path / "m.json", tmp_path / "h.csv", "--test", "spe")
    assert code == 2 and "invalid choice: 'spe'" in err


def test_debug_shows_the_traceback(tmp_path, capsys):
    code, out, err = run(capsys, "--debug", "fit", csv_text(tmp_path, "a,b\n1,2\n"))
    assert code == 1 and "Traceback" in err


def test_as_a_module_with_arguments(tmp_path):
    path = write_csv(tmp_path / "h.csv", history().tolist())
    support = os.path.join(os.path.dirname(__file__), "support")
    done = subprocess.run([sys.executable, "-m", "quorvel", "fit", path, "-o", str(tmp_path / "m.json")],
                          env=dict(os.environ, PYTHONPATH=support), cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert "K = " in done.stdout and (tmp_path / "m.json").is_file()


def test_from_history_to_a_stored_model_to_its_test_on_the_command_line(tmp_path, capsys, db_env, clean_service,
                                                                         monkeypatch):
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", clean_service.host)
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(clean_service.port))
    points = SAMPLE["Test_Data"]["points"]
    history_rows = quorvel.get_history_value(points, "2019-11-01 00:00:00,2019-11-04 00:00:00", 300000)
    path = write_csv(tmp_path / "history.csv", history_rows.tolist(), points.split(","))
    code, out, err = run(capsys, "fit", path, "--store", "4242", "-o", tmp_path / "model.json")
    assert code == 0, err
    model = json.loads((tmp_path / "model.json").read_text(encoding="utf-8"))["para"]["Model_info"]
    request = dict(SAMPLE, Model_id="4242", Limit_Value=model["FAICUL_99"], K=model["K"])
    (tmp_path / "request.json").write_text(json.dumps(request), encoding="utf-8")
    code, out, err = run(capsys, "run", tmp_path / "request.json", "-o", tmp_path / "result.json", "--seed", "0")
    assert code == 0, err
    result = json.loads((tmp_path / "result.json").read_text(encoding="utf-8"))
    assert result["fdr_variable"][1] > 0.9 and max(result["far_variable"]) < 0.1


@pytest.mark.parametrize("rule", ["parallel", "cv"])
def test_fit_by_a_rule_prints_the_curve_behind_k(tmp_path, capsys, rule):
    data = history(n=600)
    code, out, err = run(capsys, "fit", write_csv(tmp_path / "h.csv", data.tolist()), "--K", rule,
                         "-o", tmp_path / "m.json")
    assert code == 0, err
    chosen = quorvel.select_k(data, rule)
    model = json.loads((tmp_path / "m.json").read_text(encoding="utf-8"))["para"]["Model_info"]
    assert model["K"] == chosen["K"] and model["K_rule"] == rule
    marked = [line for line in out.splitlines() if line.endswith(("kept", "chosen"))]
    if rule == "parallel":
        assert len(marked) == chosen["K"] and f"{chosen['random'][0]:10.6g}" in marked[0]
    else:
        assert marked == [f"  {chosen['K']:4d}  {chosen['press'][chosen['K']]:10.6g}  chosen"]


def test_fit_prints_what_the_theoretical_limits_give_on_held_out_rows(tmp_path, capsys):
    data = history(n=600)
    path = write_csv(tmp_path / "h.csv", data.tolist())
    code, out, err = run(capsys, "fit", path, "-o", tmp_path / "m.json")
    assert code == 0, err
    rates = quorvel.fit_model(data, K=quorvel.fit_model(data)["K"], limits="cv")["heldout_theory_alarm_rate"]
    line = next(line for line in out.splitlines() if line.startswith("false alarms of the theoretical limits"))
    assert f"T2 {100 * rates['T2']:.2f} %, SPE {100 * rates['SPE']:.2f} %, FAI {100 * rates['FAI']:.2f} %" in line
    assert line.endswith("(nominal 1 %)")

    code, out, err = run(capsys, "fit", path, "--limits", "cv", "--lags", "1", "-o", tmp_path / "m.json")
    assert code == 0, err
    model = json.loads((tmp_path / "m.json").read_text(encoding="utf-8"))["para"]["Model_info"]
    assert model["limits"] == "cv" and model["lags"] == 1
    assert f"QCUL_99 = {model['QCUL_99']:.10g}  (SPE)  (theoretical {model['QCUL_theory']:.10g})" in out
    assert "of 8 columns (4 variables with lags = 1)" in out
    # Each statistic's held-out rate above the limit in force, with its range at the model's level.
    rates = model["expected_alarm_rate"]
    assert ("expected false alarms on new data, at level 0.9: "
            f"T2 {100 * rates['T2']['rate']:.2f} % ({100 * rates['T2']['low']:.2f} to "
            f"{100 * rates['T2']['high']:.2f} %), SPE ") in out

    # 300 rows: held-out rows for the check all the same (the bound's fallback is not needed for
    # it); 9 rows are too few for 5 blocks of 2.
    code, out, err = run(capsys, "fit", write_csv(tmp_path / "s.csv", data[:300].tolist()), "-o", "-")
    assert code == 0, err
    assert "false alarms of the theoretical limits on held-out rows (5 contiguous blocks)" in err
    code, out, err = run(capsys, "fit", write_csv(tmp_path / "t.csv", data[:9].tolist()), "-o", "-")
    assert code == 0, err
    assert "not checked (5 folds need at least 2 rows per fold, got 9 rows)" in err
    assert "limits='cv'" not in err  # not asked for

    # A lagged model with its theoretical limits: the warning, with its held-out rates, as a line.
    code, out, err = run(capsys, "fit", path, "--lags", "1", "-o", tmp_path / "m.json")
    assert code == 0, err
    assert "warning: a lagged model's theoretical limits assume independent rows" in err


def test_score_with_a_lagged_model_skips_the_rows_without_previous_rows(tmp_path, capsys):
    run(capsys, "fit", write_csv(tmp_path / "h.csv", history(n=600).tolist()), "--lags", "2", "-o", tmp_path / "m.json")
    fresh = history(n=100, seed=3)
    code, out, err = run(capsys, "score", tmp_path / "m.json", write_csv(tmp_path / "t.csv", fresh.tolist()),
                         "--test", "SPE", "-o", tmp_path / "s.csv")
    assert code == 0, err
    model = json.loads((tmp_path / "m.json").read_text(encoding="utf-8"))["para"]["Model_info"]
    values = quorvel.score(model, fresh, "SPE")
    alarms = int((values[2:] >= model["QCUL_99"]).sum())
    assert f"{alarms} of 98 samples at or above QCUL_99" in out and "the first 2 have no statistic" in out
    with open(tmp_path / "s.csv", newline="") as f:
        rows = list(csv.reader(f))[1:]
    assert [r[1:] for r in rows[:2]] == [["nan", "0"], ["nan", "0"]] and len(rows) == 100


def test_a_request_from_the_stored_model_and_one_warning_when_a_request_is_stale(tmp_path, capsys, db_env,
                                                                                clean_service, monkeypatch):
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", clean_service.host)
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(clean_service.port))
    points = SAMPLE["Test_Data"]["points"]
    history_rows = quorvel.get_history_value(points, "2019-11-01 00:00:00,2019-11-04 00:00:00", 300000)
    code, out, err = run(capsys, "fit", write_csv(tmp_path / "h.csv", history_rows.tolist(), points.split(",")),
                         "--K", "3", "--store", "4243")
    assert code == 0, err
    model = quorvel.get_model_by_ID("4243")["para"]["Model_info"]

    code, out, err = run(capsys, "request", "--model-id", "4243", "--time", ONE_DAY, "-o", tmp_path / "request.json")
    assert code == 0, err
    assert out == (f"request for model 4243 (K = 3, FAICUL_99 = {model['FAICUL_99']:.10g}) written to "
                   f"{tmp_path / 'request.json'}\n")  # as fit printed it
    request = json.loads((tmp_path / "request.json").read_text(encoding="utf-8"))
    assert list(request) == list(SAMPLE)  # the sample's keys, in its order
    assert (request["Model_id"], request["K"], request["Limit_Value"]) == ("4243", 3, model["FAICUL_99"])
    assert request["Test_Data"] == dict(SAMPLE["Test_Data"], time=ONE_DAY)  # the names stored with the model
    lows = [float(v) for v in request["low_f"].split(",")]
    np.testing.assert_allclose(lows, [3 * s for s in model["Train_X_std"]], rtol=1e-5)

    # Its own K and limit: no warning. Other ones: one line on standard error, and the run goes on.
    code, out, err = run(capsys, "run", tmp_path / "request.json", "--seed", "0")
    assert code == 0 and err == "", err
    stale = dict(request, K=2, Limit_Value=1.324)
    (tmp_path / "stale.json").write_text(json.dumps(stale), encoding="utf-8")
    code, out, err = run(capsys, "run", tmp_path / "stale.json", "--seed", "0")
    assert code == 0 and "test: FAI, limit 1.324, components k = 2" in out
    assert err == (f"warning: the request's K = 2 and Limit_Value = 1.324 differ from stored model 4243's "
                   f"K = 3 and FAICUL_99 = {model['FAICUL_99']}; `quorvel request --model-id 4243 ...` "
                   f"writes a request with the model's own\n")
    # The library itself stays silent.
    quorvel.cleanmain(stale)
    assert capsys.readouterr() == ("", "")


@pytest.mark.parametrize("argv, message", [
    (["--model-id", "1953", "--time", ONE_DAY], "ValueError: stored model 1953 has no FAICUL_99, the limit of --test FAI"),
    (["--model-id", "1953", "--time", ONE_DAY, "--test", "T2", "--points", "a,b"],
     "ValueError: --points names 2 points for stored model 1953 of 14 variables"),
    (["--model-id", "1953", "--time", ONE_DAY, "--test", "SPE", "--low-f", "1,2"],
     "ValueError: --low-f has 2 values for a model of 14 variables"),
    (["--model-id", "no-such", "--time", ONE_DAY],
     "IndexError: no model with id 'no-such' in [alert].[dbo].[Model_CFG]"),
    (["--model-id", "1953", "--time", ONE_DAY, "--samples", "0"], "ValueError: --samples must be a positive whole number, not 0"),
])
def test_request_refuses_what_does_not_fit_the_stored_model(capsys, db_env, argv, message):
    code, out, err = run(capsys, "request", *argv)
    assert (code, out, err) == (1, "", message + "\n")
