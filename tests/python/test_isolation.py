"""The isolation algorithms from Python: min_pos, Lars and the two reconstructions."""
import math

import numpy as np
import pytest
from sklearn.linear_model import lars_path

import quorvel

INF = float("inf")
NAN = float("nan")


# ------------------------------------------------------------------ min_pos

@pytest.mark.parametrize(
    "table, value, rows, cols",
    [
        ([[3, 1], [1, -2], [0, 1]], 1.0, [0, 1, 2], [1, 0, 1]),  # ties, row-major
        ([[0, -1], [-2, 0]], 0.0, [0, 0, 1, 1], [0, 1, 0, 1]),  # all <= 0, largest 0
        ([[-1, -3], [-2, -5]], 0.0, [0, 0, 1, 1], [0, 1, 0, 1]),  # all negative
        ([[INF, -INF], [2, 0]], 2.0, [1], [0]),
        ([[5.0]], 5.0, [0], [0]),
    ],
)
def test_min_pos_table(table, value, rows, cols):
    got = quorvel.min_pos(np.array(table, dtype=float))
    assert got == (value, rows, cols)
    assert type(got[0]) is float and all(type(i) is int for i in got[1] + got[2])


def test_min_pos_nan_finds_no_entry():
    v, rows, cols = quorvel.min_pos(np.array([[1.0, NAN], [-1.0, 2.0]]))
    assert math.isnan(v) and rows == [] and cols == []


def test_min_pos_changes_a_float64_array_in_place():
    t = np.array([[3.0, 1.0], [1.0, -2.0]])
    quorvel.min_pos(t)
    assert t.tolist() == [[3.0, 1.0], [1.0, 3.0]]
    # a strided view of a larger array is changed where it stands
    big = np.array([[-1.0, 9.0, 4.0], [2.0, 9.0, 0.0]])
    view = big[:, ::2]
    assert quorvel.min_pos(view) == (2.0, [1], [0])
    assert big.tolist() == [[4.0, 9.0, 4.0], [2.0, 9.0, 4.0]]


@pytest.mark.parametrize("table", [[[3, -1]], np.array([[3, -1]]), np.array([[3, -1]], dtype=np.float32)])
def test_min_pos_converts_other_inputs_and_leaves_them(table):
    before = np.array(table).copy()
    assert quorvel.min_pos(table) == (3.0, [0, 0], [0, 1])
    assert np.array_equal(np.array(table), before)


@pytest.mark.parametrize("table", [np.zeros((0, 2)), np.array([1.0, 2.0]), "abc"])
def test_min_pos_refuses_tables_without_entries_or_rows(table):
    with pytest.raises(ValueError):
        quorvel.min_pos(table)


def test_min_pos_read_only_array():
    t = np.array([[1.0, -1.0]])
    t.flags.writeable = False
    with pytest.raises(ValueError):
        quorvel.min_pos(t)


# ------------------------------------------------------------------ Lars

def statistic_factors(rng, m, p=None):
    """Factors of a PCA-like statistic: D with orthonormal columns, DIAG positive, X^T X = D DIAG D^T."""
    p = p or m
    q, _ = np.linalg.qr(rng.normal(size=(m, m)))
    d = q[:, :p]
    diag = np.diag(rng.uniform(0.5, 3.0, size=p))
    x = (d @ np.linalg.cholesky(diag)).T
    return x, d, diag


def test_lars_hand_traced_identity_case():
    eye = np.eye(3)
    beta, mse = quorvel.Lars(eye, np.array([3.0, 1.0, 0.5]), eye, eye, 50000, 0.1, [])
    assert mse == [10.25, 2.25, 0.25]
    assert beta.dtype == np.float64 and beta.shape == (3, 3)
    np.testing.assert_allclose(beta, [[0, 0, 0], [2, 0, 0], [3, 1, 0]], atol=1e-15)


R2 = math.sqrt(2.0)


