"""The plant-service stand-in does what the clients, the demo and the fixture model rely on.

All requests go over loopback with urllib; expected values come from the stand-in's data
generator with the filtering and dead-zone rules written out independently here.
"""
import calendar
import datetime
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

import numpy as np
import pytest
from scipy import special, stats

import plantdata
from plant_server import CLEANING_PATH, HISTORIAN_PATH, PlantServer

DEVSTACK = os.path.join(os.path.dirname(__file__), "..", "..", "devstack")
POINTS, PERIODS = plantdata.sample_periods()
MONTH = [("2019-11-01 00:00:00", "2019-11-30 23:55:00")]


def _quote(text):
    return urllib.parse.quote(text, safe="-._~")


def get(server, path, query, timeout=30):
    """(status, content type, body bytes) of a GET with the query pairs percent-encoded."""
    url = server.url + path + "?" + "&".join(f"{k}={_quote(str(v))}" for k, v in query)
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, r.headers.get("Content-Type"), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read()


def cleaning(server, items, periods, constraint, period="300000", dcount="6"):
    items_info = str([{"ItemName": n, "ClearDeadZone": "true" if d else "false"} for n, d in items])
    periods_info = str([{"StartingTime": s, "TerminalTime": e} for s, e in periods])
    status, ctype, body = get(server, CLEANING_PATH, [
        ("ItemsInfo", items_info), ("SamplingTimePeriods", periods_info),
        ("Constraint", constraint), ("SamplingPeriod", period), ("DCount", dcount)])
    return status, ctype, json.loads(body.decode("utf-8"))


def times_of(periods, step_s=300):
    """Sample times (ms) of the periods, counted with datetime."""
    out = []
    for s, e in periods:
        t = datetime.datetime.strptime(s, "%Y-%m-%d %H:%M:%S")
        end = datetime.datetime.strptime(e, "%Y-%m-%d %H:%M:%S")
        while t <= end:
            out.append(calendar.timegm(t.timetuple()) * 1000)
            t += datetime.timedelta(seconds=step_s)
    return np.array(out, dtype=np.int64)


def frozen_reference(values, sizes, dcount):
    """Samples inside a run of >= dcount equal consecutive values of one period."""
    out = []
    start = 0
    for size in sizes:
        v = list(values[start:start + size])
        i = 0
        while i < len(v):
            j = i
            while j + 1 < len(v) and v[j + 1] == v[i]:
                j += 1
            out += [j - i + 1 >= dcount] * (j - i + 1)
            i = j + 1
        start += size
    return np.array(out, dtype=bool)


LOAD, FLOW, PRESS, STEAM, REHEAT, FURNACE, O2 = ("U2GEN:JT0101", "U2FW:FT2012", "U2MS:PT3001",
                                                 "U2MS:TE3003", "U2RH:TE3105", "U2BLR:PT1020",
                                                 "U2FG:AT4105")
PUMP = "U2FW:XB2101"

# (constraint as the cleaning client sends it, reference filter, whether it must be a
# proper subset of the samples)
CONSTRAINTS = [
    ("1==1 and ()", lambda v: np.ones_like(v[LOAD], bool), False),
    (f"[{LOAD}]>200 and [{LOAD}]<240  and (1==1)", lambda v: (v[LOAD] > 200) & (v[LOAD] < 240), True),
    (f"[{FURNACE}]>-90 and [{FURNACE}]<-70  and ([{PUMP}]====1)",
     lambda v: (v[FURNACE] > -90) & (v[FURNACE] < -70) & (v[PUMP] == 1), True),
    (f"1==1 and ([{PUMP}]!==1)", lambda v: v[PUMP] != 1, True),
    (f"1==1 and ([{PRESS}]>=16.1 and [{PRESS}]<=16.5)",
     lambda v: (v[PRESS] >= 16.1) & (v[PRESS] <= 16.5), True),
    (f"1==1 and (([{LOAD}]>250 or [{LOAD}]<190) and ([{O2}]<3.5e0))",
     lambda v: ((v[LOAD] > 250) | (v[LOAD] < 190)) & (v[O2] < 3.5), True),
    (f"1==1 and ([{STEAM}]>[{REHEAT}] and\t[{LOAD}]>\r120)",
     lambda v: (v[STEAM] > v[REHEAT]) & (v[LOAD] > 120), True),
]


