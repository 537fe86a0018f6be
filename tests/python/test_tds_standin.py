"""The SQL Server stand-in, checked with clients nobody here wrote: FreeTDS's tsql and pymssql."""
import contextlib
import datetime
import decimal
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import uuid

import pytest

import odbc_probe
import tds_protocol as P
from fixtures_tds import MODELS_DIR, standin_tls, test_pki
from tds_server import TdsServer
from tls_certs import TestPki

pymssql = pytest.importorskip("pymssql")

LONG_CHINESE = "".join(f"第{i}号测点：温度、压力与流量的主元模型说明。" for i in range(20000)) + "𠀀末"


def connect(srv, password=None, **kw):
    kw.setdefault("database", "alert")
    return pymssql.connect(host="127.0.0.1", port=srv.port, user=srv.user,
                           password=srv.password if password is None else password,
                           charset="utf8", login_timeout=5, **kw)


def server_error(err):
    """The server's error number and message from a pymssql error: its releases differ in whether
    the message comes as bytes or as str, and the test is about the server's words."""
    number, message = err.args[0], err.args[1]
    if isinstance(message, bytes):
        message = message.decode("utf-8", "replace")
    return number, message


def query(srv, sql, params=None, **kw):
    conn = connect(srv, **kw)
    try:
        cur = conn.cursor()
        cur.execute(sql, params)
        return cur.fetchall()
    finally:
        conn.close()


# --------------------------------------------------------------------------- tsql

def run_tsql(srv, script, tmp_path, tds_version, password=None):
    conf = tmp_path / "freetds.conf"
    conf.write_text("[global]\n")
    env = dict(os.environ, FREETDSCONF=str(conf), TDSVER=tds_version)
    env.pop("LD_PRELOAD", None)  # a sanitized run's runtimes are for our extension, not the tool
    return subprocess.run(
        ["tsql", "-H", "127.0.0.1", "-p", str(srv.port), "-U", srv.user,
         "-P", srv.password if password is None else password, "-D", "alert"],
        input=script, capture_output=True, text=True, env=env, timeout=30)


@pytest.mark.skipif(shutil.which("tsql") is None, reason="freetds-bin not installed")
@pytest.mark.parametrize("tds_version", ["7.1", "7.2", "7.3", "7.4"])
def test_tsql_logs_in_and_reads_a_model_row(tds_server, tmp_path, tds_version):
    out = run_tsql(tds_server, "SELECT model_id, Model_info FROM [alert].[dbo].[Model_CFG] "
                               "WHERE model_id = N'test-m3'\ngo\nquit\n", tmp_path, tds_version)
    assert out.returncode == 0, out.stderr
    assert "test-m3" in out.stdout and '"algorithm": "PCA"' in out.stdout
    assert "反应器温度" in out.stdout
    assert "(1 row affected)" in out.stdout
    login = tds_server.logins[-1]
    assert login.accepted and login.user == "sa" and login.database == "alert"
    assert tds_server.wait_closed()


@pytest.mark.skipif(shutil.which("tsql") is None, reason="freetds-bin not installed")
def test_tsql_wrong_password_is_refused(tds_server, tmp_path):
    out = run_tsql(tds_server, "SELECT 1\ngo\nquit\n", tmp_path, "7.4", password="not-it")
    assert "Login failed for user 'sa'" in out.stdout + out.stderr
    assert [lg.accepted for lg in tds_server.logins] == [False] * len(tds_server.logins)
    assert tds_server.wait_closed()


# --------------------------------------------------------------------------- TLS

def tls_conf(tmp_path, encryption, ca_file):
    """A freetds.conf asking for `encryption`, verifying against `ca_file` and the host name."""
    conf = tmp_path / "freetds-tls.conf"
    conf.write_text(f"[global]\n\tencryption = {encryption}\n\tca file = {ca_file}\n"
                    "\tcheck certificate hostname = yes\n")
    return conf


def run_tsql_tls(srv, tmp_path, encryption, ca_file, host="localhost"):
    env = dict(os.environ, FREETDSCONF=str(tls_conf(tmp_path, encryption, ca_file)), TDSVER="7.4")
    # tsql is nobody's code here: the sanitizer runtimes a sanitized test run preloads stay out.
    env.pop("LD_PRELOAD", None)
    return subprocess.run(
        ["tsql", "-H", host, "-p", str(srv.port), "-U", srv.user, "-P", srv.password, "-D", "alert"],
        input="SELECT model_id FROM [alert].[dbo].[Model_CFG] WHERE model_id = N'test-m3'\ngo\nquit\n",
        capture_output=True, text=True, env=env, timeout=30)


@pytest.fixture(scope="module")
def stranger_ca(tmp_path_factory):
    return TestPki(tmp_path_factory.mktemp("stranger"), name="stranger CA")


@pytest.mark.skipif(shutil.which("tsql") is None, reason="freetds-bin not installed")
@pytest.mark.parametrize("encryption, server, answer, session_encrypted", [
    ("require", "off", P.ENCRYPT_ON, True),
    ("require", "required", P.ENCRYPT_ON, True),
    ("request", "off", P.ENCRYPT_OFF, False),
    ("request", "required", P.ENCRYPT_REQ, True),
    ("off", "required", P.ENCRYPT_REQ, True),
])
@pytest.mark.parametrize("host", ["localhost", "127.0.0.1"])
def test_tsql_verifies_the_certificate_and_logs_in_encrypted(tmp_path, encryption, server, answer,
                                                              session_encrypted, host):
    with TdsServer(password="pw-tls-1", models_dir=MODELS_DIR, tls=standin_tls(), encryption=server) as srv:
        out = run_tsql_tls(srv, tmp_path, encryption, test_pki().ca_file, host)
        assert srv.wait_closed()
    assert out.returncode == 0 and "test-m3" in out.stdout, out.stdout + out.stderr
    (rec,) = srv.connection_log
    assert rec.answer == answer and rec.tls_version == "TLSv1.2"
    assert rec.login_encrypted and rec.session_encrypted == session_encrypted
    assert P.encode_password("pw-tls-1") not in rec.raw


