"""A model that no factorisation could use is refused by score, diagnose, Monitor and prepare with
the member it is about and the rule it breaks, never with the words of the linear algebra that
would have failed on it; pca keeps its own rules."""
import numpy as np
import pytest

import quorvel

FUNCTIONS = {
    "score": lambda m, x: quorvel.score(m, x, "FAI"),
    "diagnose": lambda m, x: quorvel.diagnose(m, x, "FAI"),
    "Monitor": lambda m, x: quorvel.Monitor(m, "FAI").update(x, range(len(x))),
    "prepare": lambda m, x: quorvel.prepare(m),
}


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(1)
    x = rng.standard_normal((300, 5)) @ rng.standard_normal((5, 5))
    return quorvel.fit_model(x), x[:6]


def changed(model, **members):
    out = dict(model)
    for key, value in members.items():
        if value is KeyError:
            del out[key]
        else:
            out[key] = value(model[key]) if callable(value) else value
    return out


CASES = {
    # was: LinAlgError "Matrix is not positive definite"
    "a negative eigenvalue": (dict(featValue=lambda v: [-1.0] + list(v[1:])), ValueError,
                              "the model's featValue has -1 at entry 0: an eigenvalue (a variance) must not be below"),
    # was: LinAlgError "Singular matrix"
    "a zero SPE limit": (dict(QCUL_99=0), ValueError, "the model's QCUL_99 is 0: a control limit must be a finite number"),
    # was: LinAlgError "SVD did not converge"
    "a NaN eigenvalue": (dict(featValue=lambda v: list(v[:2]) + [float("nan")] + list(v[3:])), ValueError,
                         "the model's featValue has nan at entry 2: every entry must be a finite number"),
    # was: a matmul shape message
    "a short featValue": (dict(featValue=lambda v: list(v[:-1])), ValueError,
                          "the model's featVec is 5 x 5: the loadings must be 4 x 4, as long as featValue"),
    # was: a bare KeyError 'T2CUL_99'
    "no T2 limit under FAI": (dict(T2CUL_99=KeyError), KeyError, "the model has no T2CUL_99"),
    # was: a message about the data
    "no mean": (dict(Train_X_mean=None), ValueError, "the model's Train_X_mean"),
    "a zero scale": (dict(Train_X_std=lambda v: list(v[:1]) + [0.0] + list(v[2:])), ValueError,
                     "the model's Train_X_std has 0 at entry 1: a scale must be above 0"),
    "a featVec entry inf": (dict(featVec=lambda a: [[float("inf")] + list(a[0][1:])] + list(a[1:])), ValueError,
                            "the model's featVec has inf at entry 0"),
    "K a text": (dict(K="2"), TypeError, "the model's K must be a whole number (the count of retained components), not '2'"),
    "K a fraction": (dict(K=1.5), TypeError, "not 1.5"),
    "K a bool": (dict(K=True), TypeError, "not True"),
    "K zero": (dict(K=0), ValueError, "the model's K is 0: it must be at least 1"),
}


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("case", CASES)
def test_a_bad_model_is_refused_naming_the_member_and_the_rule(fitted, case, function):
    model, x = fitted
    members, error, text = CASES[case]
    with pytest.raises(error) as caught:
        FUNCTIONS[function](changed(model, **members), x)
    assert text in str(caught.value)


def test_the_rules_leave_good_models_and_pca_as_they_were(fitted):
    model, x = fitted
    # an eigenvalue a hair below 0, as rounding leaves one, and K as a numpy integer are a model's own
    tiny = changed(model, featValue=lambda v: list(v[:-1]) + [-1e-9], K=np.int64(model["K"]))
    for function in FUNCTIONS.values():
        function(tiny, x)
    # pca reads K by int() as it always has
    np.random.seed(0)
    r = quorvel.pca(changed(model, K=str(model["K"])), [], x, 0, 1, [1] * 5, [2] * 5, "T2", 1.0, 2)
    np.random.seed(0)
    assert r == quorvel.pca(model, [], x, 0, 1, [1] * 5, [2] * 5, "T2", 1.0, 2)
