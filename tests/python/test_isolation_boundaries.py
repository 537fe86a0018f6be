"""The isolation functions where a factorisation and the pseudo-inverse could part: condition
numbers on both sides of where the engine stops trusting its LU and Cholesky factors, and on both
sides of the pseudo-inverse's own cut-off; exactly collinear variables, a zero variable, a 1x1
zero. Every expectation comes from numpy (pinv with the same cut-off, lstsq) or by hand."""
import numpy as np
import pytest

import quorvel
from reference_pca import lars as lars_reference
from reference_pca import recon_search, recon_system

INF = float("inf")


def with_condition(rng, n, cond):
    """A symmetric positive definite n x n matrix with eigenvalues log-spaced from 1 to 1/cond."""
    q, _ = np.linalg.qr(rng.normal(size=(n, n)))
    return (q * np.logspace(0, -np.log10(cond), n)) @ q.T


def pinv_solution(x, m, s):
    ke, kv = recon_system(x, m, s)
    f = np.linalg.pinv(ke, rcond=1e-15) @ kv
    out = np.zeros(len(x))
    out[s] = f[s]
    return out, ke


# condition numbers of the set's equations from far inside the fast range to past the cut-off
CONDITIONS = [1e2, 1e6, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13]


def assert_search_matches(x, m, ranked, atol):
    # the backward search over a range of limits picks numpy's set and fault
    for limit in (1e-3, 1.0, 10.0, 1e3):
        want, want_set = recon_search(x, m, limit, ranked, 0)
        fault, found = quorvel.recon_fault_diagnosis_r(x, m, limit, ranked, {"K": 0}, None, None)
        assert found.tolist() == want_set
        if want is not None:
            np.testing.assert_allclose(fault[:, 0], want, atol=atol)


@pytest.mark.parametrize("cond", CONDITIONS)
@pytest.mark.parametrize("seed", range(4))
def test_given_set_across_the_condition_range(cond, seed):
    rng = np.random.default_rng(seed)
    n = 7
    m = with_condition(rng, n, cond)
    x = rng.normal(size=n)
    # every variable (the set's condition is m's), or five of them
    s = list(range(n)) if seed % 2 == 0 else sorted(rng.choice(n, size=5, replace=False).tolist())
    want, ke = pinv_solution(x, m, s)
    fault, found = quorvel.recon_fault_diagnosis_r_l(x, m, np.array(s))
    assert found.tolist() == s
    # both sides carry the rounding of a solve at this condition number, no more
    scale = np.linalg.cond(ke) * 1e-14 * (1 + np.abs(want).max())
    np.testing.assert_allclose(fault[:, 0], want, atol=scale)


@pytest.mark.parametrize("cond", CONDITIONS)
@pytest.mark.parametrize("seed", range(4))
def test_backward_search_across_the_condition_range(cond, seed):
    rng = np.random.default_rng(10 + seed)
    n = 8
    m = with_condition(rng, n, cond)
    x = rng.normal(size=n) * 3
    ranked = [(int(v), float(8 - k)) for k, v in enumerate(rng.permutation(n)[:6])]
    # limits between the statistics of the nested sets, so that the search stops at each depth
    stats = []
    order = [v for v, _ in ranked]
    for size in range(6, 0, -1):
        f, _ = pinv_solution(x, m, order[:size])
        r = x - f
        stats.append(r @ m @ r)
    stats = np.sort(stats)
    for limit in [stats[0] / 2, *((stats[1:] + stats[:-1]) / 2), stats[-1] * 2]:
        want, want_set = recon_search(x, m, limit, ranked, 1)
        fault, found = quorvel.recon_fault_diagnosis_r(x, m, limit, ranked, {"K": 1}, None, None)
        assert found.tolist() == want_set
        if want is None:
            assert fault == []
        else:
            _, ke = pinv_solution(x, m, want_set)
            scale = np.linalg.cond(ke) * 1e-14 * (1 + np.abs(want).max())
            np.testing.assert_allclose(fault[:, 0], want, atol=scale)


@pytest.mark.parametrize("tiny", [1e-17, 1e-20, 0.0])
def test_given_set_past_the_cut_off_takes_the_minimum_norm_solution(tiny):
    # one direction of the set's equations below 1e-15 of the largest: dropped, as numpy drops it
    rng = np.random.default_rng(3)
    q, _ = np.linalg.qr(rng.normal(size=(5, 5)))
    m = (q * np.array([1.0, 0.8, 0.5, 0.3, tiny])) @ q.T
    x = rng.normal(size=5)
    s = [0, 1, 2, 3, 4]
    want, ke = pinv_solution(x, m, s)
    sv = np.linalg.svd(ke, compute_uv=False)
    assert sv[-1] <= 1e-15 * sv[0] and sv[-2] > 1e-3 * sv[0]  # the case is what it claims
    fault, _ = quorvel.recon_fault_diagnosis_r_l(x, m, s)
    np.testing.assert_allclose(fault[:, 0], want, atol=1e-9)


def test_exactly_collinear_variables():
    # variables 1 and 3 are the same measurement: their rows and columns of m are equal
    rng = np.random.default_rng(4)
    a = rng.normal(size=(5, 8))
    a[3] = a[1]
    m = a @ a.T
    x = rng.normal(size=5)
    for s in ([1, 3], [0, 1, 3], [0, 1, 2, 3, 4]):
        want, _ = pinv_solution(x, m, s)
        fault, _ = quorvel.recon_fault_diagnosis_r_l(x, m, s)
        np.testing.assert_allclose(fault[:, 0], want, atol=1e-9)
    # the search passes over every set that holds both (determinant 0), as numpy's gate does
    assert_search_matches(x, m, [(1, 5.0), (3, 4.0), (0, 3.0), (2, 2.0)], atol=1e-9)


