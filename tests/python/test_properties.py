"""Property-based probing of every public function: whatever the input, the call gives a valid
result or one of the documented Python exceptions, never a crash or an undocumented error.

The runs are short by default; `make test-props-long` (HYPOTHESIS_PROFILE=long) runs each
property far longer.
"""
import math
import os

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import quorvel

settings.register_profile("quick", max_examples=40, deadline=None, derandomize=True, database=None,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("long", max_examples=3000, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "quick"))

# What the functions document raising on bad input (LinAlgError is a ValueError).
DOCUMENTED = (ValueError, TypeError, IndexError, KeyError, ZeroDivisionError, OverflowError)

floats = st.floats(allow_nan=True, allow_infinity=True, width=64)
tame = st.floats(-1e3, 1e3, allow_nan=False, allow_infinity=False)


def matrices(rows=st.integers(0, 5), cols=st.integers(0, 5), elements=floats):
    return st.tuples(rows, cols).flatmap(lambda s: hnp.arrays(np.float64, s, elements=elements))


def odd_layout(a, how):
    """`a` as an equal array whose memory is laid out awkwardly."""
    if how == "unaligned":
        buf = bytearray(a.nbytes + 1)
        out = np.frombuffer(buf, np.float64, count=a.size, offset=1).reshape(a.shape)
        out[...] = a
        return out
    if how == "byteswapped":
        return a.astype(a.dtype.newbyteorder(">"))
    if how == "strided":
        wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],)) if a.ndim else np.zeros(2)
        if a.ndim:
            wide[..., ::2] = a
            return wide[..., ::2]
        return a
    if how == "fortran":
        return np.asfortranarray(a)
    return a


layouts = st.sampled_from(["plain", "unaligned", "byteswapped", "strided", "fortran"])

# Anything a caller might pass where an array belongs.
junk = st.one_of(st.none(), st.text(max_size=5), st.integers(), floats, st.lists(floats, max_size=4),
                 st.lists(st.lists(floats, max_size=3), max_size=3), st.dictionaries(st.text(max_size=2), st.integers(),
                                                                                  max_size=2))


def outcome(call, documented=DOCUMENTED):
    """The call's result, or None when it raised a documented exception."""
    try:
        return call()
    except documented:
        return None


def named(call, error):
    """The call's result when `error` is None; otherwise the call must raise exactly that type."""
    if error is None:
        return call()
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error, f"{type(caught.value).__name__}: {caught.value}"
    return None


def as_floats(X):
    """numpy's float64 array of X (a scalar as one entry, as the module reads it), or the type of
    the exception numpy's conversion raises."""
    try:
        return np.atleast_1d(np.asarray(X, dtype=np.float64))
    except (TypeError, ValueError) as e:
        return type(e)


def rows_error(X):
    """What the module's rows check makes of X: numpy's conversion error, ValueError for another
    dimension count than 2, or None."""
    a = as_floats(X)
    return a if isinstance(a, type) else (ValueError if a.ndim != 2 else None)


def vector_error(Y):
    """The same for a vector: 1-D, or a single row or column."""
    a = as_floats(Y)
    if isinstance(a, type):
        return a
    return None if a.ndim == 1 or (a.ndim == 2 and 1 in a.shape) else ValueError


def number_error(v):
    """A number by __float__ or __index__; Python's TypeError for anything else."""
    return None if isinstance(v, (int, float)) else TypeError


def positions_error(seq):
    """Positions read as numpy reads list indices: IndexError for an entry that is no integer."""
    return None if all(isinstance(v, int) for v in seq) else IndexError


@given(matrices(), layouts)
def test_min_pos_on_any_table(X, how):
    out = outcome(lambda: quorvel.min_pos(odd_layout(X, how)))
    if out is None:
        return
    value, rows, cols = out
    assert len(rows) == len(cols)
    finite = X[np.isfinite(X)]
    if X.size and not np.isnan(X).any() and finite.size == X.size and (finite > 0).any():
        assert value == finite[finite > 0].min()


@given(junk)
def test_min_pos_on_anything(X):
    # A table it cannot read is numpy's conversion error or the rows check's; an empty one has no minimum.
    error = rows_error(X) or (ValueError if as_floats(X).size == 0 else None)
    named(lambda: quorvel.min_pos(X), error)


