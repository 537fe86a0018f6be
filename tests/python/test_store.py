"""The model store against the SQL Server stand-in over loopback: MSSQL, get_model_by_ID and
the client underneath (errors, bound parameters, types, long text, connection hygiene)."""
import datetime
import decimal
import json
import math
import os
import pathlib
import socket
import threading
import time
import uuid

import numpy
import pytest

import quorvel

MODELS = pathlib.Path(__file__).resolve().parents[2] / "devstack" / "fixtures" / "models"
LOOKUP_TABLE = "[alert].[dbo].[Model_CFG]"


@pytest.fixture(autouse=True)
def short_timeouts(monkeypatch):
    monkeypatch.setenv("QUORVEL_DB_LOGIN_TIMEOUT", "3")
    monkeypatch.setenv("QUORVEL_DB_TIMEOUT", "5")


def mssql(srv, database="alert", password=None):
    return quorvel.MSSQL(srv.address, srv.user, srv.password if password is None else password, database)


def assert_all_closed(srv):
    # The server sees a close a moment after the client has made it.
    assert srv.wait_closed(5), (srv.connections_opened, srv.connections_closed)
    assert srv.connections_opened == srv.connections_closed


def rpcs(srv):
    return [r for r in srv.requests if r.kind == "rpc"]


def open_fds():
    """The process's descriptors with what they point at (a socket's inode tells reuse apart)."""
    fds = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds.add((fd, os.readlink(f"/proc/self/fd/{fd}")))
        except OSError:  # closed meanwhile, or the listing's own descriptor
            pass
    return fds


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- get_model_by_ID ---------------------------------------------------------------------------


def test_text_and_integer_ids_give_the_stored_document(db_env):
    stored = (MODELS / "1953.json").read_text(encoding="utf-8")
    by_text = quorvel.get_model_by_ID("1953")
    by_int = quorvel.get_model_by_ID(1953)
    assert by_text == by_int == json.loads(stored)
    assert list(by_text) == list(json.loads(stored))  # member order kept
    # Each call opened and closed one connection; the id went as a bound parameter.
    assert db_env.connections_opened == 2
    assert_all_closed(db_env)
    calls = rpcs(db_env)
    assert len(calls) == 2
    for call in calls:
        assert "1953" not in call.text
        assert LOOKUP_TABLE.lower() in call.text.lower() and "model_info" in call.text.lower()
        assert [p.value for p in call.params] == ["1953"]


@pytest.mark.parametrize("model_id, shown", [("9999", "'9999'"), (9999, "'9999'"), ("it's", '"it\'s"')])
def test_an_id_without_a_row_is_an_index_error_naming_the_id_and_the_table(db_env, model_id, shown):
    with pytest.raises(IndexError) as e:
        quorvel.get_model_by_ID(model_id)
    assert str(e.value) == f"no model with id {shown} in {LOOKUP_TABLE}"
    assert_all_closed(db_env)


@pytest.mark.parametrize(
    "stored, expected",
    [
        (None, TypeError),  # NULL Model_info
        ('{"algorithm": "PCA", ', json.JSONDecodeError),
        ("", json.JSONDecodeError),
        ('{"b": NaN, "a": Infinity, "c": -Infinity, "extra": [1, "二"]}', "nan"),
    ],
)
def test_stored_text_is_decoded_as_json(db_env, stored, expected):
    db_env.add_model("77", stored)
    if expected == "nan":
        doc = quorvel.get_model_by_ID("77")
        assert list(doc) == ["b", "a", "c", "extra"]
        assert math.isnan(doc["b"]) and doc["a"] == math.inf and doc["c"] == -math.inf
        assert doc["extra"] == [1, "二"]
    else:
        with pytest.raises(expected):
            quorvel.get_model_by_ID("77")
    assert_all_closed(db_env)


