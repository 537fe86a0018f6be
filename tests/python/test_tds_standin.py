"""The SQL Server stand-in, checked with clients nobody here wrote: FreeTDS's tsql and pymssql."""
import datetime
import decimal
import json
import os
import shutil
import subprocess
import sys

import pytest

from fixtures_tds import MODELS_DIR

pymssql = pytest.importorskip("pymssql")

LONG_CHINESE = "".join(f"第{i}号测点：温度、压力与流量的主元模型说明。" for i in range(20000)) + "𠀀末"


def connect(srv, password=None, **kw):
    kw.setdefault("database", "alert")
    return pymssql.connect(host="127.0.0.1", port=srv.port, user=srv.user,
                           password=srv.password if password is None else password,
                           charset="utf8", login_timeout=5, **kw)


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
])
def test_pymssql_converts_typed_literals(tds_server, expr, expected):
    assert query(tds_server, f"SELECT {expr}") == [(expected,)]


def test_replicate_without_max_stops_at_4000_characters_like_the_server(tds_server):
    assert query(tds_server, "SELECT REPLICATE(N'长', 5000)") == [("长" * 4000,)]


def test_sql_errors_keep_the_connection_usable(tds_server):
    conn = connect(tds_server)
    try:
        cur = conn.cursor()
        with pytest.raises(pymssql.ProgrammingError) as err:
            cur.execute("SELEC Model_info FROM Model_CFG")
        assert err.value.args[0] == 102 and b"Incorrect syntax near" in err.value.args[1]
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

def test_command_line_prints_the_port_and_serves(tmp_path):
    env = dict(os.environ, STANDIN_PW="pw-" + os.urandom(4).hex())
    script = os.path.join(os.path.dirname(__file__), "..", "..", "devstack", "tds_server.py")
    proc = subprocess.Popen([sys.executable, script, "--port", "0", "--user", "sa",
                             "--password-env", "STANDIN_PW", "--models", str(MODELS_DIR)],
                            stdout=subprocess.PIPE, text=True, env=env)
    try:
        port = int(proc.stdout.readline())
        conn = pymssql.connect(host="127.0.0.1", port=port, user="sa", password=env["STANDIN_PW"],
                               database="alert", login_timeout=5)
        cur = conn.cursor()
        cur.execute("SELECT model_id FROM [alert].[dbo].[Model_CFG]")
        assert ("test-m3",) in cur.fetchall()
        conn.close()
    finally:
        proc.terminate()
        assert proc.wait(10) == 0
