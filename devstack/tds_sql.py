"""The small SQL dialect the stand-in understands, over one in-memory model table.

Enough for the tests: the model lookup (with a parameter or a literal), literal SELECTs of
typed values, simple INSERT / UPDATE / DELETE (with table hints), transactions with the
server's locks (devstack/tds_locks.py), the SET statements clients send when they connect, and a
few global variables and functions.  Everything else gets the
error a real server would give for it (syntax error 102 / 156 and friends) and leaves the
connection usable.
"""
from __future__ import annotations

import datetime as _dt
import decimal
import functools
import re
import struct
import threading
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from tds_locks import WHOLE_RANGE, Deadlock, LockTable, LockTimeout, LockWaitAbandoned
from tds_protocol import MAX, Column, SqlType, parse_type

SERVER_NAME = "QUORVEL-STANDIN"
VERSION_TEXT = ("SQL Server stand-in 15.0.2000.5 (X64) for quorvel tests\n"
                "\tStandard library Python implementation of a small SQL subset\n")
DEFAULT_TEXTSIZE = 4096
UNLIMITED = None

CMD_SELECT = 0xC1
CMD_INSERT = 0xC3
CMD_DELETE = 0xC4
CMD_UPDATE = 0xC5
CMD_SET = 0xBE

RESERVED = {
    "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "BEGIN", "BETWEEN", "BY", "CASE",
    "CHECK", "CLOSE", "COLUMN", "COMMIT", "CONVERT", "CREATE", "CROSS", "CURSOR",
    "DECLARE", "DEFAULT", "DELETE", "DESC", "DISTINCT", "DROP", "ELSE", "END", "EXEC",
    "EXECUTE", "EXISTS", "FETCH", "FOR", "FROM", "FULL", "GO", "GROUP", "HAVING", "IF",
    "IN", "INNER", "INSERT", "INTO", "IS", "JOIN", "LEFT", "LIKE", "NOT", "NULL", "OF",
    "ON", "OR", "ORDER", "OUTER", "PRINT", "PROC", "PROCEDURE", "RETURN", "RIGHT",
    "ROLLBACK", "SAVE", "SELECT", "SET", "TABLE", "THEN", "TOP", "TRAN", "TRANSACTION",
    "TRUNCATE", "UNION", "UPDATE", "USE", "VALUES", "WHEN", "WHERE", "WHILE", "WITH",
}
# Table hints: accepted and checked; the stand-in serialises statements itself.
TABLE_HINTS = {"HOLDLOCK", "NOLOCK", "NOWAIT", "PAGLOCK", "READCOMMITTED", "READCOMMITTEDLOCK",
               "READPAST", "READUNCOMMITTED", "REPEATABLEREAD", "ROWLOCK", "SERIALIZABLE",
               "TABLOCK", "TABLOCKX", "UPDLOCK", "XLOCK"}
STATEMENT_START = {"SELECT", "INSERT", "UPDATE", "DELETE", "SET", "USE", "BEGIN", "COMMIT",
                   "ROLLBACK", "IF", "DECLARE", "EXEC", "EXECUTE", "PRINT", "WHILE",
                   "RETURN", "CREATE", "DROP", "ALTER", "SAVE", "TRUNCATE", "WITH"}


class SqlError(Exception):
    """An error the server reports to the client as an ERROR token."""

    def __init__(self, number: int, severity: int, message: str, state: int = 1):
        super().__init__(message)
        self.number = number
        self.severity = severity
        self.message = message
        self.state = state


def syntax_error(near: str, keyword: bool) -> SqlError:
    if keyword:
        return SqlError(156, 15, f"Incorrect syntax near the keyword '{near}'.")
    return SqlError(102, 15, f"Incorrect syntax near '{near}'.")


# --------------------------------------------------------------------------- events

@dataclass
class Result:
    columns: list[Column]
    rows: list[list]


@dataclass
class Done:
    cmd: int
    count: Optional[int] = None
    error: bool = False


@dataclass
class Message:
    number: int
    severity: int
    text: str
    state: int = 1
    line: int = 1

    @property
    def is_error(self) -> bool:
        return self.severity > 10


@dataclass
class EnvChange:
    kind: str   # "database", "begin", "commit", "rollback"
    new: Any
    old: Any


# --------------------------------------------------------------------------- tokenizer

_TOKEN_RE = re.compile(r"""
    (?P<ws>\s+) | (?P<lc>--[^\n]*) | (?P<bc>/\*.*?\*/) |
    (?P<nstr>[Nn]'(?:[^']|'')*') | (?P<str>'(?:[^']|'')*') |
    (?P<hex>0[xX][0-9a-fA-F]*) |
    (?P<num>(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?) |
    (?P<qid>\[(?:[^\]]|\]\])*\]) | (?P<did>"(?:[^"]|"")*") |
    (?P<gvar>@@\w+) | (?P<var>@[\w@#$]*) |
    (?P<id>[^\W\d][\w$#@]*|\#[\w$#@]*) |
    (?P<op><>|!=|<=|>=|!<|!>|[-+*/%=<>(),.;~&|^$])
""", re.X | re.S)


@dataclass
class Tok:
    kind: str      # str nstr hex num id var gvar op eof
    text: str      # as written
    value: Any     # decoded string / identifier / number text
    quoted: bool = False

    @property
    def upper(self) -> str:
        return self.value.upper() if self.kind == "id" and not self.quoted else ""


def tokenize(text: str) -> list[Tok]:
    toks: list[Tok] = []
    pos = 0
    while pos < len(text):
        m = _TOKEN_RE.match(text, pos)
        if not m:
            rest = text[pos:]
            if rest.startswith("'") or rest[:2].upper() == "N'":
                body = rest[rest.index("'") + 1:]
                raise SqlError(105, 15, f"Unclosed quotation mark after the character string '{body}'.")
            if rest.startswith("/*"):
                raise SqlError(113, 15, "Missing end comment mark '*/'.")
            raise syntax_error(rest[:1], False)
        pos = m.end()
        kind = m.lastgroup
        s = m.group()
        if kind in ("ws", "lc", "bc"):
            continue
        if kind == "str":
            toks.append(Tok("str", s, s[1:-1].replace("''", "'")))
        elif kind == "nstr":
            toks.append(Tok("nstr", s, s[2:-1].replace("''", "'")))
        elif kind == "qid":
            toks.append(Tok("id", s, s[1:-1].replace("]]", "]"), quoted=True))
        elif kind == "did":
            toks.append(Tok("id", s, s[1:-1].replace('""', '"'), quoted=True))
        else:
            toks.append(Tok(kind, s, s))
    toks.append(Tok("eof", "", ""))
    return toks


# --------------------------------------------------------------------------- conversions

_INT_RANGES = {"tinyint": (0, 255), "smallint": (-2 ** 15, 2 ** 15 - 1),
               "int": (-2 ** 31, 2 ** 31 - 1), "bigint": (-2 ** 63, 2 ** 63 - 1)}


def _type_label(t: SqlType) -> str:
    return t.name


_TEMPORAL = ("datetime", "smalldatetime", "date", "time", "datetime2", "datetimeoffset")


def _conv_fail(v: Any, src: SqlType, dst: SqlType) -> SqlError:
    """The error the server gives for a conversion it cannot make."""
    if not src.is_text:
        return SqlError(529, 16, f"Explicit conversion from data type {src.name} to {dst.name} is not allowed.")
    if dst.name in _INT_RANGES or dst.name == "bit":
        return SqlError(245, 16, f"Conversion failed when converting the {src.name} value '{v}' to data type {dst.name}.")
    if dst.name in _TEMPORAL:
        return SqlError(241, 16, "Conversion failed when converting date and/or time from character string.")
    return SqlError(8114, 16, f"Error converting data type {src.name} to {dst.name}.")