def test_unknown_id_is_an_index_error_and_the_first_of_duplicates_wins(db_env):
    with pytest.raises(IndexError):
        quorvel.get_model_by_ID("no-such-model")
    with pytest.raises(IndexError):
        quorvel.get_model_by_ID("1953' OR '1'='1")
    db_env.add_model("dup", '{"n": 1}')
    db_env.add_model("dup", '{"n": 2}')
    assert quorvel.get_model_by_ID("dup") == {"n": 1}
    assert [p.value for p in rpcs(db_env)[1].params] == ["1953' OR '1'='1"]
    assert_all_closed(db_env)


def test_settings_are_read_at_each_call(db_env, monkeypatch):
    assert quorvel.get_model_by_ID("1953")["algorithm"] == "PCA"
    monkeypatch.setenv("QUORVEL_DB_PASSWORD", db_env.password + "x")
    with pytest.raises(quorvel.OperationalError, match="refused the login.*QUORVEL_DB_USER and QUORVEL_DB_PASSWORD"):
        quorvel.get_model_by_ID("1953")
    monkeypatch.setenv("QUORVEL_DB_PASSWORD", db_env.password)
    monkeypatch.delenv("QUORVEL_DB_USER")  # default "sa", the stand-in's login
    assert quorvel.get_model_by_ID("1953")["algorithm"] == "PCA"
    assert_all_closed(db_env)


@pytest.mark.parametrize("missing", ["QUORVEL_DB_HOST", "QUORVEL_DB_PASSWORD"])
def test_missing_setting_is_named_and_nothing_connects(db_env, monkeypatch, missing):
    monkeypatch.delenv(missing)
    with pytest.raises(quorvel.InterfaceError, match=missing):
        quorvel.get_model_by_ID("1953")
    assert db_env.connections_opened == 0


