"""The cleaning request as the plant-service stand-in receives it, and the answer's decoding.

Requests without the engine's keys stop with KeyError('number_sample') right after the
cleaning answer, so each case costs one database lookup and one cleaning request.
"""
import json
import urllib.parse

import numpy as np
import pytest

import quorvel
from helpers_eval import MODEL_1953, cleaning_only, fetch_clear_data, pca_direct, sample_request

A, B = "U2MS:TE3003", "U2FW:FT2012"
TWO = f"{A},{B}"


def run(info):
    with pytest.raises(KeyError) as err:
        quorvel.cleanmain(info)
    return err.value.args[0]


def sent(service):
    (req,) = service.requests
    return req


CASES = [
    # id, request changes, expected Constraint
    ("no limited point", dict(limit="0,0", uplow="-10,50;1,2"), "1==1 and ([A]>1)"),
    ("one limited point", dict(limit="1,0", uplow="-10,50;1,2"), "[U2MS:TE3003]>-10 and [U2MS:TE3003]<50  and ([A]>1)"),
    ("two limited points, low above high passed on", dict(limit="1,1", uplow="-10,50;5,1"),
     "[U2MS:TE3003]>-10 and [U2MS:TE3003]<50 and [U2FW:FT2012]>5 and [U2FW:FT2012]<1  and ([A]>1)"),
    ("decimal range rejected", dict(limit="1,1", uplow="0.5,2;,"), "1==1 and ([A]>1)"),
    ("empty range rejected", dict(limit="1,1", uplow=",;,"), "1==1 and ([A]>1)"),
    ("flag with a blank is not 1", dict(limit="1 ,0", uplow="-10,50;,"), "1==1 and ([A]>1)"),
    ("extra entries ignored", dict(limit="0,1,1", uplow=",;7,9,11;1,2", dead="0,0,1"),
     "[U2FW:FT2012]>7 and [U2FW:FT2012]<9  and ([A]>1)"),
    ("line feeds become blanks", dict(condition="[A]>1 and\n[B]=2 and \n[C]<3"), "1==1 and ([A]>1 and [B]==2 and  [C]<3)"),
    ("carriage returns stay", dict(condition="[A]>1 and\r\n[B]>=2"), "1==1 and ([A]>1 and\r [B]>=2)"),
    ("empty condition", dict(condition=""), "1==1 and ()"),
    ("equality rewrite", dict(condition="[A]=1 and [B]>=2 and [C]<=3 and [D]==4 and [E]!=5"),
     "1==1 and ([A]==1 and [B]>=2 and [C]<=3 and [D]====4 and [E]!==5)"),
]