@pytest.mark.skipif(shutil.which("tsql") is None, reason="freetds-bin not installed")
@pytest.mark.parametrize("case", ["unknown CA", "wrong host", "expired", "no TLS"])
def test_tsql_refuses_what_does_not_verify_before_the_login(tmp_path, stranger_ca, case):
    tls = {"unknown CA": stranger_ca.server_cert(["localhost"]),
           "wrong host": test_pki().server_cert(["db.example"]),
           "expired": test_pki().server_cert(["localhost"], expired=True),
           "no TLS": None}[case]
    with TdsServer(password="pw-tls-2", models_dir=MODELS_DIR, tls=tls) as srv:
        out = run_tsql_tls(srv, tmp_path, "require", test_pki().ca_file)
        assert srv.wait_closed()
    assert "test-m3" not in out.stdout
    assert srv.connection_log and srv.logins == []
    assert not any(rec.login_received for rec in srv.connection_log)


@pytest.mark.parametrize("server", ["off", "required"])
def test_pymssql_requires_tls_and_verifies_the_stand_in(tmp_path, monkeypatch, stranger_ca, server):
    monkeypatch.setenv("FREETDSCONF", str(tls_conf(tmp_path, "require", test_pki().ca_file)))
    with TdsServer(password="pw-tls-3", models_dir=MODELS_DIR, tls=standin_tls(), encryption=server) as srv:
        conn = pymssql.connect(host="localhost", port=srv.port, user="sa", password="pw-tls-3",
                               database="alert", charset="utf8", login_timeout=5, encryption="require")
        try:
            cur = conn.cursor()
            cur.execute("SELECT model_id FROM Model_CFG WHERE model_id = %s", ("test-m3",))
            assert cur.fetchall() == [("test-m3",)]
        finally:
            conn.close()
        assert srv.wait_closed()
    (rec,) = srv.connection_log
    assert rec.login_encrypted and rec.session_encrypted
    assert P.encode_password("pw-tls-3") not in rec.raw

    monkeypatch.setenv("FREETDSCONF", str(tls_conf(tmp_path, "require", stranger_ca.ca_file)))
    with TdsServer(password="pw-tls-3", models_dir=MODELS_DIR, tls=standin_tls(), encryption=server) as srv:
        with pytest.raises(pymssql.OperationalError):
            pymssql.connect(host="localhost", port=srv.port, user="sa", password="pw-tls-3",
                            database="alert", login_timeout=5, encryption="require")
        assert srv.wait_closed()
    assert srv.logins == [] and not any(rec.login_received for rec in srv.connection_log)


# --------------------------------------------------------------------------- pymssql

@pytest.mark.parametrize("tds_version", ["7.1", "7.4"])
def test_pymssql_parameterised_query_returns_long_chinese_text_intact(tds_server, tds_version):
    tds_server.add_model("long-zh", LONG_CHINESE)
    rows = query(tds_server, "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s",
                 ("long-zh",), tds_version=tds_version)
    assert rows == [(LONG_CHINESE,)]
    # pymssql substitutes on the client side; the server saw the quoted literal.
    assert "WHERE model_id = N'long-zh'" in tds_server.statements[-1]


def test_pymssql_reads_the_fixture_document_as_json(tds_server):
    rows = query(tds_server, "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s",
                 ("test-m3",))
    doc = json.loads(rows[0][0])
    model = doc["para"]["Model_info"]
    m = len(model["featValue"])
    assert doc["algorithm"] == "PCA" and len(doc["pointInfo"]) == m
    assert len(model["Train_X_mean"]) == len(model["Train_X_std"]) == m
    assert [len(r) for r in model["featVec"]] == [m] * m
    assert model["T2CUL_99"] > 0 and model["QCUL_99"] > 0


def test_rows_come_back_in_order_and_ids_compare_like_the_server_collation(tds_server):
    tds_server.add_model("dup", '{"n": 1}')
    tds_server.add_model("dup", '{"n": 2}')
    tds_server.add_model("nothing", None)
    sql = "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s"
    assert query(tds_server, sql, ("dup",)) == [('{"n": 1}',), ('{"n": 2}',)]
    assert query(tds_server, sql, ("DUP  ",)) == [('{"n": 1}',), ('{"n": 2}',)]
    assert query(tds_server, sql, ("nothing",)) == [(None,)]
    assert query(tds_server, sql, ("absent",)) == []