@pytest.mark.parametrize(
    "y, lock, limit, rows, mse",
    [
        # |c| ties at the largest on the first step: the smaller index joins; the other tied
        # variable's step length is 0, which is not positive, so variable 0 (gamma 2) is next
        ([1.0, 3.0, -3.0], [], 5.0, [[0, 0, 0], [0, 2, 0]], [19.0, 11.0]),
        # step-table tie between row 0 (second column) and row 1 (first column): the earlier
        # candidate, variable 1, joins; the direct step then moves it
        ([4.0, -1.0, 1.0], [], 0.5, [[0, 0, 0], [3, 0, 0], [4, -1, 0]], [18.0, 3.0, 1.0]),
        # ties at gamma 2 in rows 0 and 1 of the table: variable 1 joins; variable 2, tied at
        # the largest correlation after that step, has a zero step length and is passed over
        ([4.0, 2.0, 2.0, 1.0], [], 0.5, [[0, 0, 0, 0], [2, 0, 0, 0], [3, 1, 0, 0]], [25.0, 13.0]),
        # the only nonzero correlation is locked: C = 0, index 0 (locked) joins with sign 0,
        # no equiangular direction exists and the zero path is returned
        ([5.0, 0.0, 0.0], [0], 0.5, [[0, 0, 0]], [25.0]),
    ],
)
def test_lars_hand_traced_edge_cases(y, lock, limit, rows, mse):
    m = len(y)
    eye = np.eye(m)
    beta, got_mse = quorvel.Lars(eye, np.array(y), eye, eye, 50000, limit, lock)
    np.testing.assert_allclose(beta[: len(rows)], rows, atol=1e-14)
    np.testing.assert_allclose(got_mse[: len(mse)], mse, atol=1e-14)


@pytest.mark.parametrize("seed", range(8))
def test_lars_path_agrees_with_least_angle_regression(seed):
    # With M = X^T X the correlations are those of the columns of X with the residual of X·Y,
    # so the path is least-angle regression of X·Y on X up to the direct step at m - 1 actives.
    rng = np.random.default_rng(seed)
    m, n = 9, 30
    x = rng.normal(size=(n, m))
    y = rng.normal(size=m) * 3
    beta, mse = quorvel.Lars(x, y, x.T, np.eye(n), 50000, -INF, [])
    _, _, coefs = lars_path(x, x @ y, method="lar")
    np.testing.assert_allclose(beta[1 : m - 1], coefs.T[1 : m - 1], rtol=1e-9, atol=1e-9)
    # and the defining property: every active variable at the largest correlation
    for k in range(1, m - 1):
        c = np.abs(x.T @ x @ (y - beta[k]))
        active = beta[k] != 0
        np.testing.assert_allclose(c[active], c.max(), rtol=1e-9)
    # limit never reached, no lock: the stale index is appended again and beta has m + 1 rows
    assert beta.shape == (m + 1, m) and len(mse) == m
    for k, q in enumerate(mse):
        r = y - beta[k]
        assert q == pytest.approx(r @ x.T @ x @ r, rel=1e-9)


@pytest.mark.parametrize("seed", range(6))
def test_lars_limit_is_strict(seed):
    rng = np.random.default_rng(100 + seed)
    x, d, diag = statistic_factors(rng, 8)
    y = rng.normal(size=8) * 4
    full_beta, full_mse = quorvel.Lars(x, y, d, diag, 50000, -INF, [])
    j = 3
    beta, mse = quorvel.Lars(x, y, d, diag, 50000, np.nextafter(full_mse[j], INF), [])
    assert mse == full_mse[: j + 1] and np.array_equal(beta, full_beta[: j + 1])
    beta, mse = quorvel.Lars(x, y, d, diag, 50000, full_mse[j], [])  # equal: goes on
    assert len(mse) > j + 1