@pytest.mark.parametrize("changes, constraint", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_constraint_sent(db_env, clean_service, changes, constraint):
    base = dict(Test_Data={"points": TWO, "time": "2019-10-31 20:17:47,2019-10-31 23:17:47", "interval": 300000},
                dead="1,0", limit="0,0", uplow=",;,", condition="[A]>1")
    base.update(changes)
    info = cleaning_only(**base)
    run(info)
    assert sent(clean_service).params["Constraint"] == constraint


def test_the_whole_query_string(db_env, clean_service):
    info = cleaning_only(
        Test_Data={"points": "U2X:it's, U2X:\u6e29\u5ea6\\1", "interval": 60000,
                   "time": "2019-10-31 20:17:47,2019-10-31 21:00:00;2019-11-01 00:00:00,2019-11-01 01:00:00,extra"},
        dead="1,1 ", limit="0,0", uplow="", condition="[U2X:it's]>0")
    assert run(info) == "number_sample"
    req = sent(clean_service)
    items = ("[{'ItemName': \"U2X:it's\", 'ClearDeadZone': 'true'}, "
             "{'ItemName': ' U2X:\u6e29\u5ea6\\\\1', 'ClearDeadZone': 'false'}]")
    periods = ("[{'StartingTime': '2019-10-31 20:17:47', 'TerminalTime': '2019-10-31 21:00:00'}, "
               "{'StartingTime': '2019-11-01 00:00:00', 'TerminalTime': '2019-11-01 01:00:00'}]")
    expected = [("ItemsInfo", items), ("SamplingTimePeriods", periods), ("Constraint", "1==1 and ([U2X:it's]>0)"),
                ("SamplingPeriod", "300000"), ("DCount", "6")]
    assert req.path == "/kivwebapi/kivtime/GetCleaningData"
    assert req.query == expected
    assert req.raw_query == "&".join(f"{k}={urllib.parse.quote(v, safe='')}" for k, v in expected)
    assert req.header("Content-Type") is None


@pytest.mark.parametrize("name", ["a'b\"c", "tab\there", "bell\x07", "line\nbreak", "\u00e9\u2028"])
def test_item_names_are_written_as_python_writes_them(db_env, clean_service, name):
    run(cleaning_only(Test_Data={"points": name, "time": "2019-10-31 20:17:47,2019-10-31 21:00:00"},
                      dead="0", limit="0"))
    assert sent(clean_service).params["ItemsInfo"] == str([{"ItemName": name, "ClearDeadZone": "false"}])


@pytest.mark.parametrize("interval", [300000, 1, "x", None])
def test_interval_is_not_read(db_env, clean_service, interval):
    info = cleaning_only()
    if interval is None:
        del info["Test_Data"]["interval"]
    else:
        info["Test_Data"]["interval"] = interval
    run(info)
    assert sent(clean_service).params["SamplingPeriod"] == "300000"


@pytest.mark.parametrize(
    "changes",
    [
        dict(limit="1,0", uplow="5;,"),  # passes isnumber, has no high value
        dict(dead="1"),
        dict(limit="0"),
    ],
)
def test_index_errors_while_building_send_nothing(db_env, clean_service, changes):
    base = dict(Test_Data={"points": TWO, "time": "2019-10-31 20:17:47,2019-10-31 21:00:00"}, dead="1,1",
                limit="0,0", uplow=",;,")
    base.update(changes)
    with pytest.raises(IndexError):
        quorvel.cleanmain(cleaning_only(**base))
    assert clean_service.requests == []
    assert db_env.statements  # the model was looked up first


def test_uplow_shorter_than_the_limited_points(db_env, clean_service):
    with pytest.raises(IndexError):
        quorvel.cleanmain(cleaning_only(Test_Data={"points": TWO, "time": "a,b"}, dead="1,1", limit="0,1", uplow="1,2"))
    assert clean_service.requests == []


def test_period_without_comma_sends_nothing(db_env, clean_service):
    with pytest.raises(IndexError):
        quorvel.cleanmain(cleaning_only(time="2019-10-31 20:17:47,2019-10-31 21:00:00;2019-11-01 00:00:00"))
    assert clean_service.requests == []


def test_clean_ip_is_read_at_every_evaluation(db_env, plant_server, monkeypatch):
    import config

    monkeypatch.setattr(config, "_CLEAN_IP", plant_server.address)
    run(cleaning_only())
    monkeypatch.delattr(config, "_CLEAN_IP")
    with pytest.raises(AttributeError, match="_CLEAN_IP"):
        quorvel.cleanmain(cleaning_only())
    assert len(plant_server.requests) == 1


def test_service_down_names_the_address(db_env, monkeypatch):
    import socket

    import config

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setattr(config, "_CLEAN_IP", f"127.0.0.1:{port}")
    with pytest.raises(ConnectionError) as e:
        quorvel.cleanmain(cleaning_only())
    # The service and the setting its address comes from, then the address and the client's reason.
    assert str(e.value).startswith(f"the data-cleaning service (address from config._CLEAN_IP): 127.0.0.1:{port}: ")


def test_dropped_connection(db_env, clean_service):
    clean_service.set_drop(True)
    with pytest.raises(ConnectionError, match=clean_service.address):
        quorvel.cleanmain(cleaning_only())


def test_slow_service_times_out(db_env, clean_service, monkeypatch):
    import time

    monkeypatch.setenv("QUORVEL_HTTP_TIMEOUT", "0.4")
    clean_service.set_delay(5)
    t = time.monotonic()
    with pytest.raises(TimeoutError, match=r"^the data-cleaning service \(address from config\._CLEAN_IP\): "
                                           + clean_service.address):
        quorvel.cleanmain(cleaning_only())
    assert time.monotonic() - t < 3


@pytest.mark.parametrize("body", ["<html>busy</html>", "", "{\"ClearData\": [[1]]", "\ufeff{}"])
def test_body_that_is_not_json(db_env, clean_service, body):
    clean_service.set_answer(body, status=503, content_type="text/html")
    with pytest.raises(json.JSONDecodeError) as err:
        quorvel.cleanmain(cleaning_only())
    with pytest.raises(json.JSONDecodeError) as reference:
        json.loads(body)
    assert str(err.value) == str(reference.value)


@pytest.mark.parametrize("body, error", [("[1, 2]", TypeError), ('{"Message": "no data"}', KeyError),
                                         ("null", TypeError)])
def test_answer_without_clear_data(db_env, clean_service, body, error):
    clean_service.set_answer(body)
    with pytest.raises(error):
        quorvel.cleanmain(cleaning_only())


# -- the answer's numbers: the fast reading must give what json.loads and numpy.array give


@pytest.fixture
def small_answer(db_env, clean_service):
    """A real answer of the stand-in for a few hours of the sample's points."""
    info = sample_request(time="2019-10-31 20:17:47,2019-11-01 02:17:47")
    run(cleaning_only(Test_Data=info["Test_Data"]))
    data, doc = fetch_clear_data(clean_service, clean_service.requests[-1].target)
    clean_service.clear_requests()
    assert data.shape[1] == 14 and data.shape[0] > 20
    return info, doc


def evaluate_with_answer(service, info, body, **answer_options):
    service.set_answer(body, **answer_options)
    np.random.seed(7)
    return quorvel.cleanmain(info)


def reference(info, body_text, counts):
    data = np.array(json.loads(body_text)["ClearData"], dtype=np.float64).T
    np.random.seed(7)
    expected = pca_direct(MODEL_1953["para"]["Model_info"], [], data, info)
    expected.update(time=info["Test_Data"]["time"].split(",")[0], BeforeCleanSamNum=counts[0],
                    AfterCleanSamNum=counts[1], CleanOrNot=True)
    return expected


def body_with(doc, clear_data_text=None, **extra):
    d = dict(doc, **extra)
    if clear_data_text is None:
        return json.dumps(d)
    d["ClearData"] = "@@"
    return json.dumps(d).replace('"@@"', clear_data_text)


def test_error_status_with_json_body_is_used(small_answer, clean_service):
    info, doc = small_answer
    body = body_with(doc, BeforeCleanSamNum="7", AfterCleanSamNum=[3])
    got = evaluate_with_answer(clean_service, info, body, status=500)
    assert got == reference(info, body, ("7", [3]))


def test_special_numbers_and_formats(small_answer, clean_service):
    info, doc = small_answer
    rows = [list(map(json.dumps, r)) for r in doc["ClearData"]]
    # (NaN and Infinity are read by the scan's own tests; the engine cannot take them)
    rows[3][1], rows[3][2] = "-0", "1E2"
    rows[4][0], rows[4][1] = "-0.0", "12345678901234567890123"
    text = "[" + ",\n".join("[ " + " ,".join(r) + " ]" for r in rows) + "]"
    body = body_with(doc, text)
    got = evaluate_with_answer(clean_service, info, body)
    expected = reference(info, body, (doc["BeforeCleanSamNum"], doc["AfterCleanSamNum"]))
    assert json.dumps(got, sort_keys=False) == json.dumps(expected, sort_keys=False)


@pytest.mark.parametrize("variant", ["duplicate key, the last counts", "escaped key", "booleans and integers"])
def test_unusual_answers_read_as_json_loads_reads_them(small_answer, clean_service, variant):
    info, doc = small_answer
    good = json.dumps(doc["ClearData"])
    if variant == "duplicate key, the last counts":
        body = '{"ClearData": [[1, 2]], ' + body_with(doc)[1:]
    elif variant == "escaped key":
        body = body_with({k: v for k, v in doc.items() if k != "ClearData"})[:-1] + ', "Clear\\u0044ata": ' + good + "}"
    else:
        cd = [list(r) for r in doc["ClearData"]]
        cd[0][0], cd[5][1] = True, int(cd[5][1])
        body = body_with(doc, json.dumps(cd))
    got = evaluate_with_answer(clean_service, info, body)
    assert got == reference(info, body, (doc["BeforeCleanSamNum"], doc["AfterCleanSamNum"]))


def test_ragged_clear_data_is_numpys_error(small_answer, clean_service):
    info, doc = small_answer
    cd = doc["ClearData"]
    clean_service.set_answer(body_with(doc, json.dumps([cd[0][:-1]] + cd[1:])))
    with pytest.raises(ValueError):
        quorvel.cleanmain(info)


@pytest.mark.parametrize("charset", ["utf-16", "latin-1", None, "no-such-charset"])
def test_body_in_the_charset_its_content_type_names(small_answer, clean_service, charset):
    info, doc = small_answer
    text = body_with(doc, Message="Daten bereinigt \u00e4\u00f6")
    if charset in ("utf-16", "latin-1"):
        raw = text.encode(charset)
    else:
        raw = text.encode("utf-8")
    content_type = "application/json" + (f"; charset={charset}" if charset else "")
    got = evaluate_with_answer(clean_service, info, raw, content_type=content_type)
    assert got == reference(info, text, (doc["BeforeCleanSamNum"], doc["AfterCleanSamNum"]))
