"""store_model against the SQL Server stand-in, and the way from history to a tested model:
fit_model -> model_document -> store_model -> get_model_by_ID -> cleanmain."""
import json
import math
import os
import selectors
import subprocess
import sys
import time

import numpy as np
import pytest

import quorvel
from helpers_eval import ROOT, SAMPLE, sample_request

TABLE = "[alert].[dbo].[Model_CFG]"


@pytest.fixture(autouse=True)
def short_timeouts(monkeypatch):
    monkeypatch.setenv("QUORVEL_DB_LOGIN_TIMEOUT", "3")
    monkeypatch.setenv("QUORVEL_DB_TIMEOUT", "5")


def closed(srv):
    return srv.wait_closed(5) and srv.connections_opened == srv.connections_closed


def small_model(seed=0, m=4):
    rng = np.random.default_rng(seed)
    return quorvel.fit_model(rng.standard_normal((60, m)) @ rng.standard_normal((m, m)))


def document(seed=0, m=4, names=None):
    return quorvel.model_document(small_model(seed, m), names or [f"P{i}:温度" for i in range(m)], [1])


def test_new_id_is_inserted_with_every_value_bound(db_env):
    before = db_env.models
    doc = document()
    assert quorvel.store_model(4242, doc) is None
    assert quorvel.get_model_by_ID("4242") == doc
    assert db_env.models == before + [("4242", json.dumps(doc, ensure_ascii=False))]
    calls = [r for r in db_env.requests if r.kind == "rpc"]
    check, insert = calls[0], calls[1]
    assert "UPDLOCK" in check.text.upper() and [p.value for p in check.params] == ["4242"]
    assert insert.text.upper().startswith("INSERT INTO " + TABLE.upper())
    assert [p.value for p in insert.params] == ["4242", json.dumps(doc, ensure_ascii=False)]
    for call in calls:
        assert "4242" not in call.text and "P0" not in call.text
    assert db_env.transactions_committed >= 1
    assert closed(db_env)


def test_existing_id_is_an_integrity_error_unless_replaced(db_env):
    quorvel.store_model("m-1", document(1))
    before = db_env.models
    db_env.clear_log()
    with pytest.raises(quorvel.IntegrityError, match="'m-1' is already stored") as e:
        quorvel.store_model("m-1", document(2))
    assert isinstance(e.value, quorvel.DatabaseError)
    assert db_env.models == before
    assert len(db_env.statements) == 1 and db_env.statements[0].upper().startswith("SELECT COUNT(*)")
    assert closed(db_env)

    new = document(3)
    quorvel.store_model("m-1", new, replace=True)
    assert quorvel.get_model_by_ID("m-1") == new
    assert [r for r in db_env.models if r[0] == "m-1"] == [("m-1", json.dumps(new, ensure_ascii=False))]
    assert len(db_env.models) == len(before)
    # replace on an id not stored yet inserts it
    quorvel.store_model("m-2", new, replace=True)
    assert quorvel.get_model_by_ID("m-2") == new
    assert closed(db_env)


def test_the_fixture_model_is_kept_when_its_id_is_refused(db_env):
    original = quorvel.get_model_by_ID(1953)
    with pytest.raises(quorvel.IntegrityError):
        quorvel.store_model(1953, document())
    assert quorvel.get_model_by_ID(1953) == original


def test_failed_statements_leave_the_table_as_it_was(db_env):
    quorvel.store_model("keep", document(1))
    before = db_env.models
    # an id longer than the column: the server refuses the INSERT
    with pytest.raises(quorvel.DatabaseError, match="truncated"):
        quorvel.store_model("x" * 101, document())
    assert db_env.models == before
    # the connection is lost as the UPDATE is answered: the server rolls it back
    db_env.drop_mid_result = "UPDATE " + TABLE
    with pytest.raises(quorvel.Error):
        quorvel.store_model("keep", document(2), replace=True)
    db_env.drop_mid_result = False
    assert closed(db_env)
    assert db_env.models == before
    assert quorvel.get_model_by_ID("keep") == document(1)


UNKNOWN_OUTCOME = (r"^the outcome of COMMIT is unknown: lost the connection to SQL Server at [\d.:]+: .+; the "
                   r"transaction may or may not have been committed: look for its changes in the database")
