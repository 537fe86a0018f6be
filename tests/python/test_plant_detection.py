"""On a closed-loop Tennessee Eastman plant (tep-studio), as bench/bench_detection.py measures it
in full: one 25-hour normal run trains, new normal runs with other seeds judge the false alarms,
disturbance runs the detection."""
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import quorvel

pytest.importorskip("tep_studio")
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
import plant_runs  # noqa: E402

pytestmark = [pytest.mark.slow, pytest.mark.timeout(900)]
ONSET = 8 * plant_runs.ROWS_PER_HOUR
FAULTS = (1, 9, 12)


@pytest.fixture(scope="module")
def runs():
    # idv_01 is a large step; idv_09 and idv_12 are random variations that a
    # single row shows little of (the bench's runs, so that one simulation serves both)
    specs = [(1, 25, 0, 0), (2, 48, 0, 0), (3, 48, 0, 0)] + [(100 + i, 36, i, 8) for i in FAULTS]
    train, *rest = plant_runs.runs(specs, workers=2)
    keep = train.std(axis=0) > 1e-9 * (1 + np.abs(train.mean(axis=0)))
    normal = [r[:, keep] for r in rest[:2]]
    faults = {f"idv_{i:02d}": (r[:, keep], ONSET) for i, r in zip(FAULTS, rest[2:])}
    return train[:, keep], normal, faults


def rates(model, normal, test):
    return np.mean([quorvel.detection_accuracy(model, r, {}, test)["normal"]["false_alarm_rate"] for r in normal])


def test_theory_misses_on_new_runs_and_held_out_limits_hold(runs):
    train, normal, faults = runs
    assert train.shape == (500, 50)
    theory = quorvel.fit_model(train)
    assert rates(theory, normal, "SPE") > 0.03  # the residual space fits its own 500 rows too closely
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the bound's fallback on 500 slowly wandering rows
        for kw in (dict(limits="cv"), dict(limits="cv", folds=100), dict(lags=2, limits="cv"),
                   dict(K="parallel", limits="cv")):
            model = quorvel.fit_model(train, **kw)
            for test in ("T2", "SPE", "FAI"):
                assert rates(model, normal, test) <= 0.015, (kw, test)
                # the rate the fit expects is what the held-out rows gave, with a range around it
                r = model["expected_alarm_rate"][test]
                assert r["low"] <= r["rate"] <= r["high"]
            # the large step opens an alarm within the hour
            d = quorvel.detection_accuracy(model, normal[0], {"idv_01": faults["idv_01"]}, "FAI")
            assert d["faults"][0]["delay_rows"] <= 20, kw


def test_a_lagged_model_with_theoretical_limits_warns_with_its_held_out_rates(runs):
    train, normal, _ = runs
    with pytest.warns(UserWarning, match=r"a lagged model's theoretical limits assume independent rows"):
        model = quorvel.fit_model(train, lags=2)
    # the held-out rate it printed is the order of what the new runs give
    assert model["heldout_theory_alarm_rate"]["SPE"] > 0.1 and rates(model, normal, "SPE") > 0.1


def test_a_filter_detects_more_at_the_same_false_alarm_rate(runs):
    # The yardstick: each model's threshold set to give 1 % false alarms on the new runs themselves;
    # the slow disturbances, 10 points more of their rows detected at least.
    train, normal, faults = runs
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        plain, filtered = quorvel.fit_model(train, limits="cv"), quorvel.fit_model(train, filter=0.05)

    def at_one_percent(model, test):
        threshold = np.nanquantile(np.concatenate([quorvel.score(model, r, test) for r in normal]), 0.99)
        return np.mean([np.nanmean(quorvel.score(model, r, test)[start:] >= threshold)
                        for name, (r, start) in faults.items() if name != "idv_01"])

    for test in ("T2", "SPE", "FAI"):
        assert at_one_percent(filtered, test) >= at_one_percent(plain, test) + 0.10, test
