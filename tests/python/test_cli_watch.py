"""`quorvel watch` end to end: one child process watching several models against the plant
stand-in's historian (scripted faults and gaps), beside the single monitor of each model; kills at
random instants; SIGHUP; bad entries; stored models; shards; the fleet's page in the browser."""
import collections
import json
import os
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import plantdata
import quorvel
from quorvel.cli_watch import points_digest

POINTS = plantdata.SAMPLE_POINTS
FAULTY = "U2FW:TE2015"
OTHER = "U2MS:PT3001"
DAY = "2024-03-02"
MINUTE = 60000
# Three models over overlapping points: a and b share the faulty point, a and c the other one.
SUBSETS = {"a": POINTS[:7], "b": POINTS[4:], "c": [p for p in POINTS if p != FAULTY][::2]}


def history(points, start, end):
    t = plantdata.sample_times(start, end, MINUTE)
    return np.column_stack([plantdata.tag_values(n, t) for n in points])


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """Model files of three quiet days of the stand-in's history, as `fit` writes them."""
    folder = tmp_path_factory.mktemp("models")
    out = {}
    for name, points in SUBSETS.items():
        model = quorvel.fit_model(history(points, "2024-03-01 00:00:00", "2024-03-03 23:59:00"))
        path = folder / f"{name}.json"
        path.write_text(json.dumps(quorvel.model_document(model, points)), encoding="utf-8")
        out[name] = (path, model)
    return out


@pytest.fixture
def historian(plant_server, models):
    """The stand-in with a fault on the shared point (alarms on a and b), one on c's point, a gap,
    and points that go missing."""
    plant_server.set_historian_form("plain")
    std = {n: models["a"][1]["Train_X_std"][SUBSETS["a"].index(n)] for n in (FAULTY, OTHER)}
    plant_server.set_historian_fault(FAULTY, 5.0 * std[FAULTY], f"{DAY} 01:00:00", f"{DAY} 01:20:00")
    plant_server.set_historian_fault(OTHER, -8.0 * std[OTHER], f"{DAY} 02:10:00", f"{DAY} 02:40:00")
    plant_server.set_historian_fault(FAULTY, -5.0 * std[FAULTY], f"{DAY} 03:00:00", f"{DAY} 03:40:00")
    plant_server.set_historian_gap(f"{DAY} 04:00:00", f"{DAY} 04:06:00")
    # One point of a and c answers nothing for ten minutes, one of b answers null for five.
    plant_server.set_historian_outage(POINTS[0], f"{DAY} 00:30:00", f"{DAY} 00:39:00")
    plant_server.set_historian_outage(POINTS[12], f"{DAY} 04:30:00", f"{DAY} 04:34:00", as_null=True)
    return plant_server


def fleet_file(folder, models, names, extra=""):
    text = "interval = 60000\n" + "".join(f'\n[[model]]\nid = "{n}"\nfile = "{models[n][0]}"\n' for n in names)
    path = folder / "fleet.toml"
    path.write_text(text + extra, encoding="utf-8")
    return path


def env_for(server, folder, **more):
    (folder / "config.py").write_text("_CLEAN_IP = '127.0.0.1:9'\n")
    return dict(os.environ, PYTHONPATH=str(folder), TZ="UTC", QUORVEL_HISTORIAN_HOST=server.host,
                QUORVEL_HISTORIAN_PORT=str(server.port), QUORVEL_THREADS="1", **more)


def watch_argv(folder, *extra):
    return [sys.executable, "-m", "quorvel", "watch", str(folder / "fleet.toml"), "--events",
            str(folder / "events.jsonl"), *extra]


def events_of(folder):
    path = folder / "events.jsonl"
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()] if path.exists() else []


def by_model(events):
    out = collections.defaultdict(list)
    for e in events:
        out[e["model"]].append({k: v for k, v in e.items() if k != "model"})
    return dict(out)


SPAN = ("--start", f"{DAY} 00:00:00", "--until", f"{DAY} 04:59:00")