RESET = r"^lost the connection to SQL Server at [\d.:]+: the connection was closed or reset by the server or the network$"


@pytest.mark.parametrize("switch, request_text, message, stored", [
    ("reset_instead_of", "COMMIT", UNKNOWN_OUTCOME, True),
    ("drop_mid_result", "COMMIT", UNKNOWN_OUTCOME, True),
    ("reset_instead_of", "SELECT COUNT", RESET, False),
    ("reset_instead_of", "INSERT INTO", RESET, False),
])
def test_a_connection_cut_says_what_is_known_of_the_write(db_env, switch, request_text, message, stored):
    setattr(db_env, switch, request_text)
    with pytest.raises(quorvel.OperationalError, match=message) as e:
        quorvel.store_model("cut-1", document())
    setattr(db_env, switch, False)
    assert isinstance(e.value, quorvel.DatabaseError)
    assert closed(db_env)
    assert [m for m, _ in db_env.models if m == "cut-1"] == (["cut-1"] if stored else [])


def test_a_lookup_cut_by_a_reset_says_the_connection_was_lost(db_env):
    db_env.reset_instead_of = "Model_info FROM"
    with pytest.raises(quorvel.OperationalError, match=RESET):
        quorvel.get_model_by_ID(1953)


@pytest.mark.parametrize("doc, replace, error, message", [
    # the member named, not only json's words
    ({"para": {"Model_info": {"K": math.nan}}}, False, ValueError, r"document member para\.Model_info\.K is nan"),
    ({"para": {1j: 0}}, False, TypeError, "keys must be"),
    ("{}", False, TypeError, "document must be a mapping"),
    (None, False, TypeError, "document must be a mapping"),
    # a truthy text or number is no consent to overwrite the stored model
    ({}, "no", TypeError, "replace must be a bool, not str"),
    ({}, 1, TypeError, "replace must be a bool, not int"),
    ({}, None, TypeError, "replace must be a bool, not NoneType"),
], ids=["nan", "complex key", "text", "none", "replace text", "replace int", "replace none"])
def test_a_bad_document_or_replace_fails_before_connecting(db_env, doc, replace, error, message):
    before = db_env.models
    with pytest.raises(error, match=message):
        quorvel.store_model("1953", doc, replace=replace)
    assert db_env.connections_opened == 0
    assert db_env.models == before


def _with_record(**members):
    """The fixture-sized document with its record's members changed (None: removed)."""
    doc = document()
    record = doc["para"]["Model_info"]
    for key, value in members.items():
        if value is None:
            del record[key]
        else:
            record[key] = value(record[key]) if callable(value) else value
    return doc


UNUSABLE = {
    "empty": (lambda: {}, ValueError, "the document has no para"),
    "no Model_info": (lambda: {"para": {}}, ValueError, "the document's para has no Model_info"),
    "no featVec": (lambda: _with_record(featVec=None), KeyError, "the document's para.Model_info: the model has no featVec"),
    "featValue texts": (lambda: _with_record(featValue=lambda v: ["a"] * len(v)), ValueError,
                        "the document's para.Model_info: the model's featValue is not a list of numbers"),
    "K a text": (lambda: _with_record(K="two"), TypeError, "the model's K must be a whole number"),
    "ragged featVec": (lambda: _with_record(featVec=lambda a: [a[0][:-1]] + a[1:]), ValueError,
                       "the model's featVec is not a list of numbers"),
    "no SPE limit": (lambda: _with_record(QCUL_99=None), KeyError, "the model has no QCUL_99"),
    "a NaN inside": (lambda: _with_record(featValue=lambda v: v[:1] + [math.nan] + v[2:]), ValueError,
                     r"document member para\.Model_info\.featValue\[1\] is nan"),
}


@pytest.mark.parametrize("case", UNUSABLE)
def test_a_document_no_reader_could_use_is_refused_naming_the_member(db_env, case):
    make, error, message = UNUSABLE[case]
    before = db_env.models
    with pytest.raises(error, match=message):
        quorvel.store_model("unusable", make())
    assert db_env.connections_opened == 0 and db_env.models == before


