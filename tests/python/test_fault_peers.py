"""The SQL Server client and both HTTP clients against peers that misbehave on purpose
(devstack/fault_peer.py): every wait ends by its setting or on Ctrl-C, with an error that
names the address, and leaves no descriptor, thread or connection behind (a failed exchange
closes its connection; one that ended well is kept for the next request until it is closed)."""
import os
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import quorvel
from fault_peer import (HTTP_ENDLESS_HEADER, HTTP_OPEN_BODY, HTTP_PARTIAL_ANSWER, MODES, TDS_ENDLESS_HEADER,
                        TDS_PARTIAL_PACKET, FaultPeer)
from helpers_eval import cleaning_only

SUPPORT = os.path.join(os.path.dirname(__file__), "support")  # the test deployment's `config`
LIMIT = 1  # seconds allowed by every setting below
# Time beyond a setting that a bounded wait may take (thread start-up, a loaded machine).
SLACK = 2.5

# The body bound every test here runs with; far below the default so an endless answer ends soon.
MAX_BYTES = 1 << 20

TDS_PREFIX = {"deaf": b"", "garbage": b"", "drip": TDS_ENDLESS_HEADER, "cutoff": TDS_PARTIAL_PACKET,
              "huge": TDS_ENDLESS_HEADER, "endless": TDS_ENDLESS_HEADER}
HTTP_PREFIX = {"deaf": b"", "garbage": b"", "drip": HTTP_PARTIAL_ANSWER, "cutoff": HTTP_PARTIAL_ANSWER,
               "huge": HTTP_ENDLESS_HEADER, "endless": HTTP_OPEN_BODY}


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
    monkeypatch.setenv("QUORVEL_HTTP_MAX_BYTES", str(MAX_BYTES))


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


@pytest.mark.parametrize("client", ["historian", "cleaning"])
@pytest.mark.parametrize("prefix, fragment", [
    (HTTP_OPEN_BODY, f"the answer is longer than {MAX_BYTES} bytes (QUORVEL_HTTP_MAX_BYTES)"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n",
     f"the answer announces 1000000000000 bytes, more than {MAX_BYTES} bytes (QUORVEL_HTTP_MAX_BYTES)"),
], ids=["streamed", "announced"])
def test_answer_beyond_the_size_bound_ends_at_once(prefix, fragment, client, db_env, monkeypatch):
    monkeypatch.setenv("QUORVEL_HTTP_TIMEOUT", "60")
    monkeypatch.setenv("QUORVEL_HTTP_MAX_BYTES", str(MAX_BYTES))
    call = historian_call if client == "historian" else cleaning_call
    with FaultPeer("endless", prefix=prefix) as peer:
        start = time.monotonic()
        with pytest.raises(ConnectionError) as e:
            call(peer, monkeypatch)
        assert time.monotonic() - start < SLACK
        assert f"{peer.address}: {fragment}" in str(e.value)


# A whole answer, after which the peer hangs up 50 ms later, without saying so in the answer.
ONE_SAMPLE = b'[["2019-10-31 20:17:47", 1.5, 192]]'
WHOLE_ANSWER = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                str(len(ONE_SAMPLE)).encode() + b"\r\n\r\n" + ONE_SAMPLE)


def test_kept_connections_that_the_peer_closes_are_replaced_and_none_is_left(limits, monkeypatch):
    """The client keeps a connection that ended well for its next request; this peer closes each
    one soon after its answer, either before the next request or as it arrives (unanswered). Every
    call is answered all the same, and once the kept connection is closed nothing is left."""
    monkeypatch.setenv("QUORVEL_HISTORIAN_HOST", "127.0.0.1")
    with FaultPeer("cutoff", prefix=WHOLE_ANSWER) as peer:
        monkeypatch.setenv("QUORVEL_HISTORIAN_PORT", str(peer.port))
        quorvel._core._http_close_kept()
        fds, threads = descriptors(), native_threads()
        for k in range(12):
            out = quorvel.get_history_value("U2MS:TE3003", "2019-10-31 20:17:47,2019-10-31 21:17:47", 300000)
            assert out.tolist() == [[1.5]]
            time.sleep(0.02 * (k % 4))  # before, as and after the peer hangs up
        assert peer.connections_opened >= 12
        quorvel._core._http_close_kept()
    check_clean(peer, fds, threads)


