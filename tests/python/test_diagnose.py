"""diagnose against independent numpy computations from the definitions, and against the model
test's own isolation of the same faulty rows."""
import time

import numpy as np
import pytest
from scipy import stats

import quorvel
from reference_diagnose import statistic_matrix

KEYS = ["statistic", "limit", "alarm", "rbc", "rbc_limit", "isolated", "fault", "reconstructed", "missing",
        "unscored"]
LIMIT_KEY = {"T2": "T2CUL_99", "SPE": "QCUL_99", "FAI": "FAICUL_99"}


_PROCESS = np.random.default_rng(22)
MIX = _PROCESS.standard_normal((4, 14))
UNITS = _PROCESS.uniform(0.5, 20.0, 14)
OFFSETS = _PROCESS.uniform(-100.0, 100.0, 14)


def correlated_history(seed, n, noise=0.3):
    """n rows of one process: 4 latent factors behind 14 variables in their own units, plus noise."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, 4)) @ MIX + noise * rng.standard_normal((n, 14))
    return x * UNITS + OFFSETS


@pytest.fixture(scope="module")
def fitted():
    model = quorvel.fit_model(correlated_history(1, 3000), K=4)
    return model, correlated_history(2, 400)


def biased(model, data, sigma=5.0):
    """Row i with a bias of sigma standard deviations on variable i % m."""
    std = np.asarray(model["Train_X_std"])
    out = np.array(data, dtype=float)
    m = out.shape[1]
    for i in range(out.shape[0]):
        out[i, i % m] += sigma * std[i % m]
    return out


def scaled(model, data):
    return (np.asarray(data) - model["Train_X_mean"]) / np.asarray(model["Train_X_std"])


def minimum_after(M, x, S):
    """min over f on S of (x - f)^T M (x - f), by the normal equations, and that f."""
    f = np.zeros(len(x))
    if S:
        f[S] = np.linalg.lstsq(M[np.ix_(S, S)], (M @ x)[S], rcond=None)[0]
    e = x - f
    return e @ M @ e, f


@pytest.mark.parametrize("test_type", ["T2", "SPE", "FAI"])
def test_contributions_and_their_limits_follow_the_definitions(fitted, test_type):
    model, data = fitted
    rows = biased(model, data)
    d = quorvel.diagnose(model, rows, test_type, confidence=0.95)
    assert list(d) == KEYS
    np.testing.assert_array_equal(d["statistic"], quorvel.score(model, rows, test_type))  # bit for bit
    assert d["limit"] == model[LIMIT_KEY[test_type]]
    np.testing.assert_array_equal(d["alarm"], d["statistic"] >= d["limit"])

    M = statistic_matrix(model, test_type)
    x = scaled(model, rows)
    rbc = (x @ M) ** 2 / np.diag(M)
    np.testing.assert_allclose(d["rbc"], rbc, rtol=1e-9, atol=1e-12 * rbc.max())
    V = np.array(model["featVec"])
    S = V @ np.diag(model["featValue"]) @ V.T
    limit = stats.chi2.ppf(0.95, 1) * np.diag(M @ S @ M) / np.diag(M)
    np.testing.assert_allclose(d["rbc_limit"], limit, rtol=1e-9)
    # the limits hold what they say on the model's own kind of rows: about 5 % of clean rows above
    clean = quorvel.diagnose(model, correlated_history(3, 4000), test_type,
                             confidence=0.95)
    share = (clean["rbc"] > clean["rbc_limit"]).mean(axis=0)
    assert np.all((share > 0.02) & (share < 0.09)), share


def injected_pca(model, data, v, sigma, test_type):
    """pca with a fault of exactly sigma standard deviations on variable v of every row."""
    std = np.asarray(model["Train_X_std"])
    low = [0.0] * len(std)
    low[v] = sigma * std[v]
    return quorvel.pca(model, [], data, 0, 1, low, low, test_type, model[LIMIT_KEY[test_type]], model["K"])


@pytest.mark.parametrize("test_type", ["SPE", "FAI", "T2"])
@pytest.mark.parametrize("v, sigma", [(2, 4.0), (9, 6.0)])
def test_engine_method_names_what_the_model_test_isolates(fitted, test_type, v, sigma):
    """Rows that pca faults and isolates, handed to diagnose faulted: the same variables named, the
    same estimates (the model test publishes them to 3 decimals)."""
    model, data = fitted
    m = len(model["featValue"])
    std = np.asarray(model["Train_X_std"])
    result = injected_pca(model, data, v, sigma, test_type)
    faulted = np.array(data, dtype=float)
    faulted[:, v] += sigma * std[v]
    d = quorvel.diagnose(model, faulted, test_type, method="engine")

    assert d["isolated"].any(axis=1).sum() >= 20  # the comparison covers real isolations
    assert result["fdr_variable"][v] == round(d["isolated"][:, v].mean(), 3)
    others = d["isolated"].sum(axis=1) - d["isolated"][:, v]
    assert result["far_variable"][v] == round(others.mean() / (m - 1 + 1e-4), 3)
    injected = np.zeros(m)
    injected[v] = sigma * std[v]
    # error_data: estimated minus injected fault of every row, in engineering units, rounded
    np.testing.assert_allclose(np.array(result["error_data"]).T, d["fault"] - injected, rtol=0, atol=6e-4)


@pytest.mark.parametrize("test_type", ["SPE", "FAI", "T2"])
@pytest.mark.parametrize("share", [0.4, 0.02], ids=["most runs short", "runs longer than the leading ranks"])
def test_rbc_method_names_the_shortest_leading_run_that_clears_the_limit(fitted, test_type, share):
    model, data = fitted
    # rows with a bias (most runs of one variable), or without (a low limit then takes runs of more
    # than the four variables ranked first)
    rows = biased(model, data, 4.0) if share > 0.1 else np.asarray(data, dtype=float)
    # a limit that 60 % (or 98 %) of the rows reach, so that every statistic has many alarms to diagnose
    limit = float(np.quantile(quorvel.score(model, rows, test_type), share))
    d = quorvel.diagnose(model, rows, test_type, method="rbc", limit=limit)
    assert d["limit"] == limit
    M = statistic_matrix(model, test_type)
    x = scaled(model, rows)
    std = np.asarray(model["Train_X_std"])
    alarmed = np.flatnonzero(d["alarm"])
    assert len(alarmed) >= 200
    for i in alarmed:
        ranking = sorted(range(M.shape[0]), key=lambda j: (-d["rbc"][i, j], j))
        named = np.flatnonzero(d["isolated"][i])
        s = len(named)
        assert sorted(ranking[:s]) == named.tolist(), i
        after, f = minimum_after(M, x[i], ranking[:s])
        scale = x[i] @ M @ x[i]
        assert after < limit + 1e-9 * scale, i
        if s > 1:
            assert minimum_after(M, x[i], ranking[:s - 1])[0] >= limit - 1e-9 * scale, i
        assert d["reconstructed"][i] == pytest.approx(after, rel=1e-7, abs=1e-9 * scale)
        if np.linalg.matrix_rank(M[np.ix_(ranking[:s], ranking[:s])]) == s:  # a unique minimiser
            np.testing.assert_allclose(d["fault"][i], f * std, rtol=1e-7, atol=1e-9 * np.abs(f * std).max())
    quiet = ~d["alarm"]
    assert not d["isolated"][quiet].any() and not d["fault"][quiet].any()
    np.testing.assert_array_equal(d["reconstructed"][quiet], d["statistic"][quiet])
    if share < 0.1 and test_type != "T2":  # T2's few components clear any limit with a few variables
        assert d["isolated"].sum(axis=1).max() > 4


@pytest.mark.parametrize("method", ["engine", "rbc"])
def test_same_result_for_any_thread_count(fitted, monkeypatch, method):
    model, data = fitted
    rows = biased(model, np.tile(data, (3, 1)))
    results = []
    for n in (1, 3, 8):
        monkeypatch.setenv("QUORVEL_THREADS", str(n))
        results.append(quorvel.diagnose(model, rows, "FAI", method=method))
    for r in results[1:]:
        for key in KEYS:
            np.testing.assert_array_equal(r[key], results[0][key], err_msg=key)


def without(model, key):
    return {k: v for k, v in model.items() if k != key}


@pytest.mark.parametrize("call, error, message", [
    (lambda m, x: quorvel.diagnose(m, x, "fai"), ValueError, "test_type must be 'T2', 'SPE' or 'FAI', got 'fai'"),
    (lambda m, x: quorvel.diagnose(m, x, method="lars"), ValueError, "method must be 'engine' or 'rbc', got 'lars'"),
    (lambda m, x: quorvel.diagnose(without(m, "FAICUL_99"), x), ValueError, "no FAICUL_99"),
    (lambda m, x: quorvel.diagnose(without(m, "FAICUL_99"), x), ValueError, "pass limit="),
    (lambda m, x: quorvel.diagnose(dict(m, lags=2), x), ValueError, r"static models only; this model has lags = 2"),
    (lambda m, x: quorvel.diagnose(m, x[:, :5], "SPE"), ValueError, "5 columns and the model 14 variables"),
    (lambda m, x: quorvel.diagnose(without(m, "K"), x), KeyError, "K"),
    (lambda m, x: quorvel.diagnose(m, x, confidence=1.0), ValueError, "confidence must be in (0, 1)"),
    (lambda m, x: quorvel.diagnose(m, x, limit="high"), TypeError, "limit must be a number"),
    (lambda m, x: quorvel.diagnose(m, x, "FAI", "rbc"), TypeError, "takes at most 3 positional arguments"),
    (lambda m, x: quorvel.diagnose(m, x, rbc=True), TypeError, "unexpected keyword argument 'rbc'"),
], ids=["lower-case test", "unknown method", "no limit key", "says limit=", "lagged", "narrow data", "no K",
        "confidence 1", "text limit", "method by position", "unknown keyword"])
def test_misuse_is_refused_with_a_clear_message(fitted, call, error, message):
    model, data = fitted
    with pytest.raises(error) as e:
        call(model, data)
    assert message in str(e.value)


def test_a_row_that_is_not_finite_is_named_and_limits_may_be_given(fitted):
    model, data = fitted
    rows = np.array(data, dtype=float)
    rows[17, 3] = np.nan  # missing: refused when asked to be, and an infinite value always
    with pytest.raises(ValueError, match="row 17 of the data has a value that is not finite in column 3"):
        quorvel.diagnose(model, rows, "SPE", method="rbc", missing="raise")
    rows[17, 3] = -np.inf
    with pytest.raises(ValueError, match="row 17 of the data has a value that is not finite in column 3"):
        quorvel.diagnose(model, rows, "SPE", method="rbc")
    rows[17, 3] = 1e300  # finite, but its square is not
    with pytest.raises(ValueError, match="row 17 of the data has a statistic that is not finite under the model"):
        quorvel.diagnose(model, rows, "SPE", method="rbc")
    # a model without the combined limit diagnoses with a given one; a static model says lags 0
    d = quorvel.diagnose(dict(without(model, "FAICUL_99"), lags=0), data, limit=1.5)
    assert d["limit"] == 1.5
    np.testing.assert_array_equal(d["alarm"], d["statistic"] >= 1.5)
    empty = quorvel.diagnose(model, np.empty((0, 14)))
    assert empty["rbc"].shape == (0, 14) and empty["isolated"].dtype == bool


def test_ctrl_c_ends_a_long_diagnosis(fitted, monkeypatch, ctrl_c):
    model, data = fitted
    rows = np.tile(data, (500, 1))  # 200 000 rows
    # Under a limit this low every row runs the whole isolation: seconds of work on one thread.
    monkeypatch.setenv("QUORVEL_THREADS", "1")
    start = time.perf_counter()
    quorvel.diagnose(model, rows[:20000], "FAI", limit=1e-3)
    tenth = time.perf_counter() - start
    timer = ctrl_c(0.2)
    start = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        quorvel.diagnose(model, rows, "FAI", limit=1e-3)
    elapsed = time.perf_counter() - start
    timer.join()
    assert 10 * tenth > 0.6  # the whole run outlasts the delay
    assert elapsed < 0.2 + 3 * tenth  # well before the whole run (about ten tenths)


@pytest.mark.parametrize("method", ["engine", "rbc"])
def test_large_results_are_those_of_the_same_rows_diagnosed_alone(fitted, method):
    # 96 000 rows x 14: the named variables and faults of so many rows are held apart from the
    # smaller arrays; they must read, write and outlive the result like any other.
    model, data = fitted
    block = np.array(data[:40], dtype=float)
    block[:20] = biased(model, block[:20])
    rows = np.tile(block, (2400, 1))
    big = quorvel.diagnose(model, rows, "SPE", method=method)
    alone = quorvel.diagnose(model, rows[-40:], "SPE", method=method)
    assert big["alarm"].any() and not big["alarm"].all()
    assert big["unscored"] == alone["unscored"] == 0
    for key in (k for k in KEYS[2:] if k != "unscored"):
        np.testing.assert_array_equal(big[key][-40:], alone[key], err_msg=key)
        if key != "rbc_limit":
            np.testing.assert_array_equal(big[key][:40], alone[key], err_msg=key)
    fault, isolated = big["fault"], big["isolated"]
    assert fault.flags.writeable and isolated.flags.writeable and fault.flags.c_contiguous
    del big
    fault[0] += 1.0
    isolated[-1] = True
    np.testing.assert_array_equal(fault[1:40], alone["fault"][1:40])
    np.testing.assert_array_equal(fault[0], alone["fault"][0] + 1.0)
    assert isolated[-1].all() and (isolated[:40] == alone["isolated"]).all()
