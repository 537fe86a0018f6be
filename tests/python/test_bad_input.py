"""Bad input to every function ends in a Python exception (or IEEE values), never a crash.

Every case runs in this process: a crash or an abort inside the extension kills the whole
test run, which is the failure these tests exist to catch.
"""
import math

import numpy as np
import pytest

import quorvel

NAN, INF = float("nan"), float("inf")
LINALG = np.linalg.LinAlgError
EYE = np.eye(3)
X3 = np.array([3.0, 0.1, 0.2])
RANKED = [(0, 0.9), (2, 0.5), (1, 0.1)]


class Opaque:
    pass


class Untruthful:
    """A text look-alike whose digit test gives a value without a truth value."""

    def replace(self, old, new):
        return self

    def isdigit(self):
        return np.array([True, False])


def hand_model(**change):
    model = {"Train_X_mean": [10.0, 20.0, 30.0], "Train_X_std": [2.0, 1.0, 0.5], "featValue": [4.0, 1.0, 0.25],
             "featVec": np.eye(3).tolist(), "T2CUL_99": 10.0, "QCUL_99": 2.0, "K": 1}
    model.update(change)
    return model


# Valid calls; a case replaces one argument.
DEFAULT = object()


def call_min_pos(X=((1.0, 2.0), (3.0, -1.0))):
    return quorvel.min_pos(np.array(X) if isinstance(X, tuple) else X)


def call_lars(X=EYE, Y=(1.0, 2.0, 3.0), D=EYE, DIAG=EYE, t=50000, limit_line=0.5, LockVariable=()):
    return quorvel.Lars(X, list(Y) if isinstance(Y, tuple) else Y, D, DIAG, t, limit_line,
                        list(LockVariable) if isinstance(LockVariable, tuple) else LockVariable)


def call_r(x=X3, m=EYE, limit_line=1.0, beta_value=RANKED, model=DEFAULT, rbc=None):
    return quorvel.recon_fault_diagnosis_r(x, m, limit_line, beta_value, {"K": 0} if model is DEFAULT else model,
                                           0, 0, rbc)


def call_rl(x=X3, m=EYE, fault_index=DEFAULT):
    return quorvel.recon_fault_diagnosis_r_l(x, m, np.array([0, 2]) if fault_index is DEFAULT else fault_index)


def call_pca(model=DEFAULT, LockVariable=(), Data_origin=((12.0, 20.0, 30.0), (9.0, 21.0, 30.5)), number_sample=0,
             number_fault_variable=1, low_f=(6.0, 0, 0), high_f=(6.0, 0, 0), Test_type="FAI", Limit_value=1.0, k=1,
             original_data=False, **missing):
    def plain(v):
        return [list(r) for r in v] if isinstance(v, tuple) and v and isinstance(v[0], tuple) else \
            list(v) if isinstance(v, tuple) else v
    return quorvel.pca(hand_model() if model is DEFAULT else model, plain(LockVariable), plain(Data_origin),
                       number_sample, number_fault_variable, plain(low_f), plain(high_f), Test_type, Limit_value, k,
                       original_data, **missing)


TRAIN = np.random.default_rng(0).standard_normal((20, 3)) @ np.array([[1.0, 0.5, 0.2], [0, 1, 0.3], [0, 0, 1]])


def call_fit(data=TRAIN, K=None, variance=0.85, confidence=0.99, limits="theory", folds=5, lags=0, level=0.9,
             filter=1.0):
    return quorvel.fit_model(data, K=K, variance=variance, confidence=confidence, limits=limits, folds=folds,
                             lags=lags, level=level, filter=filter)


def call_select_k(data=TRAIN, method="cv", max_k=None, folds=5):
    return quorvel.select_k(data, method, max_k, folds=folds)


def call_score(model=DEFAULT, data=((12.0, 20.0, 30.0), (9.0, 21.0, 30.5)), test_type="FAI"):
    return quorvel.score(hand_model() if model is DEFAULT else model, data, test_type)


def call_document(model=DEFAULT, points=("a", "b", "c"), locked=(1,)):
    return quorvel.model_document(hand_model() if model is DEFAULT else model,
                                  list(points) if isinstance(points, tuple) else points, locked)


# ------------------------------------------------------------------ outcomes other than errors

def zero_path(rows_of_mse):
    def check(out):
        beta, mse = out
        assert beta.shape == (1, 3) and not beta.any() and len(mse) == rows_of_mse
    return check


def full_path(out):
    beta, mse = out
    assert beta.shape == (3, 3) and np.isfinite(beta).all() and len(mse) == 3


