"""`quorvel monitor` when its own files fail: a full disk, a cut events file, a corrupt state, a bad
reading, a gap that the polling cuts in pieces. Real child processes against the historian
stand-in; the full disk is a small tmpfs mounted for the test."""
import contextlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import quorvel
from test_cli_monitor import (DAY, FAULTY, POINTS, events_of, historian, model_file, monitor_argv,  # noqa: F401
                              monitor_env, run_monitor)

REPLAY = ("--start", f"{DAY} 00:00:00", "--until", f"{DAY} 04:59:00", "--max-rows", "3", "--poll", "0.01")


def two_faults(historian, model):
    bias = 5.0 * model["Train_X_std"][POINTS.index(FAULTY)]
    historian.set_historian_fault(FAULTY, bias, f"{DAY} 01:00:00", f"{DAY} 01:20:00")
    historian.set_historian_fault(FAULTY, -bias, f"{DAY} 03:00:00", f"{DAY} 03:40:00")


@contextlib.contextmanager
def small_filesystem(size="1m"):
    """A tmpfs of `size`, mounted for the test and gone after it."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a small filesystem to fill needs root and mount(8)")
    where = tempfile.mkdtemp(prefix="quorvel-full-")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", where],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        os.rmdir(where)
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", where], timeout=30)
        os.rmdir(where)


def fill(directory):
    """Fills the filesystem of `directory` to the last byte; returns the filler's path."""
    filler = os.path.join(directory, "filler")
    with open(filler, "wb", buffering=0) as f:
        for size in (1 << 16, 4096, 512, 1):
            with contextlib.suppress(OSError):
                while True:
                    f.write(b"\0" * size)
    return filler


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, f"waited {seconds} s for {what}"
        time.sleep(0.05)


@pytest.mark.timeout(240)
@pytest.mark.parametrize("on_disk, first", [
    (("events", "page"), "events file"),
    (("events", "state", "page"), "state file"),  # the state, saved after the first rows, fails first
])
def test_a_full_disk_delays_the_events_and_never_invents_one(model_file, historian, tmp_path, on_disk, first):
    path, model = model_file
    two_faults(historian, model)
    whole_dir = tmp_path / "whole"
    whole_dir.mkdir()
    assert run_monitor(path, whole_dir, historian, *REPLAY).returncode == 0
    whole = events_of(whole_dir)
    assert [e["event"] for e in whole] == ["open", "close", "open", "close"]

    with small_filesystem() as disk:
        filler = fill(disk)
        names = {"events": "events.jsonl", "state": "state.json", "page": "status.html"}
        files = {k: os.path.join(disk if k in on_disk else str(tmp_path), n) for k, n in names.items()}
        argv = monitor_argv(path, tmp_path, *REPLAY, "--state", files["state"], "--page", files["page"])
        argv[argv.index("--events") + 1] = files["events"]
        err_path = tmp_path / "stderr"
        with open(err_path, "w") as err:
            proc = subprocess.Popen(argv, env=monitor_env(historian, tmp_path), cwd=tmp_path,
                                    stdout=subprocess.DEVNULL, stderr=err)
        try:
            # No room: the write is retried, backing off, and said as what it is, many times over.
            wait_for(lambda: err_path.read_text().count(f"{first} ") >= 4, 60, f"failed writes of the {first}")
            assert proc.poll() is None
            os.unlink(filler)  # room again
            proc.wait(120)
        finally:
            proc.kill()
        err = err_path.read_text()
        assert proc.returncode == 0, err
        lines = [line for line in err.splitlines() if "Errno 28" in line]
        assert lines and all(line.startswith(("events file ", "state file ", "status page ")) for line in lines)
        where = files["events" if first == "events file" else "state"]
        assert f"{first} {where}: OSError: [Errno 28] No space left on device; retrying in" in err
        assert "historian" not in err
        events = [json.loads(line) for line in pathlib.Path(files["events"]).read_text(encoding="utf-8").splitlines()]
        assert events == whole
        assert json.loads(pathlib.Path(files["state"]).read_text())["monitor"]["rows"] == 300
        assert sorted(os.listdir(disk)) == sorted(names[k] for k in on_disk)  # no temporary file left


def test_a_status_page_without_room_is_said_once_and_the_monitor_goes_on(model_file, historian, tmp_path):
    path, model = model_file
    two_faults(historian, model)
    with small_filesystem() as disk:
        fill(disk)
        page = os.path.join(disk, "status.html")
        done = run_monitor(path, tmp_path, historian, *REPLAY, "--page", page)
        assert done.returncode == 0, done.stderr
        assert done.stderr.count(f"status page {page}: OSError: [Errno 28] No space left on device; the monitor "
                                 "goes on") == 1
        assert [e["event"] for e in events_of(tmp_path)] == ["open", "close", "open", "close"]
        assert os.listdir(disk) == ["filler"]