def test_zero_variable():
    # variable 2 has no variance: a zero row and column, a zero diagonal entry
    rng = np.random.default_rng(5)
    a = rng.normal(size=(5, 7))
    a[2] = 0.0
    m = a @ a.T
    x = rng.normal(size=5)
    for s in ([2], [0, 2], [0, 1, 2, 4]):
        want, _ = pinv_solution(x, m, s)
        fault, _ = quorvel.recon_fault_diagnosis_r_l(x, m, s)
        assert fault[2, 0] == 0.0
        np.testing.assert_allclose(fault[:, 0], want, atol=1e-12)
    assert_search_matches(x, m, [(2, 5.0), (0, 4.0), (4, 3.0)], atol=1e-12)


def test_one_by_one_zero():
    fault, found = quorvel.recon_fault_diagnosis_r_l(np.array([1.5]), np.zeros((1, 1)), [0])
    assert fault.tolist() == [[0.0]] and found.tolist() == [0]
    # its equations are [1] f = 0: accepted as soon as the statistic (0) is below the limit
    fault, found = quorvel.recon_fault_diagnosis_r(np.array([1.5]), np.zeros((1, 1)), 1.0, [(0, 1.0)], {"K": 0},
                                                   None, None)
    assert fault.tolist() == [[0.0]] and found.tolist() == [0]
    fault, found = quorvel.recon_fault_diagnosis_r(np.array([1.5]), np.zeros((1, 1)), 0.0, [(0, 1.0)], {"K": 0},
                                                   None, None)
    assert fault == [] and found.size == 0
    # LARS on a zero statistic: no correlation, no direction, the zero path
    zero = np.zeros((1, 1))
    beta, mse = quorvel.Lars(zero, [2.0], zero, np.eye(1), 50000, -1.0, [])
    assert beta.tolist() == [[0.0]] and mse == [0.0]


def gram_with_condition(rng, n, m, cond):
    """X (n x m) whose Gram matrix has condition number cond."""
    u, _ = np.linalg.qr(rng.normal(size=(n, m)))
    v, _ = np.linalg.qr(rng.normal(size=(m, m)))
    return (u * np.logspace(0, -np.log10(cond) / 2, m)) @ v.T


@pytest.mark.parametrize("cond", CONDITIONS)
@pytest.mark.parametrize("seed", range(3))
def test_lars_across_the_condition_range(cond, seed):
    # M = X^T X; the path up to the direct step at m - 1 actives against numpy's pseudo-inverse
    rng = np.random.default_rng(20 + seed)
    n, m = 12, 7
    x = gram_with_condition(rng, n, m, cond)
    y = rng.normal(size=m) * 3
    beta, mse = quorvel.Lars(x, y, x.T, np.eye(n), 50000, -INF, [m - 1])
    want = lars_reference(x, y, x.T, np.eye(n), -INF, [m - 1])
    assert beta.shape == want.shape
    scale = cond * 1e-13 * (1 + np.abs(want).max())
    np.testing.assert_allclose(beta, want, atol=scale)
    for k, q in enumerate(mse):
        r = y - beta[k]
        assert q == pytest.approx(r @ x.T @ x @ r, rel=1e-9, abs=1e-12)


def test_lars_exactly_collinear_and_zero_columns():
    # column 4 is twice column 1, column 5 is zero: the Gram matrix of an active set holding
    # both collinear columns is singular, as is any holding the zero one
    rng = np.random.default_rng(6)
    x = rng.normal(size=(10, 6))
    x[:, 4] = 2.0 * x[:, 1]
    x[:, 5] = 0.0
    y = rng.normal(size=6) * 3
    y[[1, 4]] += 4.0
    beta, mse = quorvel.Lars(x, y, x.T, np.eye(10), 50000, -INF, [])
    want = lars_reference(x, y, x.T, np.eye(10), -INF, [])
    rows = beta.shape[0]
    assert rows >= 3
    # the rows both define, before the step that is undefined (0/0) in exact arithmetic
    np.testing.assert_allclose(beta[:rows - 1], want[:rows - 1], atol=1e-9)
    assert np.all(beta[:, 5] == 0)


@pytest.mark.parametrize("m", [20, 40])
def test_long_paths_and_deep_searches_against_numpy(m):
    # many joins on one factor, and searches over many nested sets from one factorisation
    rng = np.random.default_rng(m)
    n = m + 10
    x = rng.normal(size=(n, m)) + 0.5 * rng.normal(size=(n, 1))  # correlated columns
    y = rng.normal(size=m) * 3
    beta, _ = quorvel.Lars(x, y, x.T, np.eye(n), 50000, -INF, [m - 1])
    want = lars_reference(x, y, x.T, np.eye(n), -INF, [m - 1])
    np.testing.assert_allclose(beta, want, atol=1e-9 * (1 + np.abs(want).max()))

    mm = x.T @ x / n
    sample = rng.normal(size=m) * 2
    ranked = [(int(v), float(m - k)) for k, v in enumerate(rng.permutation(m)[: m - 2])]
    order = [v for v, _ in ranked]
    stats = []
    for size in (m - 4, m // 2):
        f, _ = pinv_solution(sample, mm, order[:size])
        r = sample - f
        stats.append(r @ mm @ r)
    for limit in [s * 1.01 for s in stats] + [s * 0.99 for s in stats]:
        want_f, want_set = recon_search(sample, mm, limit, ranked, 2)
        fault, found = quorvel.recon_fault_diagnosis_r(sample, mm, limit, ranked, {"K": 2}, None, None)
        assert found.tolist() == want_set
        if want_f is not None:
            np.testing.assert_allclose(fault[:, 0], want_f, atol=1e-9 * (1 + np.abs(want_f).max()))
