"""Argument binding of the isolation functions: the runtime's own messages, to the letter."""
import re

import numpy as np
import pytest

import quorvel

EYE = np.eye(2)
LARS = (EYE, [1.0, 1.0], EYE, EYE, 0, 0.5, [])
RECON = (np.ones(2), EYE, 1.0, [(0, 1.0)], {"K": 0}, None, None)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: quorvel.Lars(), "Lars() takes exactly 7 positional arguments (0 given)"),
        (lambda: quorvel.Lars(*LARS[:6]), "Lars() takes exactly 7 positional arguments (6 given)"),
        (lambda: quorvel.Lars(*LARS, 1), "Lars() takes exactly 7 positional arguments (8 given)"),
        (lambda: quorvel.Lars(*LARS, lock=[]), "Lars() got an unexpected keyword argument 'lock'"),
        # a missing parameter is reported before a stray keyword
        (lambda: quorvel.Lars(*LARS[:6], lock=[]), "Lars() takes exactly 7 positional arguments (6 given)"),
        (lambda: quorvel.Lars(EYE, Y=[1.0, 1.0]), "Lars() takes exactly 7 positional arguments (2 given)"),
        (lambda: quorvel.Lars(*LARS, X=EYE), "Lars() got multiple values for keyword argument 'X'"),
        (lambda: quorvel.recon_fault_diagnosis_r(*RECON[:6]),
         "recon_fault_diagnosis_r() takes at least 7 positional arguments (6 given)"),
        (lambda: quorvel.recon_fault_diagnosis_r(*RECON, None, None),
         "recon_fault_diagnosis_r() takes at most 8 positional arguments (9 given)"),
        (lambda: quorvel.recon_fault_diagnosis_r(*RECON, rcb=None),
         "recon_fault_diagnosis_r() got an unexpected keyword argument 'rcb'"),
        (lambda: quorvel.recon_fault_diagnosis_r(*RECON, None, rbc=None),
         "recon_fault_diagnosis_r() got multiple values for keyword argument 'rbc'"),
        (lambda: quorvel.recon_fault_diagnosis_r_l(np.ones(2), EYE),
         "recon_fault_diagnosis_r_l() takes exactly 3 positional arguments (2 given)"),
        (lambda: quorvel.recon_fault_diagnosis_r_l(np.ones(2), EYE, [0], [1]),
         "recon_fault_diagnosis_r_l() takes exactly 3 positional arguments (4 given)"),
        (lambda: quorvel.recon_fault_diagnosis_r_l(np.ones(2), EYE, [0], index=[0]),
         "recon_fault_diagnosis_r_l() got an unexpected keyword argument 'index'"),
        (lambda: quorvel.recon_fault_diagnosis_r_l(np.ones(2), EYE, [0], x=1),
         "recon_fault_diagnosis_r_l() got multiple values for keyword argument 'x'"),
        (lambda: quorvel.min_pos(), "min_pos() takes exactly one argument (0 given)"),
        (lambda: quorvel.min_pos(EYE, EYE), "min_pos() takes exactly one argument (2 given)"),
        (lambda: quorvel.min_pos(X=EYE), "min_pos() takes no keyword arguments"),
        (lambda: quorvel.min_pos(EYE, X=EYE), "min_pos() takes no keyword arguments"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
        call()


def test_parameters_by_keyword():
    names = ("X", "Y", "D", "DIAG", "t", "limit_line", "LockVariable")
    by_position = quorvel.Lars(*LARS)
    by_name = quorvel.Lars(**dict(zip(names, LARS)))
    assert np.array_equal(by_position[0], by_name[0]) and by_position[1] == by_name[1]

    names = ("x", "m", "limit_line", "beta_value", "model", "spe_recon", "m_spe")
    a = quorvel.recon_fault_diagnosis_r(*RECON)
    b = quorvel.recon_fault_diagnosis_r(**dict(zip(names, RECON)), rbc=None)
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])

    a = quorvel.recon_fault_diagnosis_r_l(np.ones(2), EYE, [1])
    b = quorvel.recon_fault_diagnosis_r_l(fault_index=[1], m=EYE, x=np.ones(2))
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
