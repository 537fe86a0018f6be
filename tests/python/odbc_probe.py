"""A few lines of ctypes over unixODBC and the FreeTDS ODBC driver, for checking the stand-in.

This is a test probe, not the module's client: it lets the stand-in's tests drive the same
driver the store uses (server-side parameters through sp_executesql, cancel by attention).
"""
import ctypes
import ctypes.util
import datetime
import decimal
import os

SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_NTS = -3
SQL_NULL_DATA = -1
SQL_NO_DATA = 100
SQL_SUCCESS, SQL_SUCCESS_WITH_INFO = 0, 1
SQL_ATTR_ODBC_VERSION = 200
SQL_ATTR_LOGIN_TIMEOUT = 103
SQL_ATTR_AUTOCOMMIT = 102
SQL_ATTR_QUERY_TIMEOUT = 0
SQL_PARAM_INPUT = 1
SQL_C_WCHAR, SQL_WVARCHAR, SQL_WLONGVARCHAR = -8, -9, -10
SQL_C_SBIGINT, SQL_BIGINT = -25, -5
SQL_C_DOUBLE, SQL_DOUBLE = 8, 8
SQL_C_BIT, SQL_BIT = -7, -7
SQL_C_BINARY, SQL_VARBINARY, SQL_LONGVARBINARY = -2, -3, -4
SQL_C_CHAR, SQL_DECIMAL, SQL_VARCHAR = 1, 3, 12
SQL_C_TYPE_DATE = SQL_TYPE_DATE = 91
SQL_C_TYPE_TIMESTAMP = SQL_TYPE_TIMESTAMP = 93


class _Date(ctypes.Structure):
    _fields_ = [("year", ctypes.c_short), ("month", ctypes.c_ushort), ("day", ctypes.c_ushort)]


class _Timestamp(ctypes.Structure):
    _fields_ = [("year", ctypes.c_short), ("month", ctypes.c_ushort), ("day", ctypes.c_ushort),
                ("hour", ctypes.c_ushort), ("minute", ctypes.c_ushort),
                ("second", ctypes.c_ushort), ("fraction", ctypes.c_uint)]

DRIVER = "/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"


class Ansi(str):
    """A text parameter to bind as a single-byte VARCHAR rather than NVARCHAR."""


def available() -> bool:
    return os.path.exists(DRIVER) and ctypes.util.find_library("odbc") is not None


class OdbcError(Exception):
    def __init__(self, state, native, message):
        super().__init__(f"[{state}] ({native}) {message}")
        self.state, self.native, self.message = state, native, message


def _w(s: str):
    return ctypes.create_string_buffer(s.encode("utf-16-le") + b"\0\0")