@pytest.mark.parametrize("constraint,reference,proper", CONSTRAINTS)
def test_constraint_filters_samples(plant_server, constraint, reference, proper):
    items = [(LOAD, False), (FURNACE, False)]
    status, ctype, ans = cleaning(plant_server, items, MONTH, constraint)
    assert status == 200 and ctype == "application/json; charset=utf-8"
    t = times_of(MONTH)
    names = {LOAD, FLOW, PRESS, STEAM, REHEAT, FURNACE, O2, PUMP}
    v = {n: plantdata.tag_values(n, t) for n in names}
    keep = reference(v)
    if proper:
        assert 0 < keep.sum() < t.size
    assert ans["BeforeCleanSamNum"] == t.size
    assert ans["AfterCleanSamNum"] == keep.sum()
    assert ans["ClearData"] == [v[LOAD][keep].tolist(), v[FURNACE][keep].tolist()]


def test_sample_request_passes_most_samples(clean_service):
    import config

    assert config._CLEAN_IP == clean_service.address
    status, _, ans = cleaning(clean_service, [(p, True) for p in POINTS], PERIODS,
                              plantdata.sample_constraint())
    assert status == 200
    before, after = ans["BeforeCleanSamNum"], ans["AfterCleanSamNum"]
    assert before == times_of(PERIODS).size
    assert 5000 < after and 0.8 < after / before < 0.95
    data = np.array(ans["ClearData"])
    assert data.shape == (14, after)
    assert (data[0] > 120).all()
    # Normal operation: every point near its design level and spread.
    for row, name in zip(data, POINTS):
        tag = plantdata.PROCESS[name]
        assert abs(row.mean() - tag.mean) < 0.35 * tag.std
        assert 0.8 < row.std() / tag.std < 1.2


def test_dead_zone_clears_frozen_stretches(plant_server):
    periods = [MONTH[0], ("2019-12-01 00:02:30", "2019-12-20 00:00:00")]
    t = times_of(periods)
    sizes = [times_of([p]).size for p in periods]
    frozen = {n: frozen_reference(plantdata.tag_values(n, t), sizes, 6) for n in POINTS[:4]}
    assert all(f.any() for f in frozen.values())
    for dead in ([True, False, False, False], [True, True, True, True], [False] * 4):
        expected = np.ones(t.size, bool)
        for n, d in zip(POINTS[:4], dead):
            if d:
                expected &= ~frozen[n]
        _, _, ans = cleaning(plant_server, list(zip(POINTS[:4], dead)), periods, "1==1 and ()")
        assert ans["BeforeCleanSamNum"] == t.size
        assert ans["AfterCleanSamNum"] == expected.sum()
        assert ans["ClearData"][3] == plantdata.tag_values(POINTS[3], t)[expected].tolist()
    # DCount is the shortest stretch that counts as frozen.
    _, _, short = cleaning(plant_server, [(POINTS[0], True)], periods, "1==1 and ()", dcount="3")
    assert short["AfterCleanSamNum"] == (~frozen_reference(plantdata.tag_values(POINTS[0], t), sizes, 3)).sum()


def test_odd_tag_names_and_constraint_on_unlisted_tags(plant_server):
    items = [("U2:O'REILLY 01", True), ("单元2:温度01", False), ("U9:XB0001", False)]
    status, _, ans = cleaning(plant_server, items, [("2019-11-01 00:00:00", "2019-11-01 23:55:00")],
                              "1==1 and ([U7:XB7001]==1 and [U7:XS7002]<1)")
    assert status == 200 and ans["BeforeCleanSamNum"] == 288
    assert plant_server.requests[-1].params["ItemsInfo"].startswith('[{\'ItemName\': "U2:O\'REILLY 01"')
    assert len(ans["ClearData"]) == 3 and all(len(c) == ans["AfterCleanSamNum"] for c in ans["ClearData"])
    assert set(ans["ClearData"][2]) <= {0.0, 1.0}


@pytest.mark.parametrize("items,constraint,message", [
    ("__import__('os').system('touch /tmp/plant-standin-pwned')", "1==1", "ItemsInfo"),
    ("[{'ItemName': 'A'}]", "1==1", "ClearDeadZone"),
    (None, "1==1 and ([A]>1 and)", "position"),
    (None, "1==1; import os", "unexpected"),
    (None, "__import__('os')", "unexpected"),
    (None, "[A]>1 and ([B]<2", "expected ')'"),
])
def test_bad_requests_get_a_json_error(plant_server, items, constraint, message):
    items = items or "[{'ItemName': 'A', 'ClearDeadZone': 'true'}]"
    status, ctype, body = get(plant_server, CLEANING_PATH, [
        ("ItemsInfo", items), ("SamplingTimePeriods", str([dict(zip(("StartingTime", "TerminalTime"), MONTH[0]))])),
        ("Constraint", constraint), ("SamplingPeriod", "300000"), ("DCount", "6")])
    ans = json.loads(body)
    assert status == 400 and ctype.startswith("application/json")
    assert "ClearData" not in ans and message in ans["Message"]
    assert not os.path.exists("/tmp/plant-standin-pwned")


