"""quorvel.Monitor: alarms opened and closed with hysteresis, diagnosed, and resumed from a saved state."""
import json

import numpy as np
import pytest

import quorvel

M = 8


@pytest.fixture(scope="module")
def model():
    rng = np.random.default_rng(5)
    latent = rng.standard_normal((4000, 3))
    mix = rng.standard_normal((3, M))
    x = latent @ mix + 0.3 * rng.standard_normal((4000, M))
    return quorvel.fit_model(x * np.arange(1, M + 1) + 10.0 * np.arange(M), K=3)


def drawn(model, n, seed):
    """Rows from the model's own distribution: N(mean, std * S * std), S the scaled covariance."""
    rng = np.random.default_rng(seed)
    vec = np.asarray(model["featVec"])
    lam = np.clip(np.asarray(model["featValue"]), 0.0, None)
    z = rng.standard_normal((n, M)) * np.sqrt(lam) @ vec.T
    return z * np.asarray(model["Train_X_std"]) + np.asarray(model["Train_X_mean"])


def biased(model, rows, j, sigmas):
    out = np.array(rows, dtype=float)
    out[:, j] += sigmas * np.asarray(model["Train_X_std"])[j]
    return out


def run(mon, rows, times, chunk=None):
    events = []
    chunk = chunk or len(rows)
    for a in range(0, len(rows), chunk):
        events += mon.update(rows[a:a + chunk], times[a:a + chunk])
    return events


@pytest.mark.parametrize("alarm_after, clear_after", [(1, 1), (3, 3), (2, 5)])
def test_an_alarm_opens_and_closes_after_its_runs_and_names_the_faulty_variable(model, alarm_after, clear_after):
    quiet = np.tile(np.asarray(model["Train_X_mean"], dtype=float), (10, 1))
    fault = biased(model, quiet, 4, 20.0)
    rows = np.vstack([quiet, fault, quiet])
    times = list(range(len(rows)))
    mon = quorvel.Monitor(model, "SPE", alarm_after=alarm_after, clear_after=clear_after)
    events = run(mon, rows, times, chunk=3)
    assert [e["event"] for e in events] == ["open", "close"]
    opened, closed = events
    assert opened["time"] == 10 + alarm_after - 1 and opened["since"] == 10
    assert [v["index"] for v in opened["variables"]] == [4]
    assert opened["variables"][0]["fault"] == pytest.approx(20.0 * model["Train_X_std"][4], rel=1e-6)
    assert opened["rbc"][0]["index"] == 4 and len(opened["rbc"]) == 3
    assert opened["limit"] == model["QCUL_99"]
    assert closed["time"] == 20 + clear_after - 1 and closed["since"] == 10 and closed["last_alarm"] == 19
    assert closed["duration_rows"] == 10 and closed["duration_s"] == 9.0
    assert closed["variables"] == [{"name": "x4", "rows": 10}]
    assert not mon.alarm_open


def test_runs_shorter_than_the_rule_open_nothing(model):
    quiet = np.asarray(model["Train_X_mean"], dtype=float)
    loud = biased(model, quiet[None, :], 1, 20.0)[0]
    # Two alarmed rows, a quiet one, two alarmed: never three in a row.
    rows = np.array([quiet, loud, loud, quiet, loud, loud, quiet, quiet])
    mon = quorvel.Monitor(model, "FAI")
    assert mon.update(rows, range(len(rows))) == []
    # Once open, a short quiet stretch does not close it.
    rows = np.array([loud] * 3 + [quiet, quiet, loud] + [quiet] * 3)
    events = mon.update(rows, range(100, 100 + len(rows)))
    assert [(e["event"], e["time"]) for e in events] == [("open", 102), ("close", 108)]


def test_a_restored_monitor_continues_where_the_saved_one_stopped(model):
    rows = drawn(model, 300, 1)
    rows[40:70] = biased(model, rows[40:70], 2, 12.0)
    rows[150:160] = biased(model, rows[150:160], 6, 12.0)
    times = [f"2026-01-01 00:{i // 60:02d}:{i % 60:02d}" for i in range(len(rows))]
    whole = run(quorvel.Monitor(model, "FAI", names=[f"P{j}" for j in range(M)]), rows, times)
    assert [e["event"] for e in whole] == ["open", "close", "open", "close"]
    for cut in (1, 41, 42, 55, 70, 71, 72, 155, 299):
        first = quorvel.Monitor(model, "FAI", names=[f"P{j}" for j in range(M)])
        events = first.update(rows[:cut], times[:cut])
        saved = json.loads(json.dumps(first.state(), allow_nan=False))
        second = quorvel.Monitor.restore(model, saved, names=[f"P{j}" for j in range(M)])
        events += second.update(rows[cut:], times[cut:])
        assert events == whole, cut
    assert whole[1]["duration_s"] == 29.0