def _overflow(dst: SqlType) -> SqlError:
    return SqlError(8115, 16, f"Arithmetic overflow error converting expression to data type {dst.name}.")


_DT_FORMATS = ["%Y-%m-%d %H:%M:%S.%f", "%Y-%m-%dT%H:%M:%S.%f", "%Y-%m-%d %H:%M:%S",
               "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d", "%Y%m%d %H:%M:%S",
               "%Y%m%d", "%H:%M:%S.%f", "%H:%M:%S", "%H:%M"]


def _parse_datetime(s: str) -> _dt.datetime:
    s = s.strip()
    tz = None
    m = re.fullmatch(r"(.*\d)\s*(?:([+-])(\d{2}):?(\d{2})|Z)", s)
    if m and len(m.group(1)) > 10:
        s = m.group(1)
        if m.group(2):
            minutes = int(m.group(3)) * 60 + int(m.group(4))
            tz = _dt.timezone(_dt.timedelta(minutes=-minutes if m.group(2) == "-" else minutes))
        else:
            tz = _dt.timezone.utc
    m = re.fullmatch(r"(.*\.)(\d+)", s)
    if m and len(m.group(2)) > 6:  # more than microseconds: drop the rest
        s = m.group(1) + m.group(2)[:6]
    for fmt in _DT_FORMATS:
        try:
            d = _dt.datetime.strptime(s, fmt)
        except ValueError:
            continue
        if fmt.startswith("%H"):
            d = d.replace(year=1900, month=1, day=1)
        return d.replace(tzinfo=tz)
    raise ValueError(s)