class Connection:
    def __init__(self, host, port, user, password, database="alert", tds_version="7.4",
                 login_timeout=5):
        self.lib = ctypes.CDLL(ctypes.util.find_library("odbc"))
        self.env = ctypes.c_void_p()
        self.dbc = ctypes.c_void_p()
        self._check(self.lib.SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(self.env)))
        self.lib.SQLSetEnvAttr(self.env, SQL_ATTR_ODBC_VERSION, ctypes.c_void_p(3), 0)
        self._check(self.lib.SQLAllocHandle(SQL_HANDLE_DBC, self.env, ctypes.byref(self.dbc)))
        self.lib.SQLSetConnectAttrW(self.dbc, SQL_ATTR_LOGIN_TIMEOUT, ctypes.c_void_p(login_timeout), 0)
        # This driver takes a braced value up to the first closing brace and does not undo
        # doubled ones, so a password with "}" can only go unbraced.
        if "}" in password and (";" in password or password.startswith("{")):
            raise ValueError("password cannot be written in a connection string for this driver")
        pwd = password if "}" in password else "{" + password + "}"
        conn_str = (f"DRIVER={{{DRIVER}}};SERVER={host};PORT={port};UID={user};"
                    f"PWD={pwd};DATABASE={database};"
                    f"TDS_Version={tds_version};ClientCharset=UTF-8")
        out = ctypes.create_string_buffer(2048)
        outlen = ctypes.c_short()
        rc = self.lib.SQLDriverConnectW(self.dbc, None, _w(conn_str), SQL_NTS, out, 1024,
                                        ctypes.byref(outlen), 0)
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
            err = self._diag(SQL_HANDLE_DBC, self.dbc)
            self._free()
            raise err

    def _diag(self, kind, handle):
        state = ctypes.create_string_buffer(16)
        native = ctypes.c_int()
        msg = ctypes.create_string_buffer(4096)
        ln = ctypes.c_short()
        rc = self.lib.SQLGetDiagRecW(kind, handle, 1, state, ctypes.byref(native), msg, 2000,
                                     ctypes.byref(ln))
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO):
            return OdbcError("?", 0, "no diagnostic")
        return OdbcError(state.raw[:10].decode("utf-16-le"), native.value,
                         msg.raw[:2 * ln.value].decode("utf-16-le", "replace"))

    def _check(self, rc, kind=None, handle=None):
        if rc not in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA):
            raise self._diag(kind, handle) if kind else OdbcError("?", rc, "call failed")
        return rc

    def set_autocommit(self, on: bool):
        self._check(self.lib.SQLSetConnectAttrW(self.dbc, SQL_ATTR_AUTOCOMMIT,
                                                ctypes.c_void_p(1 if on else 0), 0),
                    SQL_HANDLE_DBC, self.dbc)

    def commit(self):
        self._check(self.lib.SQLEndTran(SQL_HANDLE_DBC, self.dbc, 0), SQL_HANDLE_DBC, self.dbc)

    def execute(self, sql, params=(), timeout=None, long_text=False, prepare=False):
        """Runs `sql` with `params` bound server-side; returns (rows of str/None, rowcount)."""
        stmt = ctypes.c_void_p()
        self._check(self.lib.SQLAllocHandle(SQL_HANDLE_STMT, self.dbc, ctypes.byref(stmt)),
                    SQL_HANDLE_DBC, self.dbc)
        keep = []
        try:
            if timeout is not None:
                self.lib.SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, ctypes.c_void_p(timeout), 0)
            for i, p in enumerate(params, 1):
                ind = ctypes.c_ssize_t(0)
                digits = 0
                if p is None:
                    buf, ctype, stype, size = None, SQL_C_WCHAR, SQL_WVARCHAR, 1
                    ind.value = SQL_NULL_DATA
                    blen = 0
                elif isinstance(p, bool):
                    buf = ctypes.c_ubyte(int(p))
                    ctype, stype, size, blen = SQL_C_BIT, SQL_BIT, 1, 1
                elif isinstance(p, int):
                    buf = ctypes.c_longlong(p)
                    ctype, stype, size, blen = SQL_C_SBIGINT, SQL_BIGINT, 19, 8
                elif isinstance(p, float):
                    buf = ctypes.c_double(p)
                    ctype, stype, size, blen = SQL_C_DOUBLE, SQL_DOUBLE, 15, 8
                elif isinstance(p, decimal.Decimal):
                    text = format(p, "f").encode()
                    buf = ctypes.create_string_buffer(text)
                    ctype, stype, blen = SQL_C_CHAR, SQL_DECIMAL, len(text)
                    digits = max(-p.as_tuple().exponent, 0)
                    size = max(len(p.as_tuple().digits), digits, 1)
                    ind.value = len(text)
                elif isinstance(p, datetime.datetime):
                    buf = _Timestamp(p.year, p.month, p.day, p.hour, p.minute, p.second,
                                     p.microsecond * 1000)
                    ctype, stype, size, blen = SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, ctypes.sizeof(buf)
                    digits = 7
                elif isinstance(p, datetime.date):
                    buf = _Date(p.year, p.month, p.day)
                    ctype, stype, size, blen = SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, ctypes.sizeof(buf)
                elif isinstance(p, Ansi):
                    raw = p.encode("utf-8")  # the client character set; the driver converts
                    buf = ctypes.create_string_buffer(raw)
                    ctype, stype, size, blen = SQL_C_CHAR, SQL_VARCHAR, max(len(raw), 1), len(raw) + 1
                    ind.value = len(raw)
                elif isinstance(p, bytes):
                    buf = ctypes.create_string_buffer(p, max(len(p), 1))
                    ctype = SQL_C_BINARY
                    stype = SQL_LONGVARBINARY if len(p) > 8000 else SQL_VARBINARY
                    size, blen = max(len(p), 1), len(p)
                    ind.value = len(p)
                else:
                    raw = p.encode("utf-16-le")
                    buf = ctypes.create_string_buffer(raw + b"\0\0")
                    ctype = SQL_C_WCHAR
                    stype = SQL_WLONGVARCHAR if (long_text or len(raw) > 8000) else SQL_WVARCHAR
                    size, blen = max(len(raw) // 2, 1), len(raw) + 2
                    ind.value = len(raw)
                keep += [buf, ind]
                self._check(self.lib.SQLBindParameter(
                    stmt, i, SQL_PARAM_INPUT, ctype, stype, ctypes.c_size_t(size), digits,
                    ctypes.byref(buf) if buf is not None else None, ctypes.c_ssize_t(blen),
                    ctypes.byref(ind)), SQL_HANDLE_STMT, stmt)
            if prepare:
                self._check(self.lib.SQLPrepareW(stmt, _w(sql), SQL_NTS), SQL_HANDLE_STMT, stmt)
                self._check(self.lib.SQLExecute(stmt), SQL_HANDLE_STMT, stmt)
            else:
                self._check(self.lib.SQLExecDirectW(stmt, _w(sql), SQL_NTS), SQL_HANDLE_STMT, stmt)
            ncols = ctypes.c_short()
            self._check(self.lib.SQLNumResultCols(stmt, ctypes.byref(ncols)), SQL_HANDLE_STMT, stmt)
            rows = []
            while ncols.value and self._check(self.lib.SQLFetch(stmt), SQL_HANDLE_STMT, stmt) != SQL_NO_DATA:
                rows.append(tuple(self._get_text(stmt, c) for c in range(1, ncols.value + 1)))
            count = ctypes.c_ssize_t()
            self.lib.SQLRowCount(stmt, ctypes.byref(count))
            return rows, count.value
        finally:
            self.lib.SQLFreeHandle(SQL_HANDLE_STMT, stmt)

    def _get_text(self, stmt, col):
        parts = []
        buf = ctypes.create_string_buffer(65536)
        ind = ctypes.c_ssize_t()
        while True:
            rc = self.lib.SQLGetData(stmt, col, SQL_C_WCHAR, buf, len(buf), ctypes.byref(ind))
            if rc == SQL_NO_DATA:
                break
            self._check(rc, SQL_HANDLE_STMT, stmt)
            if ind.value == SQL_NULL_DATA:
                return None
            got = len(buf) - 2 if (rc == SQL_SUCCESS_WITH_INFO or ind.value < 0
                                   or ind.value > len(buf) - 2) else ind.value
            parts.append(buf.raw[:got])
            if rc == SQL_SUCCESS:
                break
        return b"".join(parts).decode("utf-16-le")

    def _free(self):
        if self.dbc:
            self.lib.SQLFreeHandle(SQL_HANDLE_DBC, self.dbc)
            self.dbc = ctypes.c_void_p()
        if self.env:
            self.lib.SQLFreeHandle(SQL_HANDLE_ENV, self.env)
            self.env = ctypes.c_void_p()

    def close(self):
        if self.dbc:
            self.lib.SQLDisconnect(self.dbc)
        self._free()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
