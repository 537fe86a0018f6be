import os

import numpy as np
import pytest

import quorvel
from reference_pca import pca_reference

KEYS = ["k", "fdr_variable", "far_variable", "Reconstruction_precision", "error_data"]


def hand_model(**extra):
    """Three variables, loadings the identity: T2 = y0^2 / 4, SPE = y1^2 + y2^2 for k = 1."""
    model = {
        "Train_X_mean": [10.0, 20.0, 30.0],
        "Train_X_std": [2.0, 1.0, 0.5],
        "featValue": [4.0, 1.0, 0.25],
        "featVec": np.eye(3).tolist(),
        "T2CUL_99": 10.0,
        "QCUL_99": 2.0,
        "K": 1,
    }
    model.update(extra)
    return model


def call(model, data, low, high, test_type="T2", limit=1.0, k=1, nfv=1, lock=(), **kw):
    return quorvel.pca(model, list(lock), data, 0, nfv, low, high, test_type, limit, k, **kw)


def random_model(m, seed, n_train=500):
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(n_train, m)) @ rng.normal(size=(m, m))
    mean, std = A.mean(0), A.std(0)
    w, V = np.linalg.eigh(np.cov(((A - mean) / std).T))
    order = np.argsort(w)[::-1]
    model = {
        "Train_X_mean": mean.tolist(),
        "Train_X_std": std.tolist(),
        "featValue": w[order].tolist(),
        "featVec": V[:, order].tolist(),
        "T2CUL_99": 12.0,
        "QCUL_99": 3.0,
        "K": 2,
        "unused_member": "ignored",
    }
    return model, A


# ---------------------------------------------------------------- hand-checked evaluations


def test_t2_hand_case_rates_and_precision():
    # Scaled rows (1,0,0), (-0.5,1,1), (0,-1,-2), (-3,0,0); variable 0 gets exactly 3 (6 / std 2).
    # T2 with k = 1 sees only y0: LARS removes all of y0 whenever y0^2/4 >= 1, which the fourth
    # row (y0 = -3 + 3 = 0) never reaches. So var 0 is named in 3 of 4 rows, nothing else is, and
    # its error is the row's own deviation (2, -1, 0) or, undetected, minus the fault (-6).
    data = [[12.0, 20.0, 30.0], [9.0, 21.0, 30.5], [10.0, 19.0, 29.0], [4.0, 20.0, 30.0]]
    r = call(hand_model(), data, [6.0, 0, 0], [6.0, 0, 0], "T2", 1.0, 1)
    assert list(r) == KEYS
    assert r["k"] == 1
    assert r["fdr_variable"] == [0.75, 0.0, 0.0]
    assert r["far_variable"] == [0.0, 0.0, 0.0]
    assert r["Reconstruction_precision"] == [2.25, 0.0, 0.0]
    assert r["error_data"] == [[2.0, -1.0, 0.0, -6.0], [0.0] * 4, [0.0] * 4]


def test_spe_hand_case_false_alarm_closed_gate_and_direct_reconstruction():
    # SPE with k = 1: M = diag(0, 1, 1), determinant 0, so the gate stays closed. Variable 2 gets 3.
    # Row 0 (0,0,0): only var 2 out, reconstructed directly -> exact, no error.
    # Row 1 (0,1,0.5): LARS takes var 2 then var 1 -> (0, 1, 3.5); two variables, gate closed, kept:
    #   a false alarm on var 1 (score 1 / (3 - 1 + 1e-4)) and errors (0, 1, 0.25).
    # Row 2 (0,0,-3): the fault cancels the row, SPE 0, nothing named; error on var 2 is -1.5.
    data = [[10.0, 20.0, 30.0], [10.0, 21.0, 30.25], [10.0, 20.0, 28.5]]
    r = call(hand_model(), data, [0, 0, 1.5], [0, 0, 1.5], "SPE", 1.0, 1)
    assert r["fdr_variable"] == [0.0, 0.0, 0.667]  # 2/3
    assert r["far_variable"] == [0.0, 0.0, round((1 / 2.0001) / 3, 3)]
    assert r["far_variable"][2] == 0.167
    assert r["Reconstruction_precision"] == [0.0, 0.333, 0.583]
    assert r["error_data"] == [[0.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.25, -1.5]]