def test_lars_sample_already_in_limit():
    eye = np.eye(4)
    beta, mse = quorvel.Lars(eye, np.full(4, 0.1), eye, eye, 50000, 1.0, [])
    assert beta.tolist() == [[0.0] * 4] and mse == [pytest.approx(0.04)]


@pytest.mark.parametrize("seed", range(10))
@pytest.mark.parametrize("lock", [[0], [1, 4], [0, 2, 5]])
def test_lars_locked_variables(seed, lock):
    rng = np.random.default_rng(seed)
    m = 7
    x, d, diag = statistic_factors(rng, m, 5)
    y = rng.normal(size=m) * 3
    y[lock] *= 10  # the locked variables carry the largest correlations
    beta, mse = quorvel.Lars(x, y, d, diag, 50000, -INF, lock)
    assert len(mse) == m - len(lock) and beta.shape == (m - len(lock) + 1, m)
    assert np.all(beta[:, lock] == 0)
    assert np.all(np.isfinite(beta))
    first = np.flatnonzero(beta[1])
    assert len(first) == 1 and first[0] not in lock
    c = d @ diag @ d.T @ y
    c[lock] = 0
    assert first[0] == np.argmax(np.abs(c))


def test_lars_all_correlations_zero_returns_the_zero_path():
    # Y in the null space of M: C = 0, no equiangular direction exists
    d = np.array([[1.0], [-1.0]])
    beta, mse = quorvel.Lars(d.T, [1.0, 1.0], d, np.eye(1), 50000, -1.0, [])
    assert beta.tolist() == [[0.0, 0.0]] and mse == [0.0]


def test_lars_identical_columns_end_at_the_undefined_step():
    # columns 0 and 1 of X equal: their step lengths are 0/0 once one of them is active
    x = np.array([[1.0, 1.0, 0.0], [2.0, 2.0, 1.0], [0.0, 0.0, 3.0]])
    beta, mse = quorvel.Lars(x, [2.0, 2.0, 0.3], x.T, np.eye(3), 50000, -1.0, [])
    assert beta.tolist() == [[0.0, 0.0, 0.0]] and len(mse) == 1


def test_lars_t_is_ignored_and_keywords_work():
    rng = np.random.default_rng(5)
    x, d, diag = statistic_factors(rng, 5)
    y = rng.normal(size=5)
    a = quorvel.Lars(x, y, d, diag, 50000, 0.5, [2])
    b = quorvel.Lars(LockVariable=[2], limit_line=0.5, t=None, DIAG=diag, D=d, Y=y, X=x)
    assert np.array_equal(a[0], b[0]) and a[1] == b[1]


@pytest.mark.parametrize(
    "args, error",
    [
        ((np.eye(3)[0], [1, 2, 3], np.eye(3), np.eye(3)), ValueError),  # X not 2-D
        ((np.eye(3), [1, 2], np.eye(3), np.eye(3)), ValueError),  # Y too short
        ((np.eye(3), [1, 2, 3], np.eye(2), np.eye(2)), ValueError),  # D rows != m
        ((np.eye(3), [1, 2, 3], np.eye(3), np.eye(2)), ValueError),  # DIAG not p x p
        ((np.eye(3), [1, 2, 3], np.eye(3), "x"), ValueError),
    ],
)
def test_lars_shape_errors(args, error):
    with pytest.raises(error):
        quorvel.Lars(*args, 50000, 0.0, [])


@pytest.mark.parametrize("lock, error", [([3], IndexError), ([-1], IndexError), ([0.5], IndexError), (None, TypeError)])
def test_lars_lock_errors(lock, error):
    eye = np.eye(3)
    with pytest.raises(error):
        quorvel.Lars(eye, [1, 2, 3], eye, eye, 50000, 0.0, lock)


def test_lars_as_many_locks_as_variables_takes_no_step():
    eye = np.eye(2)
    beta, mse = quorvel.Lars(eye, "not read", "not read", None, 0, 0.0, [0, 9])
    assert beta.tolist() == [[0.0, 0.0]] and mse == []


