"""fit_model and score against independent references: numpy's eigh, scipy's quantiles and
the statistics written out from their definitions."""
import math
import zlib

import numpy as np
import pytest
from scipy import stats

import quorvel

KEYS = ["Train_X_mean", "Train_X_std", "featValue", "featVec", "T2CUL_99", "QCUL_99", "FAICUL_99", "K"]


def reference_fit(x, K=None, variance=0.85, confidence=0.99):
    """The model by numpy (LAPACK's symmetric solver) and scipy's distributions."""
    x = np.asarray(x, dtype=float)
    n, m = x.shape
    mean = x.mean(axis=0)
    std = x.std(axis=0, ddof=1)
    z = (x - mean) / std
    w, v = np.linalg.eigh(np.cov(z, rowvar=False))
    w, v = np.clip(w[::-1], 0.0, None), v[:, ::-1].copy()
    for j in range(m):
        a = np.abs(v[:, j])
        first = int(np.flatnonzero(a >= a.max() * (1 - 1e-9))[0])
        if v[first, j] < 0:
            v[:, j] = -v[:, j]
    if K is None:
        share = np.cumsum(w) / w.sum()
        K = min(int(np.flatnonzero(share >= variance)[0]) + 1, m - 1, n - 1)
    r = w[K:]
    t1, t2, t3 = r.sum(), (r ** 2).sum(), (r ** 3).sum()
    T2 = K * (n - 1) * (n + 1) / (n * (n - K)) * stats.f.ppf(confidence, K, n - K)
    h0 = 1 - 2 * t1 * t3 / (3 * t2 ** 2)
    c = stats.norm.ppf(confidence)
    Q = t1 * (c * h0 * math.sqrt(2 * t2) / t1 + 1 + t2 * h0 * (h0 - 1) / t1 ** 2) ** (1 / h0)
    a = K / T2 + t1 / Q
    b = K / T2 ** 2 + t2 / Q ** 2
    FAI = b / a * stats.chi2.ppf(confidence, a * a / b)
    return dict(Train_X_mean=mean, Train_X_std=std, featValue=w, featVec=v, T2CUL_99=T2, QCUL_99=Q,
                FAICUL_99=FAI, K=K)


def whitened(rng, n, m):
    """n rows whose sample mean is 0 and sample covariance the identity, exactly up to rounding."""
    z = rng.standard_normal((n, m))
    q, _ = np.linalg.qr(z - z.mean(axis=0))
    return q * math.sqrt(n - 1)


def correlated(rng, n):
    mix = np.array([[1.0, 0.8, 0.3, 0.0, 0.2, 0.1],
                    [0.0, 0.6, 0.2, 0.1, 0.0, 0.3],
                    [0.0, 0.0, 0.5, 0.4, 0.1, 0.0],
                    [0.0, 0.0, 0.0, 0.3, 0.2, 0.1],
                    [0.0, 0.0, 0.0, 0.0, 0.25, 0.05],
                    [0.0, 0.0, 0.0, 0.0, 0.0, 0.2]])
    return rng.standard_normal((n, 6)) @ mix * [1, 20, 0.5, 3, 100, 7] + [50, -3, 1e3, 0, 7.5, 12]


def near_repeat(rng):
    """Two blocks of two variables with correlations 0.6 and 0.6 + 2e-5 and a fifth on its own:
    eigenvalues 1.60002, 1.6, 1, 0.4 and 0.39998; four eigenvectors with two entries of equal size."""
    blocks = np.eye(5)
    blocks[0, 1] = blocks[1, 0] = 0.6
    blocks[2, 3] = blocks[3, 2] = 0.6 + 2e-5
    return whitened(rng, 400, 5) @ np.linalg.cholesky(blocks).T * [1, 2, 3, 4, 5] + 10


