"""fit_model's rules (K by parallel analysis or cross-validation, limits from held-out rows,
lagged rows) and select_k, against independent numpy versions and simulated processes whose
rank, order and false-alarm rate are known."""
import math
import warnings
import time

import numpy as np
import pytest

import quorvel
from scipy import stats
from test_training import reference_fit

# Fitting a lagged model with its theoretical limits warns that they assume independent rows;
# the tests marked so fit one for another reason.
lagged_theory = pytest.mark.filterwarnings("ignore:a lagged model's theoretical limits")

STATS = (("T2", "T2CUL_99"), ("SPE", "QCUL_99"), ("FAI", "FAICUL_99"))


def low_rank(rng, n, m, rank, noise):
    """rank latent factors behind m variables, plus noise of its own size per variable."""
    return (rng.standard_normal((n, rank)) @ rng.standard_normal((rank, m))
            + noise * rng.standard_normal((n, m)) * np.linspace(0.5, 2.0, m) + np.arange(m))


# --- parallel analysis ---------------------------------------------------------------------------

def scaled_eigen(x, given):
    """Eigenvalues (largest first) and vectors of the covariance of x's columns centred and scaled
    by the spread of given's observed cells (given: x as it was before its holes were filled)."""
    lam, vec = np.linalg.eigh(np.cov((x - x.mean(axis=0)) / np.nanstd(given, axis=0, ddof=1), rowvar=False))
    return lam[::-1], vec[:, ::-1]


def parallel_reference(x, seed=1965, draws=100, given=None):
    """Horn's rule by numpy: LAPACK's eigenvalues of numpy's correlation matrices, numpy's
    legacy generator for the random data and numpy's percentile. With `given`, x's eigenvalues
    are those of scaled_eigen."""
    n, m = x.shape
    lam = np.linalg.eigvalsh(np.corrcoef(x, rowvar=False))[::-1] if given is None else scaled_eigen(x, given)[0]
    rand = np.array([np.linalg.eigvalsh(np.corrcoef(np.random.RandomState(seed + d).standard_normal((n, m)),
                                                    rowvar=False))[::-1] for d in range(draws)])
    q = np.percentile(rand, 95, axis=0)
    above = lam > q
    k = m if above.all() else int(np.argmin(above))
    return lam, q, min(max(k, 1), m - 1)


