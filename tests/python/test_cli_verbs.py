"""The `quorvel` command's verbs, run as a user runs them: child processes against the stand-ins."""
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel
from helpers_eval import MODEL_1953, db_vars, fetch_clear_data, sample_request
from quorvel import cli
from fixtures_tds import standin_tls
from tds_server import TdsServer

VENV_BIN = pathlib.Path(sys.executable).parent


def quorvel_cmd(tmp_path, args, env_vars=None, clean_ip="127.0.0.1:9", script=False):
    """Runs `python -m quorvel ARGS` (or the installed `quorvel` script) in tmp_path with a config module."""
    (tmp_path / "config.py").write_text(f"_CLEAN_IP = {clean_ip!r}\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path), **(env_vars or {}))
    argv = [str(VENV_BIN / "quorvel")] if script else [sys.executable, "-m", "quorvel"]
    return subprocess.run([*argv, *args], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=300)


def write_json(path, value):
    path.write_text(json.dumps(value), encoding="utf-8")
    return str(path)


@pytest.fixture
def stand_ins(tds_server, plant_server):
    return dict(env_vars=db_vars(tds_server), clean_ip=plant_server.address)


def test_run_prints_the_summary_and_writes_result_and_report(tmp_path, stand_ins, db_env, clean_service):
    request = sample_request()
    req = write_json(tmp_path / "request.json", request)
    done = quorvel_cmd(tmp_path, ["run", req, "-o", "result.json", "--report", "report.html", "--seed", "7"],
                       **stand_ins, script=True)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""

    saved = json.loads((tmp_path / "result.json").read_text(encoding="utf-8"))
    # The same request with the same seed, evaluated here: the file holds the whole result, key for key.
    np.random.seed(7)
    expected = quorvel.cleanmain(request)
    assert saved == json.loads(json.dumps(expected))
    assert list(saved) == list(expected)
    assert len(saved["error_data"]) == 14 and len(saved["error_data"][1]) == saved["AfterCleanSamNum"]

    lines = done.stdout.splitlines()
    header = lines[0].split()
    assert header[:3] == ["#", "point", "faulted"]
    points = request["Test_Data"]["points"].split(",")
    for i, point in enumerate(points):
        cells = lines[1 + i].split()
        assert cells[0] == str(i) and cells[1] == point
        marked = cells[2] == "*"
        assert marked == (i == 1)
        fdr, far, prec = (float(c) for c in cells[-3:])
        assert (fdr, far, prec) == (saved["fdr_variable"][i], saved["far_variable"][i],
                                    saved["Reconstruction_precision"][i])
    text = done.stdout
    assert "* faulted variables: 1 U2FW:FT2012" in text
    assert f"samples: {saved['BeforeCleanSamNum']} before cleaning, {saved['AfterCleanSamNum']} after" in text
    assert "test: FAI, limit 1.324, components k = 2" in text
    assert "seed: 7" in text and "elapsed: " in text
    assert "model: 1953" in text

    page = (tmp_path / "report.html").read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and "U2FW:FT2012" in page and "<svg" in page


def test_run_says_which_samples_the_simulation_left_out_for_their_missing_values(tmp_path, stand_ins, db_env,
                                                                                  clean_service):
    """A cleaning answer with samples it could not give (null, NaN): the summary and the report say how
    many were left out and how many were tested, the result holds the counts, and no warning is left
    on standard error besides."""
    request = sample_request()
    quorvel.cleanmain(request)
    data, doc = fetch_clear_data(clean_service, clean_service.requests[-1].target)
    doc["ClearData"][0][5] = None
    doc["ClearData"][3][7] = float("nan")
    doc["ClearData"][9][40] = None
    clean_service.set_answer(doc)
    req = write_json(tmp_path / "request.json", request)
    done = quorvel_cmd(tmp_path, ["run", req, "-o", "result.json", "--report", "report.html", "--seed", "7"],
                       **stand_ins)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    saved = json.loads((tmp_path / "result.json").read_text(encoding="utf-8"))
    n = data.shape[0]
    assert (saved["rows_used"], saved["rows_missing"]) == (n - 3, 3)
    assert len(saved["error_data"][1]) == n - 3
    said = (f"3 samples had missing values (NaN) and were left out of the fault simulation; the {n - 3} "
            "complete ones were tested")
    lines = done.stdout.splitlines()
    at = lines.index(said)
    assert lines[at - 1].startswith("samples: ") and lines[at - 1].endswith(f"({n - 3} tested)")
    assert said in (tmp_path / "report.html").read_text(encoding="utf-8")

    # one sample: said in the singular; none: not said
    doc["ClearData"][3][7] = doc["ClearData"][9][40] = 1.0
    clean_service.set_answer(doc)
    done = quorvel_cmd(tmp_path, ["run", req], **stand_ins)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert (f"1 sample had missing values (NaN) and was left out of the fault simulation; the {n - 1} complete "
            "ones were tested") in done.stdout.splitlines()
    clean_service.set_answer(None)
    done = quorvel_cmd(tmp_path, ["run", req], **stand_ins)
    assert done.returncode == 0 and "left out" not in done.stdout


@pytest.mark.parametrize("test_type, warned", [("fai", True), ("t2", True), ("SPE ", True), ("", True),
                                               ("T2", False)])
def test_run_warns_of_a_test_type_it_does_not_know_and_tests_t2(monkeypatch, tmp_path, capsys, db_env,
                                                              clean_service, test_type, warned):
    monkeypatch.chdir(tmp_path)
    request = dict(sample_request(), Test_Type=test_type)
    write_json(tmp_path / "request.json", request)
    assert cli.main(["run", "request.json", "-o", "result.json", "--seed", "3"]) == 0
    _, err = capsys.readouterr()
    warning = (f"warning: Test_Type {test_type!r} is not \"FAI\", \"SPE\" or \"T2\" (the names are "
               "case-sensitive); the model is tested with T2\n")
    # (the limit of the sample is the FAI one: the warning about a limit that differs comes as well)
    assert [line for line in err.splitlines(keepends=True) if "Test_Type" in line] == ([warning] if warned else [])
    np.random.seed(3)
    as_t2 = quorvel.cleanmain(dict(request, Test_Type="T2"))
    assert json.loads((tmp_path / "result.json").read_text(encoding="utf-8")) == json.loads(json.dumps(as_t2))


def test_batch_warns_of_a_test_type_it_does_not_know_by_line(monkeypatch, tmp_path, capsys):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("QUORVEL_DB_HOST", raising=False)
    lines = [dict(sample_request(), Test_Type=t) for t in ("FAI", "Fai", "SPE", "T²")]
    (tmp_path / "r.jsonl").write_text("".join(json.dumps(r) + "\n" for r in lines), encoding="utf-8")
    cli.main(["batch", "r.jsonl", "-o", "out.jsonl", "--workers", "1"])
    _, err = capsys.readouterr()
    warnings = [line for line in err.splitlines() if "warning" in line]
    assert warnings == [f"line {n}: warning: Test_Type {t!r} is not \"FAI\", \"SPE\" or \"T2\" (the names are "
                        "case-sensitive); the model is tested with T2" for n, t in ((2, "Fai"), (4, "T²"))]


def test_report_from_a_saved_result_with_and_without_its_request(tmp_path, stand_ins, db_env, clean_service):
    request = sample_request()
    np.random.seed(3)
    result = quorvel.cleanmain(request)
    res = write_json(tmp_path / "result.json", result)
    req = write_json(tmp_path / "request.json", request)

    done = quorvel_cmd(tmp_path, ["report", res, "--request", req, "-o", "with.html", "--seed", "3"])
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("report written to with.html")
    with_request = (tmp_path / "with.html").read_text(encoding="utf-8")
    assert "U2CW:TE5102" in with_request and "Model test of model 1953" in with_request

    done = quorvel_cmd(tmp_path, ["report", res, "-o", "without.html"])
    assert done.returncode == 0, done.stderr
    without = (tmp_path / "without.html").read_text(encoding="utf-8")
    assert "U2CW:TE5102" not in without and "inferred from the rates" in without
    # The faulted variable is still found from its rates, and drawn.
    assert "<tr class=faulted><td class=num>1</td>" in without and 'id="error-chart"' in without


def test_a_model_that_is_not_pca_is_a_clear_line_and_exit_0(tmp_path, plant_server):
    models = tmp_path / "models"
    models.mkdir()
    doc = dict(MODEL_1953, algorithm="PLS")
    (models / "1953.json").write_text(json.dumps(doc))
    req = write_json(tmp_path / "request.json", sample_request())
    with TdsServer(user="sa", password="x-" + os.urandom(6).hex(), models_dir=models,
                   tls=standin_tls()) as server:
        done = quorvel_cmd(tmp_path, ["run", req, "-o", "result.json", "--report", "report.html"],
                           env_vars=db_vars(server), clean_ip=plant_server.address)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "model 1953 is not a PCA model: nothing was evaluated"
    assert json.loads((tmp_path / "result.json").read_text()) is None
    assert not (tmp_path / "report.html").exists()
    assert plant_server.requests == []


@pytest.mark.parametrize("change, expected", [
    (dict(K=None), "KeyError: 'K'"),
    (dict(low_f="0,abc"), "ValueError: could not convert string to float: 'abc'"),
])
def test_a_failing_evaluation_prints_its_error_and_exits_non_zero(tmp_path, stand_ins, change, expected):
    req = write_json(tmp_path / "request.json", sample_request(**change))
    done = quorvel_cmd(tmp_path, ["run", req, "-o", "result.json", "--report", "report.html"], **stand_ins)
    assert done.returncode == 1
    assert done.stderr == expected + "\n"
    assert not (tmp_path / "result.json").exists() and not (tmp_path / "report.html").exists()

    # --debug shows where it failed, after the verb as before it.
    for args in (["--debug", "run", req], ["run", req, "--debug"]):
        done = quorvel_cmd(tmp_path, args, **stand_ins)
        assert done.returncode == 1
        assert done.stderr.startswith("Traceback (most recent call last):") and done.stderr.endswith(expected + "\n")


def test_unreachable_model_database_is_its_error_type(tmp_path, plant_server):
    req = write_json(tmp_path / "request.json", sample_request())
    done = quorvel_cmd(tmp_path, ["run", req], env_vars=dict(QUORVEL_DB_HOST="127.0.0.1:9", QUORVEL_DB_PASSWORD="x",
                                                             QUORVEL_DB_LOGIN_TIMEOUT="5"),
                       clean_ip=plant_server.address)
    assert done.returncode == 1
    assert done.stderr.startswith("OperationalError: ") and "Traceback" not in done.stderr


@pytest.mark.parametrize("content, expected", [
    (None, "FileNotFoundError: [Errno 2] No such file or directory: 'missing.json'"),
    (b"{not json", "JSONDecodeError: missing.json is not JSON: Expecting property name enclosed in double quotes: "
                   "line 1 column 2 (char 1)"),
    (b'{"Model_id": "\xff"}', "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 14: "
                               "invalid start byte: missing.json is not UTF-8 text"),
])
def test_unreadable_request_file(tmp_path, content, expected):
    if content is not None:
        (tmp_path / "missing.json").write_bytes(content)
    done = quorvel_cmd(tmp_path, ["run", "missing.json"])
    assert (done.returncode, done.stderr) == (1, expected + "\n")


def test_report_of_something_that_is_not_a_result(tmp_path):
    res = write_json(tmp_path / "result.json", {"fdr_variable": [0.5]})
    done = quorvel_cmd(tmp_path, ["report", res, "-o", "out.html"])
    assert (done.returncode, done.stderr) == (1, "ValueError: not an evaluation result: it has no 'far_variable'\n")
    res = write_json(tmp_path / "none.json", None)
    done = quorvel_cmd(tmp_path, ["report", res, "-o", "out.html"])
    assert done.returncode == 1
    assert done.stderr == "ValueError: there is no result to show: the stored model is not a PCA model\n"
    assert not (tmp_path / "out.html").exists()


@pytest.mark.parametrize("args, wanted", [
    (["--help"], ["run", "report", "--debug", "--version"]),
    (["run", "--help"], ["REQUEST.json", "-o RESULT.json", "--report REPORT.html", "--seed S", "--debug",
                         "numpy.random.seed"]),
    (["report", "--help"], ["RESULT.json", "--request REQUEST.json", "-o REPORT.html", "--seed S"]),
])
def test_help_describes_every_option(tmp_path, args, wanted):
    done = quorvel_cmd(tmp_path, args, script=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: quorvel")
    for word in wanted:
        assert word in done.stdout


def test_usage_errors_exit_2(tmp_path):
    for args in (["run"], ["no-such-verb"], ["report", "r.json"], ["run", "r.json", "--seed", "x"]):
        done = quorvel_cmd(tmp_path, args)
        assert done.returncode == 2 and "usage: quorvel" in done.stderr, args


def test_batch_output_dash_is_standard_output_and_the_tally_goes_to_stderr(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "r.jsonl").write_text("{not json\n\n[1,\n", encoding="utf-8")
    assert cli.main(["batch", "r.jsonl", "-o", "-"]) == 1
    out, err = capsys.readouterr()
    assert [json.loads(line)["error"] for line in out.splitlines()] == ["JSONDecodeError"] * 2
    assert err.startswith("2 evaluations: 0 succeeded, 0 not PCA, 2 failed\n") and "  line 3: JSONDecodeError" in err
    assert not (tmp_path / "-").exists()


@pytest.mark.parametrize("args, content, expected", [
    (["score", "bad.json", "d.csv", "--test", "T2"], b"{\"para\": ", "JSONDecodeError: bad.json is not JSON: "),
    (["score", "bad.json", "d.csv", "--test", "T2"], b"\xfe{}", "UnicodeDecodeError: 'utf-8' codec can't decode "
                                                                "byte 0xfe in position 0: invalid start byte: bad.json is not UTF-8 text"),
    (["fit", "bad.json"], b"a,b\n1,\xff\n", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 6: "
                                              "invalid start byte: bad.json is not UTF-8 text"),
    (["batch", "bad.json", "-o", "-"], b'{}\n{"\xc3"}\n', "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xc3 "
                                                            "in position 5: invalid continuation byte: bad.json is not UTF-8 text"),
])
def test_a_file_that_is_not_utf8_or_json_is_named(monkeypatch, tmp_path, capsys, args, content, expected):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bad.json").write_bytes(content)
    (tmp_path / "d.csv").write_text("a,b\n1,2\n", encoding="utf-8")
    assert cli.main(args) == 1
    out, err = capsys.readouterr()
    assert err.startswith(expected) and err.count("\n") == 1 and out == ""


def test_a_batch_line_that_is_not_json_is_named_with_its_file(monkeypatch, tmp_path, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "r.jsonl").write_text("\n{not json\n", encoding="utf-8")
    assert cli.main(["batch", "r.jsonl", "-o", "-"]) == 1
    out, err = capsys.readouterr()
    assert json.loads(out) == {"error": "JSONDecodeError", "message": "r.jsonl line 2 is not JSON: Expecting property "
                               "name enclosed in double quotes: line 1 column 2 (char 1)"}
    assert "  line 2: JSONDecodeError: r.jsonl line 2 is not JSON" in err


@pytest.mark.parametrize("module, source, error, cause", [
    ("quorvel.no_such_verbs", None, ModuleNotFoundError, "quorvel.no_such_verbs"),  # a misspelt name
    ("broken_verbs", "import no_such_dependency_here\n", ModuleNotFoundError, "no_such_dependency_here"),
    ("broken_verbs", "from os import no_such_function_here\n", ImportError, "no_such_function_here"),
])
def test_a_verb_module_that_cannot_be_imported_is_an_error_naming_it(monkeypatch, tmp_path, module, source, error,
                                                                    cause):
    if source is not None:
        (tmp_path / f"{module}.py").write_text(source)
        monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(cli, "VERB_MODULES", ("quorvel.cli_run", module))
    with pytest.raises(error, match=f"verb module {module} cannot be imported") as raised:
        cli.main(["--help"])
    assert type(raised.value) is error and cause in str(raised.value)


def test_any_verbs_error_is_one_line_and_exit_1(monkeypatch, tmp_path, capsys):
    (tmp_path / "failing_verbs.py").write_text(textwrap.dedent("""
        def register(subparsers):
            p = subparsers.add_parser("fail")
            p.add_argument("what")
            p.set_defaults(func=fail)

        def fail(args):
            raise {"empty": TimeoutError(), "text": ValueError("bad value")}[args.what]
    """))
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(cli, "VERB_MODULES", ("failing_verbs",))
    assert cli.main(["fail", "empty"]) == 1
    assert capsys.readouterr().err == "TimeoutError\n"
    assert cli.main(["fail", "text"]) == 1
    assert capsys.readouterr().err == "ValueError: bad value\n"
    assert cli.main(["fail", "text", "--debug"]) == 1
    err = capsys.readouterr().err
    assert err.startswith("Traceback") and err.endswith("ValueError: bad value\n")


def test_the_sample_request_is_written_without_a_settings_module(tmp_path):
    """The first step of "The command line" on a machine with no config.py yet."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run([sys.executable, "-m", "quorvel", "sample", "-o", "request.json"], env=env, cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert json.loads((tmp_path / "request.json").read_text(encoding="utf-8")) == json.loads(quorvel.info_str)
    assert not (tmp_path / "config.py").exists()
    shown = subprocess.run([sys.executable, "-m", "quorvel", "sample"], env=env, cwd=tmp_path, capture_output=True,
                           text=True, timeout=120)
    assert json.loads(shown.stdout) == json.loads(quorvel.info_str)
