"""cleanmain end to end on the stand-ins, and its failures at the step that meets them."""
import copy
import json

import numpy as np
import pytest

import quorvel
from helpers_eval import MODEL_1953, cleaning_only, fetch_clear_data, pca_direct, sample_request

DRIVER_KEYS = ["time", "BeforeCleanSamNum", "AfterCleanSamNum", "CleanOrNot"]


def store_model(tds, model_id, change):
    doc = copy.deepcopy(MODEL_1953)
    change(doc)
    tds.add_model(model_id, json.dumps(doc))


def evaluate(info, seed=11):
    np.random.seed(seed)
    return quorvel.cleanmain(info)


def test_equals_pca_on_the_same_cleaned_data(db_env, clean_service):
    info = sample_request(time="2019-10-31 20:17:47,2019-11-01 08:00:00;2019-11-12 06:05:30,2019-11-12 18:00:00")
    got = evaluate(info)
    (req,) = clean_service.requests
    data, doc = fetch_clear_data(clean_service, req.target)
    np.random.seed(11)
    expected = pca_direct(MODEL_1953["para"]["Model_info"], [], data, info)
    assert list(got) == list(expected) + DRIVER_KEYS
    assert got == dict(expected, time="2019-10-31 20:17:47", BeforeCleanSamNum=doc["BeforeCleanSamNum"],
                       AfterCleanSamNum=doc["AfterCleanSamNum"], CleanOrNot=True)
    assert got["k"] == 2 and len(got["error_data"][0]) == data.shape[0]
    # the sample faults the second variable: it is found, and seldom blamed wrongly
    assert got["fdr_variable"][1] > 0.9 and max(got["far_variable"]) < 0.05


def test_model_id_as_number_and_time_kept_as_written(db_env, clean_service):
    info = sample_request(time="  2019-10-31 20:17:47,2019-10-31 23:00:00", Model_id=1953)
    got = evaluate(info)
    assert got["time"] == "  2019-10-31 20:17:47"
    assert got["CleanOrNot"] is True


@pytest.mark.parametrize("algorithm", ["pca", "PCA ", "KPCA", 1, None, ["PCA"]])
def test_model_that_is_not_pca_returns_none_and_asks_nothing_more(db_env, clean_service, algorithm):
    store_model(db_env, "77", lambda d: d.update(algorithm=algorithm))
    assert quorvel.cleanmain({"Model_id": "77"}) is None
    assert db_env.statements
    assert clean_service.requests == []


def test_lock_rule_with_its_per_entry_guard(db_env, clean_service):
    locks = [False, "false", None, 0, "", [], {}, True, 0.0, "x", [0], 1, 5, "missing"]

    def change(doc):
        for entry, lock in zip(doc["pointInfo"], locks):
            entry["lock"] = lock
        del doc["pointInfo"][13]["lock"]
        doc["pointInfo"][12] = 5  # not a mapping
    store_model(db_env, "78", change)
    info = sample_request(time="2019-10-31 20:17:47,2019-11-01 02:00:00", Model_id="78")
    got = evaluate(info)
    data, _ = fetch_clear_data(clean_service, clean_service.requests[-1].target)
    model = MODEL_1953["para"]["Model_info"]
    locked = [1, 7, 9, 10, 11]
    np.random.seed(11)
    assert {k: got[k] for k in got if k not in DRIVER_KEYS} == pca_direct(model, locked, data, info)
    np.random.seed(11)
    unlocked = pca_direct(model, [], data, info)
    assert unlocked["fdr_variable"] != got["fdr_variable"]  # the locks matter to the outcome


def test_missing_point_info_is_not_guarded(db_env, clean_service):
    store_model(db_env, "79", lambda d: d.pop("pointInfo"))
    with pytest.raises(KeyError, match="pointInfo"):
        quorvel.cleanmain(sample_request(Model_id="79"))
    assert clean_service.requests == []


@pytest.mark.parametrize(
    "drop, asked_cleaning",
    [("Test_Data", False), ("condition", False), ("dead", False), ("uplow", False),
     ("number_sample", True), ("low_f", True), ("K", True)],
)
def test_missing_key_fails_at_its_step(db_env, clean_service, drop, asked_cleaning):
    with pytest.raises(KeyError) as err:
        quorvel.cleanmain(sample_request(**{drop: None}))
    assert err.value.args == (drop,)
    assert db_env.statements
    assert len(clean_service.requests) == (1 if asked_cleaning else 0)


