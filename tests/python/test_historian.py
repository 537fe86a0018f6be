"""get_history_value against the plant-service stand-in over loopback."""
import http.server
import json
import socket
import threading
import urllib.parse
import urllib.request

import numpy as np
import pytest

import plant_server
import quorvel

TEMP, FLOW = "U2MS:TE3003", "U2FW:FT2012"
P1 = ("2019-10-31 20:17:47", "2019-10-31 21:17:47")
P2 = ("2019-11-02 00:00:00", "2019-11-02 00:30:00")
P3 = ("2019-11-05 08:00:00", "2019-11-05 08:10:00")


def period_text(*periods):
    return ";".join(f"{s},{e}" for s, e in periods)


def stand_in_values(tag, period, interval=300000):
    """Element 1 of the rows the stand-in's own generator gives for one request."""
    rows = plant_server.historian_rows(
        {"ItemName": tag, "StartingTime": period[0], "TerminalTime": period[1], "SamplingPeriod": str(interval)})
    return [r[1] for r in rows]


@pytest.fixture
def historian(plant_server, monkeypatch):
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", plant_server.host)
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(plant_server.port))
    return plant_server


def test_one_point_one_period(historian):
    out = quorvel.get_history_value(TEMP, period_text(P1), 300000)
    expected = stand_in_values(TEMP, P1)
    assert len(expected) > 5
    assert out.dtype == np.float64 and out.shape == (len(expected), 1)
    np.testing.assert_array_equal(out[:, 0], expected)
    (req,) = historian.requests
    assert req.path == plant_server.HISTORIAN_PATH
    assert [k for k, _ in req.query] == ["ItemName", "StartingTime", "TerminalTime", "SamplingPeriod"]
    assert req.header("Content-Type") == "application/json;charset=utf-8"
    assert req.raw_query == ("ItemName=U2MS%3ATE3003&StartingTime=2019-10-31+20%3A17%3A47"
                             "&TerminalTime=2019-10-31+21%3A17%3A47&SamplingPeriod=300000")


def test_two_points_three_periods_point_major(historian):
    out = quorvel.get_history_value(f"{TEMP},{FLOW}", period_text(P1, P2, P3), 300000)
    sent = [(r.params["ItemName"], r.params["StartingTime"]) for r in historian.requests]
    assert sent == [(TEMP, P1[0]), (TEMP, P2[0]), (TEMP, P3[0]), (FLOW, P1[0]), (FLOW, P2[0]), (FLOW, P3[0])]
    for j, tag in enumerate([TEMP, FLOW]):
        column = sum((stand_in_values(tag, p) for p in (P1, P2, P3)), [])
        np.testing.assert_array_equal(out[:, j], column)
    assert out.shape == (len(stand_in_values(TEMP, P1)) + len(stand_in_values(TEMP, P2)) +
                         len(stand_in_values(TEMP, P3)), 2)


def test_blanks_in_tag_names_are_sent_as_part_of_them(historian):
    quorvel.get_history_value(f" {TEMP} , {FLOW}", period_text(P3), 300000)
    assert [r.params["ItemName"] for r in historian.requests] == [f" {TEMP} ", f" {FLOW}"]
    assert historian.requests[0].raw_query.startswith("ItemName=+U2MS%3ATE3003+&")


@pytest.mark.parametrize("interval", [300000, "300000"])
def test_interval_is_sent_as_its_text(historian, interval):
    out = quorvel.get_history_value(TEMP, period_text(P2), interval)
    assert historian.requests[0].raw_query.endswith("&SamplingPeriod=300000")
    np.testing.assert_array_equal(out[:, 0], stand_in_values(TEMP, P2))


def test_interval_text_form_of_other_values(historian):
    quorvel.get_history_value(TEMP, period_text(P2), 60000)
    assert historian.requests[-1].params["SamplingPeriod"] == "60000"
    try:
        quorvel.get_history_value(TEMP, period_text(P2), 300000.0)
    except Exception:
        pass  # whether the service takes "300000.0" is its affair
    assert historian.requests[-1].params["SamplingPeriod"] == "300000.0"