def test_fai_backward_search_reads_K_only_when_it_runs():
    # FAI: M = diag(1/40.0001, 1/2, 1/2), determinant well above 1e-15, so a set of more than
    # para_length (1) variables goes to the backward search, which needs K.
    one_var = [[10.0, 20.0, 30.0]]            # only the faulted variable out: direct reconstruction
    two_vars = [[10.0, 20.0, 30.0], [10.0, 24.0, 30.0]]  # second row: var 1 out as well
    no_k = hand_model()
    del no_k["K"]
    r = call(no_k, one_var, [0, 0, 1.5], [0, 0, 1.5], "FAI", 1.0, 1)
    assert r["fdr_variable"] == [0.0, 0.0, 1.0]
    with pytest.raises(KeyError) as e:
        call(no_k, two_vars, [0, 0, 1.5], [0, 0, 1.5], "FAI", 1.0, 1)
    assert e.value.args == ("K",)
    # and T2 never needs it
    call(no_k, two_vars, [0, 0, 1.5], [0, 0, 1.5], "T2", 1.0, 1)


def test_K_beyond_the_machine_range_bounds_every_set_out():
    data = [[10.0, 20.0, 30.0], [10.0, 24.0, 30.0], [11.0, 23.0, 31.0]]
    none_eligible = call(hand_model(K=3), data, [0, 0, 1.5], [0, 0, 1.5], "FAI", 1.0, 1)
    assert call(hand_model(K=10**30), data, [0, 0, 1.5], [0, 0, 1.5], "FAI", 1.0, 1) == none_eligible


@pytest.mark.parametrize("K", ["1", 1, 1.7, True])
def test_K_integer_conversion(K):
    data = [[10.0, 20.0, 30.0], [10.0, 24.0, 30.0], [11.0, 23.0, 31.0]]
    base = call(hand_model(K=1), data, [0, 0, 1.5], [0, 0, 1.5], "FAI", 1.0, 1)
    assert call(hand_model(K=K), data, [0, 0, 1.5], [0, 0, 1.5], "FAI", 1.0, 1) == base


@pytest.mark.parametrize("K, error", [("1.5", ValueError), (None, TypeError), ([1], TypeError)])
def test_K_that_does_not_convert_fails_where_used(K, error):
    data = [[10.0, 20.0, 30.0], [10.0, 24.0, 30.0]]
    with pytest.raises(error):
        call(hand_model(K=K), data, [0, 0, 1.5], [0, 0, 1.5], "FAI", 1.0, 1)


def test_no_faulted_variable_gives_integer_zeros():
    data = [[10.0, 20.0, 30.0], [11.0, 19.0, 31.0]]
    r = call(hand_model(), data, [0, 0, 0], [5, 5, 5], "SPE", 1.0, 1, nfv=0)
    assert r["fdr_variable"] == [0, 0, 0] and r["far_variable"] == [0, 0, 0]
    assert all(type(v) is int for v in r["fdr_variable"] + r["far_variable"])
    assert all(type(v) is float for v in r["Reconstruction_precision"])


def test_every_variable_faulted_has_zero_false_alarms():
    data = [[10.0, 20.0, 30.0], [11.0, 19.0, 31.0]]
    r = call(hand_model(), data, [2, 1, 0.5], [4, 2, 1], "FAI", 0.5, 1, nfv=3)
    assert r["far_variable"] == [0.0, 0.0, 0.0]
    assert all(type(v) is float for v in r["far_variable"])