def min_pos_is(value, rows, cols):
    def check(out):
        got, r, c = out
        assert (math.isnan(got) and math.isnan(value)) or got == value
        assert (r, c) == (rows, cols)
    return check


def nothing_accepted(out):
    fault, index = out
    assert fault == [] and index.tolist() == []


def nan_at(rows):
    def check(out):
        fault, _ = out
        assert fault.shape == (3, 1)
        assert [i for i in range(3) if math.isnan(fault[i, 0])] == rows
    return check


def evaluates(out):
    assert list(out)[:5] == ["k", "fdr_variable", "far_variable", "Reconstruction_precision", "error_data"]


CASES = {
    # ---- min_pos: a 2-D table with entries
    "min_pos/None": (lambda: call_min_pos(None), ValueError),
    "min_pos/text": (lambda: call_min_pos("abc"), ValueError),
    "min_pos/dict": (lambda: call_min_pos({}), TypeError),
    "min_pos/object": (lambda: call_min_pos(Opaque()), TypeError),
    "min_pos/empty": (lambda: call_min_pos(np.zeros((0, 2))), ValueError),
    "min_pos/empty list": (lambda: call_min_pos([]), ValueError),
    "min_pos/0-d": (lambda: call_min_pos(np.array(1.0)), ValueError),
    "min_pos/1-d": (lambda: call_min_pos(np.ones(2)), ValueError),
    "min_pos/3-d": (lambda: call_min_pos(np.ones((2, 2, 2))), ValueError),
    "min_pos/ragged": (lambda: call_min_pos([[1.0, 2.0], [3.0]]), ValueError),
    "min_pos/keyword": (lambda: quorvel.min_pos(X=np.ones((1, 1))), TypeError),
    "min_pos/NaN": (lambda: call_min_pos(np.array([[NAN, 1.0]])), min_pos_is(NAN, [], [])),
    "min_pos/NaN max": (lambda: call_min_pos(np.array([[-1.0, NAN]])), min_pos_is(NAN, [], [])),
    "min_pos/inf": (lambda: call_min_pos(np.array([[INF, 2.0]])), min_pos_is(2.0, [0], [1])),
    "min_pos/-inf": (lambda: call_min_pos(np.array([[-INF, -1.0]])), min_pos_is(0.0, [0, 0], [0, 1])),
    "min_pos/all inf": (lambda: call_min_pos(np.full((1, 2), INF)), min_pos_is(INF, [0, 0], [0, 1])),

    # ---- Lars: shapes
    "Lars/X None": (lambda: call_lars(X=None), ValueError),
    "Lars/X text": (lambda: call_lars(X="abc"), ValueError),
    "Lars/X dict": (lambda: call_lars(X={}), TypeError),
    "Lars/X object": (lambda: call_lars(X=Opaque()), TypeError),
    "Lars/X 0-d": (lambda: call_lars(X=np.array(1.0)), ValueError),
    "Lars/X 1-d": (lambda: call_lars(X=np.ones(3)), ValueError),
    "Lars/X 3-d": (lambda: call_lars(X=np.ones((3, 3, 1))), ValueError),
    "Lars/X too few columns": (lambda: call_lars(X=np.ones((3, 2))), ValueError),
    "Lars/X too many columns": (lambda: call_lars(X=np.eye(4)), ValueError),
    "Lars/X no rows": (lambda: call_lars(X=np.zeros((0, 3))), zero_path(1)),  # no direction: path so far
    "Lars/X no columns": (lambda: call_lars(X=np.zeros((3, 0))), lambda out: (out[0].shape, out[1]) == ((1, 0), [])),
    "Lars/Y None": (lambda: call_lars(Y=None), ValueError),
    "Lars/Y text": (lambda: call_lars(Y="abc"), ValueError),
    "Lars/Y dict": (lambda: call_lars(Y={}), TypeError),
    "Lars/Y short": (lambda: call_lars(Y=(1.0, 2.0)), ValueError),
    "Lars/Y empty": (lambda: call_lars(Y=np.zeros(0)), ValueError),
    "Lars/Y 0-d": (lambda: call_lars(Y=np.array(1.0)), ValueError),
    "Lars/Y 2-d": (lambda: call_lars(Y=EYE), ValueError),
    "Lars/Y 3-d": (lambda: call_lars(Y=np.ones((3, 1, 1))), ValueError),
    "Lars/D rows": (lambda: call_lars(D=np.eye(2), DIAG=np.eye(2)), ValueError),
    "Lars/D 1-d": (lambda: call_lars(D=np.ones(3)), ValueError),
    "Lars/D 3-d": (lambda: call_lars(D=np.ones((3, 3, 1))), ValueError),
    "Lars/DIAG not p x p": (lambda: call_lars(DIAG=np.eye(2)), ValueError),
    "Lars/DIAG wide": (lambda: call_lars(DIAG=np.ones((3, 4))), ValueError),
    "Lars/DIAG None": (lambda: call_lars(DIAG=None), ValueError),
    "Lars/DIAG object": (lambda: call_lars(DIAG=Opaque()), TypeError),
    # ---- Lars: non-finite values
    "Lars/Y NaN": (lambda: call_lars(Y=(NAN, 1.0, 1.0)), IndexError),  # no index at the largest correlation
    "Lars/Y inf": (lambda: call_lars(Y=(INF, 1.0, 1.0)), IndexError),  # 0 * inf in M.ero
    "Lars/D inf": (lambda: call_lars(D=np.full((3, 3), INF)), IndexError),
    "Lars/DIAG NaN": (lambda: call_lars(DIAG=np.full((3, 3), NAN)), IndexError),
    "Lars/X NaN": (lambda: call_lars(X=np.full((3, 3), NAN)), LINALG),  # SVD of the Gram matrix fails
    "Lars/X overflows": (lambda: call_lars(X=EYE * 1e200), LINALG),
    "Lars/limit NaN": (lambda: call_lars(limit_line=NAN), full_path),  # never below: every step
    "Lars/limit inf": (lambda: call_lars(limit_line=INF), zero_path(1)),
    "Lars/limit -inf": (lambda: call_lars(limit_line=-INF), full_path),
    "Lars/limit text": (lambda: call_lars(limit_line="abc"), TypeError),
    "Lars/limit None": (lambda: call_lars(limit_line=None), TypeError),
    "Lars/t anything": (lambda: call_lars(t=Opaque()), full_path),
    # ---- Lars: lock indices
    "Lars/lock m": (lambda: call_lars(LockVariable=(3,)), IndexError),
    "Lars/lock -1": (lambda: call_lars(LockVariable=(-1,)), IndexError),
    "Lars/lock huge": (lambda: call_lars(LockVariable=(10**30,)), IndexError),
    "Lars/lock -huge": (lambda: call_lars(LockVariable=(-10**30,)), IndexError),
    "Lars/lock 2**63": (lambda: call_lars(LockVariable=(2**63,)), IndexError),
    "Lars/lock int64 max": (lambda: call_lars(LockVariable=(2**63 - 1,)), IndexError),
    "Lars/lock 1.5": (lambda: call_lars(LockVariable=(1.5,)), IndexError),
    "Lars/lock NaN": (lambda: call_lars(LockVariable=(NAN,)), IndexError),
    "Lars/lock text": (lambda: call_lars(LockVariable=("0",)), IndexError),
    "Lars/lock None entry": (lambda: call_lars(LockVariable=(None,)), IndexError),
    "Lars/lock float array": (lambda: call_lars(LockVariable=np.array([1.0])), IndexError),
    "Lars/lock nested": (lambda: call_lars(LockVariable=[[0]]), IndexError),
    "Lars/lock None": (lambda: call_lars(LockVariable=None), TypeError),
    "Lars/lock int": (lambda: call_lars(LockVariable=5), TypeError),
    "Lars/lock numpy int": (lambda: call_lars(LockVariable=(np.int64(1),)), lambda out: len(out[1]) == 2),

    # ---- recon_fault_diagnosis_r
    "r/x None": (lambda: call_r(x=None), ValueError),
    "r/x text": (lambda: call_r(x="abc"), ValueError),
    "r/x dict": (lambda: call_r(x={}), TypeError),
    "r/x short": (lambda: call_r(x=X3[:2]), ValueError),
    "r/x 2-d": (lambda: call_r(x=EYE), ValueError),
    "r/x 3-d": (lambda: call_r(x=np.ones((3, 1, 1))), ValueError),
    "r/x empty": (lambda: call_r(x=np.zeros(0), m=np.zeros((0, 0))), nothing_accepted),  # no set fits in n = 0
    "r/m 1-d": (lambda: call_r(m=np.ones(3)), ValueError),
    "r/m small": (lambda: call_r(m=np.eye(2)), ValueError),
    "r/m wide": (lambda: call_r(m=np.ones((3, 4))), ValueError),
    "r/m tall": (lambda: call_r(m=np.ones((4, 3))), ValueError),
    "r/m 3-d": (lambda: call_r(m=np.ones((3, 3, 1))), ValueError),
    "r/m object": (lambda: call_r(m=Opaque()), TypeError),
    "r/m NaN": (lambda: call_r(m=np.full((3, 3), NAN)), LINALG),
    "r/m inf": (lambda: call_r(m=np.full((3, 3), INF)), LINALG),
    "r/x NaN": (lambda: call_r(x=np.full(3, NAN)), nothing_accepted),  # NaN statistic is never below
    "r/x inf": (lambda: call_r(x=np.full(3, INF)), nothing_accepted),
    "r/limit NaN": (lambda: call_r(limit_line=NAN), nothing_accepted),
    "r/limit text": (lambda: call_r(limit_line="abc"), TypeError),
    "r/limit None": (lambda: call_r(limit_line=None), TypeError),
    "r/index m": (lambda: call_r(beta_value=[(3, 1.0)]), IndexError),
    "r/index -1": (lambda: call_r(beta_value=[(-1, 1.0)]), IndexError),
    "r/index huge": (lambda: call_r(beta_value=[(10**30, 1.0)]), IndexError),
    "r/index 1.5": (lambda: call_r(beta_value=[(1.5, 1.0)]), IndexError),
    "r/index array": (lambda: call_r(beta_value=np.array([[0, 1.0], [2, 0.5]])), IndexError),  # float indices
    "r/pair without score": (lambda: call_r(beta_value=[(0,)]), IndexError),
    "r/score text": (lambda: call_r(beta_value=[(0, "a"), (1, 2.0)]), TypeError),
    "r/pair None": (lambda: call_r(beta_value=[None]), TypeError),
    "r/pairs int": (lambda: call_r(beta_value=5), TypeError),
    "r/pairs None": (lambda: call_r(beta_value=None), TypeError),
    "r/pairs empty": (lambda: call_r(beta_value=[]), nothing_accepted),
    "r/rbc index m": (lambda: call_r(rbc=[(3, 1.0)]), IndexError),
    "r/rbc index -1": (lambda: call_r(rbc=[(-1, 1.0)]), IndexError),
    "r/rbc int": (lambda: call_r(rbc=5), TypeError),
    "r/model None": (lambda: call_r(model=None), TypeError),
    "r/model text": (lambda: call_r(model="abc"), TypeError),
    "r/model without K": (lambda: call_r(model={}), KeyError),
    "r/K text": (lambda: call_r(model={"K": "x"}), ValueError),
    "r/K None": (lambda: call_r(model={"K": None}), TypeError),
    "r/K NaN": (lambda: call_r(model={"K": NAN}), ValueError),
    "r/K inf": (lambda: call_r(model={"K": INF}), OverflowError),
    "r/K huge": (lambda: call_r(model={"K": 10**30}), nothing_accepted),  # no set is small enough

    # ---- recon_fault_diagnosis_r_l
    "r_l/x None": (lambda: call_rl(x=None), ValueError),
    "r_l/x dict": (lambda: call_rl(x={}), TypeError),
    "r_l/x short": (lambda: call_rl(x=X3[:2]), ValueError),
    "r_l/x 3-d": (lambda: call_rl(x=np.ones((3, 1, 1))), ValueError),
    "r_l/m small": (lambda: call_rl(m=np.eye(2)), ValueError),
    "r_l/m wide": (lambda: call_rl(m=np.ones((3, 4))), ValueError),
    "r_l/m tall": (lambda: call_rl(m=np.ones((4, 3))), ValueError),
    "r_l/m 0-d": (lambda: call_rl(m=np.array(1.0)), ValueError),
    "r_l/m text": (lambda: call_rl(m="abc"), ValueError),
    "r_l/m NaN": (lambda: call_rl(m=np.full((3, 3), NAN)), LINALG),
    "r_l/m inf off the diagonal": (lambda: call_rl(m=np.array([[1.0, INF, 0], [0, 1, 0], [0, 0, 1]])), LINALG),
    "r_l/x NaN": (lambda: call_rl(x=np.full(3, NAN)), nan_at([0, 2])),
    "r_l/x empty, empty set": (lambda: call_rl(x=np.zeros(0), m=np.zeros((0, 0)), fault_index=[]),
                               lambda out: out[0].shape == (0, 1) and out[1].size == 0),
    "r_l/x empty": (lambda: call_rl(x=np.zeros(0), m=np.zeros((0, 0)), fault_index=[0]), IndexError),
    "r_l/index m": (lambda: call_rl(fault_index=[3]), IndexError),
    "r_l/index -1": (lambda: call_rl(fault_index=np.array([-1])), IndexError),
    "r_l/index huge": (lambda: call_rl(fault_index=[10**30]), IndexError),
    "r_l/index 1.5": (lambda: call_rl(fault_index=np.array([1.5])), IndexError),
    "r_l/index text": (lambda: call_rl(fault_index=["0"]), IndexError),
    "r_l/index None": (lambda: call_rl(fault_index=[None]), IndexError),
    "r_l/index 2-d": (lambda: call_rl(fault_index=np.array([[0, 1]])), IndexError),
    "r_l/tuple (no copy)": (lambda: call_rl(fault_index=(0,)), AttributeError),
    "r_l/int": (lambda: call_rl(fault_index=5), AttributeError),

    # ---- pca: the model record
    "pca/model None": (lambda: call_pca(model=None), TypeError),
    "pca/model int": (lambda: call_pca(model=5), TypeError),
    "pca/model text": (lambda: call_pca(model="abc"), TypeError),
    "pca/model empty": (lambda: call_pca(model={}), KeyError),
    "pca/featVec 1-d": (lambda: call_pca(model=hand_model(featVec=[1.0, 0, 0])), ValueError),
    "pca/featVec 3-d": (lambda: call_pca(model=hand_model(featVec=np.ones((3, 3, 1)))), ValueError),
    "pca/featVec 4x4": (lambda: call_pca(model=hand_model(featVec=np.eye(4))), ValueError),
    "pca/featVec 3x1": (lambda: call_pca(model=hand_model(featVec=[[1.0], [0.0], [0.0]])), ValueError),
    "pca/featVec empty": (lambda: call_pca(model=hand_model(featVec=np.zeros((0, 0)))), ValueError),
    "pca/featValue longer": (lambda: call_pca(model=hand_model(featValue=[4.0, 1.0, 0.25, 0.1])), ValueError),
    "pca/featValue shorter": (lambda: call_pca(model=hand_model(featValue=[4.0, 1.0])), ValueError),
    "pca/featValue 2-d": (lambda: call_pca(model=hand_model(featValue=EYE)), ValueError),
    "pca/featValue NaN": (lambda: call_pca(model=hand_model(featValue=[NAN, 1.0, 1.0])), LINALG),
    "pca/mean short": (lambda: call_pca(model=hand_model(Train_X_mean=[1.0, 2.0])), ValueError),
    "pca/std long": (lambda: call_pca(model=hand_model(Train_X_std=[1.0] * 4)), ValueError),
    "pca/std text": (lambda: call_pca(model=hand_model(Train_X_std="abc")), ValueError),
    "pca/std zero": (lambda: call_pca(model=hand_model(Train_X_std=[0.0, 1.0, 1.0])), IndexError),  # non-finite into Lars
    "pca/T2CUL text": (lambda: call_pca(model=hand_model(T2CUL_99="abc")), ValueError),
    "pca/T2CUL None": (lambda: call_pca(model=hand_model(T2CUL_99=None)), TypeError),
    "pca/T2CUL list": (lambda: call_pca(model=hand_model(T2CUL_99=[1.0])), TypeError),
    "pca/T2CUL NaN": (lambda: call_pca(model=hand_model(T2CUL_99=NAN)), LINALG),
    "pca/QCUL NaN": (lambda: call_pca(model=hand_model(QCUL_99=NAN)), LINALG),
    # ---- pca: the data
    "pca/data None": (lambda: call_pca(Data_origin=None), ValueError),
    "pca/data text": (lambda: call_pca(Data_origin="abc"), ValueError),
    "pca/data dict": (lambda: call_pca(Data_origin={}), TypeError),
    "pca/data object": (lambda: call_pca(Data_origin=Opaque()), TypeError),
    "pca/data 0-d": (lambda: call_pca(Data_origin=np.array(1.0)), ValueError),
    "pca/data 1-d": (lambda: call_pca(Data_origin=np.ones(3)), ValueError),
    "pca/data 3-d": (lambda: call_pca(Data_origin=np.ones((2, 3, 1))), ValueError),
    "pca/data narrow": (lambda: call_pca(Data_origin=np.ones((2, 2))), ValueError),
    "pca/data wide": (lambda: call_pca(Data_origin=np.ones((2, 4))), ValueError),
    "pca/data no columns": (lambda: call_pca(Data_origin=np.zeros((3, 0))), ValueError),
    "pca/data ragged": (lambda: call_pca(Data_origin=[[1.0, 2.0, 3.0], [1.0]]), ValueError),
    "pca/data text entries": (lambda: call_pca(Data_origin=[["a", "b", "c"]]), ValueError),
    "pca/no rows": (lambda: call_pca(Data_origin=np.zeros((0, 3))), ZeroDivisionError),
    "pca/no rows T2": (lambda: call_pca(Data_origin=np.zeros((0, 3)), Test_type="T2"), ZeroDivisionError),
    "pca/data NaN": (lambda: call_pca(Data_origin=np.full((2, 3), NAN)), ValueError),  # no row left
    "pca/data inf": (lambda: call_pca(Data_origin=np.full((2, 3), INF), Test_type="SPE"), ValueError),  # named
    "pca/data NaN T2": (lambda: call_pca(Data_origin=np.full((2, 3), NAN), Test_type="T2"), ValueError),
    # passed on as they are: NaN into Lars
    "pca/data NaN as is": (lambda: call_pca(Data_origin=np.full((2, 3), NAN), missing="nan"), IndexError),
    "pca/data inf as is": (lambda: call_pca(Data_origin=np.full((2, 3), INF), Test_type="SPE", missing="nan"),
                           IndexError),
    "pca/data NaN T2 as is": (lambda: call_pca(Data_origin=np.full((2, 3), NAN), Test_type="T2", missing="nan"),
                              IndexError),
    # ---- pca: locks, counts and bounds
    "pca/lock m": (lambda: call_pca(LockVariable=(3,)), IndexError),
    "pca/lock -1": (lambda: call_pca(LockVariable=(-1,)), IndexError),
    "pca/lock huge": (lambda: call_pca(LockVariable=(10**30,)), IndexError),
    "pca/lock -huge": (lambda: call_pca(LockVariable=(-10**30,)), IndexError),
    "pca/lock array": (lambda: call_pca(LockVariable=np.array([5])), IndexError),
    "pca/lock None": (lambda: call_pca(LockVariable=None), TypeError),
    "pca/lock int": (lambda: call_pca(LockVariable=5), TypeError),
    "pca/lock 1.5": (lambda: call_pca(LockVariable=[1.5]), IndexError),  # as Lars indexes with it
    "pca/lock text": (lambda: call_pca(LockVariable=["0"]), IndexError),
    "pca/lock all": (lambda: call_pca(LockVariable=(0, 1, 2)), evaluates),  # no LARS step at all
    "pca/faults 2": (lambda: call_pca(number_fault_variable=2), IndexError),
    "pca/faults huge": (lambda: call_pca(number_fault_variable=10**30), IndexError),
    "pca/faults 0": (lambda: call_pca(number_fault_variable=0), ValueError),
    "pca/faults -1": (lambda: call_pca(number_fault_variable=-1), ValueError),
    "pca/faults -huge": (lambda: call_pca(number_fault_variable=-10**30), ValueError),
    "pca/faults 1.5": (lambda: call_pca(number_fault_variable=1.5), TypeError),
    "pca/faults text": (lambda: call_pca(number_fault_variable="1"), TypeError),
    "pca/faults None": (lambda: call_pca(number_fault_variable=None), TypeError),
    "pca/low_f short": (lambda: call_pca(low_f=(6.0, 0)), ValueError),
    "pca/low_f None": (lambda: call_pca(low_f=None), TypeError),
    "pca/low_f int": (lambda: call_pca(low_f=6), TypeError),
    "pca/low_f dict": (lambda: call_pca(low_f={}), TypeError),
    "pca/low_f 3-d": (lambda: call_pca(low_f=np.ones((3, 1, 1))), ValueError),
    "pca/low_f NaN": (lambda: call_pca(low_f=(NAN, 0, 0)), IndexError),  # NaN is nonzero: a NaN fault
    "pca/high_f long": (lambda: call_pca(high_f=(6.0, 0, 0, 0)), ValueError),
    "pca/high_f inf": (lambda: call_pca(high_f=(INF, 0, 0)), IndexError),
    "pca/limit text": (lambda: call_pca(Limit_value="high"), ValueError),
    "pca/limit None": (lambda: call_pca(Limit_value=None), TypeError),
    "pca/limit list": (lambda: call_pca(Limit_value=[1.0]), TypeError),
    "pca/limit array": (lambda: call_pca(Limit_value=np.ones(3)), TypeError),
    "pca/limit NaN": (lambda: call_pca(Limit_value=NAN), evaluates),
    "pca/k 1.5": (lambda: call_pca(k=1.5), TypeError),
    "pca/k text": (lambda: call_pca(k="1"), TypeError),
    "pca/k None": (lambda: call_pca(k=None), TypeError),
    "pca/k huge": (lambda: call_pca(k=10**30), evaluates),  # a bound: all columns
    "pca/k -huge": (lambda: call_pca(k=-10**30), evaluates),
    "pca/original_data no truth": (lambda: call_pca(original_data=np.ones(2)), ValueError),
    "pca/resample -1": (lambda: call_pca(original_data=True, number_sample=-1), ValueError),
    "pca/resample 0": (lambda: call_pca(original_data=True, number_sample=0), ZeroDivisionError),
    "pca/resample huge": (lambda: call_pca(original_data=True, number_sample=10**30), ValueError),
    "pca/resample 2.5": (lambda: call_pca(original_data=True, number_sample=2.5), TypeError),
    "pca/resample text": (lambda: call_pca(original_data=True, number_sample="5"), TypeError),
    "pca/resample no rows": (lambda: call_pca(original_data=True, number_sample=5, Data_origin=np.zeros((0, 3))),
                             ValueError),

    # ---- the request, the services and the store: wrong types fail before anything is sent
    "cleanmain/None": (lambda: quorvel.cleanmain(None), TypeError),
    "cleanmain/text": (lambda: quorvel.cleanmain("abc"), TypeError),
    "cleanmain/list": (lambda: quorvel.cleanmain([]), TypeError),
    "cleanmain/object": (lambda: quorvel.cleanmain(Opaque()), TypeError),
    "cleanmain/empty": (lambda: quorvel.cleanmain({}), KeyError),
    "cleanmain/no argument": (lambda: quorvel.cleanmain(), TypeError),
    "cleanmain/keyword": (lambda: quorvel.cleanmain(info={}), TypeError),
    "isnumber/None": (lambda: quorvel.isnumber(None), TypeError),
    "isnumber/int": (lambda: quorvel.isnumber(5), TypeError),
    "isnumber/object": (lambda: quorvel.isnumber(Opaque()), TypeError),
    "isnumber/int entry": (lambda: quorvel.isnumber(["1", 5]), AttributeError),
    "isnumber/None entry": (lambda: quorvel.isnumber([None]), AttributeError),
    "isnumber/bytes entry": (lambda: quorvel.isnumber([b"12"]), TypeError),
    "isnumber/no truth value": (lambda: quorvel.isnumber([Untruthful(), "1"]), ValueError),
    "isnumber/two arguments": (lambda: quorvel.isnumber(["1"], ["2"]), TypeError),
    "history/points None": (lambda: quorvel.get_history_value(None, "a,b", 300000), AttributeError),
    "history/points int": (lambda: quorvel.get_history_value(5, "a,b", 300000), AttributeError),
    "history/points bytes": (lambda: quorvel.get_history_value(b"p", "a,b", 300000), TypeError),
    "history/time None": (lambda: quorvel.get_history_value("p", None, 300000), AttributeError),
    "history/time list": (lambda: quorvel.get_history_value("p", ["a,b"], 300000), AttributeError),
    "history/period without comma": (lambda: quorvel.get_history_value("p", "a", 300000), IndexError),
    "history/missing argument": (lambda: quorvel.get_history_value("p", "a,b"), TypeError),
    "MSSQL/no arguments": (lambda: quorvel.MSSQL(), TypeError),
    "MSSQL/unknown keyword": (lambda: quorvel.MSSQL("h", "u", "p", db="x"), TypeError),
    "MSSQL/database None": (lambda: quorvel.MSSQL("h", "u", "p", None).ExecQuery("SELECT 1"), NameError),
    "MSSQL/database no truth": (lambda: quorvel.MSSQL("h", "u", "p", np.ones(2)).ExecQuery("SELECT 1"), ValueError),
    "MSSQL/host int": (lambda: quorvel.MSSQL(5, "u", "p", "alert").ExecQuery("SELECT 1"), TypeError),
    "MSSQL/user int": (lambda: quorvel.MSSQL("h", 5, "p", "alert").ExecQuery("SELECT 1"), TypeError),
    "MSSQL/password object": (lambda: quorvel.MSSQL("h", "u", Opaque(), "alert").ExecNonQuery("SELECT 1"), TypeError),
    "MSSQL/database int": (lambda: quorvel.MSSQL("h", "u", "p", 5).ExecQuery("SELECT 1"), TypeError),
    "MSSQL/no statement": (lambda: quorvel.MSSQL("h", "u", "p", "alert").ExecQuery(), TypeError),
    "MSSQL/too many": (lambda: quorvel.MSSQL("h", "u", "p", "alert").ExecNonQuery("x", (), 3), TypeError),
    "model/no argument": (lambda: quorvel.get_model_by_ID(), TypeError),
    "model/keyword": (lambda: quorvel.get_model_by_ID(model_id=1953), TypeError),
}