@pytest.mark.parametrize("test", ["T2", "SPE", "FAI"])
def test_fault_free_rows_raise_at_most_a_handful_of_alarms(model, test):
    # Three rows in a row at 1 % each is about 1e-6 per row; 100 000 rows give well under one.
    rows = drawn(model, 100_000, {"T2": 11, "SPE": 12, "FAI": 13}[test])
    mon = quorvel.Monitor(model, test)
    events = run(mon, rows, range(len(rows)), chunk=7000)
    assert sum(e["event"] == "open" for e in events) <= 3
    assert mon.rows_seen == 100_000


def test_a_gap_breaks_a_run_but_not_an_open_alarm(model):
    quiet = np.asarray(model["Train_X_mean"], dtype=float)
    loud = biased(model, quiet[None, :], 3, 20.0)[0]
    mon = quorvel.Monitor(model, "SPE")
    assert mon.update([loud, loud], [0, 1]) == []
    mon.break_runs()
    assert mon.update([loud, loud], [5, 6]) == []
    assert [e["event"] for e in mon.update([loud], [7])] == ["open"]
    mon.break_runs()
    assert mon.alarm_open
    assert [e["event"] for e in mon.update([quiet] * 3, [9, 10, 11])] == ["close"]


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(alarm_after=0), ValueError, "alarm_after must be at least 1"),
    (dict(clear_after=True), TypeError, "clear_after must be a whole number"),
    (dict(method="largest"), ValueError, "method"),
    (dict(names=["a", "b"]), ValueError, "2 names for a model of 8 variables"),
])
def test_bad_settings_are_refused_when_the_monitor_is_made(model, kwargs, error, text):
    with pytest.raises(error, match=text):
        quorvel.Monitor(model, "FAI", **kwargs)


def test_bad_rows_and_states_are_refused(model):
    mon = quorvel.Monitor(model, "FAI")
    with pytest.raises(ValueError, match=r"rows must be \(N, 8\)"):
        mon.update(np.zeros((2, 3)), [0, 1])
    with pytest.raises(ValueError, match="1 times for 2 rows"):
        mon.update(np.zeros((2, M)), [0])
    with pytest.raises(ValueError, match="not a monitor state"):
        quorvel.Monitor.restore(model, {"version": 99})


@pytest.mark.parametrize("test, method", [("FAI", "rbc"), ("FAI", "engine"), ("SPE", "engine"), ("T2", "rbc")])
def test_the_kept_preparation_gives_diagnose_s_bits_block_after_block(model, test, method):
    rows = drawn(model, 400, 21)
    rows[100:150] = biased(model, rows[100:150], 5, 8.0)
    whole = quorvel.diagnose(model, rows, test, method=method)
    prepared = quorvel._core._PreparedDiagnosis(model, test, method=method)
    parts = [prepared.run(rows[a:a + 37]) for a in range(0, 400, 37)]
    for key in ("statistic", "alarm", "rbc", "isolated", "fault", "reconstructed"):
        np.testing.assert_array_equal(np.concatenate([p[key] for p in parts]), whole[key], err_msg=key)
    assert parts[0]["limit"] == whole["limit"]
    np.testing.assert_array_equal(parts[-1]["rbc_limit"], whole["rbc_limit"])


@pytest.mark.parametrize("test, method", [("FAI", "rbc"), ("SPE", "engine")])
def test_the_monitor_s_run_keeps_of_diagnose_only_the_alarmed_rows_and_those_with_holes(model, test, method):
    # Blocks of changing sizes through one preparation, alarmed at the same positions on other
    # variables: its kept storage is written, cleared where written and grown, and each block's
    # alarmed rows and rows with holes are as diagnose has them.
    rows = drawn(model, 600, 22)
    rows[20:40] = biased(model, rows[20:40], 5, 8.0)
    rows[30:35, 2] = np.nan
    rows[170:190] = biased(model, rows[170:190], 1, 12.0)
    rows[400:405, :6] = np.nan  # too little left to score
    rows[500:520] = biased(model, rows[500:520], 6, 10.0)
    prepared = quorvel._core._PreparedDiagnosis(model, test, method=method)
    at = 0
    for size in (150, 120, 300, 1, 29):  # storage made, kept, grown, given back, grown
        block = rows[at:at + size]
        whole, part = quorvel.diagnose(model, block, test, method=method), prepared.run_alarmed(block)
        alarmed, holes = np.flatnonzero(whole["alarm"]), np.flatnonzero(np.isnan(block).any(axis=1))
        np.testing.assert_array_equal(part["alarmed"], alarmed)
        np.testing.assert_array_equal(part["holes"], holes)
        for key in ("statistic", "alarm"):
            np.testing.assert_array_equal(part[key], whole[key], err_msg=key)
        for key in ("rbc", "isolated", "fault"):
            np.testing.assert_array_equal(part[key], whole[key][alarmed], err_msg=key)
        np.testing.assert_array_equal(part["missing"], whole["missing"][holes])
        assert part["unscored"] == whole["unscored"]
        at += size
    assert at == len(rows)