@pytest.mark.parametrize("expr, expected", [
    ("CAST(7 AS TINYINT)", 7),
    ("CAST(-32768 AS SMALLINT)", -32768),
    ("2147483647", 2147483647),
    ("CAST(-9223372036854775808 AS BIGINT)", -9223372036854775808),
    ("CAST(1.25e0 AS FLOAT)", 1.25),
    ("CAST(0.1 AS REAL)", pytest.approx(0.1, rel=1e-7)),
    ("CAST(-12345.678 AS DECIMAL(12,3))", decimal.Decimal("-12345.678")),
    ("CAST(99999999999999999999999999999999999999 AS NUMERIC(38,0))",
     decimal.Decimal("99999999999999999999999999999999999999")),
    ("CAST(-922337203685477.5808 AS MONEY)", decimal.Decimal("-922337203685477.5808")),
    ("CAST(1 AS BIT)", True),
    ("CAST(0 AS BIT)", False),
    ("CAST('2024-02-29 23:59:58.997' AS DATETIME)", datetime.datetime(2024, 2, 29, 23, 59, 58, 997000)),
    ("CAST('2024-02-29' AS DATE)", datetime.date(2024, 2, 29)),
    ("CAST('2024-02-29 12:34:56.1234567' AS DATETIME2)", datetime.datetime(2024, 2, 29, 12, 34, 56, 123456)),
    ("0x00FF10", b"\x00\xff\x10"),
    ("NULL", None),
    ("N'中文 ünïcode'", "中文 ünïcode"),
    ("'plain'", "plain"),
    ("REPLICATE(CAST(N'长' AS NVARCHAR(MAX)), 70000)", "长" * 70000),
    ("CAST('' AS NVARCHAR(MAX))", ""),
    ("CAST(N'文本' AS NTEXT)", "文本"),
    ("CAST('ab' AS CHAR(4))", "ab  "),
    ("CAST(0x0102 AS VARBINARY(MAX))", b"\x01\x02"),
    ("CAST(0x01 AS BINARY(3))", b"\x01\x00\x00"),
    ("CAST(1.23456 AS SMALLMONEY)", decimal.Decimal("1.2346")),
    ("CAST('2024-01-02 03:04:29' AS SMALLDATETIME)", datetime.datetime(2024, 1, 2, 3, 4)),
    ("CAST('03:04:05.5' AS TIME)", datetime.time(3, 4, 5, 500000)),
    ("CAST('2024-01-02 03:04:05 +02:00' AS DATETIMEOFFSET)",
     datetime.datetime(2024, 1, 2, 3, 4, 5, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))),
    ("CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS UNIQUEIDENTIFIER)",
     uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF")),
    ("7 / 2", 3),
    ("-7 / 2", -3),
    ("1 + 2.5", decimal.Decimal("3.5")),
])
def test_pymssql_converts_typed_literals(tds_server, expr, expected):
    assert query(tds_server, f"SELECT {expr}") == [(expected,)]


def test_order_by_and_top():
    with TdsServer(password="pw-order") as srv:
        for i in (3, 1, 2):
            srv.add_model(f"o{i}", None if i == 2 else f"{{\"i\": {i}}}")
        sql = "SELECT TOP 2 model_id FROM Model_CFG ORDER BY {}"
        assert query(srv, sql.format("model_id DESC")) == [("o3",), ("o2",)]
        assert query(srv, sql.format("Model_info, model_id")) == [("o2",), ("o1",)]


def test_replicate_without_max_stops_at_4000_characters_like_the_server(tds_server):
    assert query(tds_server, "SELECT REPLICATE(N'长', 5000)") == [("长" * 4000,)]


def test_sql_errors_keep_the_connection_usable(tds_server):
    conn = connect(tds_server)
    try:
        cur = conn.cursor()
        with pytest.raises(pymssql.ProgrammingError) as err:
            cur.execute("SELEC Model_info FROM Model_CFG")
        number, message = server_error(err.value)
        assert number == 102 and "Incorrect syntax near" in message
        with pytest.raises(pymssql.ProgrammingError) as err:
            cur.execute("SELECT x FROM [alert].[dbo].[Nope]")
        assert err.value.args[0] == 208
        cur.execute("SELECT model_id FROM Model_CFG WHERE model_id = 'test-m3'")
        assert cur.fetchall() == [("test-m3",)]
    finally:
        conn.close()
    assert tds_server.connections_opened == 1
    assert tds_server.wait_closed()


def test_insert_update_delete_report_row_counts_and_commit(tds_server):
    before = tds_server.models
    conn = connect(tds_server)
    try:
        cur = conn.cursor()
        cur.execute("INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%s, %s), (%s, %s)",
                    ("n1", "{}", "n2", None))
        assert cur.rowcount == 2
        cur.execute("UPDATE [alert].[dbo].[Model_CFG] SET Model_info = %s WHERE Model_info IS NULL", ('{"u": 1}',))
        assert cur.rowcount == 1
        cur.execute("DELETE FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", ("n1",))
        assert cur.rowcount == 1
        conn.commit()
    finally:
        conn.close()
    assert tds_server.wait_closed()
    assert tds_server.models == before + [("n2", '{"u": 1}')]


def test_table_hints_in_a_locked_check_then_write_transaction(tds_server):
    before = tds_server.models
    table = "[alert].[dbo].[Model_CFG]"
    conn = connect(tds_server)
    try:
        cur = conn.cursor()
        cur.execute(f"SELECT COUNT(*) FROM {table} WITH (UPDLOCK, HOLDLOCK) WHERE model_id = %s", ("1953",))
        assert cur.fetchall() == [(1,)]
        cur.execute(f"UPDATE {table} WITH (ROWLOCK) SET Model_info = %s WHERE model_id = %s", ('{"v": 2}', "1953"))
        assert cur.rowcount == 1
        cur.execute(f"INSERT INTO {table} WITH (TABLOCK) (model_id, Model_info) VALUES (%s, %s)", ("h1", "{}"))
        cur.execute(f"DELETE FROM {table} WITH (ROWLOCK) WHERE model_id = %s", ("h1",))
        cur.execute(f"SELECT Model_info FROM {table} AS m WITH (NOLOCK) WHERE model_id = %s", ("1953",))
        assert cur.fetchall() == [('{"v": 2}',)]
        with pytest.raises(pymssql.Error) as err:
            cur.execute(f"SELECT 1 FROM {table} WITH (FASTLOCK)")
        number, message = server_error(err.value)
        assert number == 321 and "not a recognized table hints option" in message
        # still in the transaction: rolling back restores the row
        conn.rollback()
        cur.execute(f"SELECT Model_info FROM {table} WHERE model_id = %s", ("1953",))
        assert cur.fetchall() == [(dict(before)["1953"],)]
    finally:
        conn.close()
    assert tds_server.wait_closed()
    assert tds_server.models == before


