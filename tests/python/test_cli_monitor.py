"""`quorvel monitor` end to end: a child process polling the historian stand-in, with a scripted
sensor fault, kills at random instants, and every historian fault mode."""
import json
import os
import pathlib
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import plantdata
import quorvel

POINTS = plantdata.SAMPLE_POINTS
FAULTY = "U2FW:TE2015"
DAY = "2024-03-02"
MINUTE = 60000


def history(start, end):
    t = plantdata.sample_times(start, end, MINUTE)
    return np.column_stack([plantdata.tag_values(n, t) for n in POINTS])


@pytest.fixture(scope="module")
def model_file(tmp_path_factory):
    """A model of three quiet days of the stand-in's history, as `fit` writes it."""
    model = quorvel.fit_model(history("2024-03-01 00:00:00", "2024-03-03 23:59:00"))
    path = tmp_path_factory.mktemp("model") / "model.json"
    path.write_text(json.dumps(quorvel.model_document(model, POINTS)), encoding="utf-8")
    return path, model


@pytest.fixture
def historian(plant_server):
    plant_server.set_historian_form("plain")
    return plant_server


def monitor_argv(model_path, tmp_path, *extra):
    return [sys.executable, "-m", "quorvel", "monitor", "--model", str(model_path), "--points", ",".join(POINTS),
            "--interval", str(MINUTE), "--events", str(tmp_path / "events.jsonl"), *extra]


def monitor_env(server, tmp_path):
    (tmp_path / "config.py").write_text("_CLEAN_IP = '127.0.0.1:9'\n")
    return dict(os.environ, PYTHONPATH=str(tmp_path), TZ="UTC", QUORVEL_HISTORIAN_HOST=server.host,
                QUORVEL_HISTORIAN_PORT=str(server.port), QUORVEL_THREADS="1")


def run_monitor(model_path, tmp_path, server, *extra, timeout=120):
    return subprocess.run(monitor_argv(model_path, tmp_path, *extra), env=monitor_env(server, tmp_path),
                          cwd=tmp_path, capture_output=True, text=True, timeout=timeout)


def events_of(tmp_path):
    path = tmp_path / "events.jsonl"
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []


def test_a_scripted_sensor_fault_opens_an_alarm_naming_it_and_closes_after_it_ends(
        model_file, historian, tmp_path):
    path, model = model_file
    bias = 5.0 * model["Train_X_std"][POINTS.index(FAULTY)]
    historian.set_historian_fault(FAULTY, bias, f"{DAY} 02:00:00", f"{DAY} 02:59:00")
    done = run_monitor(path, tmp_path, historian, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 05:59:00",
                       "--alarm-after", "3", "--clear-after", "3", "--page", str(tmp_path / "status.html"))
    assert done.returncode == 0, done.stderr
    events = events_of(tmp_path)
    assert [e["event"] for e in events] == ["open", "close"], events
    opened, closed = events
    # Opened within alarm_after + 1 rows of the fault's start, naming the point.
    assert plantdata.parse_time(opened["time"]) - plantdata.parse_time(f"{DAY} 02:00:00") <= 3 * MINUTE
    assert FAULTY in [v["name"] for v in opened["variables"]]
    assert opened["rbc"][0]["name"] == FAULTY
    # Closed clear_after rows after the last faulty row.
    assert closed["time"] == f"{DAY} 03:02:00" and closed["variables"][0]["name"] == FAULTY
    assert "ALARM FAI" in done.stdout and FAULTY in done.stdout
    page = (tmp_path / "status.html").read_text(encoding="utf-8")
    assert "<script" not in page and "Content-Security-Policy" in page and 'http-equiv="refresh"' in page


