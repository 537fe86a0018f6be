"""Filtered statistics and detection tables on labelled history."""
import warnings

import numpy as np
import pytest

import quorvel


def plant(rng, n, m=6, d=2):
    mix = np.random.default_rng(3).standard_normal((d, m))
    return rng.standard_normal((n, d)) @ mix + 0.3 * rng.standard_normal((n, m))


def fit_quietly(x, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the bound's fallback on a small history
        return quorvel.fit_model(x, **kw)


def ewma_reference(s, lam, start):
    out, f = [], start
    for v in s:
        if np.isnan(v):
            out.append(v)
            continue
        f = lam * v + (1 - lam) * f
        out.append(f)
    return np.array(out)


def test_a_filtered_model_scores_the_moving_average_of_the_rows_statistic():
    rng = np.random.default_rng(0)
    x = plant(rng, 600)
    model = fit_quietly(x, K=2, filter=0.1)
    plain = quorvel.fit_model(x, K=2)
    fresh = plant(rng, 50)
    for test in ("T2", "SPE", "FAI"):
        # The combined index weighs by the limits in force, which a filter leaves as they were.
        rows = quorvel.score(plain, fresh, test)
        start = model["filter_start"][test]
        np.testing.assert_allclose(quorvel.score(model, fresh, test), ewma_reference(rows, 0.1, start), rtol=1e-12)
        # The filter starts at the statistic's mean over the training rows.
        np.testing.assert_allclose(start, np.mean(quorvel.score(plain, x, test)), rtol=1e-9)
        # An average of rows lies well inside the rows' own limit, above their mean.
        assert start < model["filter_limits"][test] < model[{"T2": "T2CUL_99", "SPE": "QCUL_99",
                                                              "FAI": "FAICUL_99"}[test]]
    assert model["filter"] == 0.1 and set(model["filter_expected_alarm_rate"]) == {"T2", "SPE", "FAI"}
    # A lagged filtered model: the rows without previous rows stay NaN and leave the filter alone.
    lagged = fit_quietly(x, K=3, lags=1, filter=0.2)
    s = quorvel.score(lagged, fresh, "SPE")
    assert np.isnan(s[0]) and not np.isnan(s[1:]).any()


@pytest.mark.parametrize("kw, message", [
    (dict(filter=0.0), "filter must be above 0 and at most 1, got 0"),
    (dict(filter=1.5), "filter must be above 0 and at most 1, got 1.5"),
    (dict(filter=-0.1), "filter must be above 0 and at most 1, got -0.1"),
    (dict(filter=0.01), r"filter=0.01 needs at least 1000 rows \(10 / filter, after any lags\), got 600"),
    (dict(level=1.0, limits="cv"), "level must be between 0 and 1"),
])
def test_bad_filters_and_levels_are_named(kw, message):
    x = plant(np.random.default_rng(1), 600)
    with pytest.raises(ValueError, match=message):
        quorvel.fit_model(x, K=2, **kw)


@pytest.fixture(scope="module")
def filtered_model():
    return fit_quietly(plant(np.random.default_rng(1), 600), K=2, filter=0.2)


@pytest.mark.parametrize("use", [
    lambda m, x: quorvel.score(m, x, "SPE"),
    lambda m, x: quorvel.diagnose(m, x, "SPE"),
    lambda m, x: quorvel.Monitor(m, "SPE"),
    lambda m, x: quorvel.detection_accuracy(m, x, {}, "SPE"),
], ids=["score", "diagnose", "Monitor", "detection_accuracy"])
@pytest.mark.parametrize("weight, message", [
    (1.5, "the model's filter must be above 0 and at most 1, got 1.5"),
    (0.0, "the model's filter must be above 0 and at most 1, got 0"),
    (-0.1, "the model's filter must be above 0 and at most 1, got -0.1"),
    (float("nan"), "the model's filter must be above 0 and at most 1, got nan"),
])
def test_a_models_filter_out_of_range_is_refused_alike_by_every_reader(filtered_model, use, weight, message):
    # One rule and one message, whichever reads the model's filter (the scores or the diagnoses).
    model = dict(filtered_model, filter=weight)
    x = plant(np.random.default_rng(4), 20)
    with pytest.raises(ValueError) as e:
        use(model, x)
    assert str(e.value) == message


def test_detection_accuracy_counts_by_hand():
    # A model whose T2 limit is known: rows are scored, alarmed at or above the limit, and the
    # alarm opens at the third alarmed row in a row.
    x = plant(np.random.default_rng(2), 600)
    model = quorvel.fit_model(x, K=2)
    limit = model["T2CUL_99"]
    quiet = np.tile(model["Train_X_mean"], (10, 1))
    normal = quiet.copy()
    loud = np.array(model["Train_X_mean"]) + 50 * np.array(model["Train_X_std"]) * np.array(model["featVec"])[:, 0]
    normal[4] = loud                                         # 1 of 10 normal rows alarms
    fault = quiet.copy()
    fault[1] = loud                                          # a false alarm before the start (row 3)
    fault[[3, 5, 6, 7, 9]] = loud                            # after it: 5 of 7 rows; 3 in a row end at row 7
    assert quorvel.score(model, loud[None, :], "T2")[0] >= limit
    times = [f"2024-01-01 00:{3 * i:02d}:00" for i in range(10)]
    r = quorvel.detection_accuracy(model, normal, {"bias": (fault, 3, times), "late": {"rows": quiet, "start": 2}},
                                   "T2")
    assert r["limit"] == limit and r["alarm_after"] == 3
    assert r["normal"] == {"rows": 10, "false_alarm_rate": 0.1}
    bias, late = r["faults"]
    assert bias == {"name": "bias", "rows": 10, "start": 3, "false_alarm_rate": 1 / 3, "detection_rate": 5 / 7,
                    "delay_rows": 4, "delay_minutes": 12.0}
    assert late["detection_rate"] == 0.0 and late["delay_rows"] is None and late["delay_minutes"] is None
    assert r["undetected"] == ["late"]
    assert r["mean_detection_rate"] == pytest.approx((5 / 7) / 2)
    assert r["median_delay_rows"] == 4.0
    # alarm_after=1: the first alarmed row from the start on.
    assert quorvel.detection_accuracy(model, normal, {"bias": (fault, 3)}, "T2",
                                      alarm_after=1)["faults"][0]["delay_rows"] == 0


@pytest.mark.parametrize("faults, message", [
    ({"f": (np.zeros((5, 6)), 5)}, r"fault 'f': its start, row 5, is outside its rows 0 \.\. 4"),
    ({"f": (np.zeros((5, 6)), -1)}, r"fault 'f': its start, row -1, is outside its rows 0 \.\. 4"),
    ({"f": (np.zeros((5, 6)), 1.5)}, "fault 'f': its start must be a row number, got 1.5"),
    ({"f": np.zeros((5, 6))}, r"fault 'f': give \(rows, start\)"),
    ({"f": (np.zeros((5, 6)), 1, ["t"] * 4)}, "fault 'f': 4 times for 5 rows"),
])
def test_detection_accuracy_names_bad_faults(faults, message):
    x = plant(np.random.default_rng(2), 100)
    model = quorvel.fit_model(x, K=2)
    with pytest.raises(ValueError, match=message):
        quorvel.detection_accuracy(model, x[:10], faults, "SPE")
    with pytest.raises(ValueError, match="test_type must be 'T2', 'SPE' or 'FAI', got 'fai'"):
        quorvel.detection_accuracy(model, x[:10], {}, "fai")


def test_a_filtered_diagnosis_alarms_on_the_moving_average_and_names_its_rows():
    rng = np.random.default_rng(4)
    x = plant(rng, 600)
    model = fit_quietly(x, K=2, filter=0.2)
    rows = plant(rng, 80)
    rows[40:, 3] += 1.5 * np.std(x[:, 3])                  # a small persistent bias from row 40 on
    d = quorvel.diagnose(model, rows, "SPE", method="rbc")
    static = quorvel.fit_model(x, K=2)  # the same model without the filter
    plain = quorvel.diagnose(static, rows, "SPE", method="rbc")
    expected = ewma_reference(plain["statistic"], 0.2, model["filter_start"]["SPE"])
    np.testing.assert_allclose(d["statistic"], expected, rtol=1e-12)
    np.testing.assert_array_equal(d["row_statistic"], plain["statistic"])
    np.testing.assert_array_equal(d["rbc"], plain["rbc"])
    assert d["limit"] == model["filter_limits"]["SPE"]
    np.testing.assert_array_equal(d["alarm"], expected >= d["limit"])
    # The filtered row: each variable's moving average from the training mean, by numpy, named
    # against the filtered row's own limit where the filter alarms, and nowhere else.
    f, value = np.empty_like(rows), np.array(model["Train_X_mean"])
    for i, r in enumerate(rows):
        value = 0.2 * r + 0.8 * value
        f[i] = value
    smooth = quorvel.diagnose(static, f, "SPE", method="rbc", limit=model["filter_row_limits"]["SPE"])
    np.testing.assert_allclose(d["filtered_rbc"], smooth["rbc"], rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(d["filtered_row_statistic"], smooth["statistic"], rtol=1e-9)
    assert not d["isolated"][~d["alarm"]].any() and not d["fault"][~d["alarm"]].any()
    np.testing.assert_array_equal(d["isolated"][d["alarm"]], smooth["isolated"][d["alarm"]])
    np.testing.assert_array_equal(d["fault"][d["alarm"]], smooth["fault"][d["alarm"]])
    # The biased sensor, named on nearly every alarmed row of the bias, its estimate near the bias.
    alarmed = d["alarm"] & (np.arange(80) >= 40)
    assert alarmed[60:].all()
    assert d["isolated"][alarmed, 3].mean() > 0.9, d["isolated"][alarmed].mean(axis=0)
    late = alarmed & (np.arange(80) >= 60)
    assert np.median(d["fault"][late, 3]) == pytest.approx(1.5 * np.std(x[:, 3]), rel=0.35)
    # A record without the filtered row's limits (made before them) names on the current row.
    older = {k: v for k, v in model.items() if k != "filter_row_limits"}
    o = quorvel.diagnose(older, rows, "SPE", method="rbc")
    at = quorvel.diagnose(static, rows, "SPE", method="rbc", limit=model["filter_limits"]["SPE"])
    np.testing.assert_array_equal(o["isolated"][o["alarm"]], at["isolated"][o["alarm"]])


def test_a_monitor_carries_the_filter_across_a_restart():
    rng = np.random.default_rng(5)
    x = plant(rng, 600)
    model = fit_quietly(x, K=2, filter=0.1)
    rows = plant(rng, 120)
    rows[50:, 1] += 2 * np.std(x[:, 1])
    times = list(range(120))
    whole = quorvel.Monitor(model, "FAI")
    events = whole.update(rows, times)
    assert any(e["event"] == "open" for e in events)
    first = quorvel.Monitor(model, "FAI")
    part = first.update(rows[:70], times[:70])
    state = first.state()
    assert state["filter"] == pytest.approx(first.last_statistic[-1])
    resumed = quorvel.Monitor.restore(model, state)
    part += resumed.update(rows[70:], times[70:])
    assert part == events  # the statistic's and the rows' filters both carried over
    opened = next(e for e in events if e["event"] == "open")
    assert len(opened["filtered_rbc"]) == 3 and opened["filtered_rbc"][0]["index"] == 1
    np.testing.assert_allclose(resumed.last_statistic, whole.last_statistic[70:], rtol=1e-12)
    assert whole.limit == model["filter_limits"]["FAI"]


def test_filter_auto_keeps_the_model_of_the_weight_its_rule_picks():
    from quorvel.filter_choice import FILTER_CHOICES, MAX_DELAY_ROWS

    x = plant(np.random.default_rng(6), 800)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = quorvel.fit_model(x, K=2, limits="cv", filter="auto")
        choice = model.pop("filter_choice")
        assert [t["filter"] for t in choice["tried"]] == list(FILTER_CHOICES)
        qualified = [t for t in choice["tried"] if t["delay_rows"] <= MAX_DELAY_ROWS]
        best = max(qualified, key=lambda t: t["detection"])["filter"] if qualified else 1.0
        assert choice["filter"] == best
        assert model == quorvel.fit_model(x, K=2, limits="cv", filter=best)


def test_a_prepared_filtered_model_scores_and_diagnoses_as_its_record():
    rng = np.random.default_rng(7)
    x = plant(rng, 600)
    model = fit_quietly(x, K=2, filter=0.1)
    prepared = quorvel.prepare(model)
    rows = plant(rng, 40)
    for test in ("T2", "SPE", "FAI"):
        np.testing.assert_array_equal(quorvel.score(prepared, rows, test), quorvel.score(model, rows, test))
        a, b = quorvel.diagnose(prepared, rows, test, method="rbc"), quorvel.diagnose(model, rows, test, method="rbc")
        for key in ("statistic", "alarm", "isolated", "fault"):
            np.testing.assert_array_equal(a[key], b[key])
        assert a["limit"] == model["filter_limits"][test]