def test_history_is_deterministic_and_independent_of_period_boundaries(plant_server):
    whole = [("2019-11-01 00:00:00", "2019-11-03 00:00:00")]
    split = [("2019-11-01 00:00:00", "2019-11-01 12:00:00"), ("2019-11-01 12:05:00", "2019-11-03 00:00:00")]
    items = [(p, False) for p in POINTS]
    first = cleaning(plant_server, items, whole, plantdata.sample_constraint())
    with PlantServer() as another:
        assert cleaning(another, items, whole, plantdata.sample_constraint()) == first
    assert cleaning(plant_server, items, split, plantdata.sample_constraint())[2]["ClearData"] == first[2]["ClearData"]


def historian_query(tag, start, end, period=300000):
    return urllib.parse.urlencode({"ItemName": tag, "StartingTime": start, "TerminalTime": end,
                                   "SamplingPeriod": period})


def historian(server, query, headers=None):
    req = urllib.request.Request(server.url + HISTORIAN_PATH + "?" + query, headers=headers or {})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.headers.get("Content-Type"), r.read().decode("utf-8")


@pytest.mark.parametrize("period", [300000, 60000])
def test_historian_answer_is_a_wrapped_array_of_rows(plant_server, period):
    start, end = "2019-10-31 20:17:47", "2019-11-01 02:17:47"
    ctype, body = historian(plant_server, historian_query(FLOW, start, end, period),
                            {"Content-Type": "application/json;charset=utf-8"})
    assert ctype == "application/json; charset=utf-8"
    assert body.startswith('"[[') and body.endswith(']]"')
    rows = json.loads(body.replace('"[', "[").replace(']"', "]"))
    t = times_of([(start, end)], period // 1000)
    assert [r[0] for r in rows][:2] == ["2019-10-31 20:17:47", "2019-10-31 20:22:47" if period == 300000
                                        else "2019-10-31 20:18:47"]
    assert len(rows) == t.size and all(len(r) == 3 and r[2] == 192 for r in rows)
    # The same values the cleaning service hands out for that tag and those times.
    if period == 300000:
        _, _, ans = cleaning(plant_server, [(FLOW, False)], [(start, end)], "1==1 and ()")
        assert [r[1] for r in rows] == ans["ClearData"][0]
    logged = plant_server.requests[0]
    assert logged.path == HISTORIAN_PATH
    assert logged.query == [("ItemName", FLOW), ("StartingTime", start), ("TerminalTime", end),
                            ("SamplingPeriod", str(period))]
    assert logged.header("Content-Type") == "application/json;charset=utf-8"


def test_short_historian_requests_from_kept_blocks_give_the_generator_s_values():
    """A poll's short requests are answered from blocks made once; the generator over the whole
    stretch at once is the reference, at every offset and across blocks' edges."""
    import plant_server as ps

    for tag in (FLOW, "U2GEN:JT0101", "U2ETS:ZS0901", "no such tag"):
        for period, start in ((1000, "2024-05-02 07:59:31"), (60000, "2019-10-31 20:17:47")):
            t = plantdata.sample_times(start, "2030-01-01 00:00:00", period)[:3 * ps.BLOCK]
            whole = plantdata.tag_values(tag, t)
            edge = ps.BLOCK - (int(t[0]) // period) % ps.BLOCK  # where t meets the next block
            for at, size in ((0, 1), (1, 7), (edge - 3, 7), (edge - 1, 2), (edge - 1, 1), (edge, 1), (edge - 5, ps.BLOCK),
                             (2, ps.BLOCK + 1), (edge + ps.BLOCK - 1, 2), (40, 0)):
                got = ps.recorded_values(tag, t[at:at + size], period)
                np.testing.assert_array_equal(got, whole[at:at + size], err_msg=f"{tag} {period} {at} {size}")
    # Asked again (from the kept block) and once the blocks have been let go: the same.
    t = plantdata.sample_times("2024-05-02 08:00:00", "2024-05-02 08:00:09", 1000)
    first = ps.recorded_values(FLOW, t, 1000)
    np.testing.assert_array_equal(ps.recorded_values(FLOW, t, 1000), first)
    ps._blocks.clear()
    np.testing.assert_array_equal(ps.recorded_values(FLOW, t, 1000), first)


def test_historian_plain_form_and_blanks_in_names(plant_server):
    plant_server.set_historian_form("plain")
    query = historian_query(" U2FW:FT2012 ", "2019-11-01 00:00:00", "2019-11-01 01:00:00")
    assert "+U2FW%3AFT2012+" in query
    _, body = historian(plant_server, query)
    rows = json.loads(body)
    assert len(rows) == 13 and rows[0][0] == "2019-11-01 00:00:00"
    assert plant_server.requests[-1].params["ItemName"] == " U2FW:FT2012 "
    assert plant_server.requests[-1].raw_query == query


def test_fixed_answers(plant_server):
    plant_server.set_answer({"ClearData": [[1.5, 2.5]], "BeforeCleanSamNum": 3, "AfterCleanSamNum": 2},
                            status=500)
    status, ctype, body = get(plant_server, CLEANING_PATH, [("ItemsInfo", "[]")])
    assert (status, ctype, json.loads(body)["ClearData"]) == (500, "application/json; charset=utf-8", [[1.5, 2.5]])

    plant_server.set_answer('{"Message": "数据清洗失败"}', content_type="application/json; charset=gbk")
    assert get(plant_server, CLEANING_PATH, [])[2] == '{"Message": "数据清洗失败"}'.encode("gbk")

    plant_server.set_answer("<html>Service Unavailable</html>", status=503, content_type="text/html",
                            path=HISTORIAN_PATH)
    assert get(plant_server, HISTORIAN_PATH, [])[:2] == (503, "text/html")
    assert get(plant_server, CLEANING_PATH, [("ItemsInfo", "[]"), ("SamplingTimePeriods", "[]"),
                                             ("Constraint", "1==1")])[0] == 200
    plant_server.set_answer(None)
    assert get(plant_server, HISTORIAN_PATH, [])[0] == 400


def test_dropped_and_delayed_answers(plant_server):
    plant_server.set_drop()
    with pytest.raises((ConnectionError, http.client.HTTPException, urllib.error.URLError)):
        get(plant_server, CLEANING_PATH, [])
    plant_server.set_drop(False)
    plant_server.set_delay(1.0)
    t0 = time.monotonic()
    with pytest.raises((TimeoutError, urllib.error.URLError)):
        get(plant_server, CLEANING_PATH, [], timeout=0.3)
    assert time.monotonic() - t0 < 0.9
    assert len(plant_server.requests) == 2


def test_command_line_server_prints_its_port_and_stops_on_terminate():
    proc = subprocess.Popen([sys.executable, os.path.join(DEVSTACK, "plant_server.py"), "--port", "0"],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{HISTORIAN_PATH}?"
                                    + historian_query(FLOW, "2019-11-01 00:00:00", "2019-11-01 00:10:00"),
                                    timeout=30) as r:
            assert len(json.loads(r.read().decode().replace('"[', "[").replace(']"', "]"))) == 3
    finally:
        proc.terminate()
        assert proc.wait(timeout=10) == 0
        proc.stdout.close()


def test_sample_request_has_the_documented_form():
    with open(os.path.join(DEVSTACK, "sample_request.json"), encoding="utf-8") as f:
        text = f.read()
    req = json.loads(text)
    assert list(req) == ["Test_Data", "Model_id", "number_sample", "number_fault_variable", "dead", "limit",
                         "low_f", "high_f", "condition", "Test_Type", "Limit_Value", "uplow", "number", "K"]
    assert list(req["Test_Data"]) == ["time", "points", "interval"]
    assert len(set(POINTS)) == 14 and all(re.fullmatch(r"[A-Z0-9]+:[A-Z]{2}\d{4}", p) for p in POINTS)
    assert len(PERIODS) == 7 and PERIODS[0][0] == "2019-10-31 20:17:47" and PERIODS[-1][1] == "2020-02-11 03:56:03"
    cond = req["condition"]
    comparisons = re.split(r" +and \n?", cond)
    assert len(comparisons) == 14 and cond.count("  and ") == 1 and "\\n[" in text
    assert [c.startswith("\n") for c in cond.split(" and ")].count(True) == 6
    assert cond.split(" and ")[-6:] == [c for c in cond.split(" and ") if c.startswith("\n")]
    ops = [re.fullmatch(r"\n?\[([^\]]+)\](>|<|=)(\d+)", c).groups() for c in comparisons]
    assert [o[1:] for o in ops].count((">", "120")) == 1 and [o[1:] for o in ops].count(("<", "1")) == 3
    assert [o[1:] for o in ops].count(("=", "1")) == 10
    assert {o[0] for o in ops} & set(POINTS) == {o[0] for o in ops if o[1] == ">"}
    assert req["uplow"] == ";".join([","] * 14) and req["dead"] == req["limit"] == ",".join(["1"] * 14)
    assert req["low_f"] == req["high_f"] == "0,100" + ",0" * 12


# ---------------------------------------------------------------- the fixture model

def _model_document():
    with open(os.path.join(DEVSTACK, "fixtures", "models", "1953.json"), encoding="utf-8") as f:
        return json.loads(f.read())


def test_fixture_model_is_a_pca_fit_of_the_normal_data():
    import make_fixture_model

    doc = _model_document()
    assert doc["algorithm"] == "PCA"
    assert [p["pointName"] for p in doc["pointInfo"]] == POINTS
    assert not any(p["lock"] for p in doc["pointInfo"])
    info = doc["para"]["Model_info"]
    X = plantdata.normal_data(POINTS, make_fixture_model.TRAIN_PERIODS)
    n = X.shape[0]
    assert n == info["n_train"] and n > 20000
    np.testing.assert_allclose(info["Train_X_mean"], X.mean(0), rtol=1e-12)
    np.testing.assert_allclose(info["Train_X_std"], X.std(0, ddof=1), rtol=1e-12)
    lam, V = np.array(info["featValue"]), np.array(info["featVec"])
    assert (np.diff(lam) <= 0).all() and V.shape == (14, 14) and info["K"] == 2
    np.testing.assert_allclose(V.T @ V, np.eye(14), atol=1e-12)
    np.testing.assert_allclose(np.corrcoef(X.T) @ V, V * lam, atol=1e-10)
    # T2 limit from the F distribution's inverse.
    k = 2
    assert info["T2CUL_99"] == pytest.approx(k * (n - 1) * (n + 1) / (n * (n - k)) * special.fdtri(k, n - k, 0.99),
                                             rel=1e-10)
    # The Jackson-Mudholkar Q limit approximates the 99 % quantile of sum(lam_j z_j^2):
    # closely for equal eigenvalues (a scaled chi-square), within a few per cent for the
    # model's skewed residual spectrum.
    assert make_fixture_model.q_limit(np.full(12, 0.5)) == pytest.approx(0.5 * stats.chi2.ppf(0.99, 12), rel=2e-3)
    z = np.random.default_rng(7).standard_normal((200000, 12))
    assert info["QCUL_99"] == pytest.approx(np.quantile((z ** 2) @ lam[k:], 0.99), rel=0.08)
    # The sample's fault on the second variable is several standard deviations.
    assert 100 / info["Train_X_std"][1] > 5


def test_fixture_model_file_matches_its_builder(tmp_path):
    out = tmp_path / "1953.json"
    subprocess.run([sys.executable, os.path.join(DEVSTACK, "make_fixture_model.py"), "--out", str(out)],
                   check=True, capture_output=True)
    built, stored = json.loads(out.read_text(encoding="utf-8")), _model_document()
    assert built["pointInfo"] == stored["pointInfo"] and built["algorithm"] == stored["algorithm"]
    b, s = built["para"]["Model_info"], stored["para"]["Model_info"]
    assert list(b) == list(s)
    for key in b:
        np.testing.assert_allclose(b[key], s[key], rtol=1e-9, atol=1e-12, err_msg=key)


def _gone(pid):
    """True once the process has ended (a zombie left for a parent that is gone counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("end", [signal.SIGTERM, signal.SIGKILL])
def test_several_processes_answer_on_one_port_alike_and_end_with_the_first(end):
    """--processes N: every answer on that port is the one-process stand-in's, whichever process
    takes the connection, and the helpers end when the first process ends, even by kill -9."""
    proc = subprocess.Popen([sys.executable, os.path.join(DEVSTACK, "plant_server.py"), "--processes", "3"],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline())
        helpers = [int(p) for p in proc.stdout.readline().split()]
        assert len(helpers) == 2 and not any(_gone(p) for p in helpers)
        query = historian_query(FLOW, "2019-10-31 20:17:47", "2019-11-01 02:17:47")
        with PlantServer() as one:
            _, expected = historian(one, query)
        url = f"http://127.0.0.1:{port}{HISTORIAN_PATH}?{query}"
        for _ in range(30):  # a fresh connection each: the kernel shares them out among the processes
            with urllib.request.urlopen(url, timeout=30) as r:
                assert r.read().decode("utf-8") == expected
    finally:
        proc.send_signal(end)
        proc.wait(timeout=30)
        proc.stdout.close()
    deadline = time.monotonic() + 10
    while not all(_gone(p) for p in helpers) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert all(_gone(p) for p in helpers)
