"""The settings module `config`: found in the working directory by the command as by `python3 -m`,
not needed by the verbs that never reach the cleaning service, and said plainly when missing."""
import csv
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from helpers_eval import db_vars, sample_request
from test_report import synthetic_result

SCRIPT = os.path.join(os.path.dirname(sys.executable), "quorvel")


def missing(where):
    return (f"ModuleNotFoundError: no settings module 'config': create {where}/config.py holding the data-cleaning "
            f"service's address as host[:port], e.g. _CLEAN_IP = \"10.0.0.5:8080\", or put one in a directory "
            f"named in PYTHONPATH\n")


def bare_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    return dict(env, **extra)


def command(cwd, *args, script=True, env=None):
    argv = [SCRIPT] if script else [sys.executable, "-m", "quorvel"]
    return subprocess.run([*argv, *map(str, args)], cwd=cwd, env=env or bare_env(), capture_output=True, text=True,
                          timeout=120)


@pytest.fixture
def files(tmp_path):
    """A saved result, a CSV of history and a model fitted to it, in a directory without config.py."""
    (tmp_path / "result.json").write_text(json.dumps(synthetic_result(3, 50, [1])), encoding="utf-8")
    rng = np.random.default_rng(0)
    rows = rng.standard_normal((200, 3)) @ [[1.0, 0.5, 0.1], [0.0, 1.0, 0.3], [0.0, 0.0, 1.0]]
    with open(tmp_path / "history.csv", "w", newline="", encoding="utf-8") as f:
        csv.writer(f).writerows([["a", "b", "c"], *rows.tolist()])
    (tmp_path / "requests.jsonl").write_text(json.dumps(sample_request()) + "\n", encoding="utf-8")
    (tmp_path / "request.json").write_text(json.dumps(sample_request()), encoding="utf-8")
    return tmp_path


@pytest.mark.parametrize("script", [True, False], ids=["console script", "python -m"])
def test_verbs_that_never_reach_the_cleaning_service_run_without_config(files, script):
    for args in (["--help"], ["report", "result.json", "-o", "report.html"], ["fit", "history.csv", "-o", "model.json"],
                 ["score", "model.json", "history.csv", "--test", "SPE"], ["request", "--help"]):
        done = command(files, *args, script=script)
        assert done.returncode == 0 and done.stderr == "", (args, done.stderr)
    assert (files / "report.html").is_file() and (files / "model.json").is_file()


def test_the_console_script_started_by_a_relative_path(files):
    relative = os.path.relpath(SCRIPT, files)
    done = subprocess.run([relative, "--help"], cwd=files, env=bare_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.startswith("usage: quorvel"), done.stderr


@pytest.mark.parametrize("script", [True, False], ids=["console script", "python -m"])
def test_run_and_batch_without_config_say_in_one_line_what_to_create_and_where(files, script):
    for args in (["run", "request.json"], ["batch", "requests.jsonl", "-o", "out.jsonl"]):
        done = command(files, *args, script=script)
        assert (done.returncode, done.stdout, done.stderr) == (1, "", missing(files)), args
    # The built-in sample too (python3 -m quorvel without a verb).
    if not script:
        done = subprocess.run([sys.executable, "-m", "quorvel"], cwd=files, env=bare_env(), capture_output=True,
                              text=True, timeout=120)
        assert (done.returncode, done.stderr) == (1, missing(files))


def test_importing_the_package_without_config_says_what_it_must_hold_and_where(tmp_path):
    probe = ("try:\n    import quorvel\nexcept ModuleNotFoundError as e:\n"
             "    print(e.name); print(e)\n")
    done = subprocess.run([sys.executable, "-c", probe], cwd=tmp_path, env=bare_env(), capture_output=True,
                          text=True, timeout=120)
    name, message = done.stdout.splitlines()
    assert name == "config" and "ModuleNotFoundError: " + message + "\n" == missing(tmp_path)
    # A script's modules are found beside it: that is where it is told to put config.py.
    (tmp_path / "app").mkdir()
    (tmp_path / "app" / "main.py").write_text("import quorvel\n")
    done = subprocess.run([sys.executable, "app/main.py"], cwd=tmp_path, env=bare_env(), capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 1 and done.stderr.splitlines()[-1] + "\n" == missing(tmp_path / "app")
    # A config.py that is there but fails is its own error, unchanged.
    (tmp_path / "config.py").write_text("import no_such_module_of_config\n")
    done = subprocess.run([sys.executable, "-c", probe], cwd=tmp_path, env=bare_env(), capture_output=True,
                          text=True, timeout=120)
    assert done.stdout.splitlines()[0] == "no_such_module_of_config"


@pytest.mark.parametrize("script", [True, False], ids=["console script", "python -m"])
def test_the_command_finds_config_in_the_working_directory(files, tds_server, script):
    # Nothing listens on port 1: the failure shows which config was read and names the service.
    (files / "config.py").write_text('_CLEAN_IP = "127.0.0.1:1"\n')
    done = command(files, "run", "request.json", script=script, env=bare_env(**db_vars(tds_server)))
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith("ConnectionError: the data-cleaning service (address from config._CLEAN_IP): "
                                  "127.0.0.1:1: "), done.stderr
    assert len(done.stderr.splitlines()) == 1