@pytest.mark.parametrize("n, m, rank", [(200, 8, 2), (57, 13, 1), (300, 10, 3)])
def test_parallel_analysis_agrees_with_numpy_with_the_same_seed(n, m, rank):
    x = low_rank(np.random.default_rng(n), n, m, rank, 0.3)
    lam, q, k = parallel_reference(x)
    got = quorvel.select_k(x, "parallel")
    np.testing.assert_allclose(got["eigenvalues"], lam, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(got["random"], q, rtol=1e-9)
    assert got["K"] == k == rank
    model = quorvel.fit_model(x, K="parallel")
    assert model["K"] == k and model["K_rule"] == "parallel"
    assert quorvel.select_k(x, "parallel") == got  # the fixed seed: the same data gives the same K


# --- cross-validation ---------------------------------------------------------------------------

def press_reference(x, max_k, folds=5, given=None):
    """Element-wise PRESS by explicit least squares: each held-out value predicted from the scores
    fitted to the row's other values on the other variables' loadings. With `given`, each fold's
    model is scaled_eigen of its training rows."""
    n, m = x.shape
    press = np.zeros(max_k + 1)
    for f in range(folds):
        lo, hi = f * n // folds, (f + 1) * n // folds
        train = np.concatenate([x[:lo], x[hi:]])
        if given is None:
            fit = reference_fit(train, K=1)
            mean, std, vec = fit["Train_X_mean"], fit["Train_X_std"], fit["featVec"]
        else:
            held = np.concatenate([given[:lo], given[hi:]])
            mean, std, vec = train.mean(axis=0), np.nanstd(held, axis=0, ddof=1), scaled_eigen(train, held)[1]
        y = (x[lo:hi] - mean) / std
        for k in range(max_k + 1):
            P = vec[:, :k]
            for j in range(m):
                others = np.delete(np.arange(m), j)
                if k == 0:
                    pred = np.zeros(len(y))
                else:
                    t = np.linalg.lstsq(P[others], y[:, others].T, rcond=None)[0]
                    pred = P[j] @ t
                press[k] += ((y[:, j] - pred) ** 2).sum()
    return press


def test_cross_validation_press_agrees_with_explicit_least_squares():
    x = low_rank(np.random.default_rng(5), 60, 7, 2, 0.4)
    got = quorvel.select_k(x, "cv", max_k=5)
    np.testing.assert_allclose(got["press"], press_reference(x, 5), rtol=1e-9)


@pytest.mark.parametrize("rank", [2, 4, 7])
@pytest.mark.parametrize("noise", [0.05, 0.3, 0.6])
def test_cross_validation_finds_the_true_rank(rank, noise):
    x = low_rank(np.random.default_rng(rank * 10 + int(noise * 100)), 300, 15, rank, noise)
    got = quorvel.select_k(x, "cv")
    assert got["K"] == rank, got["press"]
    assert len(got["press"]) == 15  # K = 0 .. 14
    assert quorvel.fit_model(x, K="cv")["K"] == rank


def test_variance_curve_gives_the_default_K():
    x = low_rank(np.random.default_rng(2), 100, 6, 2, 0.5)
    got = quorvel.select_k(x, "variance")
    lam = np.array(reference_fit(x)["featValue"])
    np.testing.assert_allclose(got["explained"], np.cumsum(lam) / lam.sum(), rtol=1e-9)
    assert got["K"] == quorvel.fit_model(x)["K"]


# --- lags ---------------------------------------------------------------------------------------

def arx(rng, order, n, noise=1e-3):
    """For each order b = 0 .. `order`, a white input u and an output y(t) = sum a_i y(t-i) + 1.5 u(t-b):
    one linear relation that appears first with b lags."""
    cols = []
    for b in range(order + 1):
        u = rng.standard_normal(n + 300)
        y = np.zeros(n + 300)
        a = [0.5, -0.3, 0.2][:b]
        for t in range(3, n + 300):
            y[t] = sum(a[i] * y[t - 1 - i] for i in range(b)) + 1.5 * u[t - b]
        cols += [u[300:], y[300:]]
    x = np.array(cols).T
    return x + noise * rng.standard_normal(x.shape) * x.std(axis=0)


@lagged_theory
@pytest.mark.parametrize("order", [0, 1, 2, 3])
def test_auto_lags_find_the_order_of_a_linear_dynamic_system(order):
    x = arx(np.random.default_rng(order), order, 1000)
    model = quorvel.fit_model(x, lags="auto")
    assert model["lags"] == order, (model["lag_relations"], model["lag_new_relations"])
    m = x.shape[1]
    assert len(model["featValue"]) == m * (order + 1)
    assert model["columns"][:m + 1] == [f"x{j}" for j in range(m)] + (["x0(t-1)"] if order else [])


def lagged(x, lags):
    """Row t followed by rows t-1 .. t-lags, for t = lags .. n-1."""
    n = len(x)
    return np.hstack([x[lags - d:n - d] for d in range(lags + 1)])


@lagged_theory
def test_a_lagged_model_is_the_static_model_of_the_lagged_rows():
    x = low_rank(np.random.default_rng(9), 300, 4, 2, 0.3)
    model = quorvel.fit_model(x, K=3, lags=2)
    ref = reference_fit(lagged(x, 2), K=3)
    np.testing.assert_allclose(model["featValue"], ref["featValue"], rtol=1e-9, atol=1e-12)
    for key in ("T2CUL_99", "QCUL_99", "FAICUL_99"):
        assert model[key] == pytest.approx(ref[key], rel=1e-9)
    assert (model["K_rule"], model["limits"], model["lags"], model["confidence"]) == ("given", "theory", 2, 0.99)

    fresh = low_rank(np.random.default_rng(10), 50, 4, 2, 0.3)
    static = {k: v for k, v in model.items() if k != "lags"}
    for test, _ in STATS:
        got = quorvel.score(model, fresh, test)
        assert got.shape == (50,) and np.isnan(got[:2]).all()
        np.testing.assert_allclose(got[2:], quorvel.score(static, lagged(fresh, 2), test), rtol=1e-12)
        assert not (got > model["T2CUL_99"])[:2].any()  # no statistic, never an alarm
    assert np.isnan(quorvel.score(model, fresh[:2], "SPE")).all()
    with pytest.raises(ValueError, match="data has 3 columns and the model 12 variables, 4 points with lags = 2"):
        quorvel.score(model, fresh[:, :3], "T2")


@lagged_theory
def test_lagged_document_names_the_lagged_columns_and_locks_every_copy():
    x = low_rank(np.random.default_rng(3), 200, 3, 1, 0.3)
    model = quorvel.fit_model(x, K=2, lags=1)
    doc = quorvel.model_document(model, ["F1", "T1", "P1"], locked=["T1"])
    assert [(e["name"], e["lock"]) for e in doc["pointInfo"]] == [
        ("F1", False), ("T1", True), ("P1", False), ("F1(t-1)", False), ("T1(t-1)", True), ("P1(t-1)", False)]
    assert doc["para"]["Model_info"]["columns"] == [e["name"] for e in doc["pointInfo"]]
    assert model["columns"][0] == "x0"  # the caller's record is left as it was
    with pytest.raises(ValueError, match=r"4 points for a model of 6 variables \(3 points with lags = 1\)"):
        quorvel.model_document(model, ["a", "b", "c", "d"])


@lagged_theory
def test_what_takes_static_models_refuses_a_lagged_one(monkeypatch):
    x = low_rank(np.random.default_rng(4), 200, 3, 1, 0.3)
    model = quorvel.fit_model(x, K=2, lags=2)
    with pytest.raises(ValueError, match=r"pca takes static models only; this model has lags = 2"):
        quorvel.pca(model, [], x[:5].tolist(), 0, 1, [1.0] * 9, [2.0] * 9, "SPE", 1.0, 2)
    with pytest.raises(ValueError, match=r"lags = 2"):
        quorvel.diagnose(model, x[:5])
    doc = quorvel.model_document(model, ["a", "b", "c"])
    asked = []
    monkeypatch.setattr(quorvel, "get_model_by_ID", lambda i: asked.append(i) or doc)
    request = {"Model_id": 7, "Test_Data": {"points": "a,b,c", "time": "2026-01-01 00:00:00,2026-01-02 00:00:00"}}
    with pytest.raises(ValueError, match=r"cleanmain takes static models only; this model has lags = 2"):
        quorvel.cleanmain(request)
    assert asked == [7]


# --- limits from held-out rows ------------------------------------------------------------------

def combined_limit(K, t2, q, residual, confidence):
    a = K / t2 + residual.sum() / q
    b = K / t2 ** 2 + (residual ** 2).sum() / q ** 2
    return b / a * stats.chi2.ppf(confidence, a * a / b)


def bound_reference(values, q, level):
    """The upper bound at `level` of the q quantile of `values` (held-out rows in row order), by
    numpy and scipy: the effective rows are the rows over the autocorrelation time of the
    indicator of rows above their 0.9 quantile (summed to the lag before the first correlation that
    is not positive and at most a quarter of the rows); the bound is the order statistic at the
    binomial rank of that many rows, or the largest row when none reaches the level."""
    from scipy.stats import binom

    values = np.asarray(values)
    n = len(values)
    c = (values > np.quantile(values, 0.9)).astype(float)
    c -= c.mean()
    tau = 1.0
    for k in range(1, n // 4 + 1):
        rho = float(c[k:] @ c[:-k]) / float(c @ c)
        if rho <= 0:
            break
        tau += 2 * rho
    effective = n / tau
    N = max(1, int(math.floor(effective + 1e-9)))
    ordered = np.sort(values)
    if 1 - q ** N < level:
        return ordered[-1], effective
    j = next(j for j in range(1, N + 1) if binom.cdf(j - 1, N, q) >= level)
    return ordered[min(n, max(1, math.ceil(j * n / N - 1e-9))) - 1], effective


def held_out_reference(x, K, confidence, folds=5, level=0.9):
    """The held-out limits by numpy and scipy: each contiguous block scored by the model of the
    other rows and divided by that model's limits; the full model's limits times the upper bound
    of the ratios' quantile. The combined index weighs T2 and SPE by the limits in force, in the
    folds too."""
    n = len(x)
    full = reference_fit(x, K=K, confidence=confidence)
    parts = []
    for f in range(folds):
        lo, hi = f * n // folds, (f + 1) * n // folds
        fold = reference_fit(np.concatenate([x[:lo], x[hi:]]), K=K, confidence=confidence)
        y = (x[lo:hi] - fold["Train_X_mean"]) / fold["Train_X_std"]
        t = y @ fold["featVec"]
        T2 = (t[:, :K] ** 2 / (fold["featValue"][:K] + 1e-5)).sum(axis=1)
        SPE = (t[:, K:] ** 2).sum(axis=1)
        parts.append((fold, T2, SPE))
    qT, _ = bound_reference(np.concatenate([T2 / f["T2CUL_99"] for f, T2, _ in parts]), confidence, level)
    qQ, _ = bound_reference(np.concatenate([SPE / f["QCUL_99"] for f, _, SPE in parts]), confidence, level)
    fai = []
    for f, T2, SPE in parts:
        wT, wQ = f["T2CUL_99"] * qT, f["QCUL_99"] * qQ
        fai.append((T2 / wT + SPE / wQ) / combined_limit(K, wT, wQ, f["featValue"][K:], confidence))
    qF, _ = bound_reference(np.concatenate(fai), confidence, level)
    T2lim, Qlim = full["T2CUL_99"] * qT, full["QCUL_99"] * qQ
    limits = [T2lim, Qlim, combined_limit(K, T2lim, Qlim, full["featValue"][K:], confidence) * qF]
    rate = np.mean(np.concatenate([np.stack([T2 / f["T2CUL_99"] >= 1, SPE / f["QCUL_99"] >= 1,
                                             T2 / f["T2CUL_99"] + SPE / f["QCUL_99"] >= f["FAICUL_99"]], axis=1)
                                   for f, T2, SPE in parts]), axis=0)
    theory = np.array([full["T2CUL_99"], full["QCUL_99"], full["FAICUL_99"]])
    return theory, np.array(limits), rate


def test_held_out_limits_agree_with_numpy():
    x = low_rank(np.random.default_rng(6), 1003, 6, 2, 0.5)
    model = quorvel.fit_model(x, K=2, confidence=0.99, limits="cv")
    theory, limits, rate = held_out_reference(x, 2, 0.99)
    np.testing.assert_allclose([model["T2CUL_theory"], model["QCUL_theory"], model["FAICUL_theory"]], theory,
                               rtol=1e-8)
    np.testing.assert_allclose([model[key] for _, key in STATS], limits, rtol=1e-8)
    np.testing.assert_allclose([model["heldout_theory_alarm_rate"][t] for t, _ in STATS], rate, rtol=0, atol=1e-12)
    assert (model["K_rule"], model["limits"], model["folds"], model["lags"]) == ("given", "cv", 5, 0)
    assert model["level"] == 0.9
    # The bound of independent rows: nearly all of them count, and its rate on them is at most nominal.
    for t, _ in STATS:
        assert model["heldout_effective_rows"][t] > 700
        r = model["expected_alarm_rate"][t]
        assert r["low"] <= r["rate"] <= 0.01 <= r["high"] < 0.03, r


def test_the_bound_is_above_the_point_quantile_and_rises_with_its_level():
    # The old rule took numpy's quantile itself; the bound stands above it, the more so the higher
    # its level, and never on fewer rows' say than the reference's.
    x = low_rank(np.random.default_rng(6), 1003, 6, 2, 0.5)
    limits = {level: quorvel.fit_model(x, K=2, limits="cv", level=level)["T2CUL_99"] for level in (0.5, 0.9, 0.99)}
    assert limits[0.5] <= limits[0.9] <= limits[0.99]
    _, at_99, _ = held_out_reference(x, 2, 0.99, level=0.99)
    assert limits[0.99] == pytest.approx(at_99[0], rel=1e-8)


def ar1_plant(rng, mix, n, phi=0.9, noise=0.1, burn=200):
    """An AR(1) latent process (phi = 0.9, unit variance) behind correlated variables, plus white noise."""
    d, m = mix.shape
    e = rng.standard_normal((n + burn, d)) * math.sqrt(1 - phi ** 2)
    z = np.zeros(d)
    out = np.empty((n + burn, d))
    for t in range(n + burn):
        z = phi * z + e[t]
        out[t] = z
    return out[burn:] @ mix + noise * rng.standard_normal((n, m))


@pytest.mark.filterwarnings("ignore:limits='cv'")  # the bound's fallback
def test_held_out_limits_hold_on_autocorrelated_data_where_theory_misses():
    # 1500 training rows of 20 variables with K by variance; six independent plants, each scored on
    # 20000 fresh rows of its own process. The rates are averaged over the plants: one training
    # history of a slow process is a small sample of it. The limit is an upper bound of the
    # quantile, so at level 0.9 it holds with room (about 300 of the 1500 rows count as
    # independent); at level 0.5 it comes near the nominal rate.
    mix = np.random.default_rng(7).standard_normal((20, 20))
    confidence = 0.99
    rates = {0.9: [], 0.5: [], "theory": []}
    for seed in range(6):
        rng = np.random.default_rng(seed)
        train, fresh = ar1_plant(rng, mix, 1500), ar1_plant(rng, mix, 20000)
        for level in (0.9, 0.5):
            model = quorvel.fit_model(train, confidence=confidence, limits="cv", level=level)
            rates[level].append([np.mean(quorvel.score(model, fresh, t) > model[key]) for t, key in STATS])
        # the same model with the theoretical limits, which the combined index weighs by as well
        theory = dict(model, T2CUL_99=model["T2CUL_theory"], QCUL_99=model["QCUL_theory"],
                      FAICUL_99=model["FAICUL_theory"])
        rates["theory"].append([np.mean(quorvel.score(theory, fresh, t) > theory[key]) for t, key in STATS])
    alpha = 1 - confidence
    cv, median, theory = (np.mean(rates[k], axis=0) / alpha for k in (0.9, 0.5, "theory"))
    print("false alarms / (1 - confidence): level 0.9", cv.round(2), "level 0.5", median.round(2),
          "theory", theory.round(2))
    assert ((0.0 < cv) & (cv < 0.5)).all(), cv
    assert ((0.3 < median) & (median < 1.2)).all() and (median > cv).all(), median
    assert theory[1] > 2.0 and theory[2] > 2.0, theory  # SPE and the combined index
    assert theory[0] > cv[0], (theory, cv)


def test_held_out_limits_fall_back_to_the_largest_held_out_value_on_too_few_rows():
    # 400 rows, and 498 once lagged twice: held-out limits either way. Where the effective rows are
    # fewer than the 230 a bound of the 99th percentile at level 0.9 needs, the limit is the largest
    # held-out value, with a warning that says so.
    x = low_rank(np.random.default_rng(1), 400, 5, 2, 0.3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # whether it falls back is the next case's question
        lagged = quorvel.fit_model(np.vstack([x, x[:100]]), K=2, limits="cv", lags=2)
    assert lagged["limits"] == "cv" and lagged["lags"] == 2
    with pytest.warns(UserWarning, match=r"limits='cv': the held-out rows count as too few independent rows .*"
                                         r"which needs 230; the limit of T2.* is the largest held-out value"):
        few = quorvel.fit_model(x[:150], K=2, limits="cv")
    # The largest held-out ratio is at least the bound from more rows.
    assert few["T2CUL_99"] >= few["T2CUL_theory"] * 0.5
    assert quorvel.fit_model(x, K=2, confidence=0.95, limits="cv")["limits"] == "cv"


def test_a_lagged_model_with_theoretical_limits_warns_with_its_held_out_rate():
    x = low_rank(np.random.default_rng(1), 500, 5, 2, 0.3)
    with pytest.warns(UserWarning, match=r"a lagged model's theoretical limits assume independent rows, .*"
                                         r"on held-out rows they raised T2 \d+\.\d\d %, SPE .* at a nominal 1\.00 %"):
        model = quorvel.fit_model(x, K=2, lags=1)
    assert model["limits"] == "theory" and model["T2CUL_99"] == model["T2CUL_theory"]
    assert set(model["expected_alarm_rate"]) == {"T2", "SPE", "FAI"}
    r = model["expected_alarm_rate"]["SPE"]
    assert r["rate"] == pytest.approx(model["heldout_theory_alarm_rate"]["SPE"])


# --- today's calls ------------------------------------------------------------------------------

def test_the_old_calls_give_the_old_record_bit_for_bit():
    x = low_rank(np.random.default_rng(8), 120, 6, 2, 0.4)
    old = quorvel.fit_model(x)
    assert list(old) == ["Train_X_mean", "Train_X_std", "featValue", "featVec", "T2CUL_99", "QCUL_99", "FAICUL_99",
                         "K"]
    assert quorvel.fit_model(x, None, 0.85, 0.99, limits="theory", folds=5, lags=0) == old
    assert quorvel.fit_model(x, K=3, folds=9) == quorvel.fit_model(x, 3)
    ruled = quorvel.fit_model(x, K=old["K"], lags="auto")
    assert ruled["lags"] == 0
    assert {k: ruled[k] for k in old} == old


BAD = [
    (dict(K="pca"), ValueError, "K must be an integer, None, 'parallel' or 'cv', got 'pca'"),
    (dict(limits="theoretical"), ValueError, "limits must be 'theory' or 'cv'"),
    (dict(lags="Auto"), ValueError, "lags must be an integer or 'auto'"),
    (dict(lags=-1), ValueError, "lags must be 0 or more"),
    (dict(lags=1.5), TypeError, "lags must be an integer"),
    (dict(K="cv", folds=1), ValueError, "folds must be 2 or more"),
    (dict(lags=200), ValueError, "lags = 200 needs more than 200 rows, got 120"),
]


@pytest.mark.parametrize("options, error, message", BAD, ids=[str(c[0]) for c in BAD])
def test_bad_rules(options, error, message):
    x = low_rank(np.random.default_rng(8), 120, 6, 2, 0.4)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        quorvel.fit_model(x, **options)


def test_new_options_are_keyword_only():
    x = low_rank(np.random.default_rng(8), 120, 6, 2, 0.4)
    with pytest.raises(TypeError, match=r"fit_model\(\) takes at most 4 positional arguments \(5 given\)"):
        quorvel.fit_model(x, None, 0.85, 0.99, "cv")
    with pytest.raises(ValueError, match="method must be 'parallel', 'cv' or 'variance'"):
        quorvel.select_k(x, "horn")
    with pytest.raises(ValueError, match="max_k must be between 1 and 5"):
        quorvel.select_k(x, "parallel", max_k=6)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("call", [
    lambda x: quorvel.fit_model(x, K="parallel"),
    lambda x: quorvel.fit_model(x, K="cv", limits="cv"),
    lambda x: quorvel.select_k(x, "parallel"),
    lambda x: quorvel.select_k(x, "cv"),
    lambda x: quorvel.fit_model(x),
], ids=["fit parallel", "fit cv cv", "select parallel", "select cv", "fit"])
def test_ctrl_c_ends_training_on_a_long_history_at_once(ctrl_c, monkeypatch, call):
    """Training looks for Ctrl-C every few thousand rows of its work, not once at its end."""
    monkeypatch.setenv("QUORVEL_THREADS", "2")
    x = np.random.default_rng(3).standard_normal((400_000, 40))
    ctrl_c(0.3)
    sent = time.monotonic() + 0.3
    with pytest.raises(KeyboardInterrupt):
        while time.monotonic() < sent + 30:  # the plain fit is quick: it is called until Ctrl-C lands in one
            call(x)
    assert time.monotonic() - sent < 1.0