def test_missing_model_para_fails_before_the_cleaning_request(db_env, clean_service):
    store_model(db_env, "80", lambda d: d.pop("para"))
    with pytest.raises(KeyError, match="para"):
        quorvel.cleanmain(sample_request(Model_id="80"))
    assert clean_service.requests == []


@pytest.mark.parametrize("low_f, error", [("0,abc", "could not convert string to float: 'abc'"),
                                          ("0,,1", "could not convert string to float: ''"),
                                          ("0, 1e2 ,-inf,nan,+3.5,\u0661", None)])
def test_fault_bounds_converted_as_float_does(db_env, clean_service, low_f, error):
    # without K the evaluation stops right after the conversions
    info = sample_request(time="2019-10-31 20:17:47,2019-10-31 23:00:00", low_f=low_f, high_f=low_f, K=None)
    with pytest.raises(ValueError if error else KeyError, match=error or "K"):
        quorvel.cleanmain(info)
    assert len(clean_service.requests) == 1


def test_a_text_where_a_list_belongs(db_env, clean_service):
    info = sample_request()
    info["Test_Data"]["points"] = 14
    with pytest.raises(AttributeError, match="split"):
        quorvel.cleanmain(info)


def test_missing_counts_fail_only_after_the_engine(db_env, clean_service):
    info = sample_request(time="2019-10-31 20:17:47,2019-10-31 23:00:00")
    with pytest.raises(KeyError):
        quorvel.cleanmain(cleaning_only(Test_Data=info["Test_Data"]))
    _, doc = fetch_clear_data(clean_service, clean_service.requests[-1].target)
    del doc["AfterCleanSamNum"]
    clean_service.set_answer(doc)
    with pytest.raises(KeyError, match="AfterCleanSamNum"):
        quorvel.cleanmain(info)


def test_the_store_and_engine_are_the_public_modules_own_at_each_call(db_env, clean_service, monkeypatch):
    # A fake store and a wrapped engine put on the module are what cleanmain then calls.
    seen = []
    real_lookup, real_pca = quorvel.get_model_by_ID, quorvel.pca
    monkeypatch.setattr(quorvel, "get_model_by_ID", lambda model_id: seen.append(model_id) or MODEL_1953)
    monkeypatch.setattr(quorvel, "pca", lambda *args: seen.append(len(args)) or real_pca(*args))
    info = sample_request(time="2019-10-31 20:17:47,2019-11-01 08:00:00", Model_id="no-such-model")
    got = evaluate(info)
    assert seen == ["no-such-model", 10]
    assert got["CleanOrNot"] is True
    monkeypatch.setattr(quorvel, "get_model_by_ID", real_lookup)
    with pytest.raises(IndexError):
        evaluate(info)  # the real store has no such model


def test_samples_the_cleaning_could_not_give_leave_their_rows_out_and_are_said(db_env, clean_service):
    """A cleaning answer with null (and NaN) samples: the evaluation is pca's on the complete rows,
    with the rows used and left out in the result and a warning."""
    info = sample_request(time="2019-10-31 20:17:47,2019-11-01 02:00:00")
    evaluate(info)
    data, doc = fetch_clear_data(clean_service, clean_service.requests[-1].target)
    doc["ClearData"][0][5] = None
    doc["ClearData"][3][7] = None
    doc["ClearData"][9][7] = float("nan")
    doc["ClearData"][2][40] = None
    clean_service.set_answer(doc)
    n = data.shape[0]
    with pytest.warns(RuntimeWarning, match=rf"^3 of {n} rows of Data_origin were left out of the simulation"):
        got = evaluate(info)
    keep = np.ones(n, dtype=bool)
    keep[[5, 7, 40]] = False
    np.random.seed(11)
    expected = pca_direct(MODEL_1953["para"]["Model_info"], [], data[keep], info)
    assert list(got) == list(expected) + ["rows_used", "rows_missing"] + DRIVER_KEYS
    assert got == dict(expected, rows_used=n - 3, rows_missing=3, time="2019-10-31 20:17:47",
                       BeforeCleanSamNum=doc["BeforeCleanSamNum"], AfterCleanSamNum=doc["AfterCleanSamNum"],
                       CleanOrNot=True)