def test_events_on_a_device_that_is_always_full_are_never_taken(model_file, historian, tmp_path):
    """/dev/full: every write fails, so the monitor never takes the alarm's rows and says why."""
    path, model = model_file
    historian.set_historian_fault(FAULTY, 5.0 * model["Train_X_std"][POINTS.index(FAULTY)], f"{DAY} 00:10:00")
    argv = monitor_argv(path, tmp_path, "--start", f"{DAY} 00:00:00", "--poll", "0.05", "--max-rows", "5",
                        "--state", str(tmp_path / "state.json"))
    argv[argv.index("--events") + 1] = "/dev/full"
    proc = subprocess.Popen(argv, env=monitor_env(historian, tmp_path), cwd=tmp_path, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    time.sleep(3)
    proc.terminate()
    out, err = proc.communicate(timeout=30)
    assert "events file /dev/full: OSError: [Errno 28] No space left on device; retrying in" in err
    assert "ALARM" not in out
    saved = json.loads((tmp_path / "state.json").read_text())
    # The requests before the one with the alarm's third row (00:12) were taken; that one, never.
    assert saved["monitor"]["rows"] == 10 and saved["monitor"]["alarm"] is False
    assert proc.returncode == 0 and "stopped; state saved" in err


def test_an_events_file_shorter_than_its_state_is_refused_and_left_alone(model_file, historian, tmp_path):
    path, model = model_file
    two_faults(historian, model)
    state = tmp_path / "state.json"
    first = ("--start", f"{DAY} 00:00:00", "--until", f"{DAY} 02:00:00", "--state", str(state))
    assert run_monitor(path, tmp_path, historian, *first).returncode == 0
    events = tmp_path / "events.jsonl"
    whole = events.read_bytes()
    assert whole.count(b"\n") == 2
    events.write_bytes(whole[:len(whole) // 2])
    done = run_monitor(path, tmp_path, historian, "--until", f"{DAY} 04:00:00", "--state", str(state))
    assert done.returncode == 1, done.stderr
    assert (f"{events} holds {len(whole) // 2} bytes of events but the state {state} recorded {len(whole)}"
            in done.stderr)
    assert "Put the whole file back, or move the state file away" in done.stderr
    assert events.read_bytes() == whole[:len(whole) // 2]


def saved_state(model_file, historian, tmp_path):
    path, model = model_file
    historian.set_historian_fault(FAULTY, 5.0 * model["Train_X_std"][POINTS.index(FAULTY)], f"{DAY} 00:30:00")
    state = tmp_path / "state.json"
    done = run_monitor(path, tmp_path, historian, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 00:40:00",
                       "--state", str(state))
    assert done.returncode == 0, done.stderr
    kept = json.loads(state.read_text())
    assert kept["monitor"]["alarm"] is True
    return state, kept


def _set(path, value):
    def change(kept):
        *where, last = path
        for k in where:
            kept = kept[k]
        if value is KeyError:
            del kept[last]
        else:
            kept[last] = value
    return change


CORRUPT = {
    "rows a text": (_set(["monitor", "rows"], "x"), "state member 'monitor.rows': 'x' is not a whole number"),
    "alarm without its episode": (_set(["monitor", "episode"], None), "state member 'monitor.episode': None"),
    "alarm a text": (_set(["monitor", "alarm"], "yes"), "state member 'monitor.alarm'"),
    "a named count a text": (_set(["monitor", "episode", "named", FAULTY], "3"),
                             f"state member 'monitor.episode.named.{FAULTY}'"),
    "an unknown point named": (_set(["monitor", "episode", "named", "NOPE"], 3), "'NOPE' is not one of the"),
    "the peak's view lost": (_set(["monitor", "episode", "peak_view"], 7), "'monitor.episode.peak_view': 7"),
    "no monitor": (_set(["monitor"], KeyError), "not a monitor state: it has no member 'monitor'"),
    "missing a list": (_set(["monitor", "missing"], []), "state member 'monitor.missing': []"),
    "recent a text": (_set(["recent"], "x"), "state member 'recent': not a list of [time, statistic] pairs"),
    "unscored a number": (_set(["monitor", "unscored"], 3), "state member 'monitor.unscored': 3"),
    "negative events_bytes": (_set(["events_bytes"], -5), "state member 'events_bytes': -5"),
    "next_ms a float": (_set(["next_ms"], 1.5), "state member 'next_ms': 1.5"),
    "a list": (lambda kept: [], "not a monitor state (a JSON list, not an object)"),
    "null": (lambda kept: None, "not a monitor state (a JSON NoneType, not an object)"),
    "binary": (b"\x80\x81\xfe\x00", "not a monitor state (not UTF-8 text: invalid start byte at byte 0)"),
}


@pytest.mark.parametrize("case", CORRUPT)
def test_a_corrupt_state_is_one_error_naming_the_file_and_the_member(model_file, historian, tmp_path, case):
    state, kept = saved_state(model_file, historian, tmp_path)
    change, text = CORRUPT[case]
    if isinstance(change, bytes):
        state.write_bytes(change)
    else:
        changed = change(kept)
        state.write_text(json.dumps(kept if changed is None and case not in ("null",) else changed))
    done = run_monitor(model_file[0], tmp_path, historian, "--until", f"{DAY} 01:00:00", "--state", str(state),
                       timeout=60)
    assert done.returncode == 1, done.stderr
    assert f"ValueError: {state}: " in done.stderr and text in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and "historian" not in done.stderr
    assert done.stderr.count("\n") == 1


@pytest.mark.parametrize("value", [None, "NaN", "x"], ids=["null", "NaN", "text"])
def test_one_bad_reading_never_stops_the_rows_around_it(model_file, historian, tmp_path, value):
    path, model = model_file
    historian.set_historian_outage(POINTS[0], f"{DAY} 00:12:00", f"{DAY} 00:12:00", as_null=True, value=value)
    historian.set_historian_fault(FAULTY, 5.0 * model["Train_X_std"][POINTS.index(FAULTY)], f"{DAY} 00:40:00",
                                  f"{DAY} 00:45:00")
    state = tmp_path / "state.json"
    done = run_monitor(path, tmp_path, historian, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 00:59:00",
                       "--state", str(state), timeout=60)
    assert done.returncode == 0, done.stderr
    assert [e["event"] for e in events_of(tmp_path) if e["event"] in ("open", "close")] == ["open", "close"]
    kept = json.loads(state.read_text())
    assert kept["next"] == f"{DAY} 01:00:00"
    assert kept["monitor"]["rows"] >= 59  # the rows before the bad one and after it, at least


@pytest.mark.parametrize("max_rows", [1, 8, 40])
def test_one_gap_is_one_event_however_the_polls_cut_it(model_file, historian, tmp_path, max_rows):
    path, _ = model_file
    historian.set_historian_gap(f"{DAY} 00:20:00", f"{DAY} 00:38:00")
    state = tmp_path / "state.json"
    done = run_monitor(path, tmp_path, historian, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 00:59:00",
                       "--max-rows", str(max_rows), "--poll", "0.01", "--state", str(state))
    assert done.returncode == 0, done.stderr
    assert events_of(tmp_path) == [{"event": "gap", "from": f"{DAY} 00:20:00", "to": f"{DAY} 00:38:00", "rows": 19}]
    assert json.loads(state.read_text())["monitor"]["rows"] == 41


def test_a_gap_open_at_a_kill_is_still_one_event_after_the_restart(model_file, historian, tmp_path):
    path, _ = model_file
    historian.set_historian_gap(f"{DAY} 00:20:00", f"{DAY} 00:38:00")
    state = tmp_path / "state.json"
    args = ("--start", f"{DAY} 00:00:00", "--max-rows", "4", "--poll", "0.01", "--state", str(state))
    assert run_monitor(path, tmp_path, historian, *args, "--until", f"{DAY} 00:29:00").returncode == 0
    assert json.loads(state.read_text())["gap"] is not None or events_of(tmp_path)
    # The replay ended inside the gap and said so; a monitor that resumes from its state with a
    # longer span carries the same gap on.
    state.unlink()
    (tmp_path / "events.jsonl").unlink()
    # Each answer 50 ms late: the monitor spends seconds inside the gap, so the wait sees it open.
    historian.set_delay(0.05)
    proc = subprocess.Popen(monitor_argv(path, tmp_path, *args), env=monitor_env(historian, tmp_path), cwd=tmp_path,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: state.exists() and json.loads(state.read_text())["gap"] is not None, 60, "the gap to start")
    finally:
        proc.kill()
        proc.wait(10)
    historian.set_delay(0)
    done = run_monitor(path, tmp_path, historian, *args[2:], "--until", f"{DAY} 00:59:00")
    assert done.returncode == 0, done.stderr
    assert [e for e in events_of(tmp_path)] == [
        {"event": "gap", "from": f"{DAY} 00:20:00", "to": f"{DAY} 00:38:00", "rows": 19}]


def test_a_failed_write_leaves_the_monitor_as_it_was(model_file):
    """The logic itself: rows taken but not committed change nothing; taken again they give the
    same events, once."""
    _, model = model_file
    rows = np.tile(np.asarray(model["Train_X_mean"], dtype=float), (12, 1))
    rows[3:9, POINTS.index(FAULTY)] += 8.0 * model["Train_X_std"][POINTS.index(FAULTY)]
    mon = quorvel.Monitor(model, "FAI", names=POINTS)
    before = mon.state()
    pending = mon.advance(rows, range(12))
    assert [e["event"] for e in pending.events] == ["open", "close"]
    assert mon.state() == before and mon.rows_seen == 0
    again = mon.advance(rows, range(12))
    assert again.events == pending.events
    again.commit()
    assert mon.rows_seen == 12 and mon.state() != before
    with pytest.raises(RuntimeError, match="moved on"):
        pending.commit()
    with pytest.raises(RuntimeError, match="moved on"):
        again.commit()


def test_the_status_page_isolates_each_point_name_and_says_when_it_was_written(model_file):
    import html

    from quorvel.status_page import status_page

    _, model = model_file
    names = [f"P{j}" for j in range(len(POINTS))]
    names[1] = "\u202eEVIL"  # a right-to-left override left open
    mon = quorvel.Monitor(model, "FAI", names=names)
    page = status_page(mon, [], None, refresh=5, written="2027-01-03 12:00:00 UTC")
    points = page.split("<dt>Points</dt><dd>", 1)[1].split("</dd>", 1)[0]
    assert points == ", ".join(f"<bdi>{html.escape(n)}</bdi>" for n in names)
    # Nothing scored yet is not "Normal"; the time written shows a page a stopped monitor left.
    assert "No rows yet" in page and ">Normal<" not in page and "<title>No rows yet" in page
    assert "<dt>Written</dt><dd><bdi>2027-01-03 12:00:00 UTC</bdi></dd>" in page
    rows = np.tile(np.asarray(model["Train_X_mean"], dtype=float), (3, 1))
    mon.update(rows, range(3))
    assert ">Normal<" in status_page(mon, [], None, refresh=5)


def test_event_lines_count_one_row_as_one_row():
    from quorvel.cli_monitor import _event_line

    assert _event_line({"event": "gap", "from": "a", "to": "a", "rows": 1}).endswith("(1 row)")
    assert _event_line({"event": "gap", "from": "a", "to": "b", "rows": 2}).endswith("(2 rows)")
    close = {"event": "close", "time": "t", "since": "s", "duration_rows": 1, "peak": 2.0,
             "variables": [{"name": "P", "rows": 1}]}
    assert _event_line(close) == "t  clear after 1 row alarmed since s, peak 2: P (1 row)"


def test_one_row_on_the_status_chart_is_a_point_that_shows():
    import re

    from quorvel.status_page import statistic_chart

    svg = statistic_chart(["2024-03-02 00:00:00"], np.array([1.0]), 2.0, "FAI")
    statistic = re.search(r'<g id="line2d_\d+">\s*<path d="M [^"]*"[^>]*stroke: #2166ac.*?</g>', svg, re.S).group(0)
    assert "<defs>" in statistic and "<use" in statistic  # a marker drawn at the one point


def test_the_status_chart_goes_on_across_a_restart(model_file, historian, tmp_path):
    path, _ = model_file
    state, page = tmp_path / "state.json", tmp_path / "status.html"
    first = run_monitor(path, tmp_path, historian, "--start", f"{DAY} 00:00:00", "--until", f"{DAY} 00:59:00",
                        "--state", str(state), "--page", str(page))
    assert first.returncode == 0, first.stderr
    assert len(json.loads(state.read_text())["recent"]) == 60
    again = run_monitor(path, tmp_path, historian, "--until", f"{DAY} 01:29:00", "--state", str(state),
                        "--page", str(page))
    assert again.returncode == 0, again.stderr
    assert f"of the last 90 rows, from {DAY} 00:00:00 to {DAY} 01:29:00" in page.read_text(encoding="utf-8")


def test_a_filtered_monitor_state_is_checked_too():
    import warnings

    rng = np.random.default_rng(5)
    x = rng.standard_normal((600, 4)) @ rng.standard_normal((4, 4))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = quorvel.fit_model(x, K=2, filter=0.1)
    mon = quorvel.Monitor(model, "FAI")
    mon.update(x[:20], range(20))
    state = mon.state()
    assert quorvel.Monitor.restore(model, state).state() == state
    for key, value, text in [("filter", "x", "state member 'filter': 'x' is not a finite number"),
                             ("row_filter", [1.0], "state member 'row_filter': [1.0] is not one moving average"),
                             ("row_filter", [1.0, None, 0.0, 0.0], "state member 'row_filter[1]': None")]:
        with pytest.raises(ValueError, match=text.replace("[", r"\[").replace("]", r"\]")):
            quorvel.Monitor.restore(model, dict(state, **{key: value}))