def lars_inputs(m):
    return st.tuples(hnp.arrays(np.float64, (m, m), elements=tame), hnp.arrays(np.float64, (m,), elements=tame),
                     hnp.arrays(np.float64, (m, m), elements=tame), hnp.arrays(np.float64, (m, m), elements=tame))


@given(st.integers(1, 5).flatmap(lars_inputs), st.one_of(st.integers(0, 10**6), floats), floats,
       st.lists(st.integers(-3, 6), max_size=4), layouts)
def test_lars_on_any_system(arrays, t, limit_line, lock, how):
    X, Y, D, DIAG = (odd_layout(a, how) for a in arrays)
    out = outcome(lambda: quorvel.Lars(X, Y, D, DIAG, t, limit_line, lock))
    if out is not None:
        beta, mse = out
        assert beta.ndim == 2 and beta.shape[1] == X.shape[1]
        assert all(isinstance(v, float) for v in mse)


def lars_error(X, Y, D, DIAG, limit_line, lock):
    """The exception Lars must raise, in the order it reads its arguments, or None for a path
    (or IndexError when the correlations are not numbers, as no variable can join)."""
    if rows_error(X):
        return rows_error(X)
    if not hasattr(lock, "__len__"):
        return TypeError
    m = as_floats(X).shape[1]
    if m - len(lock) <= 0:
        return None  # no step to take: nothing else is read
    for error in (positions_error(lock), vector_error(Y), rows_error(D), rows_error(DIAG), number_error(limit_line)):
        if error:
            return error
    (dr, dc), (gr, gc) = as_floats(D).shape, as_floats(DIAG).shape
    if dc != gr or gc != dc or m != dr or as_floats(Y).size != m:
        return ValueError
    if any(not 0 <= j < m for j in lock):
        return IndexError
    return "path or IndexError"


@given(junk, junk, junk, junk, st.one_of(st.integers(), junk), st.one_of(floats, junk), junk)
def test_lars_on_anything(X, Y, D, DIAG, t, limit_line, lock):
    error = lars_error(X, Y, D, DIAG, limit_line, lock)
    call = lambda: quorvel.Lars(X, Y, D, DIAG, t, limit_line, lock)  # noqa: E731
    if error == "path or IndexError":
        outcome(call, IndexError)
    else:
        named(call, error)


def ranking(m):
    return st.lists(st.tuples(st.integers(-1, m), floats), max_size=m + 1)


@given(st.integers(1, 4).flatmap(lambda m: st.tuples(
    hnp.arrays(np.float64, (m,), elements=floats), hnp.arrays(np.float64, (m, m), elements=floats), ranking(m),
    st.one_of(st.none(), ranking(m)))), floats, st.integers(-1, 4), layouts)
def test_recon_r_on_any_candidates(arrays, limit_line, K, how):
    x, M, beta, rbc = arrays
    out = outcome(lambda: quorvel.recon_fault_diagnosis_r(odd_layout(x, how), odd_layout(M, how), limit_line, beta,
                                                          {"K": K}, 0, 0, rbc))
    if out is not None:
        fault, index = out
        assert isinstance(fault, (list, np.ndarray))


@given(st.integers(1, 4).flatmap(lambda m: st.tuples(
    hnp.arrays(np.float64, (m,), elements=floats), hnp.arrays(np.float64, (m, m), elements=floats),
    st.lists(st.integers(-2, m + 1), max_size=m + 1))), layouts)
def test_recon_rl_on_any_index(arrays, how):
    x, M, index = arrays
    out = outcome(lambda: quorvel.recon_fault_diagnosis_r_l(odd_layout(x, how), odd_layout(M, how),
                                                            np.array(index, dtype=np.int64)))
    if out is not None:
        fault, idx = out
        assert fault.shape[0] == x.shape[0]


@given(st.lists(st.one_of(st.text(max_size=6), st.integers(), st.none()), max_size=5))
def test_isnumber_on_any_texts(limits):
    # Each entry is used as a text is: anything else fails as it would there.
    out = outcome(lambda: quorvel.isnumber(limits), DOCUMENTED + (AttributeError,))
    if out is not None:
        assert out is True or out is False
        if all(isinstance(s, str) for s in limits):
            assert out == all(s.replace("-", "").isdigit() for s in limits)