@pytest.mark.parametrize("y", [[NAN, 1.0, 1.0], [INF, 1.0, 1.0]])
def test_lars_non_finite_sample(y):
    # NaN correlations (0 * inf in the product too): no index is at the largest one
    eye = np.eye(3)
    with pytest.raises(IndexError):
        quorvel.Lars(eye, y, eye, eye, 50000, 0.0, [])


# ------------------------------------------------------------------ reconstruction

X3 = np.array([3.0, 0.1, 0.2])
RANKED = [(0, 0.9), (2, 0.5), (1, 0.1)]


@pytest.mark.parametrize(
    "limit, column, index",
    [(1.0, [3, 0, 0], [0]), (0.03, [3, 0, 0.2], [0, 2]), (0.0, None, [])],
)
def test_backward_search_worked_example(limit, column, index):
    fault, found = quorvel.recon_fault_diagnosis_r(X3, np.eye(3), limit, RANKED, {"K": 0}, None, None)
    if column is None:
        assert fault == []
    else:
        assert fault.shape == (3, 1) and fault.dtype == np.float64
        np.testing.assert_allclose(fault[:, 0], column, atol=1e-15)
    assert found.ndim == 1 and found.dtype.kind == "i" and found.tolist() == index


@pytest.mark.parametrize(
    "index, column", [([0], [1.5, 0.0]), ([0, 1], [1.0, 1.0]), ([1], [0.0, 1.5])]
)
def test_given_set_worked_example(index, column):
    fault, found = quorvel.recon_fault_diagnosis_r_l(np.array([1.0, 1.0]), np.array([[2.0, 1.0], [1.0, 2.0]]), index)
    np.testing.assert_allclose(fault[:, 0], column, atol=1e-15)
    assert found.tolist() == index


def spd(rng, n, rank=None):
    a = rng.normal(size=(n, rank or n))
    return a @ a.T, a


@pytest.mark.parametrize("seed", range(10))
def test_magnitudes_minimise_the_statistic_over_the_set(seed):
    rng = np.random.default_rng(seed)
    n = 8
    m, a = spd(rng, n)
    x = rng.normal(size=n)
    s = sorted(rng.choice(n, size=1 + seed % 5, replace=False).tolist())
    fault, found = quorvel.recon_fault_diagnosis_r_l(x, m, np.array(s))
    # r m r^T = |r a|^2: least squares of a^T f_S against a^T x over the set's variables
    ref, *_ = np.linalg.lstsq(a.T[:, s], a.T @ x, rcond=None)
    np.testing.assert_allclose(fault[s, 0], ref, rtol=1e-8, atol=1e-10)
    assert np.all(np.delete(fault[:, 0], s) == 0)
    # the backward search reports the same magnitudes for an accepted set
    ranked = [(i, 10.0 - k) for k, i in enumerate(s)]
    r = x - fault[:, 0]
    t = r @ m @ r
    fault_r, found_r = quorvel.recon_fault_diagnosis_r(x, m, np.nextafter(t, INF), ranked, {"K": 0}, 1, 2)
    assert found_r.tolist()[: len(s)] == s[: len(found_r)]
    if len(found_r) == len(s):
        np.testing.assert_allclose(fault_r, fault, rtol=1e-12, atol=1e-14)