def test_plain_array_answer_is_used_unchanged(historian):
    historian.set_historian_form("plain")
    out = quorvel.get_history_value(TEMP, period_text(P1), 300000)
    np.testing.assert_array_equal(out[:, 0], stand_in_values(TEMP, P1))


def test_error_status_with_a_json_body_is_used(historian):
    historian.set_answer('"[["t", 1.5, 192], ["t", -2, 0]]"', status=500)
    out = quorvel.get_history_value(f"{TEMP},{FLOW}", period_text(P1), 300000)
    np.testing.assert_array_equal(out, [[1.5, 1.5], [-2.0, -2.0]])


@pytest.mark.parametrize("status, body, content_type, error", [
    (500, '{"error": "the archive is offline"}', "application/json", ValueError),
    (503, "<html>Service Unavailable</html>", "text/html", json.JSONDecodeError),
    (404, "[[]]", "application/json", IndexError),
    (500, '{"error": "' + "x" * 500 + '"}', "application/json", ValueError),  # the first 200 characters
])
def test_an_error_status_without_the_data_names_the_status_and_the_body(historian, status, body, content_type, error):
    historian.set_answer(body, status=status, content_type=content_type)
    with pytest.raises(error) as e:
        quorvel.get_history_value(TEMP, period_text(P1), 300000)
    assert type(e.value) is error
    assert str(e.value).startswith(f"{historian.address}: the historian answered HTTP {status} {body[:200]!r}: ")


def test_period_without_comma_fails_before_its_request(historian):
    with pytest.raises(IndexError):
        quorvel.get_history_value(TEMP, period_text(P1) + ";2019-11-01 00:00:00", 300000)
    assert len(historian.requests) == 1


@pytest.mark.parametrize(
    "body, error",
    [
        ("no json here", json.JSONDecodeError),
        ('"[[1, 2]"', json.JSONDecodeError),  # the rewrite leaves a trailing quote
        ('[["t", 1.0], ["t"]]', IndexError),
        ("[[]]", IndexError),
    ],
)
def test_bad_answers(historian, body, error):
    historian.set_answer(body)
    with pytest.raises(error):
        quorvel.get_history_value(TEMP, period_text(P1), 300000)


def test_unreachable_service_names_the_address(monkeypatch):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", "127.0.0.1")
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(port))
    with pytest.raises(ConnectionError, match=f"127.0.0.1:{port}"):
        quorvel.get_history_value(TEMP, period_text(P1), 300000)


def test_dropped_connection_is_a_connection_error(historian):
    historian.set_drop(True)
    with pytest.raises(ConnectionError, match=historian.address):
        quorvel.get_history_value(TEMP, period_text(P1), 300000)


def test_slow_service_times_out(historian, monkeypatch):
    monkeypatch.setenv("QUORVEL_HTTP_TIMEOUT", "0.3")
    historian.set_delay(3)
    with pytest.raises(TimeoutError, match=historian.address):
        quorvel.get_history_value(TEMP, period_text(P1), 300000)


def test_an_answer_of_exactly_the_size_bound_is_taken_and_one_beyond_it_is_not(historian, monkeypatch):
    with urllib.request.urlopen(f"http://{historian.address}{plant_server.HISTORIAN_PATH}?" + urllib.parse.urlencode(
            {"ItemName": TEMP, "StartingTime": P1[0], "TerminalTime": P1[1], "SamplingPeriod": "300000"})) as r:
        size = len(r.read())
    monkeypatch.setenv("QUORVEL_HTTP_MAX_BYTES", str(size))
    out = quorvel.get_history_value(TEMP, period_text(P1), 300000)
    np.testing.assert_array_equal(out[:, 0], stand_in_values(TEMP, P1))
    monkeypatch.setenv("QUORVEL_HTTP_MAX_BYTES", str(size - 1))
    with pytest.raises(ConnectionError) as e:
        quorvel.get_history_value(TEMP, period_text(P1), 300000)
    assert str(e.value).startswith(historian.address + ": the answer ")
    assert f"{size - 1} bytes (QUORVEL_HTTP_MAX_BYTES)" in str(e.value)