@pytest.fixture(autouse=True)
def nothing_listens(monkeypatch):
    """Settings that point at a closed loopback port: a case that sent anything would fail."""
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", "127.0.0.1")
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", "9")
    monkeypatch.setenv("QUORVEL_DB_HOST", "127.0.0.1:9")
    monkeypatch.setenv("QUORVEL_DB_PASSWORD", "unused")


@pytest.mark.parametrize("call, expected", list(CASES.values()), ids=list(CASES))
def test_bad_input(call, expected):
    if isinstance(expected, type) and issubclass(expected, BaseException):
        with pytest.raises(expected):
            call()
    else:
        assert expected(call()) is not False


def test_store_statement_of_the_wrong_type(db_env):
    db = quorvel.MSSQL(f"127.0.0.1:{db_env.port}", db_env.user, db_env.password, "alert")
    with pytest.raises(TypeError):
        db.ExecQuery(5)
    with pytest.raises(quorvel.ProgrammingError):
        db.ExecQuery("SELECT %s", (Opaque(),))
    assert db.conn is not None and db.conn.closed


# ------------------------------------------------------------------ the sweep: anything at all

GARBAGE = {
    "None": None, "text": "abc", "dict": {"a": 1}, "object": Opaque(), "int": 5, "huge int": 10**30, "-1": -1,
    "NaN": NAN, "empty list": [], "empty array": np.zeros(0), "0-d": np.array(1.0), "3-d": np.ones((2, 2, 2)),
    "2x2": np.eye(2), "4x4": np.eye(4), "3x2": np.ones((3, 2)), "1x3": np.ones((1, 3)), "0x3": np.zeros((0, 3)),
    "3x0": np.zeros((3, 0)), "NaN 3x3": np.full((3, 3), NAN), "inf 3x3": np.full((3, 3), INF),
    "-inf 3": np.full(3, -INF), "text array": np.array([["a"] * 3] * 3), "object array": np.full((3, 3), None),
    "ragged": [[1, 2, 3], [1, 2]], "bool 3x3": np.eye(3, dtype=bool), "huge 3x3": np.full((3, 3), 1e308),
    "denormal 3x3": np.full((3, 3), 5e-324), "bytes": b"abc", "indices out": [3, -4, 10**30],
    "float indices": [0.5, 1.5], "pairs out": [(7, 1.0), (-9, 2.0)], "read-only": np.eye(3).copy(),
    "Fortran": np.asfortranarray(np.eye(3) + 0.1), "strided": (np.eye(6) + 0.1)[::2, ::2],
}
GARBAGE["read-only"].setflags(write=False)