def _round_datetime(d: _dt.datetime) -> _dt.datetime:
    """DATETIME keeps 1/300 s, shown in whole milliseconds."""
    us = ((d.hour * 60 + d.minute) * 60 + d.second) * 10 ** 6 + d.microsecond
    ticks = (us * 3 + 5000) // 10000
    base = _dt.datetime(d.year, d.month, d.day)
    return base + _dt.timedelta(milliseconds=(ticks * 10 + 1) // 3)


def _round_scale(d, scale: int):
    q = 10 ** (6 - scale) if scale < 6 else 1
    if q == 1:
        return d
    if isinstance(d, _dt.time):
        full = _dt.datetime.combine(_dt.date(2000, 1, 1), d)
        return _round_scale(full, scale).time()
    us = d.microsecond
    r = (us + q // 2) // q * q
    return d.replace(microsecond=0) + _dt.timedelta(microseconds=r)


def text_of(v: Any, t: SqlType) -> str:
    """The text form SQL Server gives a value when it converts it to a string type."""
    if isinstance(v, bool):
        return "1" if v else "0"
    if isinstance(v, float):
        return repr(v) if t.name == "float" else repr(struct.unpack("<f", struct.pack("<f", v))[0])
    if isinstance(v, decimal.Decimal):
        return str(v)
    if isinstance(v, _dt.datetime):
        if t.name == "datetime":
            return v.strftime("%Y-%m-%d %H:%M:%S.") + f"{v.microsecond // 1000:03d}"
        return v.isoformat(sep=" ")
    if isinstance(v, (_dt.date, _dt.time)):
        return v.isoformat()
    if isinstance(v, bytes):
        return v.decode("utf-16-le", "replace") if t.is_unicode else v.decode("cp1252", "replace")
    if isinstance(v, uuid.UUID):
        return str(v).upper()
    return str(v)


def convert(v: Any, src: SqlType, dst: SqlType) -> Any:
    """Converts a value as CAST does (only the conversions the tests need)."""
    if v is None:
        return None
    n = dst.name
    try:
        if n in _INT_RANGES:
            if isinstance(v, str):
                r = int(v.strip())
            elif isinstance(v, (bytes, _dt.date, _dt.time)):
                raise TypeError
            else:
                r = int(v)  # truncates toward zero like SQL Server
            lo, hi = _INT_RANGES[n]
            if not lo <= r <= hi:
                raise _overflow(dst)
            return r
        if n == "bit":
            if isinstance(v, str):
                s = v.strip().lower()
                if s in ("true", "false"):
                    return s == "true"
                return int(s) != 0
            if isinstance(v, (bytes, _dt.date, _dt.time)):
                raise TypeError
            return v != 0
        if n in ("float", "real"):
            if isinstance(v, (bytes, _dt.date, _dt.time)):
                raise TypeError
            f = float(v.strip()) if isinstance(v, str) else float(v)
            if n == "real":
                f = struct.unpack("<f", struct.pack("<f", f))[0]
            return f
        if n in ("decimal", "numeric", "money", "smallmoney"):
            if isinstance(v, (bytes, _dt.date, _dt.time)):
                raise TypeError
            d = decimal.Decimal(v.strip() if isinstance(v, str) else
                                repr(v) if isinstance(v, float) else v)
            scale = 4 if n in ("money", "smallmoney") else dst.scale
            prec = 19 if n == "money" else 10 if n == "smallmoney" else dst.precision
            d = d.quantize(decimal.Decimal(1).scaleb(-scale), rounding=decimal.ROUND_HALF_UP)
            if d.adjusted() + 1 > prec - scale:
                raise _overflow(dst)
            return d
        if n in ("datetime", "smalldatetime", "datetime2", "date", "time", "datetimeoffset"):
            if isinstance(v, str):
                d = _parse_datetime(v)
            elif isinstance(v, _dt.datetime):
                d = v
            elif isinstance(v, _dt.date):
                d = _dt.datetime.combine(v, _dt.time())
            elif isinstance(v, _dt.time):
                d = _dt.datetime.combine(_dt.date(1900, 1, 1), v)
            else:
                raise TypeError
            if n == "date":
                return d.date()
            if n == "time":
                return _round_scale(d.time(), dst.scale)
            if n == "datetime":
                return _round_datetime(d.replace(tzinfo=None))
            if n == "smalldatetime":
                d = d.replace(tzinfo=None) + _dt.timedelta(seconds=30)
                return d.replace(second=0, microsecond=0)
            if n == "datetimeoffset":
                if d.tzinfo is None:
                    d = d.replace(tzinfo=_dt.timezone.utc)
                return _round_scale(d, dst.scale)
            return _round_scale(d.replace(tzinfo=None), dst.scale)
        if n in ("nvarchar", "varchar", "nchar", "char", "ntext", "text"):
            s = text_of(v, src)
            if dst.length not in (None, MAX) and len(s) > dst.length:
                s = s[:dst.length]
            if not dst.is_unicode:
                s = s.encode("cp1252", "replace").decode("cp1252")
            return s
        if n in ("varbinary", "binary", "image"):
            if isinstance(v, bytes):
                b = v
            elif isinstance(v, str):
                b = v.encode("utf-16-le") if src.is_unicode else v.encode("cp1252", "replace")
            elif isinstance(v, bool):
                b = bytes([int(v)])
            elif isinstance(v, int):
                size = {"tinyint": 1, "smallint": 2, "bigint": 8}.get(src.name, 4)
                b = v.to_bytes(size, "big", signed=True)
            else:
                raise TypeError
            if dst.length not in (None, MAX):
                b = b[:dst.length]
            return b
        if n == "uniqueidentifier":
            if isinstance(v, uuid.UUID):
                return v
            if isinstance(v, str):
                return uuid.UUID(v.strip())
            raise TypeError
    except SqlError:
        raise
    except (ValueError, TypeError, ArithmeticError, OverflowError):
        raise _conv_fail(v, src, dst) from None
    raise _conv_fail(v, src, dst)


# --------------------------------------------------------------------------- the table

MODEL_COLUMNS = [Column("model_id", SqlType("nvarchar", 100), nullable=False,
                        table=("alert", "dbo", "Model_CFG")),
                 Column("Model_info", SqlType("nvarchar", MAX), nullable=True,
                        table=("alert", "dbo", "Model_CFG"))]


class Table:
    def __init__(self, db: str, schema: str, name: str, columns: list[Column]):
        self.db, self.schema, self.name = db, schema, name
        self.columns = columns
        self.rows: list[list] = []

    def column_index(self, name: str) -> int:
        for i, c in enumerate(self.columns):
            if c.name.lower() == name.lower():
                return i
        raise SqlError(207, 16, f"Invalid column name '{name}'.")


DATABASES = ("alert", "master", "tempdb")


@dataclass
class Session:
    """Per-connection state the statements change."""

    database: str = "master"
    textsize: Optional[int] = DEFAULT_TEXTSIZE
    nocount: bool = False
    implicit_transactions: bool = False
    trancount: int = 0
    undo: list = field(default_factory=list)
    rowcount: int = 0
    spid: int = 51
    language: str = "us_english"
    login: str = ""
    descriptor: bytes = b""
    # SET LOCK_TIMEOUT, in milliseconds; -1 waits as long as it takes.
    lock_timeout: int = -1
    # True once the client is gone: a session waiting for a lock gives up then.
    abandoned: Callable[[], bool] = lambda: False


class Engine:
    """The database: one table, and the statements over it."""

    def __init__(self):
        self.lock = threading.RLock()
        # A session waiting for a lock lets go of `lock` meanwhile.
        self.locks = LockTable(threading.Condition(self.lock))
        self.table = Table("alert", "dbo", "Model_CFG", MODEL_COLUMNS)
        self._tran_seq = 0
        self.commits = 0
        self.rollbacks = 0

    # transactions ----------------------------------------------------------
    def _next_descriptor(self) -> bytes:
        self._tran_seq += 1
        return self._tran_seq.to_bytes(8, "little")

    def begin(self, s: Session, out: list) -> None:
        with self.lock:
            if s.trancount == 0:
                s.undo = []
                s.descriptor = self._next_descriptor()
                out.append(EnvChange("begin", s.descriptor, b""))
            s.trancount += 1

    def commit(self, s: Session, out: list) -> None:
        with self.lock:
            if s.trancount == 0:
                raise SqlError(3902, 16, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.")
            s.trancount -= 1
            if s.trancount == 0:
                s.undo = []
                self.locks.release(id(s))
                self.commits += 1
                out.append(EnvChange("commit", b"", s.descriptor))

    def rollback(self, s: Session, out: list) -> None:
        with self.lock:
            if s.trancount == 0:
                raise SqlError(3903, 16, "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.")
            self._end_in_rollback(s)
            out.append(EnvChange("rollback", b"", s.descriptor))

    def _end_in_rollback(self, s: Session) -> None:
        self._undo(s)
        s.trancount = 0
        self.locks.release(id(s))
        self.rollbacks += 1

    def _undo(self, s: Session) -> None:
        rows = self.table.rows
        for op in reversed(s.undo):
            if op[0] == "insert":
                for i, r in enumerate(rows):
                    if r is op[1]:
                        del rows[i]
                        break
            elif op[0] == "delete":
                rows.insert(min(op[2], len(rows)), op[1])
            elif op[0] == "update":
                op[1][op[2]] = op[3]
        s.undo = []

    def disconnect(self, s: Session) -> None:
        """A connection that ends inside a transaction loses its changes."""
        with self.lock:
            if s.trancount:
                self._end_in_rollback(s)
            self.locks.release(id(s))

    def _auto_begin(self, s: Session, out: list) -> None:
        if s.implicit_transactions and s.trancount == 0:
            self.begin(s, out)

    def take_locks(self, s: Session, out: list, resources, mode: str, keep: bool) -> bool:
        """Waits for `mode` on `resources` (kept to the end of the transaction if `keep` and
        one is open); True if it had to wait."""
        try:
            return self.locks.acquire(id(s), resources, mode, keep and s.trancount > 0,
                                      s.lock_timeout, s.abandoned)
        except Deadlock:
            self._end_in_rollback(s)
            out.append(EnvChange("rollback", b"", s.descriptor))
            raise SqlError(1205, 13, f"Transaction (Process ID {s.spid}) was deadlocked on lock resources "
                           "with another process and has been chosen as the deadlock victim. "
                           "Rerun the transaction.", 51) from None
        except LockTimeout:
            raise SqlError(1222, 16, "Lock request time out period exceeded.", 51) from None

    def _record(self, s: Session, op: tuple) -> None:
        if s.trancount:
            s.undo.append(op)

    # batches ---------------------------------------------------------------
    def run(self, s: Session, sql: str, params: Optional[dict] = None) -> list:
        """Runs a batch; returns the events the client is to see."""
        out: list = []
        try:
            stmts = Parser(sql).batch()
        except SqlError as e:
            return [Message(e.number, e.severity, e.message, e.state), Done(CMD_SELECT, error=True)]
        env = Env(self, s, params or {})
        for st in stmts:
            try:
                with self.lock:
                    st.run(env, out)
            except SqlError as e:
                out.append(Message(e.number, e.severity, e.message, e.state))
                out.append(Done(CMD_SELECT, error=True))
                if e.number == 1205:
                    break  # the deadlock victim's batch ends with its transaction
            except LockWaitAbandoned:
                raise
            except Exception as e:  # a gap in the stand-in: tell the client, keep serving
                out.append(Message(50000, 16, f"Stand-in internal error: {e!r}"))
                out.append(Done(CMD_SELECT, error=True))
        return out


class Env:
    def __init__(self, engine: Engine, session: Session, params: dict):
        self.engine = engine
        self.session = session
        self.params = {k.lower(): v for k, v in params.items()}
        self.table: Optional[Table] = None


# --------------------------------------------------------------------------- expressions

class Expr:
    def eval(self, env: Env, row: Optional[list]) -> tuple[SqlType, Any]:
        raise NotImplementedError

    def name(self) -> str:
        return ""


class Literal(Expr):
    def __init__(self, t: SqlType, v: Any):
        self.t, self.v = t, v

    def eval(self, env, row):
        return self.t, self.v


class Param(Expr):
    def __init__(self, name: str):
        self.n = name

    def eval(self, env, row):
        try:
            return env.params[self.n.lower()]
        except KeyError:
            raise SqlError(137, 15, f'Must declare the scalar variable "{self.n}".') from None


class Global(Expr):
    def __init__(self, name: str):
        self.n = name

    def eval(self, env, row):
        s = env.session
        n = self.n.upper()
        nv = lambda v: (SqlType("nvarchar", 128), v)  # noqa: E731
        values = {
            "@@VERSION": lambda: (SqlType("nvarchar", 300), VERSION_TEXT),
            "@@SPID": lambda: (SqlType("smallint"), s.spid),
            "@@TRANCOUNT": lambda: (SqlType("int"), s.trancount),
            "@@SERVERNAME": lambda: nv(SERVER_NAME),
            "@@SERVICENAME": lambda: nv("STANDIN"),
            "@@ROWCOUNT": lambda: (SqlType("int"), s.rowcount),
            "@@ERROR": lambda: (SqlType("int"), 0),
            "@@IDENTITY": lambda: (SqlType("numeric", precision=38, scale=0), None),
            "@@TEXTSIZE": lambda: (SqlType("int"), 2147483647 if s.textsize is None else s.textsize),
            "@@LANGUAGE": lambda: nv(s.language),
            "@@MAX_PRECISION": lambda: (SqlType("tinyint"), 38),
            "@@LOCK_TIMEOUT": lambda: (SqlType("int"), s.lock_timeout),
            "@@OPTIONS": lambda: (SqlType("int"), 5496 if s.implicit_transactions else 5496 - 2),
        }
        if n not in values:
            raise SqlError(137, 15, f'Must declare the scalar variable "{self.n}".')
        return values[n]()


class ColumnRef(Expr):
    def __init__(self, parts: list[str]):
        self.parts = parts

    def name(self):
        return self.parts[-1]

    def eval(self, env, row):
        if env.table is None:
            raise SqlError(207, 16, f"Invalid column name '{self.parts[-1]}'.")
        i = env.table.column_index(self.parts[-1])
        return env.table.columns[i].type, (None if row is None else row[i])


class CountStar(Expr):
    pass


class Cast(Expr):
    def __init__(self, e: Expr, t: SqlType):
        self.e, self.t = e, t

    def eval(self, env, row):
        st, v = self.e.eval(env, row)
        return self.t, convert(v, st, self.t)


class Unary(Expr):
    def __init__(self, op: str, e: Expr):
        self.op, self.e = op, e

    def eval(self, env, row):
        t, v = self.e.eval(env, row)
        if self.op == "-":
            if v is None:
                return t, None
            if t.is_text or t.is_binary:
                raise SqlError(8117, 16, f"Operand data type {t.name} is invalid for minus operator.")
            return t, -v
        if self.op == "NOT":
            return SqlType("bit"), (None if v is None else not v)
        return t, v


_NUM_RANK = ["bit", "tinyint", "smallint", "int", "bigint", "smallmoney", "money", "decimal",
             "numeric", "real", "float"]


def _numeric_result(a: SqlType, b: SqlType) -> SqlType:
    ra, rb = _NUM_RANK.index(a.name), _NUM_RANK.index(b.name)
    t = a if ra >= rb else b
    if t.name in ("decimal", "numeric"):
        s = max(a.scale or 0, b.scale or 0)
        return SqlType("numeric", precision=38, scale=s)
    if t.name == "bit":
        return SqlType("int")
    return t


class Binary(Expr):
    def __init__(self, op: str, a: Expr, b: Expr):
        self.op, self.a, self.b = op, a, b

    def eval(self, env, row):
        op = self.op
        if op in ("AND", "OR"):
            _, x = self.a.eval(env, row)
            _, y = self.b.eval(env, row)
            if op == "AND":
                r = False if (x is False or y is False) else (None if x is None or y is None else True)
            else:
                r = True if (x is True or y is True) else (None if x is None or y is None else False)
            return SqlType("bit"), r
        ta, va = self.a.eval(env, row)
        tb, vb = self.b.eval(env, row)
        if op in ("=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>"):
            c = compare(ta, va, tb, vb)
            if c is None:
                return SqlType("bit"), None
            r = {"=": c == 0, "<>": c != 0, "!=": c != 0, "<": c < 0, ">": c > 0,
                 "<=": c <= 0, ">=": c >= 0, "!<": c >= 0, "!>": c <= 0}[op]
            return SqlType("bit"), r
        if op == "+" and (ta.is_text or tb.is_text):
            uni = ta.is_unicode or tb.is_unicode
            name = "nvarchar" if uni else "varchar"
            cap = 4000 if uni else 8000
            if ta.is_max or tb.is_max:
                t = SqlType(name, MAX)
            else:
                t = SqlType(name, min(cap, (ta.length or 30) + (tb.length or 30)))
            if va is None or vb is None:
                return t, None
            s = convert(va, ta, SqlType(name, MAX)) + convert(vb, tb, SqlType(name, MAX))
            return t, s if t.is_max else s[:t.length]
        if ta.is_text or tb.is_text or ta.is_binary or tb.is_binary or ta.name not in _NUM_RANK \
                or tb.name not in _NUM_RANK:
            raise SqlError(402, 16, f"The data types {ta.name} and {tb.name} are incompatible in the {op} operator.")
        t = _numeric_result(ta, tb)
        if va is None or vb is None:
            return t, None
        if isinstance(va, float) or isinstance(vb, float):
            va, vb = float(va), float(vb)
        elif isinstance(va, decimal.Decimal) or isinstance(vb, decimal.Decimal):
            va, vb = decimal.Decimal(va), decimal.Decimal(vb)
        else:
            va, vb = int(va), int(vb)
        try:
            if op == "+":
                r = va + vb
            elif op == "-":
                r = va - vb
            elif op == "*":
                r = va * vb
            elif op == "/":
                if isinstance(va, int):
                    q = abs(va) // abs(vb)
                    r = q if (va >= 0) == (vb >= 0) else -q
                else:
                    r = va / vb
            elif op == "%":
                r = int(va) % int(vb)
            else:
                raise SqlError(102, 15, f"Incorrect syntax near '{op}'.")
        except ZeroDivisionError:
            raise SqlError(8134, 16, "Divide by zero error encountered.") from None
        if t.name in _INT_RANGES:
            lo, hi = _INT_RANGES[t.name]
            if not lo <= r <= hi:
                raise SqlError(8115, 16, f"Arithmetic overflow error converting expression to data type {t.name}.")
        return t, r


class IsNull(Expr):
    def __init__(self, e: Expr, negated: bool):
        self.e, self.negated = e, negated

    def eval(self, env, row):
        _, v = self.e.eval(env, row)
        return SqlType("bit"), (v is not None) if self.negated else (v is None)


class Func(Expr):
    def __init__(self, fname: str, args: list[Expr]):
        self.f, self.args = fname.upper(), args

    def _argc(self, n: int) -> None:
        if len(self.args) != n:
            raise SqlError(174, 15, f"The {self.f.lower()} function requires {n} argument(s).")

    def eval(self, env, row):
        f = self.f
        if f == "REPLICATE":
            self._argc(2)
            t, v = self.args[0].eval(env, row)
            nt, n = self.args[1].eval(env, row)
            if not t.is_text:
                t, v = SqlType("varchar", 8000), convert(v, t, SqlType("varchar", 8000))
            # Without a (MAX) argument the result stops at 8000 bytes, as on a real server.
            rt = SqlType(t.name if t.name in ("nvarchar", "varchar") else
                         "nvarchar" if t.is_unicode else "varchar",
                         MAX if t.is_max else (4000 if t.is_unicode else 8000))
            if v is None or n is None:
                return rt, None
            r = v * max(int(n), 0)
            return rt, r if rt.is_max else r[:rt.length]
        if f in ("LEN", "DATALENGTH"):
            self._argc(1)
            t, v = self.args[0].eval(env, row)
            rt = SqlType("bigint" if t.is_max else "int")
            if v is None:
                return rt, None
            if f == "LEN":
                return rt, len(text_of(v, t).rstrip(" "))
            if isinstance(v, str):
                return rt, len(v.encode("utf-16-le") if t.is_unicode else v.encode("cp1252", "replace"))
            if isinstance(v, bytes):
                return rt, len(v)
            return rt, {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8, "bit": 1,
                        "real": 4, "float": 8, "money": 8, "smallmoney": 4,
                        "datetime": 8, "date": 3}.get(t.name, 8)
        if f in ("UPPER", "LOWER"):
            self._argc(1)
            t, v = self.args[0].eval(env, row)
            return t, (None if v is None else (v.upper() if f == "UPPER" else v.lower()))
        if f in ("ISNULL", "COALESCE"):
            if f == "ISNULL":
                self._argc(2)
            vals = [a.eval(env, row) for a in self.args]
            t = vals[0][0]
            for vt, v in vals:
                if v is not None:
                    return t, convert(v, vt, t)
            return t, None
        if f in ("GETDATE", "CURRENT_TIMESTAMP", "SYSDATETIME", "GETUTCDATE", "SYSUTCDATETIME"):
            self._argc(0)
            now = _dt.datetime.utcnow() if "UTC" in f else _dt.datetime.now()
            if f in ("SYSDATETIME", "SYSUTCDATETIME"):
                return SqlType("datetime2", scale=7), now
            return SqlType("datetime"), _round_datetime(now)
        if f == "DB_NAME":
            return SqlType("nvarchar", 128), env.session.database
        if f in ("USER_NAME", "SUSER_SNAME", "SUSER_NAME", "CURRENT_USER", "SYSTEM_USER"):
            return SqlType("nvarchar", 128), "dbo" if f in ("USER_NAME", "CURRENT_USER") else env.session.login
        if f == "NEWID":
            self._argc(0)
            return SqlType("uniqueidentifier"), uuid.uuid4()
        if f == "SCOPE_IDENTITY":
            return SqlType("numeric", precision=38, scale=0), None
        raise SqlError(195, 15, f"'{self.f.lower()}' is not a recognized built-in function name.")


def _cmp(a, b) -> int:
    return (a > b) - (a < b)


def compare(ta: SqlType, va: Any, tb: SqlType, vb: Any) -> Optional[int]:
    """Compares two values the way the server's default collation and conversions do."""
    if va is None or vb is None:
        return None
    if ta.is_text and tb.is_text:
        # Case-insensitive, trailing blanks ignored.
        return _cmp(va.rstrip(" ").casefold(), vb.rstrip(" ").casefold())
    if ta.is_text != tb.is_text:
        # The string side converts to the other side's type.
        if ta.is_text:
            return -compare(tb, vb, ta, va)
        vb = convert(vb, tb, ta if ta.name not in ("decimal", "numeric") else SqlType("float"))
        tb = ta
    if isinstance(va, bytes) or isinstance(vb, bytes):
        if not (isinstance(va, bytes) and isinstance(vb, bytes)):
            raise SqlError(402, 16, f"The data types {ta.name} and {tb.name} are incompatible in the equal to operator.")
        return _cmp(va.rstrip(b"\0"), vb.rstrip(b"\0"))
    if isinstance(va, (_dt.date, _dt.time)) or isinstance(vb, (_dt.date, _dt.time)):
        if isinstance(va, _dt.datetime) and isinstance(vb, _dt.date) and not isinstance(vb, _dt.datetime):
            vb = _dt.datetime.combine(vb, _dt.time())
        if isinstance(vb, _dt.datetime) and isinstance(va, _dt.date) and not isinstance(va, _dt.datetime):
            va = _dt.datetime.combine(va, _dt.time())
        try:
            return _cmp(va, vb)
        except TypeError:
            raise SqlError(206, 16, f"Operand type clash: {ta.name} is incompatible with {tb.name}") from None
    if isinstance(va, uuid.UUID) or isinstance(vb, uuid.UUID):
        return _cmp(str(va), str(vb))
    if isinstance(va, float) or isinstance(vb, float):
        return _cmp(float(va), float(vb))
    return _cmp(decimal.Decimal(va), decimal.Decimal(vb))


# --------------------------------------------------------------------------- statements

class Stmt:
    def run(self, env: Env, out: list) -> None:
        raise NotImplementedError


def _done(env: Env, out: list, cmd: int, count: int) -> None:
    env.session.rowcount = count
    out.append(Done(cmd, None if env.session.nocount else count))


class TableName:
    def __init__(self, parts: list[str], written: str):
        self.parts = parts
        self.written = written

    def resolve(self, env: Env) -> Table:
        parts = self.parts
        db = parts[-3] if len(parts) >= 3 and parts[-3] else env.session.database
        schema = parts[-2] if len(parts) >= 2 and parts[-2] else "dbo"
        name = parts[-1]
        t = env.engine.table
        if len(parts) <= 3 and (db.lower(), schema.lower(), name.lower()) == (t.db.lower(), t.schema.lower(), t.name.lower()):
            return t
        raise SqlError(208, 16, f"Invalid object name '{self.written}'.")


def lock_key(t: SqlType, v: Any) -> Any:
    """The lock resource of an id: ids equal under the collation share one."""
    if v is None or not t.is_text:
        return WHOLE_RANGE
    return v.rstrip(" ").casefold()


def _constant(e: Expr) -> bool:
    return isinstance(e, (Literal, Param)) or isinstance(e, Cast) and _constant(e.e)


def _key_range(where: Optional[Expr], env: Env, key: str) -> Any:
    """The one id `where` pins down (`key = value`, alone or within an AND); else the whole range."""
    if isinstance(where, Binary) and where.op == "AND":
        k = _key_range(where.a, env, key)
        return k if k is not WHOLE_RANGE else _key_range(where.b, env, key)
    if isinstance(where, Binary) and where.op == "=":
        for col, other in ((where.a, where.b), (where.b, where.a)):
            if isinstance(col, ColumnRef) and col.name().lower() == key.lower() and _constant(other):
                return lock_key(*other.eval(env, None))
    return WHOLE_RANGE


# Hints that keep a read's locks to the end of the transaction.
_KEEP_HINTS = {"UPDLOCK", "XLOCK", "TABLOCKX", "HOLDLOCK", "SERIALIZABLE", "REPEATABLEREAD"}


def take_statement_locks(env: Env, out: list, t: Table, hints: frozenset, where: Optional[Expr],
                         write: bool, rows: Callable[[], list]) -> None:
    """Takes the locks a statement takes before it reads or changes rows, waiting as the server
    does: the range the hints name (HOLDLOCK, SERIALIZABLE, TABLOCK...), then the key of every row
    it touches (`rows()`, looked at again after a wait)."""
    if not write and hints & {"NOLOCK", "READUNCOMMITTED"}:
        return
    s, engine = env.session, env.engine
    mode = "X" if write or hints & {"XLOCK", "TABLOCKX"} else "U" if "UPDLOCK" in hints else "S"
    keep = write or bool(hints & _KEEP_HINTS)
    saved = s.lock_timeout
    if "NOWAIT" in hints:
        s.lock_timeout = 0
    try:
        if hints & {"TABLOCK", "TABLOCKX"}:
            engine.take_locks(s, out, [WHOLE_RANGE], mode, keep)
        elif hints & {"HOLDLOCK", "SERIALIZABLE"}:
            engine.take_locks(s, out, [_key_range(where, env, t.columns[0].name)], mode, keep)
        key_type = t.columns[0].type
        while engine.take_locks(s, out, {lock_key(key_type, r[0]) for r in rows()}, mode, keep):
            pass
    finally:
        s.lock_timeout = saved


class SelectStmt(Stmt):
    def __init__(self, items, table: Optional[TableName], where: Optional[Expr], top: Optional[Expr],
                 order: list, hints: frozenset = frozenset()):
        self.items = items  # list of (expr or "*", alias)
        self.table = table
        self.where = where
        self.top = top
        self.order = order  # list of (expr, descending)
        self.hints = hints

    def _sort(self, env: Env, rows: list) -> list:
        def key_cmp(a, b):
            for e, desc in self.order:
                ta, va = e.eval(env, a)
                tb, vb = e.eval(env, b)
                # NULLs sort first, as on the server.
                c = (0 if va is None and vb is None else -1 if va is None else 1 if vb is None
                     else compare(ta, va, tb, vb))
                if c:
                    return -c if desc else c
            return 0
        return sorted(rows, key=functools.cmp_to_key(key_cmp))

    def run(self, env, out):
        s = env.session
        if self.table is not None:
            table = self.table.resolve(env)
            env.engine._auto_begin(s, out)
            env.table = table
        else:
            table = None
            env.table = None
        try:
            items = []
            for e, alias in self.items:
                if e == "*":
                    if table is None:
                        raise SqlError(263, 16, "Must specify table to select from.")
                    items += [(ColumnRef([c.name]), c.name) for c in table.columns]
                else:
                    items.append((e, alias))
            if table is None:
                matched = [None]
            else:
                def matching():
                    return [r for r in table.rows if self.where is None or self.where.eval(env, r)[1] is True]
                take_statement_locks(env, out, table, self.hints, self.where, False, matching)
                matched = matching()
            aggregate = any(isinstance(e, CountStar) for e, _ in items)
            if self.order and table is not None and not aggregate:
                matched = self._sort(env, matched)
            if aggregate:
                matched = [len(matched)]
            if self.top is not None and not aggregate:
                _, n = self.top.eval(env, None)
                matched = matched[:max(int(n), 0)]
            columns, rows = [], []
            for e, alias in items:
                if isinstance(e, CountStar):
                    columns.append(Column(alias or "", SqlType("int")))
                    continue
                t, _ = e.eval(env, None)
                if isinstance(e, ColumnRef) and table is not None:
                    src = table.columns[table.column_index(e.parts[-1])]
                    columns.append(Column(alias if alias is not None else src.name, src.type,
                                          src.nullable, src.table))
                else:
                    columns.append(Column(alias or "", t))
            for r in matched:
                vals = []
                for e, _ in items:
                    if isinstance(e, CountStar):
                        vals.append(r)
                    else:
                        vals.append(e.eval(env, None if aggregate else r)[1])
                rows.append(vals)
        finally:
            env.table = None
        out.append(Result(columns, rows))
        _done(env, out, CMD_SELECT, len(rows))


class InsertStmt(Stmt):
    def __init__(self, table: TableName, cols: Optional[list[str]], rows: list[list[Expr]],
                 hints: frozenset = frozenset()):
        self.table, self.cols, self.rows, self.hints = table, cols, rows, hints

    def run(self, env, out):
        t = self.table.resolve(env)
        idx = [t.column_index(c) for c in self.cols] if self.cols else list(range(len(t.columns)))
        new_rows = []
        for exprs in self.rows:
            if len(exprs) != len(idx):
                if len(exprs) > len(idx):
                    raise SqlError(110, 15, "There are fewer columns in the INSERT statement than values specified in the VALUES clause. The number of values in the VALUES clause must match the number of columns specified in the INSERT statement.")
                raise SqlError(109, 15, "There are more columns in the INSERT statement than values specified in the VALUES clause. The number of values in the VALUES clause must match the number of columns specified in the INSERT statement.")
            row = [None] * len(t.columns)
            for i, e in zip(idx, exprs):
                st, v = e.eval(env, None)
                row[i] = _store(t, i, st, v)
            for i, c in enumerate(t.columns):
                if row[i] is None and not c.nullable:
                    raise SqlError(515, 16, f"Cannot insert the value NULL into column '{c.name}', table '{t.db}.{t.schema}.{t.name}'; column does not allow nulls. INSERT fails.", 2)
            new_rows.append(row)
        env.engine._auto_begin(env.session, out)
        take_statement_locks(env, out, t, self.hints, None, True, lambda: new_rows)
        for row in new_rows:
            t.rows.append(row)
            env.engine._record(env.session, ("insert", row))
        _done(env, out, CMD_INSERT, len(new_rows))


def _hits(env: Env, t: Table, where: Optional[Expr]) -> list:
    return [r for r in t.rows if where is None or where.eval(env, r)[1] is True]


def _store(t: Table, i: int, st: SqlType, v: Any) -> Any:
    col = t.columns[i]
    if v is None:
        return None
    if st.is_binary and col.type.is_text:
        raise SqlError(257, 16, f"Implicit conversion from data type {st.name} to {col.type.name} is not allowed. Use the CONVERT function to run this query.")
    r = convert(v, st, SqlType(col.type.name, MAX))
    if col.type.length not in (None, MAX) and len(r) > col.type.length:
        raise SqlError(2628, 16, f"String or binary data would be truncated in table '{t.db}.{t.schema}.{t.name}', column '{col.name}'. Truncated value: '{r[:col.type.length]}'.")
    return r


class UpdateStmt(Stmt):
    def __init__(self, table: TableName, sets: list[tuple[str, Expr]], where: Optional[Expr],
                 hints: frozenset = frozenset()):
        self.table, self.sets, self.where, self.hints = table, sets, where, hints

    def run(self, env, out):
        t = self.table.resolve(env)
        env.table = t
        try:
            idx = [(t.column_index(c), e) for c, e in self.sets]
            env.engine._auto_begin(env.session, out)
            take_statement_locks(env, out, t, self.hints, self.where, True, lambda: _hits(env, t, self.where))
            hits = _hits(env, t, self.where)
            changes = []
            for r in hits:
                for i, e in idx:
                    st, v = e.eval(env, r)
                    nv = _store(t, i, st, v)
                    if nv is None and not t.columns[i].nullable:
                        raise SqlError(515, 16, f"Cannot insert the value NULL into column '{t.columns[i].name}', table '{t.db}.{t.schema}.{t.name}'; column does not allow nulls. UPDATE fails.", 2)
                    changes.append((r, i, nv))
        finally:
            env.table = None
        for r, i, nv in changes:
            env.engine._record(env.session, ("update", r, i, r[i]))
            r[i] = nv
        _done(env, out, CMD_UPDATE, len(hits))


class DeleteStmt(Stmt):
    def __init__(self, table: TableName, where: Optional[Expr], hints: frozenset = frozenset()):
        self.table, self.where, self.hints = table, where, hints

    def run(self, env, out):
        t = self.table.resolve(env)
        env.table = t
        try:
            env.engine._auto_begin(env.session, out)
            take_statement_locks(env, out, t, self.hints, self.where, True, lambda: _hits(env, t, self.where))
            hits = _hits(env, t, self.where)
        finally:
            env.table = None
        for r in hits:
            for pos, x in enumerate(t.rows):
                if x is r:
                    del t.rows[pos]
                    env.engine._record(env.session, ("delete", r, pos))
                    break
        _done(env, out, CMD_DELETE, len(hits))


class SetStmt(Stmt):
    def __init__(self, options: list[str], value: list[Tok]):
        self.options, self.value = [o.upper() for o in options], value

    def run(self, env, out):
        s = env.session
        word = self.value[0].value.upper() if self.value else ""
        on = word == "ON"
        for opt in self.options:
            if opt == "NOCOUNT":
                s.nocount = on
            elif opt == "IMPLICIT_TRANSACTIONS":
                s.implicit_transactions = on
            elif opt == "TEXTSIZE":
                text = "".join(t.text for t in self.value)
                try:
                    n = int(text)
                except ValueError:
                    raise syntax_error(text, False) from None
                s.textsize = DEFAULT_TEXTSIZE if n == 0 else UNLIMITED if n < 0 or n >= 2147483647 else n
            elif opt == "LOCK_TIMEOUT":
                text = "".join(t.text for t in self.value)
                try:
                    s.lock_timeout = max(int(text), -1)
                except ValueError:
                    raise syntax_error(text, False) from None
            elif opt == "LANGUAGE":
                s.language = self.value[0].value if self.value else s.language


class UseStmt(Stmt):
    def __init__(self, db: str):
        self.db = db

    def run(self, env, out):
        for d in DATABASES:
            if d.lower() == self.db.lower():
                old = env.session.database
                env.session.database = d
                out.append(EnvChange("database", d, old))
                out.append(Message(5701, 0, f"Changed database context to '{d}'.", 2))
                return
        raise SqlError(911, 16, f"Database '{self.db}' does not exist. Make sure that the name is entered correctly.")


class TranStmt(Stmt):
    def __init__(self, kind: str):
        self.kind = kind

    def run(self, env, out):
        e = env.engine
        {"begin": e.begin, "commit": e.commit, "rollback": e.rollback}[self.kind](env.session, out)


class IfStmt(Stmt):
    def __init__(self, cond: Expr, then: Stmt, other: Optional[Stmt]):
        self.cond, self.then, self.other = cond, then, other

    def run(self, env, out):
        if self.cond.eval(env, None)[1] is True:
            self.then.run(env, out)
        elif self.other is not None:
            self.other.run(env, out)


class NoopStmt(Stmt):
    def run(self, env, out):
        pass


# --------------------------------------------------------------------------- parser

class Parser:
    def __init__(self, text: str):
        self.toks = tokenize(text)
        self.i = 0

    # token helpers
    def peek(self, k: int = 0) -> Tok:
        return self.toks[min(self.i + k, len(self.toks) - 1)]

    def next(self) -> Tok:
        t = self.peek()
        self.i = min(self.i + 1, len(self.toks) - 1)
        return t

    def is_kw(self, *words: str, k: int = 0) -> bool:
        return self.peek(k).upper in words

    def accept_kw(self, *words: str) -> Optional[str]:
        if self.is_kw(*words):
            return self.next().upper
        return None

    def is_op(self, *ops: str, k: int = 0) -> bool:
        t = self.peek(k)
        return t.kind == "op" and t.text in ops

    def accept_op(self, *ops: str) -> Optional[str]:
        if self.is_op(*ops):
            return self.next().text
        return None

    def error(self) -> SqlError:
        t = self.peek()
        if t.kind == "eof":
            prev = self.toks[self.i - 1] if self.i > 0 else t
            return syntax_error(prev.text, prev.upper in RESERVED)
        return syntax_error(t.text, t.upper in RESERVED)

    def expect_kw(self, *words: str) -> str:
        w = self.accept_kw(*words)
        if w is None:
            raise self.error()
        return w

    def expect_op(self, op: str) -> None:
        if not self.accept_op(op):
            raise self.error()

    def ident(self) -> str:
        t = self.peek()
        if t.kind != "id" or (t.upper in RESERVED):
            raise self.error()
        return self.next().value

    # statements
    def batch(self) -> list[Stmt]:
        stmts = []
        while self.peek().kind != "eof":
            if self.accept_op(";"):
                continue
            stmts.append(self.statement())
        return stmts

    def statement(self) -> Stmt:
        t = self.peek()
        w = t.upper
        if w == "SELECT":
            return self.select()
        if w == "INSERT":
            return self.insert()
        if w == "UPDATE":
            return self.update()
        if w == "DELETE":
            return self.delete()
        if w == "SET":
            return self.set_stmt()
        if w == "USE":
            self.next()
            return UseStmt(self.ident())
        if w in ("BEGIN", "COMMIT", "ROLLBACK"):
            self.next()
            if w == "BEGIN":
                if not self.is_kw("TRAN", "TRANSACTION"):
                    raise self.error()
            kw = self.accept_kw("TRAN", "TRANSACTION", "WORK")
            if kw and self.peek().kind == "id" and self.peek().upper not in STATEMENT_START:
                self.next()  # transaction name
            return TranStmt({"BEGIN": "begin", "COMMIT": "commit", "ROLLBACK": "rollback"}[w])
        if w == "IF":
            self.next()
            cond = self.expr()
            then = self.statement()
            other = None
            if self.accept_kw("ELSE"):
                other = self.statement()
            return IfStmt(cond, then, other)
        raise self.error()

    def table_name(self) -> TableName:
        start = self.i
        parts = [self.ident()]
        while self.accept_op("."):
            if self.is_op("."):  # db..table
                parts.append("")
                continue
            parts.append(self.ident())
        written = ".".join(t.text for t in self.toks[start:self.i] if t.kind == "id")
        if len(parts) > 4:
            raise self.error()
        return TableName(parts, written)

    def table_hints(self) -> frozenset:
        """WITH (hint, ...) after a table name: the hints, in capitals."""
        hints: set[str] = set()
        if not (self.is_kw("WITH") and self.is_op("(", k=1)):
            return frozenset()
        self.next()
        self.next()
        while True:
            t = self.next()
            if t.kind != "id":
                raise syntax_error(t.text or "(", False)
            if t.value.upper() not in TABLE_HINTS:
                raise SqlError(321, 15, f'"{t.value}" is not a recognized table hints option. If it is '
                               "intended as a parameter to a table-valued function or to the CHANGETABLE "
                               "function, ensure that your database compatibility mode is set to 90.")
            hints.add(t.value.upper())
            if not self.accept_op(","):
                break
        self.expect_op(")")
        return frozenset(hints)

    def select(self) -> SelectStmt:
        self.expect_kw("SELECT")
        self.accept_kw("ALL")
        top = None
        if self.accept_kw("TOP"):
            top = self.primary()
        items = []
        while True:
            if self.accept_op("*"):
                items.append(("*", None))
            elif self.peek().kind in ("id",) and self.is_op("=", k=1) and self.peek().upper not in RESERVED:
                alias = self.next().value
                self.next()
                items.append((self.expr(), alias))
            elif self.peek().kind == "str" and self.is_op("=", k=1):
                alias = self.next().value
                self.next()
                items.append((self.expr(), alias))
            else:
                e = self.expr()
                alias = None
                if self.accept_kw("AS"):
                    t = self.next()
                    if t.kind not in ("id", "str", "nstr"):
                        raise self.error()
                    alias = t.value
                elif self.peek().kind == "id" and self.peek().upper not in RESERVED:
                    alias = self.next().value
                elif self.peek().kind == "str":
                    alias = self.next().value
                items.append((e, alias))
            if not self.accept_op(","):
                break
        table = where = None
        hints = frozenset()
        if self.accept_kw("FROM"):
            table = self.table_name()
            if self.accept_kw("AS") or (self.peek().kind == "id" and self.peek().upper not in RESERVED):
                self.ident()  # alias, not needed with one table
            hints = self.table_hints()
        if self.accept_kw("WHERE"):
            where = self.expr()
        order = []
        if self.accept_kw("ORDER"):
            self.expect_kw("BY")
            while True:
                e = self.expr()
                desc = self.accept_kw("ASC", "DESC") == "DESC"
                order.append((e, desc))
                if not self.accept_op(","):
                    break
        return SelectStmt(items, table, where, top, order, hints)

    def insert(self) -> InsertStmt:
        self.expect_kw("INSERT")
        self.accept_kw("INTO")
        table = self.table_name()
        hints = self.table_hints()
        cols = None
        if self.accept_op("("):
            cols = [self.ident()]
            while self.accept_op(","):
                cols.append(self.ident())
            self.expect_op(")")
        self.expect_kw("VALUES")
        rows = []
        while True:
            self.expect_op("(")
            row = [self.expr()]
            while self.accept_op(","):
                row.append(self.expr())
            self.expect_op(")")
            rows.append(row)
            if not self.accept_op(","):
                break
        return InsertStmt(table, cols, rows, hints)

    def update(self) -> UpdateStmt:
        self.expect_kw("UPDATE")
        table = self.table_name()
        hints = self.table_hints()
        self.expect_kw("SET")
        sets = []
        while True:
            parts = [self.ident()]
            while self.accept_op("."):
                parts.append(self.ident())
            self.expect_op("=")
            sets.append((parts[-1], self.expr()))
            if not self.accept_op(","):
                break
        where = self.expr() if self.accept_kw("WHERE") else None
        return UpdateStmt(table, sets, where, hints)

    def delete(self) -> DeleteStmt:
        self.expect_kw("DELETE")
        self.accept_kw("FROM")
        table = self.table_name()
        hints = self.table_hints()
        where = self.expr() if self.accept_kw("WHERE") else None
        return DeleteStmt(table, where, hints)

    def set_stmt(self) -> Stmt:
        self.expect_kw("SET")
        if self.peek().kind == "var":
            raise SqlError(137, 15, f'Must declare the scalar variable "{self.peek().text}".')
        if self.accept_kw("TRANSACTION"):
            while self.peek().kind == "id" and self.peek().upper not in STATEMENT_START:
                self.next()
            return NoopStmt()
        options = [self.next_option()]
        while self.accept_op(","):
            options.append(self.next_option())
        value: list[Tok] = []
        while True:
            t = self.peek()
            if t.kind == "eof" or (t.kind == "op" and t.text == ";") or t.upper in STATEMENT_START:
                break
            value.append(self.next())
        if not value:
            raise self.error()
        return SetStmt(options, value)

    def next_option(self) -> str:
        t = self.peek()
        if t.kind != "id":
            raise self.error()
        return self.next().value

    # expressions (conditions and values share one grammar)
    def expr(self) -> Expr:
        e = self.and_expr()
        while self.accept_kw("OR"):
            e = Binary("OR", e, self.and_expr())
        return e

    def and_expr(self) -> Expr:
        e = self.not_expr()
        while self.accept_kw("AND"):
            e = Binary("AND", e, self.not_expr())
        return e

    def not_expr(self) -> Expr:
        if self.accept_kw("NOT"):
            return Unary("NOT", self.not_expr())
        return self.predicate()

    def predicate(self) -> Expr:
        e = self.additive()
        op = self.accept_op("=", "<>", "!=", "<", ">", "<=", ">=", "!<", "!>")
        if op:
            return Binary(op, e, self.additive())
        if self.accept_kw("IS"):
            neg = bool(self.accept_kw("NOT"))
            self.expect_kw("NULL")
            return IsNull(e, neg)
        return e

    def additive(self) -> Expr:
        e = self.term()
        while True:
            op = self.accept_op("+", "-")
            if not op:
                return e
            e = Binary(op, e, self.term())

    def term(self) -> Expr:
        e = self.unary()
        while True:
            op = self.accept_op("*", "/", "%")
            if not op:
                return e
            e = Binary(op, e, self.unary())

    def unary(self) -> Expr:
        op = self.accept_op("-", "+")
        if op:
            inner = self.unary()
            if op == "-" and isinstance(inner, Literal) and inner.v is not None and not inner.t.is_text:
                return Literal(inner.t, -inner.v)
            return Unary(op, inner)
        return self.primary()

    def type_spec(self) -> SqlType:
        words = [self.ident_any()]
        while self.peek().kind == "id" and self.peek().upper not in RESERVED and not self.is_op("("):
            words.append(self.next().value)
        text = " ".join(words)
        if self.accept_op("("):
            args = []
            while not self.is_op(")"):
                t = self.next()
                if t.kind == "eof":
                    raise self.error()
                args.append(t.text)
            self.expect_op(")")
            text += "(" + "".join(args) + ")"
        try:
            return parse_type(text)
        except ValueError:
            raise SqlError(243, 16, f"Type {text} is not a defined system type.") from None

    def ident_any(self) -> str:
        t = self.peek()
        if t.kind != "id":
            raise self.error()
        return self.next().value

    def primary(self) -> Expr:
        t = self.peek()
        if t.kind == "num":
            self.next()
            s = t.text
            if "e" in s.lower():
                return Literal(SqlType("float"), float(s))
            if "." in s:
                d = decimal.Decimal(s)
                digits = s.replace(".", "").lstrip("0") or "0"
                scale = len(s.split(".")[1])
                return Literal(SqlType("numeric", precision=max(len(digits), scale, 1), scale=scale), d)
            n = int(s)
            if n <= 2 ** 31 - 1:
                return Literal(SqlType("int"), n)
            return Literal(SqlType("numeric", precision=len(s.lstrip("0")) or 1, scale=0), decimal.Decimal(n))
        if t.kind == "str":
            self.next()
            return Literal(SqlType("varchar", max(len(t.value), 1)), t.value)
        if t.kind == "nstr":
            self.next()
            return Literal(SqlType("nvarchar", max(len(t.value), 1)), t.value)
        if t.kind == "hex":
            self.next()
            h = t.text[2:]
            if len(h) % 2:
                h = "0" + h
            b = bytes.fromhex(h)
            return Literal(SqlType("varbinary", max(len(b), 1)), b)
        if t.kind == "op" and t.text == "$":
            self.next()
            n = self.next()
            if n.kind != "num":
                raise self.error()
            return Literal(SqlType("money"), convert(n.text, SqlType("varchar", 30), SqlType("money")))
        if t.kind == "var":
            self.next()
            return Param(t.text)
        if t.kind == "gvar":
            self.next()
            return Global(t.text)
        if self.accept_op("("):
            e = self.expr()
            self.expect_op(")")
            return e
        if t.kind != "id":
            raise self.error()
        w = t.upper
        if w == "NULL":
            self.next()
            return Literal(SqlType("int"), None)
        if w == "CAST":
            self.next()
            self.expect_op("(")
            e = self.expr()
            self.expect_kw("AS")
            st = self.type_spec()
            self.expect_op(")")
            return Cast(e, st)
        if w == "CONVERT":
            self.next()
            self.expect_op("(")
            st = self.type_spec()
            self.expect_op(",")
            e = self.expr()
            if self.accept_op(","):
                self.expr()  # style: the stand-in always uses ISO forms
            self.expect_op(")")
            return Cast(e, st)
        if w in ("CURRENT_TIMESTAMP", "CURRENT_USER", "SYSTEM_USER") and not self.is_op("(", k=1):
            self.next()
            return Func(w, [])
        if w in RESERVED and w not in ("LEFT", "RIGHT"):
            raise self.error()
        if self.is_op("(", k=1) and not t.quoted:
            self.next()
            self.next()
            if w == "COUNT":
                self.expect_op("*")
                self.expect_op(")")
                return CountStar()
            args = []
            if not self.is_op(")"):
                args.append(self.expr())
                while self.accept_op(","):
                    args.append(self.expr())
            self.expect_op(")")
            return Func(w, args)
        parts = [self.next().value]
        while self.accept_op("."):
            parts.append(self.ident())
        return ColumnRef(parts)


def split_declarations(decl: str) -> list[tuple[str, SqlType, bool]]:
    """Parses the parameter declarations of sp_executesql ("@P1 nvarchar(4000), @P2 int OUTPUT")."""
    out = []
    if not decl or not decl.strip():
        return out
    depth, cur, pieces = 0, "", []
    for ch in decl:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            pieces.append(cur)
            cur = ""
        else:
            cur += ch
    pieces.append(cur)
    for p in pieces:
        words = p.split()
        if len(words) < 2 or not words[0].startswith("@"):
            raise SqlError(102, 15, f"Incorrect syntax near '{p.strip()}'.")
        output = words[-1].upper() in ("OUTPUT", "OUT")
        if output:
            words = words[:-1]
        tdecl = " ".join(words[1:])
        if tdecl.upper().startswith("AS "):
            tdecl = tdecl[3:]
        try:
            t = parse_type(tdecl)
        except ValueError:
            raise SqlError(2715, 16, f"Column, parameter, or variable #1: Cannot find data type {tdecl}.") from None
        out.append((words[0], t, output))
    return out