CASES = {
    "correlated": (lambda rng: correlated(rng, 300), {}),
    "correlated, 95 % and K by 70 %": (lambda rng: correlated(rng, 300), dict(variance=0.7, confidence=0.95)),
    "nearly repeated eigenvalue": (near_repeat, dict(K=1)),
    "n barely above K": (lambda rng: rng.standard_normal((5, 4)) @ rng.standard_normal((4, 4)), dict(K=3)),
    "K by all of the variance": (lambda rng: correlated(rng, 50), dict(variance=1.0)),
}


@pytest.mark.parametrize("case", CASES)
def test_fit_agrees_with_numpy_and_scipy(case):
    make, options = CASES[case]
    x = make(np.random.default_rng(zlib.crc32(case.encode())))
    got = quorvel.fit_model(x, **options)
    ref = reference_fit(x, **options)
    assert list(got) == KEYS
    assert type(got["K"]) is int and got["K"] == ref["K"]
    assert all(type(v) is float for v in got["featValue"] + got["Train_X_mean"] + got["Train_X_std"])
    assert all(type(v) is float for row in got["featVec"] for v in row)
    for key in ("Train_X_mean", "Train_X_std"):
        np.testing.assert_allclose(got[key], ref[key], rtol=1e-9, atol=0)
    lam = np.array(got["featValue"])
    np.testing.assert_allclose(lam, ref["featValue"], rtol=1e-9, atol=1e-12 * lam[0])
    np.testing.assert_allclose(np.array(got["featVec"]), ref["featVec"], rtol=1e-9, atol=1e-9)
    for key in ("T2CUL_99", "QCUL_99", "FAICUL_99"):
        assert got[key] == pytest.approx(ref[key], rel=1e-9), key


def test_nearly_repeated_eigenvalues_are_told_apart():
    got = quorvel.fit_model(near_repeat(np.random.default_rng(3)), K=1)
    np.testing.assert_allclose(got["featValue"], [1.60002, 1.6, 1.0, 0.4, 0.39998], rtol=1e-12)
    s = math.sqrt(0.5)
    # equal entries in each pair: the first of them is the positive one
    np.testing.assert_allclose(np.array(got["featVec"]),
                               [[0, s, 0, s, 0], [0, s, 0, -s, 0], [s, 0, 0, 0, s], [s, 0, 0, 0, -s],
                                [0, 0, 1, 0, 0]], atol=1e-10)


def test_same_data_gives_the_same_document_bit_for_bit():
    x = correlated(np.random.default_rng(8), 200)
    assert quorvel.fit_model(x) == quorvel.fit_model(x.tolist())
    # a column with its sign flipped: its loadings flip, the largest entry of each vector stays positive
    y = x.copy()
    y[:, 2] = -y[:, 2]
    vec = np.array(quorvel.fit_model(y)["featVec"])
    for j in range(vec.shape[1]):
        assert vec[np.argmax(np.abs(vec[:, j])), j] > 0


def definitions(model, x):
    """T2, SPE and the combined index of each row, from their definitions, with the model's K."""
    k = int(model["K"])
    y = (np.asarray(x) - model["Train_X_mean"]) / model["Train_X_std"]
    vec = np.array(model["featVec"])
    lam = np.array(model["featValue"]) + 1e-5
    t = y @ vec
    T2 = (t[:, :k] ** 2 / lam[:k]).sum(axis=1)
    P = vec[:, :k]
    SPE = ((y - y @ P @ P.T) ** 2).sum(axis=1)
    FAI = T2 / model["T2CUL_99"] + (t[:, k:] ** 2).sum(axis=1) / model["QCUL_99"]
    return {"T2": T2, "SPE": SPE, "FAI": FAI}


def test_score_follows_the_definitions():
    rng = np.random.default_rng(21)
    model = quorvel.fit_model(correlated(rng, 500))
    x = correlated(rng, 300) + rng.normal(0, 2, (300, 6))
    ref = definitions(model, x)
    for test_type, expected in ref.items():
        got = quorvel.score(model, x, test_type)
        assert isinstance(got, np.ndarray) and got.dtype == np.float64 and got.shape == (300,)
        np.testing.assert_allclose(got, expected, rtol=1e-10, atol=1e-12)