def test_a_single_draw_applies_to_every_faulted_variable_with_the_first_bounds():
    # Equal bounds on var 0 (4 -> 2 scaled), other bounds wide: with one draw per row every
    # faulted variable receives the first one's 2.0 scaled. The limit is out of reach, so
    # nothing is named and each error is minus the injected fault in engineering units.
    data = [[10.0, 20.0, 30.0]]
    r = call(hand_model(), data, [4.0, 1.0, 1.0], [4.0, 9.0, 9.0], "T2", 100.0, 3, nfv=1)
    assert r["fdr_variable"] == [0.0, 0.0, 0.0]
    assert r["error_data"] == [[-4.0], [-2.0], [-1.0]]


# ---------------------------------------------------------------- against an independent implementation


@pytest.mark.parametrize("test_type, limit", [("FAI", 1.0), ("SPE", 2.0), ("T2", 6.0)])
@pytest.mark.parametrize("m, nfault", [(6, 2), (12, 4)])
def test_matches_numpy_reference(test_type, limit, m, nfault):
    model, A = random_model(m, seed=m)
    data = A[:150]
    std = np.asarray(model["Train_X_std"])
    low = np.zeros(m)
    high = np.zeros(m)
    low[:nfault] = 2 * std[:nfault]
    high[:nfault] = 5 * std[:nfault]
    lock = [m - 1]
    args = (model, lock, data, 0, nfault, low.tolist(), high.tolist(), test_type, limit, 3)
    np.random.seed(7)
    ref = pca_reference(*args)
    np.random.seed(7)
    got = quorvel.pca(*args)
    assert list(got) == KEYS
    assert got["fdr_variable"] == ref["fdr_variable"]
    assert got["far_variable"] == ref["far_variable"]
    np.testing.assert_allclose(got["Reconstruction_precision"], ref["Reconstruction_precision"], atol=1.01e-3)
    np.testing.assert_allclose(got["error_data"], ref["error_data"], atol=1.01e-3)


# ---------------------------------------------------------------- rows with missing values


def holed(m=6, seed=6):
    """A model, 150 of its rows with 4 cells missing in rows 3, 50, 51 and 149, and their bounds."""
    model, A = random_model(m, seed=seed)
    data = A[:150].copy()
    data[[3, 50, 51, 149], [0, 4, 2, m - 1]] = np.nan
    std = np.asarray(model["Train_X_std"])
    low, high = np.zeros(m), np.zeros(m)
    low[:2], high[:2] = 2 * std[:2], 5 * std[:2]
    return model, data, low.tolist(), high.tolist()


LEFT_OUT = (r"^4 of 150 rows of Data_origin were left out of the simulation: they have missing values \(NaN\); "
            r"146 rows were used$")


@pytest.mark.parametrize("test_type, limit", [("FAI", 1.0), ("SPE", 2.0), ("T2", 6.0)])
def test_rows_with_missing_values_are_left_out_of_the_simulation_and_said(test_type, limit):
    """The evaluation of rows with holes is that of the complete rows alone (the same draws, so the
    same bits; against the numpy reference too), said in a warning and in the result."""
    model, data, low, high = holed()
    complete = data[~np.isnan(data).any(axis=1)]
    np.random.seed(7)
    ref = pca_reference(model, [5], complete, 0, 2, low, high, test_type, limit, 3)
    np.random.seed(7)
    alone = quorvel.pca(model, [5], complete, 0, 2, low, high, test_type, limit, 3)
    np.random.seed(7)
    with pytest.warns(RuntimeWarning, match=LEFT_OUT):
        got = quorvel.pca(model, [5], data, 0, 2, low, high, test_type, limit, 3)
    assert list(got) == KEYS + ["rows_used", "rows_missing"]
    assert got == dict(alone, rows_used=146, rows_missing=4)
    assert got["fdr_variable"] == ref["fdr_variable"] and len(got["error_data"][0]) == 146
    np.testing.assert_allclose(got["error_data"], ref["error_data"], atol=1.01e-3)
    # drawn from the complete rows when the rows are resampled
    np.random.seed(8)
    drawn = quorvel.pca(model, [5], complete, 40, 2, low, high, test_type, limit, 3, original_data=True)
    np.random.seed(8)
    with pytest.warns(RuntimeWarning, match=LEFT_OUT):
        got = quorvel.pca(model, [5], data, 40, 2, low, high, test_type, limit, 3, original_data=True)
    assert got == dict(drawn, rows_used=146, rows_missing=4)
    assert not np.isnan(got["test_data"]).any()


