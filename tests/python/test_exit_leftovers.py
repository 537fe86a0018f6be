"""Nothing the SQL Server client makes on disk outlives its process, however the process ends:
the driver's settings file and the CA copy live in memory, read through /proc."""
import json
import os
import signal
import subprocess
import sys
import time

import pytest

from helpers_eval import sample_request
from plant_server import CLEANING_PATH

# The child logs in (TLS, with the run's CA copied for the driver), shows where its driver reads
# the settings, and ends the way it is told.
CHILD = r"""
import ctypes, json, os, sys, time
import quorvel

mode = sys.argv[1]
if mode == "evaluate_many":
    with open(sys.argv[2], encoding="utf-8") as f:
        quorvel.evaluate_many(json.load(f), workers=2)
    sys.exit("the evaluations were not interrupted")

quorvel.get_model_by_ID("1953")
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
print(libc.getenv(b"FREETDSCONF").decode(), flush=True)
sys.stdin.readline()  # the parent has looked
if mode == "orderly":
    sys.exit(0)
if mode == "os._exit":
    os._exit(0)
if mode == "KeyboardInterrupt":
    raise KeyboardInterrupt
time.sleep(60)  # until the signal
"""

SIGNALS = {"SIGTERM": signal.SIGTERM, "SIGKILL": signal.SIGKILL}


def start_child(tmp_path, mode, *args):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    settings = tmp_path / "settings"
    settings.mkdir()
    import config

    (settings / "config.py").write_text(f"_CLEAN_IP = {config._CLEAN_IP!r}\n")
    env = dict(os.environ, TMPDIR=str(tmp), PYTHONPATH=str(settings))
    proc = subprocess.Popen([sys.executable, "-c", CHILD, mode, *args], env=env, cwd=tmp_path,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    return proc, tmp


def finish(proc, timeout=60):
    try:
        return proc.communicate("go\n", timeout=timeout)
    finally:
        stop(proc)


def stop(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


@pytest.mark.parametrize("mode", ["orderly", "os._exit", "KeyboardInterrupt", "SIGTERM", "SIGKILL"])
def test_the_driver_settings_leave_nothing_on_disk(mode, tmp_path, db_env, clean_service):
    proc, tmp = start_child(tmp_path, mode)
    try:
        conf_path = proc.stdout.readline().strip()
        assert conf_path, proc.stderr.read()
        # While the child lives, its driver reads a section for the server, with the CA copy,
        # from the child's own descriptors.
        assert conf_path.startswith(f"/proc/{proc.pid}/fd/")
        with open(conf_path, encoding="utf-8") as f:
            text = f.read()
        assert f"port = {db_env.port}" in text
        ca_copy = text.split("ca file = ")[-1].split("\n")[0]
        assert ca_copy.startswith(f"/proc/{proc.pid}/fd/")
        with open(ca_copy, encoding="ascii") as f:
            assert f.read().startswith("-----BEGIN CERTIFICATE-----")
        assert os.listdir(tmp) == []
        if mode in SIGNALS:
            proc.stdin.write("go\n")
            proc.stdin.flush()
            time.sleep(0.1)  # into its sleep
            os.kill(proc.pid, SIGNALS[mode])
    except BaseException:
        stop(proc)
        raise
    _, err = finish(proc)
    if mode == "KeyboardInterrupt":
        assert "KeyboardInterrupt" in err
    assert os.listdir(tmp) == []


def test_an_interrupted_batch_leaves_nothing_on_disk(tmp_path, db_env, clean_service, sigint_raises):
    requests = tmp_path / "requests.json"
    requests.write_text(json.dumps([sample_request()] * 4), encoding="utf-8")
    clean_service.set_delay(120, path=CLEANING_PATH)
    proc, tmp = start_child(tmp_path, "evaluate_many", str(requests))
    try:
        # Both workers have logged in and wait for the cleaning answer.
        deadline = time.monotonic() + 60
        while len(clean_service.requests) < 2:
            assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
            time.sleep(0.02)
        os.killpg(proc.pid, signal.SIGINT)  # Ctrl-C at a terminal
    except BaseException:
        stop(proc)
        raise
    _, err = finish(proc)
    assert proc.returncode != 0 and "KeyboardInterrupt" in err, err
    assert os.listdir(tmp) == []