def run_with_kills(path, work, historian, span, rng, wanted, first_kill_at=None):
    """The monitor over `span` with --state, started again after each SIGKILL at a random instant
    (once each run has made progress of its own; a pass's first kill once `first_kill_at` rows are
    saved, when given) until a run ends by itself. When that comes before `wanted` kills (the
    machine ran it ahead of this loop), a fresh pass in a folder of its own makes the kills left.
    Per pass: (folder, exit code, rows saved)."""
    passes, kills = [], 0
    while not passes or kills < wanted:
        assert len(passes) < 5, f"{kills} kills in {len(passes)} whole runs"
        folder = work / f"pass{len(passes) + 1}"
        folder.mkdir()
        state = folder / "state.json"

        def rows_saved():
            return json.loads(state.read_text())["monitor"]["rows"] if state.exists() else 0

        done, first = None, True
        for _ in range(60):
            before = rows_saved()
            proc = subprocess.Popen(monitor_argv(path, folder, *span, "--state", str(state)),
                                    env=monitor_env(historian, folder), cwd=folder,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while proc.poll() is None and rows_saved() == before and time.monotonic() < deadline:
                time.sleep(0.005)
            if first and first_kill_at is not None:
                while proc.poll() is None and rows_saved() < first_kill_at and time.monotonic() < deadline:
                    time.sleep(0.002)
            else:
                time.sleep(rng.uniform(0.0, 0.2))
            if proc.poll() is not None:
                done = proc.returncode
                break
            proc.send_signal(signal.SIGKILL)
            proc.wait(10)
            kills += 1
            if first and first_kill_at is not None:
                assert rows_saved() >= first_kill_at
            first = False
        if done is None:  # sixty kills: the pass's last run goes to its end
            done = run_monitor(path, folder, historian, *span, "--state", str(state)).returncode
        passes.append((folder, done, rows_saved()))
    return passes


def test_kill_9_at_random_instants_then_restart_loses_and_repeats_nothing(model_file, historian, tmp_path):
    path, model = model_file
    bias = 5.0 * model["Train_X_std"][POINTS.index(FAULTY)]
    historian.set_historian_fault(FAULTY, bias, f"{DAY} 01:00:00", f"{DAY} 01:20:00")
    historian.set_historian_fault(FAULTY, -bias, f"{DAY} 03:00:00", f"{DAY} 03:40:00")
    # Three rows a cycle and a 10 ms pause between cycles: a run takes a second or more.
    span = ("--start", f"{DAY} 00:00:00", "--until", f"{DAY} 04:59:00", "--max-rows", "3", "--poll", "0.01")
    whole_dir = tmp_path / "whole"
    whole_dir.mkdir()
    assert run_monitor(path, whole_dir, historian, *span).returncode == 0
    whole = events_of(whole_dir)
    assert [e["event"] for e in whole] == ["open", "close", "open", "close"]

    for folder, done, rows in run_with_kills(path, tmp_path, historian, span, random.Random(7), 3):
        assert done == 0
        assert events_of(folder) == whole
        assert rows == 300


def test_sigterm_ends_it_within_a_second_with_the_state_saved(model_file, historian, tmp_path):
    """Live: one-second sampling from half a minute ago, the historian's clock the wall clock."""
    path, _ = model_file
    start = (int(time.time()) - 30) * 1000
    historian.set_historian_clock(plantdata.format_times([time.time() * 1000])[0])
    state = tmp_path / "state.json"
    argv = monitor_argv(path, tmp_path, "--start", plantdata.format_times([start])[0], "--state", str(state))
    argv[argv.index("--interval") + 1] = "1000"
    proc = subprocess.Popen(argv, env=monitor_env(historian, tmp_path), cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while not state.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    time.sleep(2.5)
    sent = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    out, err = proc.communicate(timeout=10)
    assert time.monotonic() - sent < 1.0
    assert proc.returncode == 0 and "state saved" in err, err
    saved = json.loads(state.read_text())
    # Caught up with the half minute, then a row a second; it resumes with the next row.
    assert 30 <= saved["monitor"]["rows"] <= 40
    assert saved["next_ms"] == start + saved["monitor"]["rows"] * 1000
    assert "gap" not in out


FAULTS = {
    "down": lambda s: s.set_answer("", status=503),
    "garbage": lambda s: s.set_answer("<html>not the historian</html>", status=200, content_type="text/html"),
    "cut off": lambda s: s.set_drop(True),
    "slow": lambda s: s.set_delay(3.0),
}


@pytest.mark.parametrize("fault", FAULTS)
def test_the_monitor_survives_every_historian_fault_and_resumes(model_file, historian, tmp_path, fault):
    path, _ = model_file
    FAULTS[fault](historian)
    argv = monitor_argv(path, tmp_path, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 00:59:00", "--poll", "0.3")
    env = dict(monitor_env(historian, tmp_path), QUORVEL_HTTP_TIMEOUT="1")
    proc = subprocess.Popen(argv, env=env, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(2.5)
        assert proc.poll() is None  # still going
        historian.reset()
        historian.set_historian_form("plain")
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert "historian: " in err and "retrying in" in err
    assert events_of(tmp_path) == []  # a quiet hour, every row scored once
    assert err.count("retrying in 0.3 s") >= 1  # the backoff is capped at the poll period


def test_rows_that_never_arrive_are_a_gap_and_the_monitor_goes_on(model_file, historian, tmp_path):
    path, model = model_file
    historian.set_historian_gap(f"{DAY} 00:20:00", f"{DAY} 00:24:00")
    bias = 5.0 * model["Train_X_std"][POINTS.index(FAULTY)]
    historian.set_historian_fault(FAULTY, bias, f"{DAY} 00:40:00", f"{DAY} 00:45:00")
    done = run_monitor(path, tmp_path, historian, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 00:59:00",
                       "--state", str(tmp_path / "state.json"))
    assert done.returncode == 0, done.stderr
    events = events_of(tmp_path)
    assert [e["event"] for e in events] == ["gap", "open", "close"]
    assert events[0] == {"event": "gap", "from": f"{DAY} 00:20:00", "to": f"{DAY} 00:24:00", "rows": 5}
    assert json.loads((tmp_path / "state.json").read_text())["monitor"]["rows"] == 55


@pytest.mark.parametrize("argv, text", [
    (["--points", "A,B", "--interval", "1000"], "give either --model MODEL.json or --model-id ID"),
    (["--model", "{model}", "--points", "A,B", "--interval", "1000"], "--points names 2 points for a model of 14"),
    (["--model", "{model}", "--points", ",".join(POINTS), "--interval", "1000", "--start", "yesterday"],
     "invalid time 'yesterday'"),
])
def test_bad_arguments_end_with_one_line(model_file, tmp_path, argv, text):
    path, _ = model_file
    argv = [a.replace("{model}", str(path)) for a in argv]
    (tmp_path / "config.py").write_text("_CLEAN_IP = '127.0.0.1:9'\n")
    done = subprocess.run([sys.executable, "-m", "quorvel", "monitor", *argv], env=dict(os.environ, PYTHONPATH=str(tmp_path)),
                          cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and text in done.stderr and "Traceback" not in done.stderr


def test_the_status_page_of_an_open_alarm_in_the_browser(model_file, historian, tmp_path):
    from headless_chromium import Chromium, browser_skip_reason

    skip = browser_skip_reason()
    if skip:
        pytest.skip(skip)
    path, model = model_file
    historian.set_historian_fault(FAULTY, 5.0 * model["Train_X_std"][POINTS.index(FAULTY)], f"{DAY} 02:00:00")
    page_path = tmp_path / "status.html"
    done = run_monitor(path, tmp_path, historian, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 02:30:00",
                       "--page", str(page_path))
    assert done.returncode == 0, done.stderr
    with Chromium() as browser:
        page = browser.new_page()
        page.open(str(page_path))
        assert page.evaluate("document.title").startswith("ALARM")
        text = page.evaluate("document.body.innerText")
        assert "Alarm open" in text and FAULTY in text and "Since 2024-03-02 02:00:00" in text
        svg = page.evaluate("[...document.querySelectorAll('svg')].map(s => s.getBoundingClientRect().width)")
        assert len(svg) == 1 and svg[0] > 300
        assert page.requests == ["file://" + str(page_path)] and page.log == []


def test_a_ten_minute_outage_of_one_point_opens_and_closes_one_missing_event_across_kills(
        model_file, historian, tmp_path):
    path, model = model_file
    out = POINTS[1]
    historian.set_historian_outage(out, f"{DAY} 00:40:00", f"{DAY} 00:49:00")
    span = ("--start", f"{DAY} 00:00:00", "--until", f"{DAY} 01:29:00", "--max-rows", "3", "--poll", "0.01")
    # stopped inside the outage: the page says which point is missing
    inside = tmp_path / "inside"
    inside.mkdir()
    done = run_monitor(path, inside, historian, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 00:45:00",
                       "--page", str(inside / "status.html"))
    assert done.returncode == 0, done.stderr
    page = (inside / "status.html").read_text(encoding="utf-8")
    assert f"<dt>Missing now</dt><dd><bdi>{out} (since {DAY} 00:40:00)</bdi></dd>" in page
    assert f"MISSING {out}" in done.stdout

    whole_dir = tmp_path / "whole"
    whole_dir.mkdir()
    done = run_monitor(path, whole_dir, historian, *span)
    assert done.returncode == 0, done.stderr
    whole = events_of(whole_dir)
    assert whole == [
        {"event": "missing", "name": out, "index": 1, "time": f"{DAY} 00:40:00"},
        {"event": "missing_end", "name": out, "index": 1, "time": f"{DAY} 00:50:00", "since": f"{DAY} 00:40:00",
         "rows": 10}]
    # killed once inside the outage for certain, then at random instants
    for folder, done, rows in run_with_kills(path, tmp_path, historian, span, random.Random(34), 2, first_kill_at=44):
        assert done == 0
        assert events_of(folder) == whole
        assert rows == 90


def test_the_status_page_shows_the_points_missing_now_in_the_browser(model_file, historian, tmp_path):
    from headless_chromium import Chromium, browser_skip_reason

    skip = browser_skip_reason()
    if skip:
        pytest.skip(skip)
    path, _ = model_file
    historian.set_historian_outage(POINTS[3], f"{DAY} 01:00:00", f"{DAY} 03:00:00")
    historian.set_historian_outage(POINTS[7], f"{DAY} 01:30:00", f"{DAY} 03:00:00", as_null=True)
    page_path = tmp_path / "status.html"
    done = run_monitor(path, tmp_path, historian, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 02:00:00",
                       "--page", str(page_path))
    assert done.returncode == 0, done.stderr
    with Chromium() as browser:
        page = browser.new_page()
        page.open(str(page_path))
        text = page.evaluate("document.body.innerText")
        assert (f"Missing now\n{POINTS[3]} (since {DAY} 01:00:00), {POINTS[7]} (since {DAY} 01:30:00)" in text), text
        assert page.requests == ["file://" + str(page_path)] and page.log == []


def test_a_filtered_model_s_filters_survive_kill_9_and_restart(historian, tmp_path):
    # The moving averages (of the statistic and of each variable) live in the state file, so the
    # restarted runs give the very events one run gives.
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the bound's fallback on three days of history
        model = quorvel.fit_model(history("2024-03-01 00:00:00", "2024-03-03 23:59:00"), filter=0.2)
    path = tmp_path / "filtered.json"
    path.write_text(json.dumps(quorvel.model_document(model, POINTS)), encoding="utf-8")
    bias = 5.0 * model["Train_X_std"][POINTS.index(FAULTY)]
    historian.set_historian_fault(FAULTY, bias, f"{DAY} 01:00:00", f"{DAY} 01:40:00")
    span = ("--start", f"{DAY} 00:00:00", "--until", f"{DAY} 02:59:00", "--max-rows", "3", "--poll", "0.01")
    whole_dir = tmp_path / "whole"
    whole_dir.mkdir()
    assert run_monitor(path, whole_dir, historian, *span).returncode == 0
    whole = events_of(whole_dir)
    assert [e["event"] for e in whole] == ["open", "close"], whole
    assert whole[0]["limit"] == model["filter_limits"]["FAI"] and whole[0]["filtered_rbc"][0]["name"] == FAULTY

    for folder, done, rows in run_with_kills(path, tmp_path, historian, span, random.Random(3), 2):
        assert done == 0 and rows == 180
        assert events_of(folder) == whole
    state = json.loads((folder / "state.json").read_text())["monitor"]
    assert len(state["row_filter"]) == len(POINTS) and isinstance(state["filter"], float)