def test_search_edge_cases():
    m = np.eye(6)
    x = np.array([5.0, 4.0, 3.0, 2.0, 1.0, 0.0])
    five = [(0, 5.0), (1, 4.0), (2, 3.0), (3, 2.0), (4, 1.0)]
    r = quorvel.recon_fault_diagnosis_r
    # five candidates, n = 6, K = 2: the search starts with four variables; all pass
    fault, found = r(x, m, 1e9, five, {"K": 2}, None, None)
    assert found.tolist() == [0]
    # four variables leave exactly 1 = limit: a failure, and the first eligible candidate ends the run
    assert r(x, m, 1.0, five, {"K": 2}, None, None)[0] == []
    # the whole ranked set fails although a smaller one would pass
    fault, found = r(x, m, 0.5, [(4, 1.0), (5, 0.5)], {"K": 0}, None, None)
    assert fault == [] and found.tolist() == []
    # ranking order, not index order; equal scores keep input order
    fault, found = r(x, m, 43.0, [(3, 1.0), (1, 1.0), (2, 2.0)], {"K": 0}, None, None)
    assert found.tolist() == [2, 3]
    # rbc gives the order, beta_value the count
    rbc = [(4, 0.1), (1, 0.9), (0, 0.5)]
    fault, found = r(x, m, 26.0, [(0, 1.0), (2, 1.0)], {"K": 0}, None, None, rbc)
    assert found.tolist() == [1, 0]
    fault, found = r(x, m, 26.0, [(0, 1.0), (2, 1.0)], {"K": 0}, None, None, rbc=None)
    assert found.tolist() == [0, 2]


@pytest.mark.parametrize("limit, found", [(0.5, [0, 1, 2]), (2.0, [0])])
def test_ineligible_candidate_neither_ends_the_run_nor_changes_the_result(limit, found):
    # {0, 1} has a singular system (det 0) while {0, 1, 2} and {0} are regular;
    # {0, 1, 2} reconstructs x exactly (statistic 0), {0} leaves a statistic of 1
    m = np.array([[1.0, 1.0, 1.0], [1.0, 1.0, 0.0], [0.0, 1.0, 1.0]])
    ranked = [(0, 3.0), (1, 2.0), (2, 1.0)]
    fault, got = quorvel.recon_fault_diagnosis_r(np.ones(3), m, limit, ranked, {"K": 0}, None, None)
    assert got.tolist() == found


def test_search_ignores_spe_recon_and_m_spe():
    rng = np.random.default_rng(3)
    m, _ = spd(rng, 5)
    x = rng.normal(size=5) * 3
    ranked = [(4, 3.0), (1, 2.0), (2, 1.0)]
    a = quorvel.recon_fault_diagnosis_r(x, m, 5.0, ranked, {"K": 1}, None, None)
    b = quorvel.recon_fault_diagnosis_r(x, m, 5.0, ranked, {"K": 1}, np.eye(5), "anything")
    assert type(a[0]) is type(b[0]) and np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])


def test_empty_ranking_computes_nothing():
    fault, found = quorvel.recon_fault_diagnosis_r("not read", "not read", 1.0, [], {"K": 0}, None, None)
    assert fault == [] and found.size == 0


def test_singular_or_small_determinant_set_is_passed_over():
    # columns 0 and 1 of m proportional: the pair's equations are singular (determinant 0)
    m = np.array([[1.0, 2.0, 0.0], [2.0, 4.0, 0.0], [0.0, 0.0, 1.0]])
    x = np.ones(3)
    fault, found = quorvel.recon_fault_diagnosis_r(x, m, 1e9, [(0, 2.0), (1, 1.0)], {"K": 0}, None, None)
    assert found.tolist() == [0]
    # the given-set form solves it all the same: minimum-norm solution
    fault, found = quorvel.recon_fault_diagnosis_r_l(x, m, [0, 1])
    np.testing.assert_allclose(fault[:, 0], [0.6, 1.2, 0.0], atol=1e-12)
    # a negative determinant fails the gate too: [[1, 2], [2, 1]] relative entries
    m = np.array([[1.0, 2.0], [2.0, 1.0]])
    fault, found = quorvel.recon_fault_diagnosis_r([1.0, 1.0], m, 1e9, [(0, 2.0), (1, 1.0)], {"K": 0}, None, None)
    assert found.tolist() == [0]