# Time-outs that end each failing call within a few tens of milliseconds.
QUICK_LIMITS = {"QUORVEL_HTTP_TIMEOUT": "0.05", "QUORVEL_HTTP_CONNECT_TIMEOUT": "0.05",
                "QUORVEL_HTTP_MAX_BYTES": "65536"}


@pytest.mark.parametrize("client", ["historian", "cleaning"])
@pytest.mark.parametrize("mode", MODES)
def test_many_failing_http_calls_leave_no_descriptor(mode, client, db_env, monkeypatch):
    for name, value in QUICK_LIMITS.items():
        monkeypatch.setenv(name, value)
    call = historian_call if client == "historian" else cleaning_call

    def one(peer):
        try:
            call(peer, monkeypatch)
        except (ConnectionError, TimeoutError):
            return
        raise AssertionError("the call succeeded")

    with FaultPeer(mode, prefix=HTTP_PREFIX[mode], drip_interval=0.01) as peer:
        with pytest.raises((ConnectionError, TimeoutError)):  # the first call's one-off set-up
            call(peer, monkeypatch)
        fds = descriptors()
        with ThreadPoolExecutor(16) as pool:
            list(pool.map(lambda _: one(peer), range(300)))
        assert peer.wait_closed(5)
    assert not descriptors() - fds


# A child whose address space ends not far above what it uses: an endless answer under the
# default bound runs out of memory before it reaches the bound.
OUT_OF_MEMORY_CHILD = textwrap.dedent("""
    import os, resource, sys
    import quorvel
    os.environ.update(QUORVEL_HISTORIAN_HOST="127.0.0.1", QUORVEL_HISTORIAN_PORT=sys.argv[1])
    def fds():
        return len(os.listdir("/proc/self/fd"))
    with open("/proc/self/status") as f:
        size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (size + (128 << 20), resource.RLIM_INFINITY))
    before = None
    for i in range(20):
        try:
            quorvel.get_history_value("A", "2019-10-31 20:17:47,2019-10-31 21:17:47", 300000)
        except MemoryError:
            pass
        if before is None:
            before = fds()
    print(before, fds())
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="under the address sanitizer a limit on the address space starves the sanitizer itself")
def test_out_of_memory_mid_answer_leaves_no_descriptor():
    with FaultPeer("endless", prefix=HTTP_OPEN_BODY) as peer:
        out = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_CHILD, str(peer.port)], capture_output=True,
                             text=True, timeout=120, env=dict(os.environ, PYTHONPATH=SUPPORT))
    assert out.returncode == 0, out.stderr
    before, after = map(int, out.stdout.split())
    assert after == before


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


@pytest.mark.parametrize("mode", ["drip", "deaf"])
def test_concurrent_logins_each_say_their_time_out(mode, limits):
    """Each login's watchdog cuts its own connection only, and the one it ended says why."""
    with FaultPeer(mode, prefix=TDS_PREFIX[mode], drip_interval=0.05) as peer:
        fds = descriptors()

        def login(_):
            start = time.monotonic()
            try:
                sql_call(peer)
            except quorvel.OperationalError as e:
                return time.monotonic() - start, str(e)
            return time.monotonic() - start, "no error"

        with ThreadPoolExecutor(8) as pool:
            outcomes = list(pool.map(login, range(8)))
        assert peer.wait_closed(5)
    for elapsed, message in outcomes:
        assert f"within {LIMIT} s (QUORVEL_DB_LOGIN_TIMEOUT)" in message, message
        assert LIMIT - 0.1 <= elapsed < LIMIT + SLACK
    assert not descriptors() - fds