def test_score_reads_the_models_own_K_and_a_stored_document():
    rng = np.random.default_rng(4)
    model = quorvel.fit_model(correlated(rng, 300), K=2)
    x = correlated(rng, 20)
    own_k = dict(model, K=np.int64(3))  # a numpy integer is a whole number too
    np.testing.assert_allclose(quorvel.score(own_k, x, "T2"), definitions(dict(model, K=3), x)["T2"], rtol=1e-10)
    assert not np.allclose(quorvel.score(own_k, x, "T2"), quorvel.score(model, x, "T2"))
    # pca converts a K of another type by int(); the later functions take whole numbers only
    for k in ("3", 1.5, True):
        with pytest.raises(TypeError, match="the model's K must be a whole number"):
            quorvel.score(dict(model, K=k), x, "T2")


def test_a_models_members_in_any_form_numpy_reads_score_the_same():
    rng = np.random.default_rng(8)
    model = quorvel.fit_model(correlated(rng, 300))
    x = correlated(rng, 30)
    vec = model["featVec"]
    forms = {
        "arrays": {key: np.array(model[key]) for key in ("featVec", "featValue", "Train_X_mean", "Train_X_std")},
        "tuples": {"featVec": tuple(tuple(row) for row in vec), "featValue": tuple(model["featValue"])},
        # floats of other types in the lists: an int, numpy's float64
        "mixed": {"featVec": [[int(v) if v == int(v) else np.float64(v) for v in row] for row in vec[:1]] + vec[1:],
                  "Train_X_mean": [np.float64(v) for v in model["Train_X_mean"]]},
    }
    for test_type in ("T2", "SPE", "FAI"):
        want = quorvel.score(model, x, test_type).tobytes()
        for name, members in forms.items():
            assert quorvel.score(dict(model, **members), x, test_type).tobytes() == want, (name, test_type)
    ragged = [row[:-1] if i == 2 else row for i, row in enumerate(vec)]
    with pytest.raises(ValueError):
        quorvel.score(dict(model, featVec=ragged), x, "T2")


def far_level(rng, n, m):
    """Correlated rows whose level is a million times their spread."""
    return rng.standard_normal((n, m)) @ rng.standard_normal((m, m)) * 0.5 + 1e6 * np.arange(1, m + 1)


def test_fit_is_exact_far_from_zero():
    # rows enough for several of the blocks the data is read in
    x = far_level(np.random.default_rng(6), 150_000, 5)
    got = quorvel.fit_model(x, K=2)
    ref = reference_fit(x, K=2)
    for key in ("Train_X_mean", "Train_X_std", "featValue"):
        np.testing.assert_allclose(got[key], ref[key], rtol=1e-12, atol=0, err_msg=key)
    np.testing.assert_allclose(np.array(got["featVec"]), ref["featVec"], rtol=0, atol=1e-11)


@pytest.mark.parametrize("m, K", [(4, 2), (20, 3), (20, 15)], ids=["narrow", "few components", "most components"])
def test_fit_and_score_are_the_same_for_any_thread_count(monkeypatch, m, K):
    rng = np.random.default_rng(m + K)
    # rows for several chunks of the fit's parallel pass, which may finish in any order
    x = far_level(rng, 140_000 if m == 4 else 60_000, m)
    fresh = far_level(rng, 1_000, m)
    got = {}
    for threads in (1, 2, 3):
        monkeypatch.setenv("QUORVEL_THREADS", str(threads))
        model = quorvel.fit_model(x, K=K)
        got[threads] = model, [quorvel.score(model, fresh, t).tobytes() for t in ("T2", "SPE", "FAI")]
    assert got[1] == got[2] == got[3]
    model = got[1][0]
    for test_type, expected in definitions(model, fresh).items():
        np.testing.assert_allclose(quorvel.score(model, fresh, test_type), expected, rtol=1e-9, atol=0)