def test_missing_modes_of_the_simulation():
    model, data, low, high = holed()
    args = (model, [], data, 0, 1, low, high, "SPE", 2.0, 3)
    # raise: the first missing cell in row order is named
    with pytest.raises(ValueError, match="^row 3 of the data has a value that is not finite in column 0$"):
        quorvel.pca(*args, missing="raise")
    # nan: the rows go in as they are, and the isolation of such a row fails, as it always did
    with pytest.raises(IndexError):
        quorvel.pca(*args, missing="nan")
    # complete rows: the same result in every mode, with nothing added
    complete = data[~np.isnan(data).any(axis=1)]
    results = []
    for mode in ("estimate", "nan", "raise"):
        np.random.seed(3)
        results.append(quorvel.pca(model, [], complete, 0, 1, low, high, "SPE", 2.0, 3, missing=mode))
    assert results[0] == results[1] == results[2] and list(results[0]) == KEYS
    # an infinite cell is refused by name unless the rows go in as they are
    inf = complete.copy()
    inf[9, 1] = -np.inf
    inf[20, 3] = np.nan
    for mode in ("estimate", "raise"):
        with pytest.raises(ValueError, match="^row 9 of the data has a value that is not finite in column 1$"):
            quorvel.pca(model, [], inf, 0, 1, low, high, "SPE", 2.0, 3, missing=mode)
    with pytest.raises(ValueError, match=r"^every one of the 2 rows of Data_origin has a missing value \(NaN\): "
                                         r"no row is left to simulate$"):
        quorvel.pca(model, [], data[[3, 50]], 0, 1, low, high, "SPE", 2.0, 3)
    with pytest.raises(ValueError, match="^missing must be 'estimate', 'nan' or 'raise', got None$"):
        quorvel.pca(*args, missing=None)
    # keyword only: the positional count is the one it always was
    with pytest.raises(TypeError, match=r"^pca\(\) takes at most 11 positional arguments \(12 given\)$"):
        quorvel.pca(*args, False, "nan")
    # a failure at an earlier step still comes first
    bad = dict(model)
    del bad["Train_X_std"]
    with pytest.raises(KeyError, match="Train_X_std"):
        quorvel.pca(bad, [], data, 0, 1, low, high, "SPE", 2.0, 3, missing="raise")


def test_resampling_draws_rows_first_and_returns_test_data():
    model, A = random_model(5, seed=3)
    data = A[:40]
    std = np.asarray(model["Train_X_std"])
    low = [3 * std[0], 0, 0, 0, 0]
    high = [6 * std[0], 0, 0, 0, 0]
    np.random.seed(11)
    ref = pca_reference(model, [], data, 60, 1, low, high, "FAI", 1.0, 2, original_data=True)
    np.random.seed(11)
    got = quorvel.pca(model, [], data, 60, 1, low, high, "FAI", 1.0, 2, original_data=True)
    assert list(got) == KEYS + ["test_data"]
    np.random.seed(11)
    rows = np.random.randint(0, 40, 60)
    assert got["test_data"] == np.round(data[rows].T, 3).tolist()
    assert got["fdr_variable"] == ref["fdr_variable"]
    assert got["far_variable"] == ref["far_variable"]
    np.testing.assert_allclose(got["error_data"], ref["error_data"], atol=1.01e-3)
    # and the generator has advanced by exactly the rows and the 60 fault sizes
    np.random.seed(11)
    np.random.randint(0, 40, 60)
    np.random.random_sample(60)
    after = np.random.random_sample()
    np.random.seed(11)
    quorvel.pca(model, [], data, 60, 1, low, high, "FAI", 1.0, 2, original_data=True)
    assert np.random.random_sample() == after