@pytest.mark.parametrize("name, value", [("QUORVEL_HISTORIAN_PORT", "http"), ("QUORVEL_HTTP_TIMEOUT", "soon"),
                                         ("QUORVEL_HTTP_MAX_BYTES", "1 GB"), ("QUORVEL_HTTP_MAX_BYTES", "0")])
def test_unusable_settings_name_themselves(historian, monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with pytest.raises(ValueError, match=name):
        quorvel.get_history_value(TEMP, period_text(P1), 300000)
    assert historian.requests == []


@pytest.fixture
def uneven_historian(monkeypatch):
    """A historian that answers every point with as many rows as its name is long: the
    stand-in cannot, as its row count depends on the period only."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            name = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)["ItemName"][0]
            body = json.dumps([["t", float(i)] for i in range(len(name))]).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", "127.0.0.1")
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(server.server_address[1]))
    yield
    server.shutdown()
    server.server_close()


def test_value_groups_of_different_lengths_name_the_points(uneven_historian):
    with pytest.raises(ValueError, match=r"'ab': 2, 'abc': 3"):
        quorvel.get_history_value("ab,abc", "s,e", 300000)
    out = quorvel.get_history_value("ab,cd", "s,e;s,e", 300000)
    np.testing.assert_array_equal(out, [[0, 0], [1, 1], [0, 0], [1, 1]])


def test_ctrl_c_ends_a_long_wait(historian, ctrl_c):
    import time

    historian.set_delay(10)
    t = time.monotonic()
    ctrl_c(0.3)
    with pytest.raises(KeyboardInterrupt):
        quorvel.get_history_value(TEMP, period_text(P1), 300000)
    assert time.monotonic() - t < 3


@pytest.mark.parametrize("as_null, value", [(False, None), (True, None), (True, "x"), (True, [1.0])],
                         ids=["absent", "null", "text", "list"])
def test_a_point_without_samples_for_a_while_gives_missing_values_at_their_times(historian, as_null, value):
    historian.set_historian_outage(FLOW, "2019-10-31 20:40:00", "2019-10-31 20:55:00", as_null=as_null, value=value)
    out = quorvel.get_history_value(f"{TEMP},{FLOW}", period_text(P1, P2), 300000)
    times = [r[0] for p in (P1, P2) for r in plant_server.historian_rows(
        {"ItemName": TEMP, "StartingTime": p[0], "TerminalTime": p[1], "SamplingPeriod": "300000"})]
    out_rows = [i for i, t in enumerate(times) if "2019-10-31 20:40:00" <= t <= "2019-10-31 20:55:00"]
    assert len(out_rows) == 3 and out.shape == (len(times), 2)
    np.testing.assert_array_equal(out[:, 0], stand_in_values(TEMP, P1) + stand_in_values(TEMP, P2))
    flow = np.array(stand_in_values(FLOW, P1) + stand_in_values(FLOW, P2), dtype=float)
    flow[out_rows] = np.nan
    np.testing.assert_array_equal(out[:, 1], flow)


# ---------------------------------------------------------------- kept connections

def process_descriptors():
    import os

    return set(os.listdir("/proc/self/fd"))


def wait_for(predicate, timeout=5.0):
    import time

    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


@pytest.fixture
def fresh_connections(historian):
    """No connection kept from an earlier test: each test here starts connecting."""
    quorvel._core._http_close_kept()
    assert wait_for(lambda: historian.open_connections == 0)
    yield historian
    quorvel._core._http_close_kept()


def test_calls_one_after_another_keep_one_connection_and_no_descriptor_a_call(fresh_connections):
    historian = fresh_connections
    quorvel.get_history_value(TEMP, period_text(P1), 300000)
    fds = process_descriptors()
    for _ in range(30):
        out = quorvel.get_history_value(f"{TEMP},{FLOW}", period_text(P1, P2), 300000)
    np.testing.assert_array_equal(out[:, 1], stand_in_values(FLOW, P1) + stand_in_values(FLOW, P2))
    assert process_descriptors() == fds
    assert len({r.client_port for r in historian.requests}) == 1 and len(historian.requests) == 1 + 30 * 4
    assert historian.open_connections == 1
    # Closed on request, the connection is gone at both ends and nothing of it is left here.
    assert quorvel._core._http_close_kept() == 1
    assert wait_for(lambda: historian.open_connections == 0)
    after = process_descriptors()
    assert after < fds


def test_calls_from_many_threads_keep_at_most_one_connection_each(fresh_connections):
    from concurrent.futures import ThreadPoolExecutor

    historian = fresh_connections
    fds = process_descriptors()
    with ThreadPoolExecutor(8) as pool:
        outs = list(pool.map(lambda _: quorvel.get_history_value(TEMP, period_text(P3), 300000), range(400)))
    assert all(np.array_equal(o[:, 0], stand_in_values(TEMP, P3)) for o in outs)
    ports = {r.client_port for r in historian.requests}
    assert len(historian.requests) == 400 and len(ports) <= 8
    assert historian.open_connections == len(ports)
    quorvel._core._http_close_kept()
    assert wait_for(lambda: historian.open_connections == 0)
    # The stand-in serves from this process: its end of each socket closes a moment after it counts it gone.
    assert wait_for(lambda: not process_descriptors() - fds)


@pytest.mark.parametrize("closed_how", ["between calls", "as the request goes out"])
def test_a_kept_connection_the_service_closed_is_replaced_and_the_request_answered(fresh_connections, closed_how):
    historian = fresh_connections
    quorvel.get_history_value(TEMP, period_text(P1), 300000)
    (first,) = historian.requests
    if closed_how == "between calls":  # the service's keep-alive time-out: curl sees it closed
        assert historian.close_connections() == 1
        assert wait_for(lambda: historian.open_connections == 0)
    else:  # the service reads the request and hangs up without a word: it is sent again, once
        historian.set_drop(True, times=1)
    out = quorvel.get_history_value(FLOW, period_text(P1), 300000)
    np.testing.assert_array_equal(out[:, 0], stand_in_values(FLOW, P1))
    again = historian.requests[1:]
    assert [r.params["ItemName"] for r in again] == [FLOW] * (1 if closed_how == "between calls" else 2)
    assert again[0].client_port == first.client_port or closed_how == "between calls"
    assert again[-1].client_port != first.client_port
    assert wait_for(lambda: historian.open_connections == 1)  # the hung-up one counted gone a moment after


def test_a_service_that_keeps_hanging_up_is_asked_twice_then_a_connection_error(fresh_connections):
    historian = fresh_connections
    quorvel.get_history_value(TEMP, period_text(P1), 300000)
    historian.set_drop(True)
    with pytest.raises(ConnectionError, match=historian.address):
        quorvel.get_history_value(FLOW, period_text(P1), 300000)
    assert [r.params["ItemName"] for r in historian.requests] == [TEMP, FLOW, FLOW]
    # A fresh connection that is hung up on is not asked again.
    historian.clear_requests()
    with pytest.raises(ConnectionError, match=historian.address):
        quorvel.get_history_value(FLOW, period_text(P1), 300000)
    assert len(historian.requests) == 1


def test_a_kept_connection_that_timed_out_is_not_asked_again_nor_reused(fresh_connections, monkeypatch):
    historian = fresh_connections
    quorvel.get_history_value(TEMP, period_text(P1), 300000)
    monkeypatch.setenv("QUORVEL_HTTP_TIMEOUT", "0.3")
    historian.set_delay(3)
    with pytest.raises(TimeoutError, match=historian.address):
        quorvel.get_history_value(FLOW, period_text(P1), 300000)
    assert len(historian.requests) == 2
    historian.reset()  # the late answer goes out now, to a client that has gone
    out = quorvel.get_history_value(FLOW, period_text(P1), 300000)
    np.testing.assert_array_equal(out[:, 0], stand_in_values(FLOW, P1))
    # The stand-in drops the abandoned connection once its late answer has failed to go out.
    assert len(historian.requests) == 1 and wait_for(lambda: historian.open_connections == 1)


# ---------------------------------------------------------------- a poll of many points

MANY = [TEMP, FLOW, "U2MS:PT3001", "U2FW:TE2015", "U2MS:TE3003 ", "A B"]


@pytest.mark.parametrize("threads", [1, 3, 16])
def test_a_poll_of_many_points_gives_each_its_own_answer_a_request_each(fresh_connections, threads):
    from quorvel._historian import point_samples

    historian = fresh_connections
    historian.set_historian_outage(FLOW, "2019-10-31 20:00:00", "2019-10-31 23:00:00")  # FLOW: no sample at all
    got = point_samples(MANY, *P1, 300000, threads)
    assert [g.dtype for g in got] == [np.float64] * len(MANY)
    for name, g in zip(MANY, got):
        np.testing.assert_array_equal(g, [] if name == FLOW else stand_in_values(name, P1))
    assert sorted(r.params["ItemName"] for r in historian.requests) == sorted(MANY)
    assert len({r.client_port for r in historian.requests}) <= threads
    again = point_samples(MANY, *P1, 300000, threads)  # on the connections kept
    assert all(np.array_equal(a, b) for a, b in zip(got, again))
    assert historian.open_connections == len({r.client_port for r in historian.requests}) <= threads


def test_a_poll_of_many_points_raises_the_first_failure_and_asks_no_further(fresh_connections):
    from quorvel._historian import point_samples

    historian = fresh_connections
    historian.set_drop(True, matching=MANY[2])
    with pytest.raises(ConnectionError, match=historian.address):
        point_samples(MANY, *P1, 300000, 1)
    # one thread: the points in order, the dropped one sent twice (on the kept connection, then
    # on a fresh one), the rest not asked
    assert [r.params["ItemName"] for r in historian.requests] == MANY[:2] + [MANY[2]] * 2
    historian.reset()
    historian.set_answer("not json")
    with pytest.raises(json.JSONDecodeError):
        point_samples(MANY, *P1, 300000, 4)
    with pytest.raises(ValueError, match="threads"):
        point_samples(MANY, *P1, 300000, 0)
    assert point_samples([], *P1, 300000, 4) == []


def test_ctrl_c_ends_a_poll_of_many_points(fresh_connections, ctrl_c):
    import time

    from quorvel._historian import point_samples

    fresh_connections.set_delay(10)
    t = time.monotonic()
    ctrl_c(0.3)
    with pytest.raises(KeyboardInterrupt):
        point_samples(MANY, *P1, 300000, 4)
    assert time.monotonic() - t < 3


def test_a_forked_child_asks_on_a_connection_of_its_own(fresh_connections):
    import os

    historian = fresh_connections
    quorvel.get_history_value(TEMP, period_text(P1), 300000)
    (parent_first,) = historian.requests
    pid = os.fork()
    if pid == 0:  # the child: its parent's kept connection is not for it
        try:
            out = quorvel.get_history_value(FLOW, period_text(P1), 300000)
            os._exit(0 if np.array_equal(out[:, 0], stand_in_values(FLOW, P1)) else 3)
        except BaseException:  # noqa: BLE001 - any failure is the child's exit status
            os._exit(4)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    out = quorvel.get_history_value(TEMP, period_text(P2), 300000)
    np.testing.assert_array_equal(out[:, 0], stand_in_values(TEMP, P2))
    _, child, parent_again = historian.requests
    assert child.client_port != parent_first.client_port
    assert parent_again.client_port == parent_first.client_port  # the parent's is still whole