def model(m, K):
    rng = np.random.default_rng(m)
    vec, _ = np.linalg.qr(rng.normal(size=(m, m)))
    return {"Train_X_mean": rng.normal(size=m).tolist(), "Train_X_std": (1 + rng.random(m)).tolist(),
            "featValue": sorted((1 + 3 * rng.random(m)).tolist(), reverse=True), "featVec": vec.tolist(),
            "T2CUL_99": 9.0, "QCUL_99": 2.0, "K": K}


@given(st.integers(2, 4).flatmap(lambda m: st.tuples(
    st.just(m), st.integers(0, m), hnp.arrays(np.float64, st.tuples(st.integers(0, 4), st.just(m)), elements=floats),
    hnp.arrays(np.float64, (m,), elements=floats), st.lists(st.integers(-1, m), max_size=2))),
    st.integers(-1, 5), st.integers(-1, 3),
    st.one_of(st.sampled_from(["FAI", "SPE", "T2", "", "\udc80", "fai"]), st.text(max_size=3)),
    st.one_of(floats, st.sampled_from(["1.0", "x"])), st.booleans(), layouts)
def test_pca_on_any_request(model_case, number_sample, nfv, test_type, limit, original, how):
    m, K, data, low, lock = model_case
    np.random.seed(0)
    out = outcome(lambda: quorvel.pca(model(m, K), lock, odd_layout(data, how), number_sample, nfv,
                                      odd_layout(low, how), odd_layout(low, how), test_type, limit, 1, original))
    if out is not None:
        assert len(out["fdr_variable"]) == m and len(out["far_variable"]) == m
        assert all(math.isnan(v) or 0 <= v <= 1 for v in out["fdr_variable"] + out["far_variable"])


@given(st.tuples(st.integers(0, 6), st.integers(0, 4)).flatmap(lambda s: hnp.arrays(np.float64, s, elements=floats)),
       st.one_of(st.none(), st.integers(-1, 5)), st.one_of(floats, st.just(0.85)), st.one_of(floats, st.just(0.99)),
       layouts)
def test_fit_model_on_any_history(data, K, variance, confidence, how):
    out = outcome(lambda: quorvel.fit_model(odd_layout(data, how), K, variance, confidence))
    if out is not None:
        assert len(out["Train_X_mean"]) == data.shape[1]


@given(st.tuples(st.integers(0, 40), st.integers(0, 4)).flatmap(lambda s: hnp.arrays(np.float64, s, elements=floats)),
       st.one_of(st.none(), st.integers(-1, 5), st.sampled_from(["parallel", "cv"])),
       st.sampled_from(["theory", "cv"]), st.integers(-1, 6), st.one_of(st.integers(-1, 3), st.just("auto")),
       st.sampled_from([0.5, 0.9, 0.99]), layouts)
def test_fit_model_by_any_rule(data, K, limits, folds, lags, confidence, how):
    out = outcome(lambda: quorvel.fit_model(odd_layout(data, how), K, confidence=confidence, limits=limits,
                                            folds=folds, lags=lags))
    if out is not None:
        width = len(out["featValue"])
        assert width % data.shape[1] == 0 and 1 <= out["K"] < width
        if lags == 0 and limits == "theory" and K not in ("parallel", "cv"):
            assert "K_rule" not in out
        else:
            assert len(out["columns"]) == width and width == data.shape[1] * (out["lags"] + 1)
            if out["lags"]:
                scores = quorvel.score(out, odd_layout(data, how), "FAI")
                assert np.isnan(scores[:out["lags"]]).all()


@given(st.tuples(st.integers(0, 30), st.integers(0, 4)).flatmap(lambda s: hnp.arrays(np.float64, s, elements=floats)),
       st.sampled_from(["parallel", "cv", "variance"]), st.one_of(st.none(), st.integers(-1, 4)), st.integers(-1, 6),
       layouts)
def test_select_k_on_any_history(data, method, max_k, folds, how):
    out = outcome(lambda: quorvel.select_k(odd_layout(data, how), method, max_k, folds=folds))
    if out is not None:
        assert 1 <= out["K"] < data.shape[1] and out["method"] == method


