"""quorvel.prepare: score, diagnose and Monitor on a prepared model give the bits of the same calls
on the model dict, refuse what those refuse with the same errors, and keep the model as it was."""
import concurrent.futures
import copy

import numpy as np
import pytest

import quorvel
from reference_diagnose import statistic_matrix

TESTS = ("T2", "SPE", "FAI")


def history(seed, n, m, factors):
    rng = np.random.default_rng(seed)
    mix = np.random.default_rng(m).standard_normal((factors, m))
    return (rng.standard_normal((n, factors)) @ mix + 0.3 * rng.standard_normal((n, m))) * 3.0 + 7.0


def with_bias(x, model, sigma=6.0):
    """Every third row with a bias on one variable, so that both methods name something."""
    out = np.array(x, dtype=float)
    std = np.asarray(model["Train_X_std"])
    for i in range(0, len(out), 3):
        out[i, i % out.shape[1]] += sigma * std[i % out.shape[1]]
    return out


# (variables, K): few retained components (SPE from the loadings), and many (the whole matrix)
SHAPES = [(5, 2), (14, 4), (40, 30)]


@pytest.fixture(scope="module", params=SHAPES, ids=lambda s: f"m{s[0]}k{s[1]}")
def case(request):
    m, k = request.param
    model = quorvel.fit_model(history(1, 2000, m, max(2, m // 4)), K=k)
    return model, quorvel.prepare(model), with_bias(history(2, 700, m, max(2, m // 4)), model)


def same_result(a, b):
    assert a.keys() == b.keys()
    for key in a:
        x, y = np.asarray(a[key]), np.asarray(b[key])
        assert x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes(), key


@pytest.mark.parametrize("threads", ["1", "3"])
def test_score_gives_the_bits_of_the_dict_for_every_statistic_size_and_layout(case, threads, monkeypatch):
    model, prepared, data = case
    monkeypatch.setenv("QUORVEL_THREADS", threads)
    for t in TESTS:
        # 0 rows, one row, less than a block, several blocks; a column-major copy; a list
        for rows in (data[:0], data[:1], data[:100], data, np.asfortranarray(data[:300]), data[:3].tolist()):
            got, want = quorvel.score(prepared, rows, t), quorvel.score(model, rows, t)
            assert got.dtype == want.dtype and got.tobytes() == want.tobytes()


def test_score_follows_the_statistics_definitions(case):
    model, prepared, data = case
    y = (data - model["Train_X_mean"]) / np.asarray(model["Train_X_std"])
    for t in TESTS:
        want = np.einsum("ij,jk,ik->i", y, statistic_matrix(model, t), y)
        np.testing.assert_allclose(quorvel.score(prepared, data, t), want, rtol=1e-9, atol=1e-9 * want.max())


@pytest.mark.parametrize("options", [
    {},
    {"method": "rbc"},
    {"method": "engine", "limit": 2.5},
    {"method": "rbc", "confidence": 0.95},
], ids=lambda o: ",".join(f"{k}={v}" for k, v in o.items()) or "defaults")
def test_diagnose_gives_the_bits_of_the_dict(case, options, monkeypatch):
    model, prepared, data = case
    for threads in ("1", "4"):
        monkeypatch.setenv("QUORVEL_THREADS", threads)
        for t in TESTS:
            want = quorvel.diagnose(model, data, t, **options)
            assert want["alarm"].any() and want["isolated"].any()
            same_result(quorvel.diagnose(prepared, data, t, **options), want)
            # a later call with the same options reuses that preparation, and a short block too
            same_result(quorvel.diagnose(prepared, data[:2], t, **options), quorvel.diagnose(model, data[:2], t, **options))


def test_monitor_on_a_prepared_model_gives_the_dicts_events_and_state(case):
    model, prepared, data = case
    runs = []
    for source in (model, prepared, prepared):  # twice: a second monitor shares the first one's preparation
        mon = quorvel.Monitor(source, "FAI", method="rbc", alarm_after=2, clear_after=2)
        events = [mon.update(data[a:a + 50], range(a, a + 50)) for a in range(0, len(data), 50)]
        runs.append((events, mon.state(), mon.limit, mon.names))
    assert any(runs[0][0]) and runs[1] == runs[0] and runs[2] == runs[0]
    state = runs[0][1]
    restored = quorvel.Monitor.restore(prepared, state)
    assert restored.state() == state


def test_the_prepared_model_is_the_model_as_it_was(case):
    model, _, data = case
    mine = copy.deepcopy(model)
    prepared = quorvel.prepare(mine)
    mine["Train_X_mean"][0] += 100.0
    mine["FAICUL_99"] *= 0.5
    mine["featVec"][0][0] = 0.0
    assert prepared.model == model and prepared.variables == len(model["featValue"])
    assert quorvel.score(prepared, data, "SPE").tobytes() == quorvel.score(model, data, "SPE").tobytes()
    same_result(quorvel.diagnose(prepared, data, "FAI"), quorvel.diagnose(model, data, "FAI"))
    assert "8 variables" in repr(quorvel.prepare(quorvel.fit_model(history(3, 300, 8, 2), K=2)))


def test_calls_from_many_threads_at_once_give_the_serial_bits(case):
    model, prepared, data = case
    calls = [(f, t, lo) for f in ("score", "diagnose") for t in TESTS for lo in (0, 100, 350)] * 4
    serial = [getattr(quorvel, f)(model, data[lo:lo + 300], t) for f, t, lo in calls]
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        parallel = list(pool.map(lambda c: getattr(quorvel, c[0])(prepared, data[c[2]:c[2] + 300], c[1]), calls))
    for (f, _, _), a, b in zip(calls, parallel, serial):
        same_result(a, b) if f == "diagnose" else np.testing.assert_array_equal(a, b, strict=True)


def error_of(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 (the exception itself is compared)
        return type(e), str(e)
    return None


def small_model():
    return quorvel.fit_model(history(4, 500, 6, 2), K=2)


def negative_eigenvalue(model):
    model["featValue"][0] = -1.0
    return model


def without(key):
    def edit(model):
        del model[key]
        return model
    return edit


@pytest.mark.parametrize("edit", [negative_eigenvalue, without("featVec"), without("K"), without("Train_X_std"),
                                  without("QCUL_99")],
                         ids=["negative eigenvalue", "no featVec", "no K", "no Train_X_std", "no QCUL_99"])
def test_a_model_score_refuses_is_refused_when_prepared_with_the_same_error(edit):
    model = edit(small_model())
    want = error_of(lambda: quorvel.score(model, np.zeros((2, 6)), "T2"))
    assert want is not None
    assert error_of(lambda: quorvel.prepare(model)) == want


def test_calls_on_a_prepared_model_are_refused_as_on_the_dict():
    model = small_model()
    prepared = quorvel.prepare(model)
    cases = [
        lambda m: quorvel.score(m, np.zeros((2, 5)), "T2"),  # the wrong width
        lambda m: quorvel.score(m, np.zeros(6), "T2"),  # one dimension
        lambda m: quorvel.score(m, np.zeros((2, 6)), "T3"),
        lambda m: quorvel.diagnose(m, np.zeros((2, 5)), "SPE"),
        lambda m: quorvel.diagnose(m, np.zeros((2, 6)), "FAI", method="nearest"),
        lambda m: quorvel.diagnose(m, np.zeros((2, 6)), "FAI", confidence=1.5),
        lambda m: quorvel.diagnose(m, np.zeros((2, 6)), "FAI", limit=float("nan")),
        lambda m: quorvel.diagnose(m, np.full((2, 6), np.nan), "FAI", missing="raise"),
        lambda m: quorvel.diagnose(m, np.full((2, 6), np.inf), "FAI"),
    ]
    for call in cases:
        want = error_of(lambda: call(model))
        assert want is not None and error_of(lambda: call(prepared)) == want
    # a model without the combined index's limit scores, and diagnoses FAI only with limit=
    no_limit = without("FAICUL_99")(small_model())
    want = error_of(lambda: quorvel.diagnose(no_limit, np.zeros((1, 6)), "FAI"))
    assert want is not None and error_of(lambda: quorvel.diagnose(quorvel.prepare(no_limit), np.zeros((1, 6)), "FAI")) == want


# A lagged fit with theoretical limits warns that they assume independent rows: not this test's matter.
@pytest.mark.filterwarnings("ignore:a lagged model's theoretical limits")
def test_a_lagged_model_scores_as_the_dict_and_is_refused_by_diagnose_as_the_dict():
    x = history(5, 1500, 4, 2)
    model = quorvel.fit_model(x, K=2, lags=1)
    prepared = quorvel.prepare(model)
    for t in TESTS:
        for rows in (x[:1], x[:2], x[:400]):
            assert quorvel.score(prepared, rows, t).tobytes() == quorvel.score(model, rows, t).tobytes()
    assert error_of(lambda: quorvel.score(prepared, x[:, :3], "T2")) == error_of(
        lambda: quorvel.score(model, x[:, :3], "T2"))
    want = error_of(lambda: quorvel.diagnose(model, x[:5], "FAI"))
    assert want is not None and error_of(lambda: quorvel.diagnose(prepared, x[:5], "FAI")) == want


@pytest.mark.parametrize("missing", ["estimate", "nan"])
def test_rows_with_missing_cells_score_as_on_the_dict(case, missing):
    import warnings

    model, prepared, data = case
    holes = np.array(data[:200])
    holes[::7, 1] = np.nan
    holes[::11, -1] = np.nan
    holes[5, :] = np.nan  # nothing observed: not scored, and said
    for t in TESTS:
        with warnings.catch_warnings(record=True) as want_warnings:
            warnings.simplefilter("always")
            want, want_counts = quorvel.score(model, holes, t, missing=missing, return_missing=True)
        with warnings.catch_warnings(record=True) as got_warnings:
            warnings.simplefilter("always")
            got, got_counts = quorvel.score(prepared, holes, t, missing=missing, return_missing=True)
        assert got.tobytes() == want.tobytes() and got_counts.tobytes() == want_counts.tobytes()
        assert [str(w.message) for w in got_warnings] == [str(w.message) for w in want_warnings] != []
    assert error_of(lambda: quorvel.score(prepared, holes, "T2", missing="raise")) == error_of(
        lambda: quorvel.score(model, holes, "T2", missing="raise"))


@pytest.mark.parametrize("method", ["engine", "rbc"])
def test_diagnose_with_missing_cells_gives_the_dicts_bits(case, method):
    model, prepared, data = case
    holes = np.array(data[:150])
    holes[::5, 0] = np.nan
    holes[7, :] = np.nan
    for missing in ("estimate", "nan"):
        for t in TESTS:
            same_result(quorvel.diagnose(prepared, holes, t, method=method, missing=missing),
                        quorvel.diagnose(model, holes, t, method=method, missing=missing))