# ---------------------------------------------------------------- reproducibility and threads


@pytest.fixture
def threads(monkeypatch):
    def set_threads(n):
        monkeypatch.setenv("QUORVEL_THREADS", str(n))
    return set_threads


@pytest.mark.parametrize("test_type", ["FAI", "SPE", "T2"])
def test_same_seed_same_result_for_any_thread_count(threads, test_type):
    model, A = random_model(14, seed=5, n_train=3000)
    std = np.asarray(model["Train_X_std"])
    low = np.zeros(14)
    high = np.zeros(14)
    low[[1, 4, 9]] = 2 * std[[1, 4, 9]]
    high[[1, 4, 9]] = 6 * std[[1, 4, 9]]
    args = (model, [0], A, 0, 3, low.tolist(), high.tolist(), test_type, 3.0, 4)
    results = []
    for n in (1, 3, 16):
        threads(n)
        np.random.seed(2024)
        results.append(quorvel.pca(*args))
    assert results[0] == results[1] == results[2]
    np.random.seed(2025)
    assert quorvel.pca(*args) != results[0]


def test_first_failing_row_decides_the_error(threads):
    # Rows from 1500 on have variable 1 out as well, so the backward search runs there and
    # needs the missing K; a NaN in row 700 fails that row's isolation first.
    no_k = hand_model()
    del no_k["K"]
    data = np.tile([10.0, 20.0, 30.0], (3000, 1))
    data[1500:, 1] = 24.0
    bad = data.copy()
    bad[700, 2] = np.nan
    for n in (1, 8):
        threads(n)
        with pytest.raises(KeyError):
            call(no_k, data, [0, 0, 1.5], [0, 0, 1.5], "FAI", 1.0, 1)
        with pytest.raises(IndexError):  # the row goes into the simulation as it is
            call(no_k, bad, [0, 0, 1.5], [0, 0, 1.5], "FAI", 1.0, 1, missing="nan")
        call(no_k, data[:1500], [0, 0, 1.5], [0, 0, 1.5], "FAI", 1.0, 1)


def test_draws_in_batches_continue_numpys_stream_and_a_failing_generator_is_an_error(threads, monkeypatch):
    # The magnitudes are taken from numpy in several calls while the rows run; together they
    # are the one stream a single call gives, and a failing call ends the evaluation.
    model, A = random_model(6, seed=9, n_train=30000)
    low = [0.0, 1.0, 0.0, 0.0, 2.0, 0.0]
    high = [0.0, 3.0, 0.0, 0.0, 5.0, 0.0]
    real = np.random.random_sample
    sizes = []
    monkeypatch.setattr(np.random, "random_sample", lambda n: sizes.append(n) or real(n))
    threads(4)
    np.random.seed(8)
    r = quorvel.pca(model, [], A, 0, 2, low, high, "T2", 3.0, 2)
    after = real()
    assert len(sizes) > 1 and sum(sizes) == 2 * 30000
    np.random.seed(8)
    assert r == pca_reference(model, [], A, 0, 2, low, high, "T2", 3.0, 2)
    assert real() == after

    def failing(n):
        if len(sizes) == 2:
            raise RuntimeError("generator gone")
        sizes.append(n)
        return real(n)

    for n in (1, 4):
        threads(n)
        sizes.clear()
        monkeypatch.setattr(np.random, "random_sample", failing)
        with pytest.raises(RuntimeError, match="generator gone"):
            quorvel.pca(model, [], A, 0, 2, low, high, "T2", 3.0, 2)
        monkeypatch.setattr(np.random, "random_sample", lambda n: [0.5] * (n - 1))
        with pytest.raises(TypeError, match="random_sample"):
            quorvel.pca(model, [], A, 0, 2, low, high, "T2", 3.0, 2)
    monkeypatch.undo()
    np.random.seed(8)
    assert quorvel.pca(model, [], A, 0, 2, low, high, "T2", 3.0, 2) == r