@pytest.mark.parametrize("test, limit", [("FAI", None), ("SPE", None), ("T2", 4.5)])
def test_the_kept_preparation_tells_its_limit_variables_and_contribution_limits_before_any_run(model, test, limit):
    prepared = quorvel._core._PreparedDiagnosis(model, test, limit=limit)
    whole = quorvel.diagnose(model, drawn(model, 5, 2), test, limit=limit)
    assert prepared.limit == whole["limit"] == (limit if limit is not None else model[{"FAI": "FAICUL_99",
                                                                                        "SPE": "QCUL_99"}[test]])
    assert prepared.variables == M
    np.testing.assert_array_equal(prepared.rbc_limit, whole["rbc_limit"])
    mon = quorvel.Monitor(model, test, limit=limit)
    assert mon.limit == whole["limit"] and len(mon.names) == M


def test_missing_points_open_one_event_each_and_close_it_when_they_return(model):
    rows = drawn(model, 400, 21)
    rows[50:120, 2] = np.nan             # one point out for 70 rows
    rows[90:100, 5] = np.nan             # a second one inside that stretch
    rows[200:203, :6] = np.nan           # too little left to score: 2 of 8 with K = 3
    rows[260:300] = biased(model, rows[260:300], 6, 15.0)
    rows[270:280, 1] = np.nan            # another point goes missing inside the alarm
    times = list(range(len(rows)))
    whole = run(quorvel.Monitor(model, "FAI"), rows, times)
    kinds = [(e["event"], e.get("name"), e["time"]) for e in whole if e["event"] not in ("open", "close")]
    assert kinds == [
        ("missing", "x2", 50), ("missing", "x5", 90), ("missing_end", "x5", 100), ("missing_end", "x2", 120),
        ("missing", "x0", 200), ("missing", "x1", 200), ("missing", "x2", 200), ("missing", "x3", 200),
        ("missing", "x4", 200), ("missing", "x5", 200), ("unscored", None, 200),
        ("missing_end", "x0", 203), ("missing_end", "x1", 203), ("missing_end", "x2", 203),
        ("missing_end", "x3", 203), ("missing_end", "x4", 203), ("missing_end", "x5", 203),
        ("unscored_end", None, 203), ("missing", "x1", 270), ("missing_end", "x1", 280)]
    ended = {(e["name"], e["time"]): e for e in whole if e["event"] == "missing_end"}
    assert ended[("x2", 120)]["since"] == 50 and ended[("x2", 120)]["rows"] == 70
    unscored = next(e for e in whole if e["event"] == "unscored")
    assert unscored["missing"] == ["x0", "x1", "x2", "x3", "x4", "x5"]
    # the alarm goes on through the faulty point's outage, and nothing missing is ever named
    alarms = [e for e in whole if e["event"] in ("open", "close")]
    assert [e["event"] for e in alarms] == ["open", "close"]
    assert alarms[0]["time"] < 270 and alarms[1]["time"] >= 300
    assert alarms[1]["variables"][0]["name"] == "x6"
    # the same events whatever the blocks, and across a restart at any row
    assert run(quorvel.Monitor(model, "FAI"), rows, times, chunk=7) == whole
    for cut in (50, 51, 95, 119, 120, 201, 203, 275):
        first = quorvel.Monitor(model, "FAI")
        events = first.update(rows[:cut], times[:cut])
        saved = json.loads(json.dumps(first.state(), allow_nan=False))
        if 50 < cut < 120:
            assert quorvel.Monitor.restore(model, saved).missing_now[0] == "x2"
        events += quorvel.Monitor.restore(model, saved).update(rows[cut:], times[cut:])
        assert events == whole, cut