@given(st.integers(2, 4).flatmap(lambda m: st.tuples(
    st.just(m), st.integers(0, m), hnp.arrays(np.float64, st.tuples(st.integers(0, 4), st.just(m)), elements=floats))),
    st.one_of(st.sampled_from(["T2", "SPE", "FAI", "\udc80"]), st.text(max_size=3)), layouts)
@pytest.mark.filterwarnings("ignore:.*rows were not scored:RuntimeWarning")
def test_score_on_any_rows(model_case, test_type, how):
    m, K, data = model_case
    out = outcome(lambda: quorvel.score(model(m, K), odd_layout(data, how), test_type))
    if out is not None:
        assert out.shape[0] == data.shape[0]


@given(st.integers(2, 4).flatmap(lambda m: st.tuples(
    st.just(m), st.integers(0, m), hnp.arrays(np.float64, st.tuples(st.integers(0, 4), st.just(m)), elements=floats))),
    st.one_of(st.sampled_from(["T2", "SPE", "FAI", "\udc80"]), st.text(max_size=3)),
    st.sampled_from(["engine", "rbc", "x"]), st.one_of(st.none(), floats), st.one_of(floats, st.just(0.99)), layouts)
@pytest.mark.filterwarnings("ignore:.*rows were not scored:RuntimeWarning")
def test_diagnose_on_any_rows(model_case, test_type, method, limit, confidence, how):
    m, K, data = model_case
    record = dict(model(m, K), FAICUL_99=1.5)
    out = outcome(lambda: quorvel.diagnose(record, odd_layout(data, how), test_type, method=method, limit=limit,
                                           confidence=confidence))
    if out is not None:
        assert out["rbc"].shape == out["isolated"].shape == out["fault"].shape == (data.shape[0], m)
        assert np.array_equal(out["statistic"], quorvel.score(record, data, test_type), equal_nan=True)
        assert not out["isolated"][~out["alarm"]].any()
        # a missing cell, and every cell of a row too empty to score, has no contribution and is never named
        seen = ~out["missing"] & np.isfinite(out["statistic"])[:, None]
        assert np.all(np.isfinite(out["rbc"][seen])) and np.all(out["rbc"][seen] >= 0)
        assert np.all(np.isnan(out["rbc"][~seen])) and not out["isolated"][~seen].any()


# The entry points read their texts with Python's own str methods and reach the services only
# when the request is whole: junk fails on the way, as the same Python steps would.
ENTRY_ERRORS = DOCUMENTED + (AttributeError, quorvel.Error, RuntimeError)
requests = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.text(max_size=6), floats),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(
        st.sampled_from(["pointInfo", "Test_Data", "Model_id", "time", "Test_Type", "Limit_Value", "lock", "name",
                         "limit", "uplow", "condition", "dead", "x"]), inner, max_size=4)),
    max_leaves=12)


@given(requests)
def test_cleanmain_on_any_request(monkeypatch_env, info):
    # The model id is read first, by subscription; with one, the model store's settings are
    # looked for, and there are none.
    if not isinstance(info, dict):
        error = TypeError
    else:
        error = quorvel.InterfaceError if "Model_id" in info else KeyError
    named(lambda: quorvel.cleanmain(info), error)


@given(st.one_of(st.text(max_size=8), junk), st.one_of(st.text(max_size=12), junk), st.one_of(st.integers(), junk))
def test_get_history_value_on_any_arguments(monkeypatch_env, points, time, interval):
    # The texts are split by their own str methods; the first period needs its start and end;
    # then the first request meets a closed port.
    if not isinstance(points, str) or not isinstance(time, str):
        error = AttributeError
    elif "," not in time.split(";")[0]:
        error = IndexError
    else:
        error = ConnectionError
    named(lambda: quorvel.get_history_value(points, time, interval), error)


@pytest.fixture(scope="module")
def monkeypatch_env():
    """No service is reachable: a request that gets that far meets a closed port at once."""
    mp = pytest.MonkeyPatch()
    mp.setenv("QUORVEL_HISTORIAN_HOST", "127.0.0.1")
    mp.setenv("QUORVEL_HISTORIAN_PORT", "9")
    mp.delenv("QUORVEL_DB_HOST", raising=False)
    yield
    mp.undo()
