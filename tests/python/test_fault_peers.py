"""The SQL Server client and both HTTP clients against peers that misbehave on purpose
(devstack/fault_peer.py): every wait ends by its setting or on Ctrl-C, with an error that
names the address, and leaves no descriptor, thread or connection behind."""
import os
import time

import pytest

import quorvel
from fault_peer import (HTTP_ENDLESS_HEADER, HTTP_PARTIAL_ANSWER, MODES, TDS_ENDLESS_HEADER,
                        TDS_PARTIAL_PACKET, FaultPeer)
from helpers_eval import cleaning_only

LIMIT = 1  # seconds allowed by every setting below
# Time beyond a setting that a bounded wait may take (thread start-up, a loaded machine).
SLACK = 2.5

TDS_PREFIX = {"deaf": b"", "garbage": b"", "drip": TDS_ENDLESS_HEADER, "cutoff": TDS_PARTIAL_PACKET,
              "huge": TDS_ENDLESS_HEADER}
HTTP_PREFIX = {"deaf": b"", "garbage": b"", "drip": HTTP_PARTIAL_ANSWER, "cutoff": HTTP_PARTIAL_ANSWER,
               "huge": HTTP_ENDLESS_HEADER}


def descriptors():
    """The process's descriptors with what they point at (a socket's inode tells reuse apart)."""
    out = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            out.add((fd, os.readlink(f"/proc/self/fd/{fd}")))
        except OSError:
            pass
    return out


def native_threads():
    return len(os.listdir("/proc/self/task"))


@pytest.fixture
def limits(monkeypatch):
    for name in ("QUORVEL_DB_LOGIN_TIMEOUT", "QUORVEL_DB_TIMEOUT", "QUORVEL_HTTP_TIMEOUT",
                 "QUORVEL_HTTP_CONNECT_TIMEOUT"):
        monkeypatch.setenv(name, str(LIMIT))


def threads_back_to(count, timeout=5.0):
    """Whether the native thread count falls back to `count` (servers' threads end a moment
    after their connection)."""
    end = time.monotonic() + timeout
    while native_threads() > count:
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def check_clean(peer, before_fds, before_threads):
    """After the peer has stopped: it saw every connection closed, nothing new is open here."""
    assert peer.wait_closed(5), (peer.connections_opened, peer.connections_closed)
    assert peer.connections_opened >= 1
    assert not descriptors() - before_fds
    assert threads_back_to(before_threads)


def sql_call(peer):
    quorvel.MSSQL(peer.address, "sa", "pw", "alert").ExecQuery("SELECT 1")


def historian_call(peer, monkeypatch):
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", "127.0.0.1")
    monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(peer.port))
    quorvel.get_history_value("U2MS:TE3003", "2019-10-31 20:17:47,2019-10-31 21:17:47", 300000)


def cleaning_call(peer, monkeypatch):
    import config

    monkeypatch.setattr(config, "_CLEAN_IP", peer.address)
    quorvel.cleanmain(cleaning_only())


@pytest.mark.parametrize("mode", MODES)
def test_sql_server_client_survives_every_peer(mode, limits):
    with FaultPeer(mode, prefix=TDS_PREFIX[mode]) as peer:
        fds, threads = descriptors(), native_threads()
        start = time.monotonic()
        with pytest.raises(quorvel.OperationalError) as e:
            sql_call(peer)
        assert time.monotonic() - start < LIMIT + SLACK
        assert peer.address in str(e.value)
        if mode in ("deaf", "garbage", "drip"):  # nothing but the clock ends these
            assert f"within {LIMIT} s (QUORVEL_DB_LOGIN_TIMEOUT)" in str(e.value)
    check_clean(peer, fds, threads)


@pytest.mark.parametrize("client", ["historian", "cleaning"])
@pytest.mark.parametrize("mode", MODES)
def test_http_clients_survive_every_peer(mode, client, limits, db_env, monkeypatch):
    call = historian_call if client == "historian" else cleaning_call
    with FaultPeer(mode, prefix=HTTP_PREFIX[mode]) as peer:
        fds, threads = descriptors(), native_threads()
        start = time.monotonic()
        # A broken answer is a ConnectionError; one that never ends, the time-out's error.
        with pytest.raises((ConnectionError, TimeoutError)) as e:
            call(peer, monkeypatch)
        assert time.monotonic() - start < LIMIT + SLACK
        assert peer.address in str(e.value)
        if mode in ("deaf", "drip"):
            assert isinstance(e.value, TimeoutError)
        else:
            assert isinstance(e.value, ConnectionError)
    check_clean(peer, fds, threads)