def test_each_model_gives_the_events_of_its_own_monitor_from_one_poll_of_the_union(models, historian, tmp_path):
    fleet_file(tmp_path, models, SUBSETS)
    # One poll: each point of the union asked for once, whichever models read it (the first 20
    # minutes' rows, in one cycle).
    historian.clear_requests()
    quiet = subprocess.run(watch_argv(tmp_path, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 00:19:00"),
                           env=env_for(historian, tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert quiet.returncode == 0, quiet.stderr
    asked = collections.Counter(r.params["ItemName"] for r in historian.requests)
    assert asked == collections.Counter(set().union(*map(set, SUBSETS.values())))
    (tmp_path / "events.jsonl").unlink(missing_ok=True)

    done = subprocess.run(watch_argv(tmp_path, *SPAN, "--state", str(tmp_path / "state.json")),
                          env=env_for(historian, tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    fleet = by_model(events_of(tmp_path))
    missing = ["missing", "missing_end"]
    assert [e["event"] for e in fleet["a"]] == missing + ["open", "close"] * 3 + ["gap"]  # both faults
    assert [e["event"] for e in fleet["b"]] == ["open", "close"] * 2 + ["gap"] + missing  # the shared point's
    assert [e["event"] for e in fleet["c"]] == missing + ["open", "close", "gap"]  # the other point's
    # The reference: the single monitor of each model, run as its own process.
    for name, points in SUBSETS.items():
        single = tmp_path / f"single-{name}"
        single.mkdir()
        argv = [sys.executable, "-m", "quorvel", "monitor", "--model", str(models[name][0]), "--points",
                ",".join(points), "--interval", str(MINUTE), "--events", str(single / "events.jsonl"), *SPAN]
        ran = subprocess.run(argv, env=env_for(historian, single), cwd=single, capture_output=True, text=True,
                             timeout=120)
        assert ran.returncode == 0, ran.stderr
        assert fleet[name] == events_of(single), name
    state = json.loads((tmp_path / "state.json").read_text())
    assert {k: v["monitor"]["rows"] for k, v in state["models"].items()} == {"a": 293, "b": 293, "c": 293}
    assert "a  " in done.stdout and f"ALARM FAI" in done.stdout


def test_kill_9_at_random_instants_then_restart_loses_and_repeats_nothing_for_any_model(models, historian, tmp_path):
    # Two rows a cycle and a 10 ms pause between cycles: a run takes a few seconds, room for
    # twenty kills on a machine that is not loaded.
    span = (*SPAN, "--max-rows", "2", "--poll", "0.01")
    whole_dir = tmp_path / "whole"
    whole_dir.mkdir()
    fleet_file(whole_dir, models, SUBSETS)
    assert subprocess.run(watch_argv(whole_dir, *span), env=env_for(historian, whole_dir), cwd=whole_dir,
                          capture_output=True, timeout=120).returncode == 0
    whole = by_model(events_of(whole_dir))
    assert sum(e["event"] == "open" for events in whole.values() for e in events) >= 4

    rng = random.Random(38)
    kills, passes = 0, 0

    def rows_saved(state):
        try:
            return sum(m["monitor"]["rows"] for m in json.loads(state.read_text())["models"].values())
        except FileNotFoundError:
            return 0

    # Each kill comes once the run has made progress of its own, at a random instant after. On a
    # loaded machine the fleet can reach the end of the span before the twentieth kill: that pass
    # is checked as any other, and a fresh one makes the kills left.
    while kills < 20:
        passes += 1
        assert passes <= 5, f"{kills} kills in {passes - 1} whole runs"
        folder = tmp_path / f"pass{passes}"
        folder.mkdir()
        fleet_file(folder, models, SUBSETS)
        state = folder / "state.json"
        argv = watch_argv(folder, *span, "--state", str(state))
        done = None
        while kills < 20:
            before = rows_saved(state)
            proc = subprocess.Popen(argv, env=env_for(historian, folder), cwd=folder, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 30
            while proc.poll() is None and rows_saved(state) == before and time.monotonic() < deadline:
                time.sleep(0.005)
            time.sleep(rng.uniform(0.0, 0.05))
            if proc.poll() is not None:
                done = proc.returncode
                break
            proc.send_signal(signal.SIGKILL)
            proc.wait(10)
            kills += 1
        if done is None:  # the kills made: this pass's last run goes to its end
            done = subprocess.run(argv, env=env_for(historian, folder), cwd=folder, capture_output=True,
                                  timeout=120).returncode
        assert done == 0
        assert by_model(events_of(folder)) == whole, f"pass {passes}, {kills} kills so far"
        assert rows_saved(state) == 3 * 293


def test_sighup_adds_and_removes_models_without_disturbing_the_others(models, historian, tmp_path):
    path = fleet_file(tmp_path, models, ["a", "b"])
    state = tmp_path / "state.json"
    span = (*SPAN, "--max-rows", "2", "--poll", "0.02")
    whole_dir = tmp_path / "whole"
    whole_dir.mkdir()
    fleet_file(whole_dir, models, ["a"])
    assert subprocess.run(watch_argv(whole_dir, *span), env=env_for(historian, whole_dir), cwd=whole_dir,
                          capture_output=True, timeout=120).returncode == 0
    proc = subprocess.Popen(watch_argv(tmp_path, *span, "--state", str(state)), env=env_for(historian, tmp_path),
                            cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while (not state.exists() or json.loads(state.read_text())["models"]["a"]["monitor"]["rows"] < 60) \
                and time.monotonic() < deadline:
            time.sleep(0.01)
        # b goes, c comes, and an entry that cannot load (a model file that is not there) is told once.
        fleet_file(tmp_path, models, ["a", "c"], extra='\n[[model]]\nid = "gone"\nfile = "nowhere.json"\n')
        proc.send_signal(signal.SIGHUP)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    events = events_of(tmp_path)
    fleet = by_model(events)
    assert fleet["a"] == by_model(events_of(whole_dir))["a"]  # as if nothing had happened
    assert [e["event"] for e in fleet["b"]][-1] == "removed"
    assert fleet["c"][0]["event"] == "added"
    (failed,) = [e for e in events if e["event"] == "failed"]
    assert failed["model"] == "gone" and failed["where"] == f"{path}:11" and "nowhere.json" in failed["error"]
    assert err.count("nowhere.json") == 1 and f"{path}:11: model 'gone'" in err
    saved = json.loads(state.read_text())
    assert sorted(saved["models"]) == ["a", "c"]
    # c joined the poll where the others were: its rows end with theirs, and it took fewer.
    assert saved["models"]["c"]["next_ms"] == saved["models"]["a"]["next_ms"]
    assert 0 < saved["models"]["c"]["monitor"]["rows"] < saved["models"]["a"]["monitor"]["rows"]


def test_bad_entries_each_give_one_message_with_their_line_and_the_stored_models_run(db_env, historian, tmp_path):
    doc = quorvel.get_model_by_ID("1953")
    record = doc["para"]["Model_info"]
    (tmp_path / "nofai.json").write_text(json.dumps(record), encoding="utf-8")  # a record: T2 and SPE limits only
    fleet = tmp_path / "fleet.toml"
    fourteen = json.dumps([f"P{k}" for k in range(14)])
    fleet.write_text(
        'interval = 60000\ntest = "T2"\n\n'
        '[[model]]\nid = "1953"\n\n'                                  # line 4: runs, on its stored points
        '[[model]]\nid = "9999"\n\n'                                  # line 7: no such model
        f'[[model]]\nid = "nofai"\nfile = "nofai.json"\ntest = "FAI"\npoints = {fourteen}\n\n'  # 10: no FAI limit
        '[[model]]\nid = "short"\nfile = "nofai.json"\npoints = ["A", "B"]\n\n'            # 16: 2 points for 14
        '[[model]]\nid = "1953"\ntest = "SPE"\n',                     # line 21: listed twice
        encoding="utf-8")
    env = env_for(historian, tmp_path, QUORVEL_DB_HOST=os.environ["QUORVEL_DB_HOST"],
                  QUORVEL_DB_USER=os.environ["QUORVEL_DB_USER"], QUORVEL_DB_PASSWORD=os.environ["QUORVEL_DB_PASSWORD"],
                  QUORVEL_DB_NAME="alert", QUORVEL_DB_CA_FILE=os.environ["QUORVEL_DB_CA_FILE"])
    argv = [sys.executable, "-m", "quorvel", "watch", str(fleet), "--events", str(tmp_path / "events.jsonl"),
            "--state", str(tmp_path / "state.json"), "--start", "2019-11-01 00:00:00", "--until", "2019-11-01 00:59:00"]
    done = subprocess.run(argv, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = [line for line in done.stderr.splitlines() if line.startswith("fleet: ")]
    expected = [(f"{fleet}:7", "'9999'", "no model with id '9999'"),
                (f"{fleet}:10", "'nofai'", "the model has no FAICUL_99, the limit of FAI: give limit ="),
                (f"{fleet}:16", "'short'", "points names 2 points for a model of 14 variables"),
                (f"{fleet}:21", "'1953'", f"the id is listed already, at {fleet}:4")]
    assert len(lines) == len(expected), done.stderr
    for where, name, text in expected:
        (line,) = [line for line in lines if where + ":" in line]
        assert f"model {name}" in line and text in line, line
    failed = [e for e in events_of(tmp_path) if e["event"] == "failed"]
    assert sorted(e["where"] for e in failed) == sorted(w for w, _, _ in expected)
    state = json.loads((tmp_path / "state.json").read_text())
    assert list(state["models"]) == ["1953"] and state["models"]["1953"]["monitor"]["rows"] == 60
    # On the stored model's own points, in their order.
    assert state["models"]["1953"]["points"] == points_digest([p["pointName"] for p in doc["pointInfo"]])

    # A restart meets the same bad entries: said again on stderr, not again as events.
    again = subprocess.run(argv, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert again.returncode == 0 and again.stderr.count("fleet: ") == len(expected)
    assert [e for e in events_of(tmp_path) if e["event"] == "failed"] == failed

    # --all-stored: every model of the store, with the file's settings.
    stored = subprocess.run([sys.executable, "-m", "quorvel", "watch", "--all-stored", "--interval", "60000",
                             "--test", "T2", "--state", str(tmp_path / "all.json"), "--start", "2019-11-01 00:00:00",
                             "--until", "2019-11-01 00:09:00"], env=env, cwd=tmp_path, capture_output=True, text=True,
                            timeout=120)
    assert stored.returncode == 0, stored.stderr
    assert sorted(json.loads((tmp_path / "all.json").read_text())["models"]) == sorted(quorvel.stored_model_ids())
    assert "1953" in quorvel.stored_model_ids()


@pytest.mark.parametrize("text, message", [
    ('interval = 60000\n\n[[model]]\nid = "1"\n\n[[model]]\nid = "2\n', ":7: not a TOML fleet file (in the [[model]] "
                                                                         "table of line 6, model table 2)"),
    ("", "the fleet has no model to watch"),
])
def test_a_fleet_file_that_cannot_be_read_ends_a_start_with_one_line(tmp_path, text, message):
    (tmp_path / "fleet.toml").write_text(text, encoding="utf-8")
    (tmp_path / "config.py").write_text("_CLEAN_IP = '127.0.0.1:9'\n")
    done = subprocess.run(watch_argv(tmp_path), env=dict(os.environ, PYTHONPATH=str(tmp_path)), cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1 and message in done.stderr and "Traceback" not in done.stderr, done.stderr


def test_shards_split_the_fleet_with_no_overlap_and_no_gap(models, historian, tmp_path):
    names = {f"m{k}": SUBSETS["abc"[k % 3]] for k in range(12)}
    fleet = {n: (models["abc"[k % 3]][0], None) for k, n in enumerate(names)}
    fleet_file(tmp_path, fleet, names)
    watched = []
    for i in (1, 2, 3):
        ran = subprocess.run(watch_argv(tmp_path, "--shard", f"{i}/3", "--state", str(tmp_path / f"s{i}.json"),
                                        "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 00:04:00"),
                             env=env_for(historian, tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert ran.returncode == 0, ran.stderr
        watched.append(set(json.loads((tmp_path / f"s{i}.json").read_text())["models"]))
    assert set().union(*watched) == set(names)
    assert sum(map(len, watched)) == len(names)
    assert all(watched)


def test_a_bad_entry_is_told_by_the_shard_its_id_falls_in(models, historian, tmp_path):
    from quorvel.fleet import shard_of

    names = [f"m{k}" for k in range(6)]
    fleet_file(tmp_path, {n: models["a"] for n in names}, names, extra='\n[[model]]\nid = "bad"\ntest = "fai"\n')
    told = []
    for i in (1, 2, 3):
        ran = subprocess.run(watch_argv(tmp_path, "--shard", f"{i}/3", "--start", f"{DAY} 00:00:00", "--until",
                                        f"{DAY} 00:01:00"),
                             env=env_for(historian, tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=120)
        assert ran.returncode == 0, ran.stderr
        told.append("model 'bad': test must be one of" in ran.stderr)
    assert told == [i == shard_of("bad", 3) for i in (1, 2, 3)]
    # A shard that the ids leave empty runs, watching nothing until a reload gives it some.
    lonely = tmp_path / "lonely"
    lonely.mkdir()
    fleet_file(lonely, models, ["a"])
    empty = next(i for i in (1, 2) if i != shard_of("a", 2))
    ran = subprocess.run(watch_argv(lonely, "--shard", f"{empty}/2", "--until", f"{DAY} 00:01:00"),
                         env=env_for(historian, lonely), cwd=lonely, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0 and "watching 0 models (shard" in ran.stderr, ran.stderr


def test_the_fleet_page_in_the_browser_lists_alarms_first_and_links_each_model(models, historian, tmp_path):
    from headless_chromium import Chromium, browser_skip_reason

    skip = browser_skip_reason()
    if skip:
        pytest.skip(skip)
    fleet_file(tmp_path, models, SUBSETS)
    pages = tmp_path / "pages"
    # Stopped inside the first alarm of a and b: they lead the table.
    done = subprocess.run(watch_argv(tmp_path, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 01:10:00",
                                     "--page", str(pages)),
                          env=env_for(historian, tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    index = pages / "index.html"
    with Chromium() as browser:
        page = browser.new_page()
        page.open(str(index))
        assert page.evaluate("document.title").startswith("2 ALARMS")
        rows = page.evaluate("[...document.querySelectorAll('table.fleet tbody tr')].map(r => "
                             "[...r.cells].map(c => c.innerText))")
        assert [r[0] for r in rows] == ["a", "b", "c"]
        assert rows[0][1].startswith("alarm since 2024-03-02 01:00:00") and rows[2][1] == "normal"
        text = page.evaluate("document.body.innerText")
        assert "Page written" in text and time.strftime("%Y-%m-%d", time.gmtime()) in text
        assert "Last events" in text and "open" in text
        links = page.evaluate("[...document.querySelectorAll('table.fleet a')].map(a => a.href)")
        assert len(links) == 3 and page.requests == ["file://" + str(index)] and page.log == []
        page.open(links[0].removeprefix("file://"))
        assert page.evaluate("document.title").startswith("ALARM")
        assert FAULTY in page.evaluate("document.body.innerText")
        assert page.log == []


def test_events_that_cannot_be_written_leave_every_model_as_it_was_and_come_once(models, historian, tmp_path,
                                                                                 monkeypatch):
    """A full disk under the events file: the cycle's rows are taken again, by every model, once
    the file takes them, and each event is in it once."""
    from quorvel.cli import build_parser
    from quorvel.cli_monitor import Fault
    from quorvel.cli_watch import Fleet

    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", historian.host)
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(historian.port))

    def run(folder, fail_every=None):
        folder.mkdir()
        fleet_file(folder, models, SUBSETS)
        args = build_parser().parse_args(["watch", str(folder / "fleet.toml"), "--events", str(folder / "events.jsonl"),
                                          "--state", str(folder / "state.json"), *SPAN, "--max-rows", "7"])
        args.poll = 1.0
        fleet = Fleet(args)
        write, calls, failures = fleet.log.write, [0], [0]

        def flaky(events):
            calls[0] += 1
            if fail_every and calls[0] % fail_every == 0:
                failures[0] += 1
                raise Fault("events file", OSError(28, "No space left on device"))
            return write(events)

        fleet.log.write = flaky
        try:
            while True:
                try:
                    if not fleet.cycle():
                        break
                except Fault:
                    continue
        finally:
            fleet.close()
        return by_model(events_of(folder)), failures[0], json.loads((folder / "state.json").read_text())

    whole, _, state = run(tmp_path / "whole")
    flaky, failures, flaky_state = run(tmp_path / "flaky", fail_every=3)
    assert failures > 10
    assert flaky == whole
    assert {k: v["monitor"] for k, v in flaky_state["models"].items()} == \
        {k: v["monitor"] for k, v in state["models"].items()}


def test_a_model_that_failed_to_load_is_tried_again_and_joins_the_others(models, historian, tmp_path):
    fleet_file(tmp_path, models, ["a"], extra='\n[[model]]\nid = "later"\nfile = "later.json"\n')
    state = tmp_path / "state.json"
    argv = watch_argv(tmp_path, *SPAN, "--max-rows", "2", "--poll", "0.02", "--retry-failed", "0.2",
                      "--state", str(state))
    proc = subprocess.Popen(argv, env=env_for(historian, tmp_path), cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not state.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        # The model file appears (a copy put in place, say): the next try loads it.
        (tmp_path / "later.json").write_text(models["b"][0].read_text(encoding="utf-8"), encoding="utf-8")
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    events = [e for e in events_of(tmp_path) if e["model"] == "later"]
    assert [e["event"] for e in events][:2] == ["failed", "added"]
    assert "later.json" in events[0]["error"]
    saved = json.loads(state.read_text())["models"]
    assert saved["later"]["next_ms"] == saved["a"]["next_ms"] and saved["later"]["monitor"]["rows"] > 0
    assert saved["later"]["monitor"]["rows"] < saved["a"]["monitor"]["rows"]


def test_a_fleet_none_of_whose_models_loads_ends_with_an_error(models, tmp_path):
    (tmp_path / "fleet.toml").write_text('interval = 1000\n\n[[model]]\nid = "x"\nfile = "none.json"\n',
                                         encoding="utf-8")
    (tmp_path / "config.py").write_text("_CLEAN_IP = '127.0.0.1:9'\n")
    done = subprocess.run(watch_argv(tmp_path), env=dict(os.environ, PYTHONPATH=str(tmp_path)), cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 1, done.stderr
    assert "none.json" in done.stderr and "no model of the fleet could be loaded" in done.stderr


def test_sigterm_ends_a_live_fleet_within_a_second_with_the_state_saved(models, historian, tmp_path):
    """Live: one-second sampling from half a minute ago, the historian's clock the wall clock."""
    text = "".join(f'\n[[model]]\nid = "{n}"\nfile = "{models[n][0]}"\n' for n in SUBSETS)
    (tmp_path / "fleet.toml").write_text("interval = 1000\n" + text, encoding="utf-8")
    start = (int(time.time()) - 30) * 1000
    historian.set_historian_clock(plantdata.format_times([time.time() * 1000])[0])
    state = tmp_path / "state.json"
    proc = subprocess.Popen(watch_argv(tmp_path, "--start", plantdata.format_times([start])[0], "--state", str(state)),
                            env=env_for(historian, tmp_path), cwd=tmp_path, stdout=subprocess.PIPE,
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
    saved = json.loads(state.read_text())["models"]
    # Caught up with the half minute, then a row a second, every model alike.
    rows = {n: m["monitor"]["rows"] for n, m in saved.items()}
    assert len(set(rows.values())) == 1 and 30 <= rows["a"] <= 40, rows
    assert {m["next_ms"] for m in saved.values()} == {start + rows["a"] * 1000}
    assert "gap" not in out


@pytest.mark.parametrize("fault", ["down", "garbage", "cut off"])
def test_the_fleet_survives_the_historian_s_faults_and_resumes(models, plant_server, tmp_path, fault):
    plant_server.set_historian_form("plain")
    {"down": lambda s: s.set_answer("", status=503),
     "garbage": lambda s: s.set_answer("<html>not the historian</html>", status=200, content_type="text/html"),
     "cut off": lambda s: s.set_drop(True)}[fault](plant_server)
    fleet_file(tmp_path, models, SUBSETS)
    argv = watch_argv(tmp_path, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 00:59:00", "--poll", "0.3",
                      "--state", str(tmp_path / "state.json"))
    proc = subprocess.Popen(argv, env=env_for(plant_server, tmp_path, QUORVEL_HTTP_TIMEOUT="1"), cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        time.sleep(2.0)
        assert proc.poll() is None  # still going
        plant_server.reset()
        plant_server.set_historian_form("plain")
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert "historian: " in err and "retrying in 0.3 s" in err  # said as what it is, the backoff capped
    assert events_of(tmp_path) == []  # a quiet hour
    saved = json.loads((tmp_path / "state.json").read_text())["models"]
    assert {m["monitor"]["rows"] for m in saved.values()} == {60}


def test_a_reload_of_a_file_that_no_longer_reads_leaves_the_fleet_as_it_was(models, historian, tmp_path):
    path = fleet_file(tmp_path, models, ["a", "b"])
    state = tmp_path / "state.json"
    proc = subprocess.Popen(watch_argv(tmp_path, *SPAN, "--max-rows", "2", "--poll", "0.02", "--state", str(state)),
                            env=env_for(historian, tmp_path), cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30
        while not state.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        path.write_text(path.read_text(encoding="utf-8") + '\n[[model]]\nid = "c\n', encoding="utf-8")
        proc.send_signal(signal.SIGHUP)
        out, err = proc.communicate(timeout=120)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert f"fleet: not reloaded, the models go on as they were: FleetFileError: {path}:12: not a TOML fleet file (in the [[model]] table of line 11" \
        in err, err
    (told,) = [e for e in events_of(tmp_path) if e["event"] == "fleet"]
    assert told["model"] is None and "not reloaded" in told["error"]
    saved = json.loads(state.read_text())["models"]
    assert sorted(saved) == ["a", "b"] and {m["monitor"]["rows"] for m in saved.values()} == {293}


def test_the_models_pages_are_drawn_news_first_then_in_turn_within_their_share(models, historian, tmp_path,
                                                                              monkeypatch):
    from quorvel import cli_watch
    from quorvel.cli import build_parser

    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", historian.host)
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(historian.port))
    fleet_file(tmp_path, models, ["a", "b", "c"])
    args = build_parser().parse_args(["watch", str(tmp_path / "fleet.toml"), "--page", str(tmp_path / "pages"),
                                      "--start", f"{DAY} 00:55:00", "--max-rows", "1"])
    args.poll = 1.0
    fleet = cli_watch.Fleet(args)
    drawn = []
    monkeypatch.setattr(cli_watch, "_write_page", lambda path, text: drawn.append(os.path.basename(path)))
    monkeypatch.setattr(cli_watch, "PAGE_SHARE", 1e-12)
    try:
        for _ in range(12):
            fleet.cycle()
            fleet.page_credit = 1e-9  # room for one model's page a cycle
            fleet.write_pages()
            assert drawn[-1] == "index.html"
    finally:
        fleet.close()
    pages = [d.removeprefix("model-").removesuffix(".html") for d in drawn if d != "index.html"]
    # Every page is news at the start; then in turn; the alarms of a and b at 01:02 (the eighth
    # row) make theirs news, drawn first; then the turn goes on where it was.
    assert pages == ["a", "b", "c", "a", "b", "c", "a", "a", "b", "b", "c", "a"]


def test_a_restart_after_the_file_was_edited_says_what_changed(models, historian, tmp_path):
    fleet_file(tmp_path, models, ["a", "b"])
    state = tmp_path / "state.json"
    argv = watch_argv(tmp_path, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 00:09:00", "--state", str(state))
    env = env_for(historian, tmp_path)
    assert subprocess.run(argv, env=env, cwd=tmp_path, capture_output=True, timeout=120).returncode == 0
    # b goes, c comes and a's rule changes while it is not running; the until moves on.
    path = fleet_file(tmp_path, models, ["a", "c"])
    path.write_text(path.read_text(encoding="utf-8").replace('id = "a"', 'id = "a"\nalarm_after = 5'), encoding="utf-8")
    argv[argv.index("--until") + 1] = f"{DAY} 00:19:00"
    done = subprocess.run(argv, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert [(e["model"], e["event"]) for e in events_of(tmp_path)] == [("a", "changed"), ("c", "added"),
                                                                      ("b", "removed")]
    saved = json.loads(state.read_text())["models"]
    assert sorted(saved) == ["a", "c"] and saved["a"]["monitor"]["alarm_after"] == 5
    # Both started afresh where the fleet was: the rows after the first run's.
    assert {m["monitor"]["rows"] for m in saved.values()} == {10}
    # A restart of the same file says nothing.
    again = subprocess.run(argv, env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert again.returncode == 0 and len(events_of(tmp_path)) == 3