@pytest.mark.parametrize("m, K", [(14, 7), (30, 4), (30, 28)], ids=["half", "few components", "nearly all"])
def test_a_row_scores_the_same_whatever_rows_are_scored_with_it(m, K):
    """Alone, at the start or the end of a call, or past a block's end: the same bits."""
    rng = np.random.default_rng(m * K)
    model = quorvel.fit_model(far_level(rng, 3000, m), K=K)
    x = far_level(rng, 700, m)
    for test_type in ("T2", "SPE", "FAI"):
        whole = quorvel.score(model, x, test_type)
        for i in (0, 3, 255, 256, 257, 699):
            for part, row in ((x[i:i + 1], 0), (x[i:], 0), (x[max(0, i - 5):i + 1], min(i, 5))):
                got = quorvel.score(model, part, test_type)
                assert got[row].tobytes() == whole[i].tobytes(), (test_type, i)


@pytest.mark.parametrize("spectrum", [
    [8, 4, 0.5, 0.45, 0.4, 0.35, 0.3, 0.25],
    [6, 3, 1.5, 1.0] + [0.1] * 10,  # a spread residual spectrum: h0 below zero
], ids=["decaying residuals", "spread residuals"])
@pytest.mark.parametrize("confidence", [0.99, 0.95])
def test_alarm_rate_on_fresh_data_is_near_one_minus_confidence(spectrum, confidence):
    rng = np.random.default_rng(len(spectrum))
    lam = np.array(spectrum, dtype=float)
    q, _ = np.linalg.qr(rng.standard_normal((lam.size, lam.size)))
    mix = (q * np.sqrt(lam)).T

    def draw(n):
        return rng.standard_normal((n, lam.size)) @ mix * np.arange(1, lam.size + 1) + 40

    model = quorvel.fit_model(draw(5000), K=3, confidence=confidence)
    fresh = draw(100000)
    alpha = 1 - confidence
    for test_type, limit in (("T2", "T2CUL_99"), ("SPE", "QCUL_99"), ("FAI", "FAICUL_99")):
        rate = float(np.mean(quorvel.score(model, fresh, test_type) > model[limit]))
        assert 0.5 * alpha < rate < 1.6 * alpha, (test_type, rate)


def good_data():
    return correlated(np.random.default_rng(1), 30)


def with_value(i, j, v, missing=None):
    x = good_data()
    x[i, j] = v
    if missing is not None:
        x[missing] = np.nan
    return x


def constant_column(j):
    x = good_data()
    x[:, j] = 2.5
    return x


def opposite_extremes(j):
    x = good_data()
    x[0, j], x[1, j] = 1.7e308, -1.7e308
    return x


def collinear():
    x = good_data()[:, :3]
    x[:, 2] = x[:, 0] - 2 * x[:, 1]
    return x


BAD = [
    ("one row", lambda: good_data()[:1], {}, "at least 2 rows"),
    ("no rows", lambda: np.zeros((0, 3)), {}, "at least 2 rows"),
    ("one variable", lambda: good_data()[:, :1], {}, "at least 2 columns"),
    ("mostly missing", lambda: with_value(slice(0, 30), 3, np.nan), {}, "column 3 is missing in 30 of its 30 rows, more than 50 %"),
    ("inf beside a missing value", lambda: with_value(0, 5, np.inf, (1, 2)), {}, "row 0, column 5 is not finite"),
    ("inf", lambda: with_value(0, 5, -np.inf), {}, "row 0, column 5 is not finite"),
    ("no spread", lambda: constant_column(4), {}, "column 4 has no spread"),
    ("overflowing spread", lambda: opposite_extremes(2), {}, "column 2 cannot be scaled"),
    ("K zero", good_data, dict(K=0), "K must be between 1 and 5"),
    ("K = m", good_data, dict(K=6), "K must be between 1 and 5"),
    ("K negative", good_data, dict(K=-1), "K must be between 1 and 5"),
    ("K not below n", lambda: good_data()[:3], dict(K=3), "K = 3 needs more than 3 rows"),
    ("variance 0", good_data, dict(variance=0), "variance must be in (0, 1]"),
    ("variance above 1", good_data, dict(variance=1.01), "variance must be in (0, 1]"),
    ("variance nan", good_data, dict(variance=float("nan")), "variance must be in (0, 1]"),
    ("confidence 0", good_data, dict(confidence=0.0), "confidence must be in (0, 1)"),
    ("confidence 1", good_data, dict(confidence=1), "confidence must be in (0, 1)"),
    ("confidence negative", good_data, dict(confidence=-0.5), "confidence must be in (0, 1)"),
    ("no residual variance", collinear, dict(K=2), "no residual variance left for the SPE limit"),
    ("one dimension", lambda: np.arange(10.0), {}, "2-dimensional"),
]


