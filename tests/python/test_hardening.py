"""Inputs found by probing that once hung the module, showed a secret or read memory wrongly:
passwords in every error path, arrays in odd memory layouts, a Test_type without a UTF-8
form, a LockVariable too long to read, and a LARS run too long to wait for."""
import itertools
import os
import socket
import time
import traceback

import numpy as np
import pytest

import quorvel
from fault_peer import FaultPeer

SECRET_CORE = "Hunter2-secret"


# ---- passwords --------------------------------------------------------------------------------


def text_forms(exc):
    """Every text a caller, a log or a traceback could show of `exc` and its chain."""
    out = ["".join(traceback.format_exception(exc))]
    seen, stack = set(), [exc]
    while stack:
        e = stack.pop()
        if e is None or id(e) in seen:
            continue
        seen.add(id(e))
        out += [str(e), repr(e), repr(e.args)]
        out += [repr(getattr(e, name)) for name in ("message", "object", "reason") if hasattr(e, name)]
        stack += [e.__cause__, e.__context__]
    return out


def forms_of(password):
    """The password as text, as its escaped repr/ascii forms, and as bytes."""
    forms = {password, repr(password)[1:-1], ascii(password)[1:-1], SECRET_CORE}
    raw = password.encode("utf-8", "surrogateescape")
    forms |= {repr(raw)[2:-1], raw.hex()}
    return forms


def assert_secret_kept(exc, password):
    for text in text_forms(exc):
        for form in forms_of(password):
            assert form not in text, (form, text)


def unreachable_address():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


@pytest.fixture
def short_limits(monkeypatch):
    monkeypatch.setenv("QUORVEL_DB_LOGIN_TIMEOUT", "1")
    monkeypatch.setenv("QUORVEL_DB_TIMEOUT", "1")


def through_mssql(password, address=None):
    def run(srv, monkeypatch):
        quorvel.MSSQL(address or srv.address, srv.user, password, "alert").ExecQuery("SELECT 1")
    return run


def through_lookup(password):
    def run(srv, monkeypatch):
        monkeypatch.setenv("QUORVEL_DB_HOST", srv.address)
        monkeypatch.setenv("QUORVEL_DB_PASSWORD", password)  # a lone surrogate becomes its byte
        quorvel.get_model_by_ID("1953")
    return run


def through_store(password):
    def run(srv, monkeypatch):
        monkeypatch.setenv("QUORVEL_DB_HOST", srv.address)
        monkeypatch.setenv("QUORVEL_DB_PASSWORD", password)
        quorvel.store_model("probe", quorvel.model_document(quorvel.fit_model(np.eye(3) + np.arange(9).reshape(3, 3)),
                                                            ["a", "b", "c"]))
    return run


def against_a_deaf_peer(password):
    def run(srv, monkeypatch):
        with FaultPeer("deaf") as peer:
            quorvel.MSSQL(peer.address, "sa", password, "alert").ExecQuery("SELECT 1")
    return run


PASSWORD_PATHS = [
    # name, password, how it is used, expected error, what the message says
    ("unencodable", f"{SECRET_CORE}\udc80", through_mssql, quorvel.InterfaceError, "cannot be encoded"),
    ("unencodable non-ASCII", f"{SECRET_CORE}-密\udc80", through_mssql, quorvel.InterfaceError,
     "cannot be encoded"),
    ("undecodable setting", f"{SECRET_CORE}\udc80", through_lookup, quorvel.InterfaceError, "cannot be encoded"),
    ("undecodable setting, storing", f"{SECRET_CORE}\udc80", through_store, quorvel.InterfaceError,
     "cannot be encoded"),
    ("wrong, storing", f"{SECRET_CORE}-wrong", through_store, quorvel.OperationalError, "refused"),
    ("NUL", f"{SECRET_CORE}\x00x", through_mssql, quorvel.InterfaceError, "NUL"),
    ("brace and semicolon", f"{SECRET_CORE}}};DRIVER=x", through_mssql, quorvel.InterfaceError, "'}'"),
    ("wrong", f"{SECRET_CORE}-wrong", through_mssql, quorvel.OperationalError, "refused the login"),
    ("wrong, from the setting", f"{SECRET_CORE}-wrong", through_lookup, quorvel.OperationalError, "refused"),
    ("nobody listening", f"{SECRET_CORE}-密", lambda p: through_mssql(p, unreachable_address()),
     quorvel.OperationalError, "cannot connect"),
    ("deaf server", f"{SECRET_CORE}-密", against_a_deaf_peer, quorvel.OperationalError, "QUORVEL_DB_LOGIN_TIMEOUT"),
]


@pytest.mark.parametrize("password, use, error, fragment", [p[1:] for p in PASSWORD_PATHS],
                         ids=[p[0] for p in PASSWORD_PATHS])
def test_no_error_shows_the_password(password, use, error, fragment, tds_server, short_limits, monkeypatch):
    with pytest.raises(error) as e:
        use(password)(tds_server, monkeypatch)
    assert fragment in str(e.value)
    assert_secret_kept(e.value, password)


def test_password_of_another_type_is_named_by_its_type_only(tds_server):
    password = SECRET_CORE.encode()
    with pytest.raises(TypeError, match="must be a str, not bytes") as e:
        quorvel.MSSQL(tds_server.address, "sa", password, "alert").ExecQuery("SELECT 1")
    assert_secret_kept(e.value, "Hunter2-secret")


# ---- odd memory layouts -------------------------------------------------------------------------