def test_empty_database_setting_fails_before_connecting(db_env, monkeypatch):
    monkeypatch.setenv("QUORVEL_DB_NAME", "")
    with pytest.raises(NameError, match="^没有设置数据库信息$"):
        quorvel.get_model_by_ID("1953")
    assert db_env.connections_opened == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: quorvel.get_model_by_ID(), "get_model_by_ID() takes exactly one argument (0 given)"),
        (lambda: quorvel.get_model_by_ID(1, 2), "get_model_by_ID() takes exactly one argument (2 given)"),
        (lambda: quorvel.get_model_by_ID(model_id=1), "get_model_by_ID() takes no keyword arguments"),
    ],
)
def test_lookup_takes_one_positional_argument(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# ---- MSSQL -------------------------------------------------------------------------------------


GET_CONNECT_DOC = "\n        得到连接信息\n        返回: conn.cursor()\n        "
EXEC_QUERY_DOC = (
    "\n        执行查询语句\n"
    "        返回的是一个包含tuple的list，list的元素是记录行，tuple的元素是每行记录的字段\n        "
)
EXEC_NON_QUERY_DOC = (
    "\n        执行非查询语句\n\n        调用示例：\n"
    "            cur = self.__GetConnect()\n"
    "            cur.execute(sql)\n"
    "            self.conn.commit()\n"
    "            self.conn.close()\n        "
)


def test_class_surface_and_documentation():
    assert quorvel.MSSQL._MSSQL__GetConnect.__doc__ == GET_CONNECT_DOC
    assert quorvel.MSSQL.ExecQuery.__doc__ == EXEC_QUERY_DOC
    assert quorvel.MSSQL.ExecNonQuery.__doc__ == EXEC_NON_QUERY_DOC
    assert not quorvel.MSSQL.__doc__
    assert not quorvel.MSSQL.__init__.__doc__
    # Values are stored as given, unchecked, and nothing is opened.
    odd = quorvel.MSSQL(1, None, ["p"], 0)
    assert (odd.host, odd.user, odd.pwd, odd.db, odd.conn) == (1, None, ["p"], 0, None)
    byname = quorvel.MSSQL(database="d", pwd="p", user="u", host="h")
    assert (byname.host, byname.user, byname.pwd, byname.db) == ("h", "u", "p", "d")
    with pytest.raises(TypeError, match="MSSQL"):
        quorvel.MSSQL("h", "u")
    with pytest.raises(TypeError, match="unexpected keyword argument 'password'"):
        quorvel.MSSQL("h", "u", "p", "d", password="p")


@pytest.mark.parametrize("database", ["", None])
def test_unset_database_raises_before_any_connection(tds_server, database):
    db = mssql(tds_server, database=database)
    for run in (lambda: db.ExecQuery("SELECT 1"), lambda: db.ExecNonQuery("SELECT 1"),
                lambda: db._MSSQL__GetConnect()):
        with pytest.raises(NameError) as e:
            run()
        assert str(e.value) == "没有设置数据库信息"
    assert tds_server.connections_opened == 0
    assert db.conn is None


def test_each_statement_opens_and_closes_its_own_connection(tds_server):
    db = mssql(tds_server)
    assert db.ExecQuery("SELECT model_id FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", ("1953",)) == [
        ("1953",)
    ]
    first = db.conn
    assert first.closed
    assert tds_server.wait_closed(5) and tds_server.connections_opened == 1
    assert db.ExecQuery("SELECT model_id FROM [alert].[dbo].[Model_CFG] WHERE model_id = 'none'") == []
    assert db.conn is not first and db.conn.closed
    assert tds_server.connections_opened == 2
    assert_all_closed(tds_server)


def test_rows_come_as_a_list_of_tuples_in_server_order(tds_server):
    tds_server.add_model("a1", "x")
    tds_server.add_model("a1", None)
    rows = mssql(tds_server).ExecQuery(
        "SELECT model_id, Model_info, 7 FROM [alert].[dbo].[Model_CFG] WHERE model_id = %(id)s", {"id": "a1"}
    )
    assert rows == [("a1", "x", 7), ("a1", None, 7)]
    assert all(type(r) is tuple for r in rows) and type(rows) is list


def test_exec_non_query_commits_and_exec_query_does_not(tds_server):
    db = mssql(tds_server)
    insert = "INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%s, %s)"
    assert db.ExecNonQuery(insert, ("n1", '{"k": 1}')) is None
    assert any(r.kind == "tm" and r.text == "COMMIT" for r in tds_server.requests)
    count = "SELECT COUNT(*) FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s"
    assert db.ExecQuery(count, ("n1",)) == [(1,)]
    # Uncommitted work in a query is discarded with its connection.
    assert db.ExecQuery(insert.replace("%s, %s", "'n2', '{}'") + "; " + count.replace("%s", "'n2'")) == [(1,)]
    assert db.ExecQuery(count, ("n2",)) == [(0,)]
    # A statement that changes nothing still returns None.
    assert db.ExecNonQuery("UPDATE [alert].[dbo].[Model_CFG] SET Model_info = 'x' WHERE model_id = 'none'") is None
    assert_all_closed(tds_server)


def test_values_are_bound_never_spliced(tds_server):
    db = mssql(tds_server)
    hostile = "1' OR '1'='1"
    q = "SELECT model_id FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s OR model_id = %(x)s"
    assert db.ExecQuery(q.replace("%(x)s", "%s"), (hostile, "50%")) == []
    assert db.ExecQuery(
        "SELECT %(a)s, %(b)s, %(a)s, '100%%'", {"a": hostile, "b": 2, "unused": object()}
    ) == [(hostile, 2, hostile, "100%")]
    first, second = rpcs(tds_server)
    for call in (first, second):
        assert hostile not in call.text and "OR '1'" not in call.text
    assert [p.value for p in first.params] == [hostile, "50%"]
    assert [p.value for p in second.params] == [hostile, 2, hostile]
    assert second.text == "SELECT @P1, @P2, @P3, '100%'"
    # Without values the text runs as written, percent signs included.
    assert db.ExecQuery("SELECT '%s %%'") == [("%s %%",)]
    assert_all_closed(tds_server)


@pytest.mark.parametrize(
    "sql, params",
    [
        ("SELECT %s, %s", ("one",)),
        ("SELECT %s", ("one", "two")),
        ("SELECT 1", ("one",)),
        ("SELECT %s", {"a": 1}),
        ("SELECT %(a)s", ("one",)),
        ("SELECT %(a)s", {"b": 1}),
        ("SELECT %s, %(a)s", {"a": 1}),
        ("SELECT '50%'", ()),
        ("SELECT %x", (1,)),
        ("SELECT %s", (object(),)),
    ],
)
def test_placeholder_mistakes_fail_before_the_statement_is_sent(tds_server, sql, params):
    db = mssql(tds_server)
    with pytest.raises(quorvel.ProgrammingError):
        db.ExecQuery(sql, params)
    assert rpcs(tds_server) == [] and not any(r.kind == "batch" for r in tds_server.requests)
    assert db.conn.closed
    assert_all_closed(tds_server)


# ---- failures ------------------------------------------------------------------------------------


SECRET = "S3cret-密码-x}DRIVER={/nonexistent/lib.so}"


def refuse(srv):
    srv.refuse_login = True


def drop(srv):
    srv.drop_mid_result = True


def stall(srv):
    srv.delay = 3.0


@pytest.mark.parametrize(
    "arrange, exc, fragment",
    [
        (refuse, quorvel.OperationalError, "refused the login"),
        (drop, quorvel.OperationalError, "lost the connection"),
        (stall, quorvel.OperationalError, "QUORVEL_DB_TIMEOUT"),
    ],
)
def test_server_side_failures_raise_and_leave_no_connection(monkeypatch, arrange, exc, fragment):
    from fixtures_tds import standin_tls
    from tds_server import TdsServer

    monkeypatch.setenv("QUORVEL_DB_TIMEOUT", "1")
    with TdsServer(user="sa", password=SECRET, models_dir=MODELS, tls=standin_tls()) as srv:
        arrange(srv)
        db = mssql(srv)
        fds = open_fds()
        with pytest.raises(exc) as e:
            db.ExecQuery("SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", ("1953",))
        assert fragment in str(e.value)
        assert srv.address in str(e.value)
        for shown in (str(e.value), repr(e.value), e.value.message, repr(db.conn)):
            assert SECRET not in shown and "S3cret" not in shown
        assert db.conn is None or db.conn.closed
        assert_all_closed(srv)
        assert not open_fds() - fds  # no socket left behind on this side either


def test_unreachable_server_is_an_operational_error_quickly():
    port = free_port()
    db = quorvel.MSSQL(f"127.0.0.1:{port}", "sa", SECRET, "alert")
    fds = open_fds()
    start = time.monotonic()
    with pytest.raises(quorvel.OperationalError) as e:
        db.ExecQuery("SELECT 1")
    assert time.monotonic() - start < 3
    assert not open_fds() - fds
    assert f"127.0.0.1:{port}" in str(e.value) and "cannot connect" in str(e.value)
    assert SECRET not in str(e.value) and "S3cret" not in repr(e.value)
    assert isinstance(e.value, quorvel.DatabaseError) and isinstance(e.value, quorvel.Error)


def test_silent_login_is_cut_by_the_login_timeout(tds_server, monkeypatch):
    monkeypatch.setenv("QUORVEL_DB_LOGIN_TIMEOUT", "1")
    tds_server.login_delay = 2.5
    start = time.monotonic()
    with pytest.raises(quorvel.OperationalError):
        mssql(tds_server).ExecQuery("SELECT 1")
    assert time.monotonic() - start < 2.2
    assert_all_closed(tds_server)


def test_sql_errors_carry_the_servers_number_and_text(tds_server):
    db = mssql(tds_server)
    with pytest.raises(quorvel.ProgrammingError) as e:
        db.ExecQuery("SELECT * FROM [alert].[dbo].[NoSuchTable]")
    assert e.value.number == 208 and "NoSuchTable" in e.value.message
    assert "208" in str(e.value)
    with pytest.raises(quorvel.ProgrammingError) as e:
        db.ExecNonQuery("SELEC 1")
    assert e.value.number == 102 and e.value.sqlstate
    assert db.conn.closed
    assert_all_closed(tds_server)


@pytest.mark.parametrize("password", ["密码", "pässwörd", "p}w{x", "a;b=c", " lead", "", SECRET,
                                      "a}b;c", "x;y}", "}{;", "{x}", "x} ", "pw}1;DRIVER"])
def test_awkward_passwords_log_in_intact(password):
    from fixtures_tds import standin_tls
    from tds_server import TdsServer

    with TdsServer(user="sa", password=password, tls=standin_tls()) as srv:
        assert mssql(srv).ExecQuery("SELECT 1") == [(1,)]
        assert srv.logins[-1].accepted
        assert_all_closed(srv)


# The driver would end the value at "};"; the driver manager reads what follows a '}' as more
# attributes, and a second DRIVER= there is the library it loads.
@pytest.mark.parametrize("password", ["a};DRIVER={/tmp/x.so", "a}x=1;DRIVER={/tmp/x.so", "a} DRIVER=/tmp/x.so;"])
def test_password_the_connection_string_cannot_carry_is_refused_unsent(tds_server, password):
    with pytest.raises(quorvel.InterfaceError, match="cannot contain '};', nor '=' after its first '}'"):
        mssql(tds_server, password=password).ExecQuery("SELECT 1")
    assert tds_server.connections_opened == 0


# ---- values ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "expr, expected",
    [
        ("CAST(255 AS TINYINT)", 255),
        ("CAST(-3 AS SMALLINT)", -3),
        ("CAST(-2147483648 AS INT)", -(2**31)),
        ("CAST(4611686018427387904 AS BIGINT)", 2**62),
        ("CAST(1.5 AS FLOAT)", 1.5),
        ("CAST(0.25 AS REAL)", 0.25),
        ("CAST(-12.345 AS DECIMAL(10,3))", decimal.Decimal("-12.345")),
        ("CAST(12.34 AS MONEY)", decimal.Decimal("12.3400")),
        ("CAST(1 AS BIT)", True),
        ("CAST(0 AS BIT)", False),
        ("CAST('2024-01-02 03:04:05.123' AS DATETIME)", datetime.datetime(2024, 1, 2, 3, 4, 5, 123000)),
        ("CAST('2024-01-02 03:04:05.1234567' AS DATETIME2)", datetime.datetime(2024, 1, 2, 3, 4, 5, 123456)),
        ("CAST('2024-01-02' AS DATE)", datetime.date(2024, 1, 2)),
        ("CAST('03:04:05.25' AS TIME)", datetime.time(3, 4, 5, 250000)),
        ("CAST(0x0102FF AS VARBINARY(10))", b"\x01\x02\xff"),
        ("CAST(0x00 AS IMAGE)", b"\x00"),
        ("NULL", None),
        ("CAST(NULL AS INT)", None),
        ("N'中文'", "中文"),
        ("CAST('abc' AS VARCHAR(10))", "abc"),
        ("CAST(N'模型' AS NTEXT)", "模型"),
        ("CAST(N'' AS NVARCHAR(MAX))", ""),
        ("CAST('6F9619FF-8B86-D011-B42D-00C04FC964FF' AS UNIQUEIDENTIFIER)",
         uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF")),
    ],
)
def test_column_types_become_natural_python_values(tds_server, expr, expected):
    [(value,)] = mssql(tds_server).ExecQuery("SELECT " + expr)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize(
    "value, declared",
    [
        (None, "nvarchar"),
        (True, "bit"),
        (7, "bigint"),
        (-(2**63), "bigint"),
        (2**70, "decimal"),
        (1.25, "float"),
        ("文字", "nvarchar"),
        ("", "nvarchar"),
        (b"\x00\xff", "varbinary"),
        (decimal.Decimal("-12.340"), "decimal"),
        (datetime.datetime(2024, 1, 2, 3, 4, 5, 678901), "datetime2"),
        (datetime.date(2024, 1, 2), "date"),
        (uuid.UUID("6F9619FF-8B86-D011-B42D-00C04FC964FF"), "uniqueidentifier"),
    ],
)
def test_parameters_go_typed_and_come_back_equal(tds_server, value, declared):
    beyond_64_bits = isinstance(value, int) and not -(2**63) <= value < 2**63
    expected = decimal.Decimal(value) if beyond_64_bits else value
    [(back,)] = mssql(tds_server).ExecQuery("SELECT %s", (value,))
    assert back == expected and type(back) is type(expected)
    [call] = rpcs(tds_server)
    assert call.params[0].declared.lower().startswith(declared)


@pytest.mark.parametrize(
    "value, expected",
    [
        (bytearray(b"ab"), b"ab"),
        (memoryview(b"cd"), b"cd"),
        (numpy.int64(5), 5),
        (numpy.float64(2.5), 2.5),
        (numpy.bool_(True), True),
    ],
)
def test_byte_buffers_and_numpy_scalars_go_as_their_plain_values(tds_server, value, expected):
    [(back,)] = mssql(tds_server).ExecQuery("SELECT %s", (value,))
    assert back == expected and type(back) is type(expected)


# 7.1 has no NVARCHAR(MAX): long text then comes as NTEXT, read in pieces all the same.
@pytest.mark.parametrize("tds_version", ["7.1", "auto"])
def test_megabyte_of_chinese_text_round_trips(tds_server, monkeypatch, tds_version):
    monkeypatch.setenv("QUORVEL_TDS_VERSION", tds_version)
    note = "模型参数：主元分析，故障检测与隔离。" * 60000  # about 1.1 M characters, 3.2 MB in UTF-8
    doc = {"algorithm": "PCA", "note": note, "para": {"Model_info": {"K": 2}}}
    text = json.dumps(doc, ensure_ascii=False)
    assert len(text) > 1_000_000
    tds_server.add_model("big", text)
    monkeypatch.setenv("QUORVEL_DB_HOST", tds_server.address)
    monkeypatch.setenv("QUORVEL_DB_PASSWORD", tds_server.password)
    assert quorvel.get_model_by_ID("big") == doc
    # As a parameter too: long text goes whole, not cut at the short form's limit.
    [(echo,)] = mssql(tds_server).ExecQuery("SELECT %s", (note,))
    assert echo == note
    assert rpcs(tds_server)[-1].params[0].value == note
    assert {login.tds_version >> 24 for login in tds_server.logins} == {0x71 if tds_version == "7.1" else 0x74}
    assert_all_closed(tds_server)


# ---- connection and cursor objects ------------------------------------------------------------


def test_connection_and_cursor_objects(tds_server):
    db = mssql(tds_server)
    cur = db._MSSQL__GetConnect()
    conn = db.conn
    assert isinstance(conn, quorvel.Connection) and isinstance(cur, quorvel.Cursor)
    assert tds_server.password not in repr(conn) and tds_server.address in repr(conn)
    cur.execute("SELECT model_id, 1 AS one FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", ["1953"])
    assert [d[0] for d in cur.description] == ["model_id", "one"]
    assert cur.fetchone() == ("1953", 1)
    assert cur.fetchone() is None
    assert cur.fetchall() == []
    cur.execute("UPDATE [alert].[dbo].[Model_CFG] SET Model_info = Model_info WHERE model_id = 'none'")
    with pytest.raises(quorvel.ProgrammingError, match="no result set"):
        cur.fetchall()
    conn.commit()
    conn.close()
    conn.close()
    assert conn.closed
    with pytest.raises(quorvel.InterfaceError):
        cur.execute("SELECT 1")
    with pytest.raises(quorvel.InterfaceError):
        conn.cursor()
    assert_all_closed(tds_server)


def test_waiting_on_the_server_lets_other_threads_run(tds_server):
    tds_server.delay = 1.0
    db = mssql(tds_server)
    result = {}
    worker = threading.Thread(target=lambda: result.setdefault("rows", db.ExecQuery("SELECT 1")))
    worker.start()
    last = time.monotonic()
    longest_stall = 0.0
    while worker.is_alive():
        now = time.monotonic()
        longest_stall = max(longest_stall, now - last)
        last = now
    worker.join()
    assert result["rows"] == [(1,)]
    # Holding the interpreter lock through the server's 1 s delay would stall this loop as long.
    assert longest_stall < 0.5
    assert_all_closed(tds_server)