ALLOWED = (ValueError, IndexError, TypeError, KeyError, AttributeError, ZeroDivisionError, OverflowError,
           LINALG)

FUNCTIONS = {
    "min_pos": (call_min_pos, ["X"]),
    "Lars": (call_lars, ["X", "Y", "D", "DIAG", "t", "limit_line", "LockVariable"]),
    "r": (call_r, ["x", "m", "limit_line", "beta_value", "model", "rbc"]),
    "r_l": (call_rl, ["x", "m", "fault_index"]),
    "pca": (call_pca, ["model", "LockVariable", "Data_origin", "number_sample", "number_fault_variable", "low_f",
                       "high_f", "Test_type", "Limit_value", "k", "original_data"]),
    "fit_model": (call_fit, ["data", "K", "variance", "confidence", "limits", "folds", "lags", "level", "filter"]),
    "select_k": (call_select_k, ["data", "method", "max_k", "folds"]),
    "score": (call_score, ["model", "data", "test_type"]),
    "model_document": (call_document, ["model", "points", "locked"]),
}


# A fit on garbage may warn that its rows cannot vouch for its limits: an answer, not a failure.
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("function", list(FUNCTIONS))
@pytest.mark.filterwarnings("ignore:.*rows were not scored:RuntimeWarning")
def test_any_argument_any_value(function):
    call, params = FUNCTIONS[function]
    for param in params:
        for label, value in GARBAGE.items():
            try:
                call(**{param: value})
            except ALLOWED:
                pass
            except DeprecationWarning as e:
                # numpy before 2.2 warns on the truth of an empty array (an error in this suite)
                # where later releases raise ValueError: numpy's own answer, either way
                if "truth value of an empty array" not in str(e):
                    pytest.fail(f"{function}({param}={label}) raised {type(e).__name__}: {e}")
            except Exception as e:  # noqa: BLE001 - which one it was is the message
                pytest.fail(f"{function}({param}={label}) raised {type(e).__name__}: {e}")
    if function in ("pca", "score"):
        for member in hand_model():
            for label, value in GARBAGE.items():
                try:
                    call(model=hand_model(**{member: value}))
                except ALLOWED:
                    pass
                except Exception as e:  # noqa: BLE001
                    pytest.fail(f"{function}(model[{member}]={label}) raised {type(e).__name__}: {e}")