def test_zero_diagonal_variable_gets_zero_magnitude():
    m = np.diag([1.0, 0.0, 2.0])
    fault, found = quorvel.recon_fault_diagnosis_r_l(np.array([1.0, 5.0, 1.0]), m, [1, 2])
    assert fault[:, 0].tolist() == [0.0, 0.0, 1.0]


@pytest.mark.parametrize(
    "model, error",
    [({}, KeyError), ({"K": "abc"}, ValueError), ({"K": None}, TypeError), (None, TypeError)],
)
def test_model_k_errors_come_first(model, error):
    with pytest.raises(error):
        quorvel.recon_fault_diagnosis_r("bad", "bad", 1.0, RANKED, model, None, None)


@pytest.mark.parametrize("k, found", [("2", [0]), (2.7, [0]), (True, [0, 2, 1][:1])])
def test_model_k_is_converted_like_int(k, found):
    _, got = quorvel.recon_fault_diagnosis_r(X3, np.eye(3), 1.0, RANKED, {"K": k}, None, None)
    assert got.tolist() == found


def test_given_set_edge_cases():
    m = np.eye(4)
    x = np.array([1.0, 2.0, 3.0, 4.0])
    fault, found = quorvel.recon_fault_diagnosis_r_l(x, m, [])
    assert fault.tolist() == [[0.0]] * 4 and found.size == 0
    fault, found = quorvel.recon_fault_diagnosis_r_l(x, m, np.array([2, 2, 0]))
    assert fault[:, 0].tolist() == [1.0, 0.0, 3.0, 0.0] and found.tolist() == [2, 2, 0]
    fault, _ = quorvel.recon_fault_diagnosis_r_l(x, m, [0, 1, 2, 3])  # no size limit
    assert fault[:, 0].tolist() == x.tolist()
    with pytest.raises(AttributeError):
        quorvel.recon_fault_diagnosis_r_l(x, m, (0, 1))


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: quorvel.recon_fault_diagnosis_r_l(np.ones(3), np.eye(2), [0]), ValueError),
        (lambda: quorvel.recon_fault_diagnosis_r_l(np.ones(3), np.eye(3), [3]), IndexError),
        (lambda: quorvel.recon_fault_diagnosis_r_l(np.ones(3), np.eye(3), [-1]), IndexError),
        (lambda: quorvel.recon_fault_diagnosis_r_l(np.ones(2), [[NAN, 0], [0, 1]], [0]), np.linalg.LinAlgError),
        (lambda: quorvel.recon_fault_diagnosis_r(np.ones(3), np.eye(2), 1.0, RANKED, {"K": 0}, 0, 0), ValueError),
        (lambda: quorvel.recon_fault_diagnosis_r(np.ones(2), np.eye(2), 1.0, RANKED, {"K": 0}, 0, 0), IndexError),
        (lambda: quorvel.recon_fault_diagnosis_r(X3, np.eye(3), 1.0, [(0, "a"), (1, 2.0)], {"K": 0}, 0, 0), TypeError),
    ],
)
def test_reconstruction_errors(call, error):
    with pytest.raises(error):
        call()


def test_non_finite_sample_gives_ieee_values():
    fault, found = quorvel.recon_fault_diagnosis_r_l(np.array([NAN, 1.0]), np.eye(2), [1])
    assert math.isnan(fault[1, 0]) and fault[0, 0] == 0.0
    fault, found = quorvel.recon_fault_diagnosis_r(np.array([INF, 1.0]), np.eye(2), 1.0, [(1, 1.0)], {"K": 0}, 0, 0)
    assert fault == []


def test_documentation_and_annotations():
    assert quorvel.recon_fault_diagnosis_r.__doc__ == "基于重构的故障诊断,重构故障<=3,或者是直接用于fai后的spe重构\n    "
    assert quorvel.recon_fault_diagnosis_r_l.__doc__ == "基于重构的故障诊断,重构故障>3\n    "
    assert quorvel.recon_fault_diagnosis_r_l.__annotations__ == {"fault_index": "list"}