def unaligned(a):
    buf = bytearray(a.nbytes + 1)
    out = np.frombuffer(buf, a.dtype, count=a.size, offset=1).reshape(a.shape)
    out[...] = a
    return out


def byteswapped(a):
    return a.astype(a.dtype.newbyteorder("S"))


def strided(a):
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
    wide[..., ::2] = a
    return wide[..., ::2]


LAYOUTS = [unaligned, byteswapped, strided, np.asfortranarray]
RNG = np.random.default_rng(3)
M3 = RNG.normal(size=(3, 3))
SPD = M3 @ M3.T + 3 * np.eye(3)
V3 = RNG.normal(size=3)


def hand_model():
    vec, _ = np.linalg.qr(RNG.normal(size=(3, 3)))
    return {"Train_X_mean": [10.0, 20.0, 30.0], "Train_X_std": [2.0, 1.0, 0.5], "featValue": [4.0, 1.0, 0.25],
            "featVec": vec, "T2CUL_99": 10.0, "QCUL_99": 2.0, "K": 1}


MODEL = hand_model()
DATA = RNG.normal(size=(40, 3)) * [2.0, 1.0, 0.5] + [10.0, 20.0, 30.0]


def pca_with(layout):
    np.random.seed(5)
    model = dict(MODEL, featVec=layout(MODEL["featVec"]))
    return quorvel.pca(model, [], layout(DATA), 0, 1, layout(np.array([6.0, 0, 0])),
                       layout(np.array([8.0, 0, 0])), "SPE", 1.0, 1)


ARRAY_CALLS = {
    "Lars": lambda f: quorvel.Lars(f(M3), f(V3), f(M3), f(SPD), 50000, 0.5, []),
    "recon_fault_diagnosis_r": lambda f: quorvel.recon_fault_diagnosis_r(f(V3), f(SPD), 1.0, [(0, 0.9), (2, 0.5)],
                                                                         {"K": 0}, 0, 0),
    "recon_fault_diagnosis_r_l": lambda f: quorvel.recon_fault_diagnosis_r_l(f(V3), f(SPD), f(np.array([0, 2]))),
    "pca": pca_with,
}


def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (tuple, list)) and not isinstance(a, np.ndarray):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda f: f.__name__)
@pytest.mark.parametrize("name", ARRAY_CALLS)
def test_every_array_layout_gives_the_plain_result(name, layout):
    call = ARRAY_CALLS[name]
    assert same(call(layout), call(lambda a: np.array(a)))


@pytest.mark.parametrize("layout", LAYOUTS, ids=lambda f: f.__name__)
def test_min_pos_changes_an_odd_table_where_it_stands(layout):
    plain = np.array([[3.0, 0.5, -1.0], [0.5, 2.0, 7.0]])
    odd = layout(plain.copy())
    expected = quorvel.min_pos(plain)
    assert quorvel.min_pos(odd) == expected
    np.testing.assert_array_equal(odd, plain)  # the same entries changed in both


# ---- Test_type, LockVariable, Lars --------------------------------------------------------------


def pca_run(test_type="FAI", lock=()):
    np.random.seed(9)
    return quorvel.pca(MODEL, lock, DATA, 0, 1, [6.0, 0, 0], [8.0, 0, 0], test_type, 1.0, 1)


@pytest.mark.parametrize("text", ["\udc80", "FAI\udc80", "\ud800SPE"])
def test_test_type_without_a_utf8_form_is_t2(text):
    assert pca_run(text) == pca_run("T2")


@pytest.mark.parametrize("lock", [range(2 ** 62), itertools.count(), itertools.repeat(0)], ids=["range", "count",
                                                                                                  "repeat"])
def test_lock_list_longer_than_the_variables_is_not_read_to_its_end(lock):
    # With as many locked positions as variables LARS takes no step: the rest is never needed.
    assert pca_run(lock=lock) == pca_run(lock=[0, 1, 2])


def test_ctrl_c_ends_a_long_lars(ctrl_c):
    # A width whose path takes about 12 s on this build (optimised or sanitized): a path's
    # cost grows as the cube of its width, so time a small one and scale up from it.
    m = 200
    X = RNG.normal(size=(m, m))
    start = time.monotonic()
    quorvel.Lars(X, RNG.normal(size=m), np.eye(m), np.eye(m), 50000, -1.0, [])
    small = max(time.monotonic() - start, 1e-3)
    m = int(min(2400, max(400, m * (12.0 / small) ** (1 / 3))))
    whole = small * (m / 200) ** 3  # what the uninterrupted path would take
    X = RNG.normal(size=(m, m))
    # The set-up before the first step (the factors' products, about half of a sanitized
    # path), timed on its own: a limit above every statistic ends the path at its first step.
    start = time.monotonic()
    quorvel.Lars(X, RNG.normal(size=m), np.eye(m), np.eye(m), 50000, 1e300, [])
    setup = time.monotonic() - start
    start = time.monotonic()
    ctrl_c(0.3)
    with pytest.raises(KeyboardInterrupt):
        quorvel.Lars(X, RNG.normal(size=m), np.eye(m), np.eye(m), 50000, -1.0, [])
    # Ended at a step soon after the signal, long before the path's end: within the first half
    # of its steps.
    assert time.monotonic() - start < setup + 0.5 * (whole - setup)


def test_score_names_a_test_type_without_a_utf8_form_as_unknown():
    with pytest.raises(ValueError, match="test_type must be"):
        quorvel.score(MODEL, DATA, "\udc80")
