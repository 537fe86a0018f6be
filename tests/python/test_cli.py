"""`python -m quorvel`: the built-in sample through cleanmain, printed."""
import ast
import json
import os
import runpy
import subprocess
import sys


import quorvel
from helpers_eval import ROOT, db_vars
from tds_server import TdsServer


def run_cli(tmp_path, clean_ip, db_env_vars):
    (tmp_path / "config.py").write_text(f"_CLEAN_IP = {clean_ip!r}\n")
    env = dict(os.environ, PYTHONPATH=str(tmp_path), **db_env_vars)
    return subprocess.run([sys.executable, "-m", "quorvel"], env=env, cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)


def test_prints_the_result_of_the_sample(tmp_path, tds_server, plant_server):
    done = run_cli(tmp_path, plant_server.address, db_vars(tds_server))
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith("}\n") and done.stdout.count("\n") == 1
    result = ast.literal_eval(done.stdout)
    assert list(result)[-4:] == ["time", "BeforeCleanSamNum", "AfterCleanSamNum", "CleanOrNot"]
    assert result["k"] == 2 and result["time"] == "2019-10-31 20:17:47" and result["CleanOrNot"] is True
    assert result["fdr_variable"][1] > 0.9 and max(result["far_variable"]) < 0.05
    (req,) = plant_server.requests
    assert req.params["SamplingTimePeriods"].count("StartingTime") == 7
    assert len(result["error_data"]) == 14 and len(result["error_data"][0]) == result["AfterCleanSamNum"]


def test_prints_none_when_the_model_is_not_pca(tmp_path, plant_server):
    models = tmp_path / "models"
    models.mkdir()
    doc = json.loads((ROOT / "devstack" / "fixtures" / "models" / "1953.json").read_text(encoding="utf-8"))
    doc["algorithm"] = "PLS"
    (models / "1953.json").write_text(json.dumps(doc))
    with TdsServer(user="sa", password="x-" + os.urandom(6).hex(), models_dir=models) as server:
        done = run_cli(tmp_path, plant_server.address, db_vars(server))
    assert (done.returncode, done.stdout) == (0, "None\n"), done.stderr
    assert plant_server.requests == []


def test_module_attributes_as_main(db_env, clean_service, capsys, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["quorvel"])  # as `python -m quorvel` without arguments sees it
    g = runpy.run_module("quorvel", run_name="__main__")
    assert g["info_str"] == quorvel.info_str
    assert g["info"] == json.loads(quorvel.info_str)
    assert capsys.readouterr().out == str(g["result"]) + "\n"
    assert g["result"]["CleanOrNot"] is True


def test_importing_does_not_run_the_sample(clean_service):
    import importlib

    importlib.import_module("quorvel")
    assert clean_service.requests == []