@pytest.mark.parametrize("model_id, error, message", [
    (None, TypeError, "model_id must be a text or an integer, not NoneType"),
    (math.nan, TypeError, "not float"),
    (True, TypeError, "not bool"),
    ("", ValueError, "model_id must not be empty"),
])
def test_an_id_that_is_not_one_is_refused_not_stored_as_its_text(db_env, model_id, error, message):
    before = db_env.models
    with pytest.raises(error, match=message):
        quorvel.store_model(model_id, document())
    assert db_env.connections_opened == 0 and db_env.models == before


def test_long_unicode_document_round_trips(db_env):
    doc = document(5, m=40, names=[f"U2单元:点{i:03d}" for i in range(40)])
    assert len(json.dumps(doc, ensure_ascii=False)) > 30000  # far beyond nvarchar(4000)
    quorvel.store_model("大模型", doc)
    assert quorvel.get_model_by_ID("大模型") == doc


def test_missing_settings_fail_before_anything_is_sent(db_env, monkeypatch):
    monkeypatch.delenv("QUORVEL_DB_HOST")
    with pytest.raises(quorvel.InterfaceError, match="QUORVEL_DB_HOST"):
        quorvel.store_model("x", document())
    assert db_env.connections_opened == 0


def historian_env(plant_server, monkeypatch):
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", plant_server.host)
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(plant_server.port))


def test_history_to_a_stored_model_to_a_test_of_it(db_env, clean_service, monkeypatch):
    historian_env(clean_service, monkeypatch)
    points = SAMPLE["Test_Data"]["points"]
    history = quorvel.get_history_value(points, "2019-11-01 00:00:00,2019-11-04 00:00:00", 300000)
    model = quorvel.fit_model(history)
    doc = quorvel.model_document(model, points.split(","))
    quorvel.store_model("from-history", doc)
    assert quorvel.get_model_by_ID("from-history") == doc

    info = sample_request(Model_id="from-history", Limit_Value=model["FAICUL_99"], K=model["K"])
    np.random.seed(5)
    result = quorvel.cleanmain(info)
    # the request faults the second variable by 100 units: the new model finds it
    assert result["fdr_variable"][1] > 0.9, result["fdr_variable"]
    assert max(result["far_variable"]) < 0.1, result["far_variable"]



# Each racer stores the ids it reads from stdin, starting at the moment given with each id, and
# prints what came of it.
RACER = r"""
import sys, time
import numpy, quorvel
me = sys.argv[1]
rows = numpy.random.default_rng(0).standard_normal((60, 3))
doc = dict(quorvel.model_document(quorvel.fit_model(rows), ["a", "b", "c"]), by=me)
for line in sys.stdin:
    model_id, start, replace = line.split()
    time.sleep(max(0.0, float(start) - time.time()))
    try:
        quorvel.store_model(model_id, doc, replace=replace == "1")
        print("ok", flush=True)
    except quorvel.DatabaseError as e:
        print(type(e).__name__, flush=True)
"""


def read_line(proc, deadline):
    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        if not sel.select(max(0.0, deadline - time.monotonic())):
            raise AssertionError("a racer did not answer in time")
    return proc.stdout.readline().strip()


@pytest.mark.parametrize("replace, outcomes", [(False, ["IntegrityError", "ok"]), (True, ["ok", "ok"])])
def test_two_processes_storing_one_new_id_at_once_leave_one_row(db_env, replace, outcomes):
    names = ("a", "b")
    env = dict(os.environ, PYTHONPATH=str(ROOT / "tests" / "python" / "support"))
    racers = [subprocess.Popen([sys.executable, "-c", RACER, name], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, env=env) for name in names]
    deadline = time.monotonic() + 60
    try:
        for n in range(25):
            start = time.time() + 0.15
            for r in racers:
                r.stdin.write(f"race-{n} {start} {int(replace)}\n")
                r.stdin.flush()
            got = [read_line(r, deadline) for r in racers]
            rows = [json.loads(doc)["by"] for model_id, doc in db_env.models if model_id == f"race-{n}"]
            assert (sorted(got), len(rows)) == (outcomes, 1), f"round {n}: {got}, stored by {rows}"
            if not replace:
                assert rows == [names[got.index("ok")]]
    finally:
        for r in racers:
            r.stdin.close()
        for r in racers:
            try:
                r.wait(10)
            except subprocess.TimeoutExpired:
                r.kill()
                r.wait()
            r.stdout.close()
    assert closed(db_env)