# ---------------------------------------------------------------- arguments and preparation


def test_arguments_by_keyword_and_k_as_received():
    data = [[12.0, 20.0, 30.0], [9.0, 21.0, 30.5]]
    by_pos = call(hand_model(), data, [6.0, 0, 0], [6.0, 0, 0], "T2", 1.0, 1)
    by_kw = quorvel.pca(k=1, Limit_value=1.0, Test_type="T2", high_f=[6.0, 0, 0], low_f=[6.0, 0, 0],
                        number_fault_variable=1, number_sample="unused", Data_origin=data, LockVariable=[],
                        model=hand_model(), original_data=False)
    assert by_kw == by_pos
    assert call(hand_model(), data, [6.0, 0, 0], [6.0, 0, 0], "T2", 1.0, np.int64(1))["k"] == 1


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,) * 9, {}, "pca() takes at least 10 positional arguments (9 given)"),
    ((1,) * 12, {}, "pca() takes at most 11 positional arguments (12 given)"),
    ((1,) * 10, {"foo": 1}, "pca() got an unexpected keyword argument 'foo'"),
    ((1,) * 10, {"k": 1}, "pca() got multiple values for keyword argument 'k'"),
])
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        quorvel.pca(*args, **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("k_given, k_same", [(3, 3), (7, 3), (10**30, 3), (-2, 1), (-1, 2), (-10**30, 0), (0, 0)])
def test_k_is_a_leading_columns_bound(k_given, k_same):
    data = [[12.0, 21.0, 30.0], [9.0, 21.0, 31.5], [10.0, 17.0, 29.0]]
    a = call(hand_model(), data, [6.0, 2.0, 0], [6.0, 2.0, 0], "FAI", 1.0, k_given, nfv=2)
    b = call(hand_model(), data, [6.0, 2.0, 0], [6.0, 2.0, 0], "FAI", 1.0, k_same, nfv=2)
    del a["k"], b["k"]
    assert a == b


@pytest.mark.parametrize("limit", [1.5, "1.5", " 1.5 ", np.float32(1.5)])
def test_limit_value_by_float_conversion(limit):
    data = [[12.0, 21.0, 30.0], [9.0, 21.0, 31.5]]
    assert call(hand_model(), data, [6.0, 0, 0], [6.0, 0, 0], "SPE", limit, 1) == \
        call(hand_model(), data, [6.0, 0, 0], [6.0, 0, 0], "SPE", 1.5, 1)


@pytest.mark.parametrize("test_type", ["spe", "fai", 5, None, "T2", "anything"])
def test_other_test_types_select_t2(test_type):
    data = [[12.0, 21.0, 30.0], [9.0, 21.0, 31.5]]
    assert call(hand_model(), data, [6.0, 0, 0], [6.0, 0, 0], test_type, 1.0, 2) == \
        call(hand_model(), data, [6.0, 0, 0], [6.0, 0, 0], "T2", 1.0, 2)


def test_number_sample_is_not_read_without_original_data():
    data = [[12.0, 21.0, 30.0]]
    r = quorvel.pca(hand_model(), [], data, object(), 1, [6.0, 0, 0], [6.0, 0, 0], "T2", 1.0, 1)
    assert "test_data" not in r


@pytest.mark.parametrize("key", ["Train_X_std", "Train_X_mean", "featValue", "featVec", "T2CUL_99", "QCUL_99"])
def test_missing_model_member_is_a_key_error_naming_it(key):
    model = hand_model()
    del model[key]
    with pytest.raises(KeyError) as e:
        call(model, [[10.0, 20.0, 30.0]], [6.0, 0, 0], [6.0, 0, 0], "T2", 1.0, 1)
    assert e.value.args == (key,)


LINALG = np.linalg.LinAlgError


@pytest.mark.parametrize("change, call_kw, error", [
    ({"featValue": [-1.0, 1.0, 1.0]}, {}, LINALG),        # no Cholesky factor of the T2 part
    ({"T2CUL_99": -1.0}, {}, LINALG),                     # nor of the combined index
    ({"QCUL_99": 0.0}, {}, LINALG),                       # singular diag(II)
    ({}, {"low": [6.0, 0]}, ValueError),                  # bounds of the wrong length
    ({}, {"data": [[1.0, 2.0]]}, ValueError),             # data of the wrong width
    ({}, {"data": np.zeros((0, 3))}, ZeroDivisionError),  # no rows
    ({}, {"nfv": 2}, IndexError),                         # more sizes than faulted variables
    ({}, {"nfv": 10**30}, IndexError),
    ({}, {"nfv": 0}, ValueError),                         # no size for a faulted variable
    ({}, {"k": 1.5}, TypeError),
    ({}, {"k": None}, TypeError),
    ({}, {"limit": "high"}, ValueError),
    ({}, {"limit": None}, TypeError),
    ({"featVec": [[1.0, 0.0, 0.0]] * 2}, {}, ValueError),  # loadings neither m x m nor usable
])
def test_failures_are_python_exceptions(change, call_kw, error):
    kw = {"data": [[12.0, 20.0, 30.0], [9.0, 21.0, 30.5]], "low": [6.0, 0, 0], "high": [6.0, 0, 0],
          "k": 1, "limit": 1.0, "nfv": 1}
    kw.update(call_kw)
    with pytest.raises(error):
        call(hand_model(**change), kw["data"], kw["low"], kw["high"], "T2", kw["limit"], kw["k"], nfv=kw["nfv"])


NO_ROWS = np.zeros((0, 3))


@pytest.mark.parametrize("data, number_sample, original_data, nfv, error, message", [
    (NO_ROWS, 0, False, 1, ZeroDivisionError, "^Data_origin has no rows: there is nothing to evaluate$"),
    ([[12.0, 20.0, 30.0]], 0, True, 1, ZeroDivisionError, "^number_sample is 0: original_data=True evaluates"),
    (NO_ROWS, 0, True, 1, ZeroDivisionError, "^number_sample is 0"),
    (NO_ROWS, 5, True, 1, ValueError, r"^Data_origin has no rows to draw number_sample=5 rows from \(original_data=True\)$"),
    ([[12.0, 20.0, 30.0]], 0, False, 2, IndexError,
     r"^number_fault_variable is 2, more than the 1 variables given a fault \(the non-zero entries of low_f\)$"),
], ids=["no rows", "no samples", "no samples of no rows", "samples of no rows", "more sizes than faults"])
def test_an_evaluation_with_nothing_to_do_names_the_argument(data, number_sample, original_data, nfv, error, message):
    with pytest.raises(error, match=message):
        quorvel.pca(hand_model(), [], data, number_sample, nfv, [6.0, 0, 0], [6.0, 0, 0], "T2", 1.0, 1,
                    original_data=original_data)


def test_zero_retained_eigenvalue_still_evaluates():
    data = [[12.0, 20.0, 30.0]]
    r = call(hand_model(featValue=[0.0, 1.0, 1.0]), data, [6.0, 0, 0], [6.0, 0, 0], "T2", 1.0, 1)
    assert r["fdr_variable"] == [1.0, 0.0, 0.0]


def test_result_has_m_lists_of_n_entries_when_m_exceeds_n():
    r = call(hand_model(), [[12.0, 20.0, 30.0]], [6.0, 0, 0], [6.0, 0, 0], "SPE", 1.0, 1)
    for key in ["fdr_variable", "far_variable", "Reconstruction_precision"]:
        assert type(r[key]) is list and len(r[key]) == 3
    assert type(r["error_data"]) is list and [len(x) for x in r["error_data"]] == [1, 1, 1]
    assert all(type(x) is list for x in r["error_data"])


def test_result_rounds_half_to_even():
    # Unit scaling, zero data, nothing named: each error is minus its injected fault exactly.
    model = hand_model(Train_X_std=[1.0, 1.0, 1.0], Train_X_mean=[0.0, 0.0, 0.0])
    r = call(model, [[0.0, 0.0, 0.0]], [0.0625, 0.0635, 0], [0.0625, 0.0635, 0], "T2", 100.0, 1, nfv=2)
    assert r["error_data"] == [[-0.062], [-0.064], [0.0]]
    assert r["Reconstruction_precision"] == [0.062, 0.064, 0.0]


def test_large_results_share_floats_with_exact_reference_counts(threads):
    # Enough entries for the lists to be filled on several threads; a column of large values
    # needs objects of its own, the rest shares one object per value.
    import sys
    from collections import Counter

    model, A = random_model(14, seed=4, n_train=6000)
    data = np.array(A)
    data[:, 3] = 1e5 + data[:, 3]
    model["Train_X_mean"][3] += 1e5
    std = np.asarray(model["Train_X_std"])
    low = [0.0] * 14
    low[5] = 3 * std[5]
    results = []
    for n in (1, 6):
        threads(n)
        np.random.seed(3)
        results.append(quorvel.pca(model, [], data, 6000, 1, low, low, "FAI", 1.0, 4, original_data=True))
    assert results[0] == results[1]
    np.random.seed(3)
    rows = np.random.randint(0, 6000, 6000)
    assert results[1]["test_data"] == np.round(data[rows].T, 3).tolist()

    r = results[1]
    entries = [x for key in ("fdr_variable", "far_variable", "Reconstruction_precision") for x in r[key]]
    entries += [x for key in ("error_data", "test_data") for col in r[key] for x in col]
    occurrences = Counter(id(x) for x in entries)
    objects = {id(x): x for x in entries}
    del entries
    assert len(objects) < 14 * 6000
    # every object is held by its entries plus the same few references of this loop
    extra = {sys.getrefcount(o) - occurrences[i] for i, o in objects.items()}
    assert len(extra) == 1 and 0 < extra.pop() <= 4
    del results, r, objects


@pytest.mark.parametrize("layout", ["transposed view", "every other row", "reversed", "integers", "lists"])
def test_data_in_any_layout_gives_the_same_result(layout):
    model, A = random_model(5, seed=8)
    base = np.round(A[:80] * 4)  # whole numbers, so the integer form holds the same values
    reference, data = {
        "transposed view": (base, np.ascontiguousarray(base.T).T),
        "every other row": (base, np.repeat(base, 2, axis=0)[::2]),
        "reversed": (np.ascontiguousarray(base[::-1]), base[::-1]),
        "integers": (base, base.astype(np.int64)),
        "lists": (base, base.tolist()),
    }[layout]
    std = np.asarray(model["Train_X_std"])
    low = [3 * std[0], 0, 0, 2 * std[3], 0]
    high = [5 * std[0], 0, 0, 4 * std[3], 0]
    results = []
    for d in (reference, data):
        np.random.seed(21)
        results.append(quorvel.pca(model, [], d, 30, 2, low, high, "SPE", 2.0, 2, original_data=True))
    assert results[0] == results[1]


def test_ctrl_c_ends_a_long_evaluation(threads, ctrl_c):
    import time

    model, A = random_model(14, seed=6, n_train=2000)
    data = np.tile(A, (100, 1))  # 200 000 rows: seconds of work on one thread
    std = np.asarray(model["Train_X_std"])
    low = [0.0] * 14
    low[2] = 3 * std[2]
    threads(1)
    timer = ctrl_c(0.2)
    start = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        quorvel.pca(model, [], data, 0, 1, low, low, "FAI", 1.0, 4)
    elapsed = time.perf_counter() - start
    timer.join()
    np.random.seed(0)
    start = time.perf_counter()
    quorvel.pca(model, [], data[:20000], 0, 1, low, low, "FAI", 1.0, 4)
    tenth = time.perf_counter() - start
    assert elapsed < 0.2 + 3 * tenth  # well before the whole run (about ten tenths)