@pytest.mark.parametrize("make, options, message", [c[1:] for c in BAD], ids=[c[0] for c in BAD])
def test_bad_input_is_a_value_error_with_the_position(make, options, message):
    with pytest.raises(ValueError) as e:
        quorvel.fit_model(make(), **options)
    assert message in str(e.value)


@pytest.mark.parametrize("call, error, message", [
    (lambda m, x: quorvel.score(m, x, "spe"), ValueError, "test_type must be 'T2', 'SPE' or 'FAI', got 'spe'"),
    (lambda m, x: quorvel.score(m, x, None), ValueError, "got None"),
    (lambda m, x: quorvel.score(m, x[:, :4], "T2"), ValueError, "4 columns and the model 6 variables"),
    (lambda m, x: quorvel.score({k: v for k, v in m.items() if k != "K"}, x, "T2"), KeyError, "K"),
    (lambda m, x: quorvel.fit_model(x, K=2.0), TypeError, "K must be an integer"),
    (lambda m, x: quorvel.fit_model(x, confidence="high"), TypeError, "confidence must be a number"),
    (lambda m, x: quorvel.fit_model(x, 2, 0.8, 0.9, 1), TypeError, "takes at most 4 positional arguments"),
], ids=["lower-case test", "no test", "narrow data", "no K", "float K", "text confidence", "extra argument"])
def test_other_misuse(call, error, message):
    x = good_data()
    model = quorvel.fit_model(x)
    with pytest.raises(error) as e:
        call(model, x)
    assert message in str(e.value)


def test_model_document_shape_and_locks():
    model = quorvel.fit_model(good_data())
    points = ["A:1", "B:2", "C:3", "D:4", "E:5", "F:6"]
    doc = quorvel.model_document(model, points, locked=["C:3", 5])
    assert list(doc) == ["algorithm", "pointInfo", "para"]
    assert doc["algorithm"] == "PCA" and doc["para"] == {"Model_info": model}
    assert doc["pointInfo"] == [{"name": p, "lock": p in ("C:3", "F:6")} for p in points]
    assert [e["lock"] for e in quorvel.model_document(model, points)["pointInfo"]] == [False] * 6


@pytest.mark.parametrize("points, locked, error, message", [
    (["a", "b"], (), ValueError, "2 points for a model of 6 variables"),
    ("abcdef", (), TypeError, "points must be a sequence of names"),
    (list("abcdea"), (), ValueError, "points 0 and 5 have the same name 'a'"),
    (list("abcdef"), ["z"], ValueError, "locked point 'z' is not one of the points"),
    (list("abcdef"), [6], ValueError, "locked position 6 is outside 0 .. 5"),
    (list("abcde") + [7], (), TypeError, "point 5 must be a str"),
    (list("abcd") + ["TE\udc80x", "f"], (), ValueError,
     r"point 4 'TE\udc80x' cannot be stored: the character at 2 is a lone surrogate, not text"),
    (list("abcdef"), ["\ud800"], ValueError, r"locked point '\ud800' cannot be stored: the character at 0"),
])
def test_model_document_rejects(points, locked, error, message):
    with pytest.raises(error) as e:
        quorvel.model_document(quorvel.fit_model(good_data()), points, locked)
    assert type(e.value) is error and message in str(e.value)