@pytest.mark.parametrize("mode, fragment", [("garbage", "not HTTP"), ("huge", "headers are longer")])
def test_broken_http_answer_says_what_was_wrong(mode, fragment, limits, monkeypatch):
    with FaultPeer(mode, prefix=HTTP_PREFIX[mode]) as peer:
        with pytest.raises(ConnectionError, match=fragment):
            historian_call(peer, monkeypatch)


def test_headers_beyond_300_kb_in_all_are_refused(limits, monkeypatch):
    with FaultPeer("huge", prefix=b"HTTP/1.1 200 OK\r\n", filler=b"X-Filler: " + b"a" * 1000 + b"\r\n",
                   huge_bytes=1 << 20) as peer:
        with pytest.raises(ConnectionError, match=r"response headers: \d+ > 307200"):
            historian_call(peer, monkeypatch)


@pytest.mark.parametrize("mode", ["deaf", "drip"])
def test_ctrl_c_ends_a_sql_server_login(mode, ctrl_c, monkeypatch):
    monkeypatch.setenv("QUORVEL_DB_LOGIN_TIMEOUT", "60")
    with FaultPeer(mode, prefix=TDS_PREFIX[mode]) as peer:
        fds, threads = descriptors(), native_threads()
        start = time.monotonic()
        ctrl_c(0.3)
        with pytest.raises(KeyboardInterrupt):
            sql_call(peer)
        assert time.monotonic() - start < 0.3 + SLACK
    check_clean(peer, fds, threads)


def test_ctrl_c_ends_a_wait_for_a_statement(tds_server, ctrl_c, monkeypatch):
    monkeypatch.setenv("QUORVEL_DB_TIMEOUT", "60")
    tds_server.delay = 60
    db = quorvel.MSSQL(tds_server.address, tds_server.user, tds_server.password, "alert")
    fds, threads = descriptors(), native_threads()
    start = time.monotonic()
    ctrl_c(0.3)
    with pytest.raises(KeyboardInterrupt):
        db.ExecQuery("SELECT 1")
    assert time.monotonic() - start < 0.3 + SLACK
    assert tds_server.wait_closed(5)
    assert not descriptors() - fds
    assert threads_back_to(threads)
    # The module goes on working.
    tds_server.delay = 0
    assert db.ExecQuery("SELECT 1") == [(1,)]


@pytest.mark.parametrize("arrange", ["drip_result", "delay"])
def test_statement_answer_is_bounded_by_its_setting(arrange, tds_server, monkeypatch):
    monkeypatch.setenv("QUORVEL_DB_TIMEOUT", str(LIMIT))
    setattr(tds_server, arrange, 0.3 if arrange == "drip_result" else 30)
    db = quorvel.MSSQL(tds_server.address, tds_server.user, tds_server.password, "alert")
    fds, threads = descriptors(), native_threads()
    start = time.monotonic()
    with pytest.raises(quorvel.OperationalError) as e:
        db.ExecQuery("SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", ("1953",))
    assert time.monotonic() - start < LIMIT + SLACK
    assert tds_server.address in str(e.value) and f"within {LIMIT} s (QUORVEL_DB_TIMEOUT)" in str(e.value)
    assert tds_server.wait_closed(5)
    assert not descriptors() - fds
    assert threads_back_to(threads)


def test_model_lookup_against_a_deaf_server_is_bounded(limits, monkeypatch):
    with FaultPeer("deaf") as peer:
        monkeypatch.setenv("QUORVEL_DB_HOST", peer.address)
        monkeypatch.setenv("QUORVEL_DB_PASSWORD", "pw")
        start = time.monotonic()
        with pytest.raises(quorvel.OperationalError, match="QUORVEL_DB_LOGIN_TIMEOUT"):
            quorvel.get_model_by_ID("1953")
        assert time.monotonic() - start < LIMIT + SLACK
        assert peer.wait_closed(5)