def test_too_long_id_is_refused_like_the_server(tds_server):
    conn = connect(tds_server)
    try:
        with pytest.raises(pymssql.Error) as err:
            conn.cursor().execute("INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%s, %s)",
                                  ("x" * 101, "{}"))
        assert err.value.args[0] == 2628
    finally:
        conn.close()


def test_uncommitted_changes_are_rolled_back_when_the_connection_closes(tds_server):
    before = tds_server.models
    conn = connect(tds_server)
    cur = conn.cursor()
    cur.execute("DELETE FROM [alert].[dbo].[Model_CFG]")
    assert cur.rowcount == len(before)
    cur.execute("SELECT COUNT(*) FROM [alert].[dbo].[Model_CFG]")
    assert cur.fetchall() == [(0,)]
    conn.close()
    assert tds_server.wait_closed()
    assert tds_server.models == before


# --------------------------------------------------------------------------- switches

def test_refused_login_is_error_18456_and_the_connection_closes(tds_server):
    tds_server.refuse_login = True
    with pytest.raises(pymssql.OperationalError) as err:
        connect(tds_server)
    assert b"18456" in str(err.value).encode() or "Login failed" in str(err.value)
    assert tds_server.connections_opened >= 1
    assert tds_server.wait_closed()
    assert tds_server.requests == []


def test_counters_count_each_connection_once(tds_server):
    for _ in range(3):
        assert query(tds_server, "SELECT 1") == [(1,)]
    assert tds_server.wait_closed()
    assert (tds_server.connections_opened, tds_server.connections_closed) == (3, 3)
    assert len(tds_server.logins) == 3


def test_concurrent_clients_are_served_independently(tds_server):
    for i in range(8):
        tds_server.add_model(f"c{i}", f'{{"i": {i}}}')
    results, errors = {}, []

    def worker(i):
        try:
            conn = connect(tds_server)
            try:
                cur = conn.cursor()
                for _ in range(5):
                    cur.execute("SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", (f"c{i}",))
                    results.setdefault(i, []).append(cur.fetchall())
            finally:
                conn.close()
        except Exception as e:  # collected and reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert results == {i: [[(f'{{"i": {i}}}',)]] * 5 for i in range(8)}
    assert tds_server.wait_closed() and tds_server.connections_opened == 8


def test_dropped_connection_mid_result_raises_and_closes(tds_server):
    conn = connect(tds_server)
    try:
        tds_server.drop_mid_result = True
        with pytest.raises(pymssql.Error):
            cur = conn.cursor()
            cur.execute("SELECT Model_info FROM Model_CFG")
            cur.fetchall()
    finally:
        try:
            conn.close()
        except pymssql.Error:
            pass
    assert tds_server.wait_closed()


def test_delayed_answer_times_the_client_out_and_the_server_lets_go(tds_server):
    conn = connect(tds_server, timeout=1)
    try:
        tds_server.delay = 5
        cur = conn.cursor()
        with pytest.raises(pymssql.Error):
            cur.execute("SELECT 1")
    finally:
        try:
            conn.close()
        except pymssql.Error:
            pass
    tds_server.delay = 0
    assert tds_server.wait_closed(timeout=3)
    assert query(tds_server, "SELECT 2") == [(2,)]


# --------------------------------------------------------------------------- command line