def test_fewer_rows_than_variables_leave_no_negative_eigenvalue():
    # rank 2: three of the five eigenvalues are zero, and rounding may make them negative
    x = np.random.default_rng(2).standard_normal((3, 5)) @ np.random.default_rng(3).standard_normal((5, 5))
    got = quorvel.fit_model(x, K=1)
    assert min(got["featValue"]) >= 0.0 and max(got["featValue"][2:]) < 1e-12
    assert got["featValue"][1] > 0.1
    # the variance rule cannot ask for more components than the rows allow
    assert quorvel.fit_model(x, K=None, variance=0.5)["K"] <= 2


@pytest.mark.parametrize("m", [127, 128, 300], ids=["below the solver switch", "at it", "far above it"])
def test_wide_fits_match_numpy_eigh_for_any_thread_count(monkeypatch, m):
    # a spectrum with clear gaps, so that every eigenvector is defined to well within the tolerance
    rng = np.random.default_rng(m)
    q, _ = np.linalg.qr(rng.standard_normal((m, m)))
    x = rng.standard_normal((4 * m, m)) * np.geomspace(10.0, 0.1, m) @ q.T * rng.uniform(0.5, 5, m) + 3.0
    got = []
    for threads in (1, 3, 8):
        monkeypatch.setenv("QUORVEL_THREADS", str(threads))
        got.append(quorvel.fit_model(x, K=5))
    assert got[0] == got[1] == got[2]
    ref = reference_fit(x, K=5)
    lam = np.asarray(got[0]["featValue"])
    np.testing.assert_allclose(lam, ref["featValue"], rtol=1e-10, atol=1e-13 * lam[0])
    v = np.asarray(got[0]["featVec"])
    np.testing.assert_allclose(v.T @ v, np.eye(m), atol=1e-12)
    gaps = np.minimum(np.abs(np.diff(lam, prepend=np.inf)), np.abs(np.diff(lam, append=-np.inf)))
    # each vector as numpy's, within rounding over its eigenvalue's gap; the largest entry positive
    err = np.abs(v - ref["featVec"]).max(axis=0)
    assert np.all(err <= 1e-12 * lam[0] / gaps + 1e-12)
    assert np.all(v[np.abs(v).argmax(axis=0), np.arange(m)] > 0)
    for key in ("T2CUL_99", "QCUL_99", "FAICUL_99"):
        assert got[0][key] == pytest.approx(ref[key], rel=1e-9)


@pytest.mark.parametrize("call, argument", [
    (lambda x: quorvel.fit_model(x, K="horn"), "K"),
    (lambda x: quorvel.fit_model(x, K=9), "K"),
    (lambda x: quorvel.fit_model(x, variance=1.5), "variance"),
    (lambda x: quorvel.fit_model(x, confidence=1.0), "confidence"),
    (lambda x: quorvel.fit_model(x, limits="held"), "limits"),
    (lambda x: quorvel.fit_model(x, limits="cv", folds=1), "folds"),
    (lambda x: quorvel.fit_model(x, lags=-1), "lags"),
    (lambda x: quorvel.fit_model(x, lags="many"), "lags"),
    (lambda x: quorvel.select_k(x, "horn"), "method"),
    (lambda x: quorvel.select_k(x, "variance", max_k=99), "max_k"),
])
def test_a_refused_keyword_is_a_value_error_that_names_it(call, argument):
    # A caller (the command line) tells which of its options was refused by `argument`, not by the text.
    with pytest.raises(ValueError) as e:
        call(good_data())
    assert type(e.value) is ValueError and e.value.argument == argument
    assert str(e.value).startswith(f"{argument} must ")
