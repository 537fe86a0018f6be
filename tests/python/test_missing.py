"""Rows with missing cells: scored from their observed cells by trimmed score regression, against
an independent numpy version of the estimator, with the model's limits holding for them."""
import warnings

import numpy as np
import pytest

import quorvel
import ar_plant
from reference_missing import filled_history, scores_with_holes

LIMIT_KEY = {"T2": "T2CUL_99", "SPE": "QCUL_99", "FAI": "FAICUL_99"}


@pytest.fixture(scope="module")
def plant():
    model = quorvel.fit_model(ar_plant.run(1, 5000), K=4)
    return model, ar_plant.run(2, 600)


def with_holes(data):
    """10 % of the cells at random, a block of 5 points for 50 rows, and rows with few cells."""
    out = ar_plant.holes_at_random(data, 0.1, 3)
    out[100:150, 3:8] = np.nan
    out[200, :12] = np.nan   # 4 observed: fewer than K + 1
    out[201, :11] = np.nan   # 5 observed: just enough
    out[201, 11:] = data[201, 11:]
    return out


def quiet_score(*args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return quorvel.score(*args, **kwargs)


@pytest.mark.parametrize("test_type", ["T2", "SPE", "FAI"])
def test_rows_with_holes_score_as_the_estimator_defines_and_complete_rows_keep_their_bits(plant, test_type):
    model, data = plant
    holes = with_holes(data)
    got, counts = quiet_score(model, holes, test_type, return_missing=True)
    np.testing.assert_allclose(got, scores_with_holes(model, holes, test_type), rtol=1e-9, atol=1e-12)
    complete = ~np.isnan(holes).any(axis=1)
    np.testing.assert_array_equal(got[complete], quorvel.score(model, data, test_type)[complete])
    np.testing.assert_array_equal(counts, np.isnan(holes).sum(axis=1))
    assert np.isnan(got[200]) and np.isfinite(got[201])
    assert np.isfinite(got[np.arange(len(got)) != 200]).all()


def test_same_bits_for_any_thread_count(plant, monkeypatch):
    model, data = plant
    holes = with_holes(np.tile(data, (4, 1)))
    results = []
    for n in (1, 2, 5):
        monkeypatch.setenv("QUORVEL_THREADS", str(n))
        results.append(quiet_score(model, holes, "FAI"))
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


def test_unscored_rows_are_said_and_the_modes_choose_what_a_hole_does(plant):
    model, data = plant
    holes = with_holes(data)
    with pytest.warns(RuntimeWarning, match=r"1 of 600 rows were not scored .*fewer than K \+ 1 = 5"):
        quorvel.score(model, holes, "T2")
    with pytest.warns(RuntimeWarning, match=r"rows were not scored .*missing='nan'"):
        as_nan = quorvel.score(model, holes, "T2", missing="nan")
    np.testing.assert_array_equal(np.isnan(as_nan), np.isnan(holes).any(axis=1))
    first = np.argwhere(np.isnan(holes))[0]
    with pytest.raises(ValueError, match=f"row {first[0]} of the data has a value that is not finite in column {first[1]}"):
        quorvel.score(model, holes, "T2", missing="raise")
    with pytest.raises(ValueError, match="missing must be 'estimate', 'nan' or 'raise', got 'zero'"):
        quorvel.score(model, holes, "T2", missing="zero")
    with pytest.raises(TypeError, match=r"score\(\) takes at most 3 positional arguments \(4 given\)"):
        quorvel.score(model, holes, "T2", "nan")


@pytest.mark.parametrize("missing", ["estimate", "nan", "raise"])
def test_an_infinite_cell_is_named_whatever_the_mode(plant, missing):
    model, data = plant
    rows = np.array(data[:50], dtype=float)
    rows[9, 2] = np.nan
    rows[21, 6] = -np.inf
    if missing == "raise":
        expected = "row 9 of the data has a value that is not finite in column 2"
    else:
        expected = "row 21 of the data has a value that is not finite in column 6"
    with pytest.raises(ValueError, match=expected):
        quorvel.score(model, rows, "SPE", missing=missing)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("test_type", ["T2", "SPE", "FAI"])
def test_false_alarms_of_rows_with_holes_stay_near_those_of_complete_rows(test_type):
    """On a new run of the plant, rows with 10 % of their cells missing alarm as often as the
    same rows complete (and near the nominal 1 %)."""
    model = quorvel.fit_model(ar_plant.run(11, 20000), K=4)
    new = ar_plant.run(12, 40000)
    limit = model[LIMIT_KEY[test_type]]
    complete = quorvel.score(model, new, test_type) >= limit
    holes = ar_plant.holes_at_random(new, 0.1, 13)
    holed = np.isnan(holes).any(axis=1)
    alarms = quiet_score(model, holes, test_type) >= limit
    assert abs(alarms[holed].mean() - complete[holed].mean()) < 0.004
    assert 0.004 < alarms[holed].mean() < 0.02


@pytest.mark.parametrize("method", ["engine", "rbc"])
@pytest.mark.parametrize("test_type", ["T2", "SPE", "FAI"])
def test_diagnose_scores_as_score_and_never_names_a_missing_variable(plant, method, test_type):
    model, data = plant
    std = np.asarray(model["Train_X_std"])
    holes = with_holes(data)
    holes[300:400, 5] = data[300:400, 5] + 5 * std[5]  # a bias on a point observed in most of these rows
    d = quorvel.diagnose(model, holes, test_type, method=method)
    gaps = np.isnan(holes)
    np.testing.assert_array_equal(d["statistic"], quiet_score(model, holes, test_type))
    np.testing.assert_array_equal(d["alarm"], d["statistic"] >= d["limit"])
    np.testing.assert_array_equal(d["missing"], gaps)
    assert d["unscored"] == 1 and not d["alarm"][200]
    # contributions of the observed cells only; nothing named or estimated where nothing was seen
    np.testing.assert_array_equal(np.isnan(d["rbc"]), gaps | np.isnan(d["statistic"])[:, None])
    assert not (d["isolated"] & gaps).any() and not d["fault"][gaps].any()
    # the complete rows as they always were
    complete = ~gaps.any(axis=1)
    full = quorvel.diagnose(model, np.where(gaps, data, holes), test_type, method=method)
    for key in ("statistic", "rbc", "isolated", "fault", "reconstructed"):
        np.testing.assert_array_equal(d[key][complete], full[key][complete], err_msg=key)
    # the biased point is named on the alarmed rows where it was observed
    rows = np.arange(300, 400)
    seen = d["alarm"][rows] & ~gaps[rows, 5]
    assert seen.sum() >= (80 if test_type != "T2" else 5)
    assert d["isolated"][rows, 5][seen].mean() >= 0.75


def test_diagnose_with_holes_gives_the_same_bits_for_any_thread_count(plant, monkeypatch):
    model, data = plant
    holes = with_holes(np.tile(data, (3, 1)))
    holes[::7, 2] += 5 * model["Train_X_std"][2]
    results = []
    for n in (1, 3, 6):
        monkeypatch.setenv("QUORVEL_THREADS", str(n))
        results.append(quorvel.diagnose(model, holes, "FAI", method="rbc"))
    for r in results[1:]:
        for key in ("statistic", "alarm", "rbc", "isolated", "fault", "reconstructed", "missing"):
            np.testing.assert_array_equal(r[key], results[0][key], err_msg=key)


def test_diagnose_modes(plant):
    model, data = plant
    holes = with_holes(data)
    gaps = np.isnan(holes).any(axis=1)
    d = quorvel.diagnose(model, holes, "SPE", missing="nan")
    np.testing.assert_array_equal(np.isnan(d["statistic"]), gaps)
    assert d["unscored"] == gaps.sum() and not d["alarm"][gaps].any() and np.isnan(d["rbc"][gaps]).all()
    with pytest.raises(ValueError, match="missing must be 'estimate', 'nan' or 'raise'"):
        quorvel.diagnose(model, holes, "SPE", missing=None)


@pytest.fixture(scope="module")
def history_with_holes():
    complete = ar_plant.run(21, 8000)
    return complete, ar_plant.holes_at_random(complete, 0.1, 22)


def test_a_fit_on_history_with_holes_is_near_the_fit_on_the_complete_history(history_with_holes):
    from scipy.linalg import subspace_angles

    complete, holes = history_with_holes
    full, fitted = quorvel.fit_model(complete, K=4), quorvel.fit_model(holes, K=4)
    assert fitted["missing_cells"] == np.isnan(holes).sum(axis=0).tolist() and fitted["imputation_refits"] >= 2
    assert "missing_cells" not in full
    angle = np.degrees(subspace_angles(np.asarray(full["featVec"])[:, :4], np.asarray(fitted["featVec"])[:, :4]))
    assert angle.max() < 0.5
    std = np.asarray(full["Train_X_std"])
    assert np.abs(np.asarray(fitted["Train_X_mean"]) - full["Train_X_mean"]).max() < 0.02 * std.min()
    # scaled by the spread of the observed cells (filled ones lie on the model, with less of it)
    np.testing.assert_allclose(fitted["Train_X_std"], np.nanstd(holes, axis=0, ddof=1), rtol=1e-12)
    np.testing.assert_allclose(fitted["Train_X_std"], std, rtol=0.006)
    for key in ("T2CUL_99", "QCUL_99", "FAICUL_99"):
        assert fitted[key] == pytest.approx(full[key], rel=0.03), key
    # the rules take the filled history as they take any
    ruled = quorvel.fit_model(holes, "parallel", limits="cv", folds=4)
    assert ruled["K"] == 4 and ruled["missing_cells"] == fitted["missing_cells"]


def test_a_model_fitted_with_holes_alarms_at_its_nominal_rate_on_new_runs(history_with_holes):
    _, holes = history_with_holes
    model = quorvel.fit_model(holes, K=4)
    new = ar_plant.run(23, 40000)
    for test_type in ("T2", "SPE", "FAI"):
        rate = (quorvel.score(model, new, test_type) >= model[LIMIT_KEY[test_type]]).mean()
        assert 0.005 < rate < 0.02, (test_type, rate)


@pytest.mark.timeout(300)
@pytest.mark.parametrize("rules", [dict(limits="cv"), dict(filter=0.1), dict(limits="cv", filter=0.1)],
                         ids=["cv", "filter", "cv-filter"])
def test_limits_from_held_out_rows_with_holes_alarm_on_a_new_run_as_those_of_complete_history(rules):
    """Limits taken from held-out rows (limits='cv', a filter's limits), fitted on history with 10 %
    of its cells missing, give on a new run, complete or with holes, the false-alarm rate that the
    same rules fitted on the complete history give, within 0.3 points."""
    complete = ar_plant.run(31, 20000)
    ref = quorvel.fit_model(complete, K=4, **rules)
    fitted = quorvel.fit_model(ar_plant.holes_at_random(complete, 0.1, 32), K=4, **rules)
    new = ar_plant.run(33, 60000)
    for rows in (new, ar_plant.holes_at_random(new, 0.1, 34)):
        for test_type in ("T2", "SPE", "FAI"):
            def rate(model):
                limit = model["filter_limits"][test_type] if "filter" in rules else model[LIMIT_KEY[test_type]]
                return (quiet_score(model, rows, test_type) >= limit).mean()
            assert abs(rate(fitted) - rate(ref)) < 0.003, (test_type, rate(fitted), rate(ref))
            assert 0.002 < rate(fitted) < 0.015, (test_type, rate(fitted))


def test_a_lagged_fit_with_holes_is_not_given_back_spread_its_rows_did_not_lose(history_with_holes):
    """A filled cell enters several lagged rows, filled by the model without lags, so it keeps its
    lagged residual: the lagged model's SPE limit stays near the complete history's."""
    complete, holes = history_with_holes
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the theoretical limits of a lagged model
        full, fitted = quorvel.fit_model(complete, K=6, lags=1), quorvel.fit_model(holes, K=6, lags=1)
    assert fitted["QCUL_99"] == pytest.approx(full["QCUL_99"], rel=0.05)
    assert fitted["FAICUL_99"] == pytest.approx(full["FAICUL_99"], rel=0.05)


def test_a_fit_with_holes_gives_the_same_model_for_any_thread_count(history_with_holes, monkeypatch):
    _, holes = history_with_holes
    fits = []
    for n in (1, 3):
        monkeypatch.setenv("QUORVEL_THREADS", str(n))
        fits.append(quorvel.fit_model(holes, K=4))
    assert fits[0] == fits[1]


def test_select_k_takes_history_with_holes(history_with_holes):
    complete, holes = history_with_holes
    for method in ("parallel", "variance", "cv"):
        assert quorvel.select_k(holes, method, 6)["K"] == quorvel.select_k(complete, method, 6)["K"], method


@pytest.fixture(scope="module")
def small_history_with_holes():
    """Few rows, so that the filled cells' lack of spread moves the eigenvalues visibly."""
    return ar_plant.holes_at_random(ar_plant.run(41, 400)[:, :10], 0.15, 42)


def test_select_k_on_history_with_holes_scales_as_the_fit_does(small_history_with_holes):
    """Every rule reads the history filled in through the model and scaled by the spread of each
    column's observed cells, as fit_model fits it: against numpy's fill, eigenvalues, draws and
    PRESS, and the same K as fit_model by that rule."""
    from test_model_rules import parallel_reference, press_reference, scaled_eigen

    holes = small_history_with_holes
    filled = filled_history(holes)
    lam = scaled_eigen(filled, holes)[0]
    own = np.linalg.eigvalsh(np.corrcoef(filled, rowvar=False))[::-1]  # the filled columns' own spread
    assert np.abs(lam / own - 1).max() > 1e-3  # far enough apart to tell which one is read

    got = quorvel.select_k(holes, "variance")
    np.testing.assert_allclose(got["eigenvalues"], lam, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(got["explained"], np.cumsum(lam) / lam.sum(), rtol=1e-6)
    assert got["K"] == int(np.flatnonzero(np.cumsum(lam) / lam.sum() >= 0.85)[0]) + 1 == quorvel.fit_model(holes)["K"]

    got = quorvel.select_k(holes, "parallel")
    ref_lam, q, k = parallel_reference(filled, given=holes)
    np.testing.assert_allclose(got["eigenvalues"], ref_lam, rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(got["random"], q, rtol=1e-9)
    assert got["K"] == k == quorvel.fit_model(holes, K="parallel")["K"]

    got = quorvel.select_k(holes, "cv", max_k=6, folds=4)
    np.testing.assert_allclose(got["press"], press_reference(filled, 6, folds=4, given=holes), rtol=1e-6)
    assert got["K"] == quorvel.fit_model(holes, K="cv", folds=4)["K"]


def test_the_first_infinite_cell_in_row_order_is_named_for_any_thread_count(plant, monkeypatch):
    model, data = plant
    rows = np.tile(data, (20, 1))  # 12 000 rows: several blocks of them are looked at apart
    rows[11000, 3] = np.inf
    rows[9000, 1] = np.nan
    rows[4500, 7] = -np.inf
    for n in (1, 4):
        monkeypatch.setenv("QUORVEL_THREADS", str(n))
        with pytest.raises(ValueError, match="row 4500 of the data has a value that is not finite in column 7"):
            quorvel.score(model, rows, "T2")


FITS = {
    "fit_model": lambda x, **kw: quorvel.fit_model(x, 3, **kw),
    "fit_model by rules": lambda x, **kw: quorvel.fit_model(x, "parallel", **kw),
    "select_k": lambda x, **kw: quorvel.select_k(x, "cv", 4, folds=3, **kw),
}


@pytest.mark.parametrize("fit", FITS.values(), ids=FITS.keys())
def test_fits_take_the_three_missing_modes(small_history_with_holes, fit):
    """'nan' leaves the rows with holes out (the fit of the complete rows, said), 'raise' refuses the
    first cell that is not finite in row order, 'estimate' fills them in; complete rows: one fit."""
    holes = small_history_with_holes
    complete = holes[~np.isnan(holes).any(axis=1)]
    left = len(holes) - len(complete)
    said = rf"^{left} of {len(holes)} rows of the data were left out of the fit: they have missing values \(NaN\); " \
           rf"{len(complete)} rows were used$"
    with pytest.warns(RuntimeWarning, match=said):
        got = fit(holes, missing="nan")
    assert got == dict(fit(complete), rows_used=len(complete), rows_missing=left)
    filled = fit(holes)
    assert "rows_missing" not in filled and fit(holes, missing="estimate") == filled
    for mode in ("estimate", "nan", "raise"):
        assert fit(complete, missing=mode) == fit(complete)

    first = tuple(np.argwhere(np.isnan(holes))[0])
    with pytest.raises(ValueError, match=rf"^row {first[0]} of the data has a value that is not finite in column {first[1]}$"):
        fit(holes, missing="raise")
    infinite = holes.copy()
    row = int(np.flatnonzero(~np.isnan(holes).any(axis=1))[3])  # a complete row, named by its place in the data
    infinite[row, 2] = -np.inf
    with pytest.raises(ValueError, match=rf"^row {row} of the data has a value that is not finite in column 2$"):
        fit(infinite, missing="nan")
    first = tuple(np.argwhere(~np.isfinite(infinite))[0])
    with pytest.raises(ValueError, match=rf"^row {first[0]} of the data has a value that is not finite in column {first[1]}$"):
        fit(infinite, missing="raise")
    with pytest.raises(ValueError, match="missing must be 'estimate', 'nan' or 'raise', got 'drop'"):
        fit(holes, missing="drop")
    every = holes.copy()
    every[:, 0] = np.nan
    with pytest.raises(ValueError, match="every one of the 400 rows of the data has a missing value"):
        fit(every, missing="nan")


def test_a_lagged_fit_does_not_leave_rows_out(small_history_with_holes):
    holes = small_history_with_holes
    for lags in (1, "auto"):
        with pytest.raises(ValueError, match="a lagged model's rows must follow one another") as e:
            quorvel.fit_model(holes, 3, lags=lags, missing="nan")
        assert e.value.argument == "missing"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the theoretical limits of a lagged model
        complete = holes[~np.isnan(holes).any(axis=1)]
        assert quorvel.fit_model(complete, 3, lags=1, missing="nan") == quorvel.fit_model(complete, 3, lags=1)


def test_the_monitor_and_the_accuracy_tables_take_the_three_missing_modes(plant):
    """'estimate' scores a row with holes, 'nan' leaves it unscored (and never alarmed), 'raise'
    refuses the block; the mode is part of the monitor's saved state."""
    model, data = plant
    holes = data[:40].copy()
    holes[10:14, 3] = np.nan
    times = list(range(40))
    scored = quorvel.Monitor(model, "SPE")
    scored.update(holes, times)
    assert np.isfinite(scored.last_statistic).all() and "missing_values" not in scored.state()
    left = quorvel.Monitor(model, "SPE", missing="nan")
    events = left.update(holes, times)
    assert [e["event"] for e in events if e["event"].startswith("unscored")] == ["unscored", "unscored_end"]
    assert np.isnan(left.last_statistic[10:14]).all()
    np.testing.assert_array_equal(np.delete(left.last_statistic, range(10, 14)),
                                  np.delete(scored.last_statistic, range(10, 14)))
    again = quorvel.Monitor.restore(model, left.state())
    assert again.missing == "nan" and again.state() == left.state()
    refused = quorvel.Monitor(model, "SPE", missing="raise")
    with pytest.raises(ValueError, match="row 10 of the data has a value that is not finite in column 3"):
        refused.update(holes, times)
    assert refused.rows_seen == 0
    with pytest.raises(ValueError, match="missing must be 'estimate', 'nan' or 'raise'"):
        quorvel.Monitor(model, "SPE", missing="drop")
    with pytest.raises(ValueError, match="state member 'missing_values'"):
        quorvel.Monitor.restore(model, dict(left.state(), missing_values=1))

    biased = holes.copy()
    biased[:, 5] += 5 * model["Train_X_std"][5]
    for mode, rate in (("estimate", 1.0), ("nan", 36 / 40)):
        got = quiet(lambda: quorvel.detection_accuracy(model, holes, {"bias": (biased, 0)}, "SPE", missing=mode))
        assert got["faults"][0]["detection_rate"] == 1.0  # of the rows scored
        table = quiet(lambda: quorvel.diagnosis_accuracy(model, holes, "SPE", sigmas=(10,), methods=("rbc",),
                                                         missing=mode))
        assert table[5]["alarm_rate"] == rate
    for call in (lambda: quorvel.detection_accuracy(model, holes, {}, "SPE", missing="raise"),
                 lambda: quorvel.diagnosis_accuracy(model, holes, "SPE", missing="raise")):
        with pytest.raises(ValueError, match="row 10 of the data has a value that is not finite in column 3"):
            call()


def quiet(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return call()