@contextlib.contextmanager
def standin_process(*extra):
    """The stand-in run from its command line; yields (port, password)."""
    env = dict(os.environ, STANDIN_PW="pw-" + os.urandom(4).hex())
    script = os.path.join(os.path.dirname(__file__), "..", "..", "devstack", "tds_server.py")
    proc = subprocess.Popen([sys.executable, script, "--port", "0", "--user", "sa",
                             "--password-env", "STANDIN_PW", "--models", str(MODELS_DIR), *extra],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        yield int(proc.stdout.readline()), env["STANDIN_PW"]
    finally:
        proc.terminate()
        assert proc.wait(10) == 0
        proc.stdout.close()


def test_command_line_prints_the_port_and_serves(tmp_path):
    with standin_process() as (port, password):
        conn = pymssql.connect(host="127.0.0.1", port=port, user="sa", password=password,
                               database="alert", login_timeout=5)
        cur = conn.cursor()
        cur.execute("SELECT model_id FROM [alert].[dbo].[Model_CFG]")
        assert ("test-m3",) in cur.fetchall()
        conn.close()


def test_command_line_serves_tls_when_given_a_certificate(tmp_path, monkeypatch):
    cert, key = standin_tls()
    with standin_process("--tls-cert", str(cert), "--tls-key", str(key), "--encryption", "required") as (port, pw):
        # A client that would rather not encrypt is made to, and verifies the certificate.
        monkeypatch.setenv("FREETDSCONF", str(tls_conf(tmp_path, "off", test_pki().ca_file)))
        conn = pymssql.connect(host="localhost", port=port, user="sa", password=pw, database="alert",
                               login_timeout=5)
        cur = conn.cursor()
        cur.execute("SELECT model_id FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", ("test-m3",))
        assert cur.fetchall() == [("test-m3",)]
        conn.close()


# --------------------------------------------------------------------------- ODBC driver

odbc_only = pytest.mark.skipif(not odbc_probe.available(), reason="unixODBC / tdsodbc not installed")


def odbc(srv, tds_version="7.4"):
    return odbc_probe.Connection("127.0.0.1", srv.port, srv.user, srv.password,
                                 tds_version=tds_version)


@odbc_only
def test_odbc_parameters_arrive_bound_through_sp_executesql(tds_server):
    hostile = "1' OR '1'='1"
    with odbc(tds_server) as c:
        rows, _ = c.execute("SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = ?",
                            [hostile])
        assert rows == []
        rows, _ = c.execute("SELECT ?, ?, ?, ?, ?", [-7, 2.5, True, b"\x00\x01", None])
        assert rows == [("-7", "2.5", "1", "0001", None)]
    first, second = [r for r in tds_server.requests if r.kind == "rpc"]
    assert first.proc == "sp_executesql"
    assert first.text == "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = @P1"
    assert [(p.name, p.value) for p in first.params] == [("@P1", hostile)]
    assert first.params[0].type.startswith("nvarchar")
    assert [(p.type, p.value) for p in second.params] == [
        ("bigint", -7), ("float", 2.5), ("bit", True), ("varbinary(2)", b"\x00\x01"),
        (second.params[4].type, None)]


@odbc_only
@pytest.mark.parametrize("tds_version, value, wire_type, echoed", [
    ("7.4", decimal.Decimal("-12.345"), "decimal(5,3)", "-12.345"),
    ("7.4", decimal.Decimal("12345678901234567890.12"), "decimal(22,2)", "12345678901234567890.12"),
    ("7.4", datetime.datetime(2024, 2, 29, 12, 34, 56, 123456), "datetime2(7)", "2024-02-29 12:34:56.1234560"),
    ("7.4", datetime.date(2020, 1, 2), "date", "2020-01-02"),
    ("7.1", datetime.datetime(2024, 2, 29, 12, 34, 56, 123000), "datetime", "2024-02-29 12:34:56.123"),
    ("7.1", "中文", "nvarchar(2)", "中文"),
    ("7.4", odbc_probe.Ansi("café au lait"), "varchar(13)", "café au lait"),  # 13 UTF-8 bytes declared
])
def test_odbc_typed_parameters_are_decoded_and_echoed(tds_server, tds_version, value, wire_type, echoed):
    with odbc(tds_server, tds_version) as c:
        assert c.execute("SELECT ?", [value])[0] == [(echoed,)]
    param = tds_server.requests[-1].params[0]
    assert (param.type, param.value) == (wire_type, value)


@odbc_only
def test_odbc_prepared_statement_runs_through_sp_prepexec(tds_server):
    with odbc(tds_server) as c:
        rows, _ = c.execute("SELECT model_id FROM [alert].[dbo].[Model_CFG] WHERE model_id = ?",
                            ["test-m3"], prepare=True)
    assert rows == [("test-m3",)]
    assert [r.proc for r in tds_server.requests if r.kind == "rpc"][:1] == ["sp_prepexec"]


@odbc_only
@pytest.mark.parametrize("tds_version, wire_type", [("7.1", "ntext"), ("7.4", "nvarchar(max)")])
def test_odbc_long_unicode_parameter_and_result_round_trip(tds_server, tds_version, wire_type):
    with odbc(tds_server, tds_version) as c:
        c.execute("INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (?, ?)",
                  ["long-zh", LONG_CHINESE])
        rows, _ = c.execute("SELECT Model_info, DATALENGTH(Model_info) FROM [alert].[dbo].[Model_CFG] "
                            "WHERE model_id = ?", ["long-zh"])
    assert rows == [(LONG_CHINESE, str(len(LONG_CHINESE.encode("utf-16-le"))))]
    insert = next(r for r in tds_server.requests if r.text.startswith("INSERT"))
    assert insert.params[1].type == wire_type


@odbc_only
def test_odbc_query_timeout_is_cancelled_by_attention_and_the_connection_survives(tds_server):
    with odbc(tds_server) as c:
        tds_server.delay = 3
        with pytest.raises(odbc_probe.OdbcError) as err:
            c.execute("SELECT 1", timeout=1)
        assert err.value.state == "HYT00"
        tds_server.delay = 0
        assert c.execute("SELECT 2")[0] == [("2",)]
        with pytest.raises(odbc_probe.OdbcError) as err:
            c.execute("SELECT 1 +")
        assert err.value.native == 102
        assert c.execute("SELECT 3")[0] == [("3",)]
    assert tds_server.attentions == 1
    assert (tds_server.connections_opened, tds_server.wait_closed()) == (1, True)


@odbc_only
@pytest.mark.parametrize("tds_version", ["7.1", "7.4"])
def test_odbc_commit_keeps_changes_and_disconnect_rolls_back(tds_server, tds_version):
    before = tds_server.models
    with odbc(tds_server, tds_version) as c:
        c.set_autocommit(False)
        assert c.execute("INSERT INTO [alert].[dbo].[Model_CFG] VALUES (?, ?)", ["kept", "{}"])[1] == 1
        c.commit()
        assert c.execute("DELETE FROM [alert].[dbo].[Model_CFG] WHERE model_id = ?", ["kept"])[1] == 1
    assert tds_server.wait_closed()
    assert tds_server.models == before + [("kept", "{}")]
    assert (tds_server.engine.commits, tds_server.engine.rollbacks) == (1, 1)


# --------------------------------------------------------------------------- protocol details
# A bare client built from the stand-in's own codec, for what the real clients never do on
# purpose: attentions while idle, requests cut into tiny packets, no TEXTSIZE set.

class RawClient:
    def __init__(self, srv, tds_version=P.TDS74, packet_size=4096):
        self.sock = socket.create_connection(("127.0.0.1", srv.port), timeout=5)
        self.version = tds_version
        self.packet_size = packet_size
        prelogin = bytes([0, 0, 11, 0, 6, 1, 0, 17, 0, 1, 0xFF]) + bytes([7, 4, 0, 0, 0, 0]) + b"\x02"
        self.send(P.PKT_PRELOGIN, prelogin)
        opts = P.parse_prelogin(self.read()[1])
        assert opts[P.PL_ENCRYPTION] == bytes([P.ENCRYPT_NOT_SUP])
        assert opts[P.PL_MARS] == b"\x00"
        fields = ["raw-host", srv.user, srv.password, "raw-app", "127.0.0.1", "", "raw-lib", "", "alert"]
        data, offsets = b"", b""
        base = 94
        for i, text in enumerate(fields):
            raw = P.encode_password(text) if i == 2 else text.encode("utf-16-le")
            offsets += struct.pack("<HH", base + len(data), len(raw) // 2)
            data += raw
        offsets += b"\x00" * 6 + struct.pack("<HH", base + len(data), 0) + struct.pack("<HHHHI", base + len(data), 0, base + len(data), 0, 0)
        head = struct.pack("<IIIIII", 0, tds_version, packet_size, 0, 0, 0) + bytes([0xE0, 0x01, 0, 0]) + struct.pack("<iI", 0, 0x409)
        record = head + offsets
        assert len(record) == base
        record += data
        record = struct.pack("<I", len(record)) + record[4:]
        self.send(P.PKT_LOGIN7, record)
        self.login_reply = self.read()[1]

    def send(self, ptype, body, chunk=None):
        size = (chunk or self.packet_size) - 8
        parts = [body[i:i + size] for i in range(0, len(body), size)] or [b""]
        for n, part in enumerate(parts):
            status = P.ST_EOM if n == len(parts) - 1 else 0
            self.sock.sendall(struct.pack(">BBHHBB", ptype, status, 8 + len(part), 0, n % 256, 0) + part)

    def read(self):
        body = b""
        while True:
            head = self._exact(8)
            ptype, status, length = struct.unpack(">BBH", head[:4])
            body += self._exact(length - 8)
            if status & P.ST_EOM:
                return ptype, body

    def _exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk
        return buf

    def batch(self, sql, chunk=None):
        headers = struct.pack("<IIHQI", 22, 18, 2, 0, 1) if self.version >= P.TDS72 else b""
        self.send(P.PKT_SQL_BATCH, headers + sql.encode("utf-16-le"), chunk)
        return self.read()[1]

    def close(self):
        self.sock.close()


def done_status(reply):
    """Status of the final DONE token of a reply."""
    size = 13 if len(reply) >= 13 and reply[-13] == P.TOK_DONE else 9
    assert reply[-size] == P.TOK_DONE
    return struct.unpack("<H", reply[-size + 1:-size + 3])[0]


def test_raw_login_reply_ends_with_done_and_acknowledges_the_version(tds_server):
    c = RawClient(tds_server)
    try:
        reply = c.login_reply
        ack = reply.index(bytes([P.TOK_LOGINACK]))
        assert struct.unpack(">I", reply[ack + 4:ack + 8])[0] == P.TDS74
        assert done_status(reply) == P.DONE_FINAL
        assert tds_server.logins[-1].app == "raw-app" and tds_server.logins[-1].accepted
    finally:
        c.close()


def test_attention_when_idle_is_answered_with_an_attention_done(tds_server):
    c = RawClient(tds_server)
    try:
        c.send(P.PKT_ATTENTION, b"")
        assert done_status(c.read()[1]) & P.DONE_ATTN
        assert b"\x01" in c.batch("SELECT 1")  # still serving
    finally:
        c.close()


def test_request_split_into_small_packets_is_reassembled(tds_server):
    c = RawClient(tds_server)
    try:
        sql = "SELECT N'" + "模型" * 3000 + "'"
        reply = c.batch(sql, chunk=512)
        assert ("模型" * 3000).encode("utf-16-le") in reply
        assert tds_server.statements[-1] == sql
    finally:
        c.close()


def test_without_textsize_a_non_odbc_login_gets_4096_bytes_of_max_text(tds_server):
    c = RawClient(tds_server)
    try:
        reply = c.batch("SELECT REPLICATE(CAST(N'a' AS NVARCHAR(MAX)), 5000)")
        assert ("a" * 2048).encode("utf-16-le") in reply
        assert ("a" * 2049).encode("utf-16-le") not in reply
        reply = c.batch("SET TEXTSIZE 2147483647 SELECT REPLICATE(CAST(N'a' AS NVARCHAR(MAX)), 5000)")
        assert ("a" * 5000).encode("utf-16-le") in reply
    finally:
        c.close()


def test_drop_switch_by_statement_text_cuts_the_reply_and_closes(tds_server):
    c = RawClient(tds_server)
    try:
        tds_server.drop_mid_result = "DELETE"
        assert done_status(c.batch("SELECT 1")) == P.DONE_COUNT
        with pytest.raises(ConnectionError):
            c.batch("DELETE FROM [alert].[dbo].[Model_CFG] WHERE model_id = 'x'")
    finally:
        c.close()
    assert tds_server.wait_closed()


def nvarchar_param(text, name=""):
    raw = text.encode("utf-16-le")
    return (bytes([len(name)]) + name.encode("utf-16-le") + b"\x00" + bytes([0xE7])
            + struct.pack("<H", 8000) + P.COLLATION + struct.pack("<H", len(raw)) + raw)


def bigint_param(value, name=""):
    return (bytes([len(name)]) + name.encode("utf-16-le") + b"\x00" + bytes([0x26, 8, 8])
            + struct.pack("<q", value))


def rpc_call(proc, params):
    head = (P.us_varchar(proc) if isinstance(proc, str) else struct.pack("<HH", 0xFFFF, proc))
    return head + b"\x00\x00" + b"".join(params)


def test_rpc_by_name_binds_unnamed_parameters_by_position(tds_server):
    c = RawClient(tds_server)
    try:
        sql = "SELECT model_id, @n FROM [alert].[dbo].[Model_CFG] WHERE model_id = @id"
        first = rpc_call("sp_executesql", [nvarchar_param(sql), nvarchar_param("@id nvarchar(20), @n bigint"),
                                           nvarchar_param("test-m3"), bigint_param(5)])
        # A second call in the same request, by procedure id, leaves out a parameter.
        second = rpc_call(10, [nvarchar_param("SELECT @x"), nvarchar_param("@x int")])
        headers = struct.pack("<IIHQI", 22, 18, 2, 0, 1)
        c.send(P.PKT_RPC, headers + first + b"\xff" + second)
        reply = c.read()[1]
        assert "test-m3".encode("utf-16-le") in reply
        assert struct.pack("<Bq", 8, 5) in reply
        assert "expects the parameter '@x', which was not supplied".encode("utf-16-le") in reply
        assert reply[-13] == P.TOK_DONEPROC
        logged = [r for r in tds_server.requests if r.kind == "rpc"]
        assert logged[0].proc == "sp_executesql" and logged[0].text == sql
        assert [(p.name, p.type, p.value) for p in logged[0].params] == [
            ("@id", "nvarchar(4000)", "test-m3"), ("@n", "bigint", 5)]
        # A parameter type the stand-in cannot read is an error, not a lost connection.
        bad = rpc_call(10, [nvarchar_param("SELECT 1"), b"\x00\x00\x62\x10\x00\x00\x00"])
        c.send(P.PKT_RPC, headers + bad)
        assert "protocol stream is incorrect".encode("utf-16-le") in c.read()[1]
        assert b"\x01" in c.batch("SELECT 1")
    finally:
        c.close()


def test_attention_right_behind_a_request_is_acknowledged_and_serving_goes_on(tds_server):
    c = RawClient(tds_server)
    try:
        body = struct.pack("<IIHQI", 22, 18, 2, 0, 1) + "SELECT 1".encode("utf-16-le")
        c.sock.sendall(struct.pack(">BBHHBB", P.PKT_SQL_BATCH, P.ST_EOM, 8 + len(body), 0, 1, 0) + body
                       + struct.pack(">BBHHBB", P.PKT_ATTENTION, P.ST_EOM, 8, 0, 2, 0))
        # The answer may or may not have gone out before the attention was seen; either way
        # an attention DONE follows and ends the exchange.
        for _ in range(2):
            if done_status(c.read()[1]) & P.DONE_ATTN:
                break
        else:
            pytest.fail("no attention acknowledgement")
        assert tds_server.attentions == 1
        assert done_status(c.batch("SELECT 2")) == P.DONE_COUNT
    finally:
        c.close()


def test_stop_ends_idle_connections_and_their_threads(tds_server):
    conn = connect(tds_server)
    assert tds_server.open_connections == 1
    tds_server.stop()
    assert tds_server.connections_closed == 1
    assert not [t for t in threading.enumerate() if t.name.startswith("tds-")]
    with pytest.raises(pymssql.Error):
        cur = conn.cursor()
        cur.execute("SELECT 1")
        cur.fetchall()
    try:
        conn.close()
    except pymssql.Error:
        pass


@pytest.mark.parametrize("garbage", [
    b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",                              # not this protocol at all
    struct.pack(">BBHHBB", P.PKT_PRELOGIN, P.ST_EOM, 4, 0, 1, 0),      # length below the header
    struct.pack(">BBHHBB", P.PKT_PRELOGIN, P.ST_EOM, 12, 0, 1, 0) + b"\x00\x00\x50\x00",  # option outside
    struct.pack(">BBHHBB", P.PKT_LOGIN7, P.ST_EOM, 20, 0, 1, 0) + b"\x00" * 12,           # short login
    struct.pack(">BBHHBB", P.PKT_LOGIN7, P.ST_EOM, 8 + 94, 0, 1, 0)
    + struct.pack("<I", 94) + b"\x00" * 32 + struct.pack("<HH", 90, 200) + b"\x00" * 54,  # field outside
])
def test_malformed_input_closes_that_connection_only(tds_server, garbage):
    with socket.create_connection(("127.0.0.1", tds_server.port), timeout=5) as s:
        s.sendall(garbage)
        s.shutdown(socket.SHUT_WR)
        while s.recv(4096):
            pass
    assert tds_server.wait_closed()
    assert query(tds_server, "SELECT 1") == [(1,)]


# --------------------------------------------------------------------------- locks

LOCKED_CHECK = "SELECT COUNT(*) FROM [alert].[dbo].[Model_CFG] WITH (UPDLOCK, HOLDLOCK) WHERE model_id = %s"
INSERT = "INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%s, %s)"


def run_with_lock_timeout(srv, sql, params, ms=300):
    """Runs `sql` on a second connection that waits at most `ms` for a lock: its rows, or the
    server's error number."""
    conn = connect(srv)
    try:
        cur = conn.cursor()
        cur.execute(f"SET LOCK_TIMEOUT {ms}")
        try:
            cur.execute(sql, params)
        except pymssql.OperationalError as e:
            return e.args[0]
        return cur.fetchall() if cur.description else cur.rowcount
    finally:
        conn.close()


@pytest.mark.parametrize("sql, params, outcome", [
    (LOCKED_CHECK, ("New-1 ",), 1222),                 # the same id under the collation
    (INSERT, ("new-1", "{}"), 1222),
    ("SELECT COUNT(*) FROM [alert].[dbo].[Model_CFG] WITH (XLOCK) WHERE model_id = %s", ("1953",), 1222),
    ("UPDATE [alert].[dbo].[Model_CFG] SET Model_info = '{}' WHERE model_id = %s", ("1953",), 1222),
    ("DELETE FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", ("1953",), 1222),
    # a plain read goes with an update lock; an update that finds no row takes none
    ("SELECT COUNT(*) FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", ("1953",), [(1,)]),
    ("UPDATE [alert].[dbo].[Model_CFG] SET Model_info = '{}' WHERE model_id = %s", ("new-1",), 0),
    (LOCKED_CHECK, ("new-2",), [(0,)]),                # another id is not held
    (INSERT, ("new-2", "{}"), 1),
])
def test_updlock_holdlock_holds_the_id_range_until_the_transaction_ends(tds_server, sql, params, outcome):
    holder = connect(tds_server)
    try:
        cur = holder.cursor()
        for held, count in (("new-1", 0), ("1953", 1)):
            cur.execute(LOCKED_CHECK, (held,))
            assert cur.fetchall() == [(count,)]
        assert run_with_lock_timeout(tds_server, sql, params) == outcome
        holder.commit()
        # Committed: the range is free for everyone.
        assert run_with_lock_timeout(tds_server, LOCKED_CHECK, ("new-1",)) == [(0,)]
    finally:
        holder.close()


@pytest.mark.parametrize("end", ["commit", "rollback", "close"])
def test_a_blocked_writer_goes_on_when_the_holder_ends(tds_server, end):
    holder = connect(tds_server)
    cur = holder.cursor()
    cur.execute(LOCKED_CHECK, ("new-3",))
    cur.fetchall()
    cur.execute(INSERT, ("new-3", '{"by": "holder"}'))
    seen = {}

    def second_writer():
        conn = connect(tds_server)
        try:
            c = conn.cursor()
            c.execute(LOCKED_CHECK, ("new-3",))
            seen["count"] = c.fetchall()
            seen["at"] = time.monotonic()
            conn.commit()
        finally:
            conn.close()

    t = threading.Thread(target=second_writer)
    t.start()
    time.sleep(0.3)
    assert "count" not in seen  # still waiting for the holder
    ended = time.monotonic()
    if end == "close":
        holder.close()
    else:
        getattr(holder, end)()
    t.join(10)
    assert not t.is_alive() and seen["at"] >= ended
    assert seen["count"] == [(1,)] if end == "commit" else [(0,)]
    if end != "close":
        holder.close()


def test_two_holdlock_readers_that_both_insert_deadlock_and_one_is_rolled_back(tds_server):
    barrier = threading.Barrier(2, timeout=10)
    outcomes = {}

    def writer(name):
        conn = connect(tds_server)
        try:
            cur = conn.cursor()
            cur.execute("SELECT COUNT(*) FROM [alert].[dbo].[Model_CFG] WITH (HOLDLOCK) WHERE model_id = %s",
                        ("new-4",))
            cur.fetchall()
            barrier.wait()
            try:
                cur.execute(INSERT, ("new-4", json.dumps({"by": name})))
                conn.commit()
                outcomes[name] = "ok"
            except pymssql.OperationalError as e:
                outcomes[name] = e.args[0]
        finally:
            conn.close()

    threads = [threading.Thread(target=writer, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert sorted(outcomes.values(), key=str) == [1205, "ok"]
    (winner,) = [n for n, o in outcomes.items() if o == "ok"]
    assert [m for m in tds_server.models if m[0] == "new-4"] == [("new-4", json.dumps({"by": winner}))]
    assert tds_server.wait_closed()


def test_a_waiter_whose_client_goes_stops_waiting(tds_server):
    holder = connect(tds_server)
    try:
        cur = holder.cursor()
        cur.execute(LOCKED_CHECK, ("new-5",))
        cur.fetchall()
        blocked = connect(tds_server, timeout=1)
        with pytest.raises(pymssql.Error):
            blocked.cursor().execute(LOCKED_CHECK, ("new-5",))
        blocked.close()
        # The holder's connection is the only one left, and it still holds the id.
        deadline = time.monotonic() + 5
        while tds_server.open_connections > 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert tds_server.open_connections == 1
        assert run_with_lock_timeout(tds_server, LOCKED_CHECK, ("new-5",)) == 1222
    finally:
        holder.close()
    assert tds_server.wait_closed()
