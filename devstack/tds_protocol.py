"""Wire format of the SQL Server protocol (TDS 7.1 to 7.4) as the stand-in needs it.

Byte order is mixed: packet headers, PRELOGIN offsets and the version in LOGINACK are
big-endian, everything else little-endian.  Only the standard library is used.
"""
from __future__ import annotations

import datetime as _dt
import decimal
import re
import struct
import uuid
from dataclasses import dataclass
from typing import Any, Optional

# Packet types.
PKT_SQL_BATCH = 0x01
PKT_RPC = 0x03
PKT_REPLY = 0x04
PKT_ATTENTION = 0x06
PKT_BULK = 0x07
PKT_TRANSACTION = 0x0E
PKT_LOGIN7 = 0x10
PKT_SSPI = 0x11
PKT_PRELOGIN = 0x12

ST_EOM = 0x01
ST_IGNORE = 0x02
ST_RESET = 0x08
ST_RESET_SKIPTRAN = 0x10

# Tokens.
TOK_RETURNSTATUS = 0x79
TOK_COLMETADATA = 0x81
TOK_ERROR = 0xAA
TOK_INFO = 0xAB
TOK_RETURNVALUE = 0xAC
TOK_LOGINACK = 0xAD
TOK_ROW = 0xD1
TOK_ENVCHANGE = 0xE3
TOK_DONE = 0xFD
TOK_DONEPROC = 0xFE
TOK_DONEINPROC = 0xFF

DONE_FINAL = 0x00
DONE_MORE = 0x01
DONE_ERROR = 0x02
DONE_INXACT = 0x04
DONE_COUNT = 0x10
DONE_ATTN = 0x20
DONE_SRVERROR = 0x100

ENV_DATABASE = 1
ENV_LANGUAGE = 2
ENV_PACKETSIZE = 4
ENV_COLLATION = 7
ENV_BEGINTRAN = 8
ENV_COMMITTRAN = 9
ENV_ROLLBACKTRAN = 10

# Protocol versions as LOGIN7 and LOGINACK carry them.
TDS71 = 0x71000001
TDS72 = 0x72090002
TDS73A = 0x730A0003
TDS73B = 0x730B0003
TDS74 = 0x74000004

# Data types.
T_NULL = 0x1F
T_IMAGE = 0x22
T_TEXT = 0x23
T_GUID = 0x24
T_VARBINARY = 0x25
T_INTN = 0x26
T_VARCHAR = 0x27
T_DATEN = 0x28
T_TIMEN = 0x29
T_DATETIME2N = 0x2A
T_DATETIMEOFFSETN = 0x2B
T_BINARY = 0x2D
T_CHAR = 0x2F
T_INT1 = 0x30
T_BIT = 0x32
T_INT2 = 0x34
T_DECIMAL = 0x37
T_INT4 = 0x38
T_DATETIM4 = 0x3A
T_FLT4 = 0x3B
T_MONEY = 0x3C
T_DATETIME = 0x3D
T_FLT8 = 0x3E
T_NUMERIC = 0x3F
T_SSVARIANT = 0x62
T_NTEXT = 0x63
T_BITN = 0x68
T_DECIMALN = 0x6A
T_NUMERICN = 0x6C
T_FLTN = 0x6D
T_MONEYN = 0x6E
T_DATETIMN = 0x6F
T_MONEY4 = 0x7A
T_INT8 = 0x7F
T_BIGVARBINARY = 0xA5
T_BIGVARCHAR = 0xA7
T_BIGBINARY = 0xAD
T_BIGCHAR = 0xAF
T_NVARCHAR = 0xE7
T_NCHAR = 0xEF
T_UDT = 0xF0
T_XML = 0xF1

# Latin1_General, case-insensitive, accent-sensitive: code page 1252 for VARCHAR.
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])
VARCHAR_CODEC = "cp1252"

MAX = -1  # length of the (MAX) types
PLP_NULL = 0xFFFFFFFFFFFFFFFF
PLP_UNKNOWN = 0xFFFFFFFFFFFFFFFE
TEXTPTR = b"\x00" * 15 + b"\x01"
TIMESTAMP = b"\x00" * 8

DAY0_DATETIME = _dt.date(1900, 1, 1)


class ProtocolError(Exception):
    """The peer sent bytes that do not form a valid message."""


# --------------------------------------------------------------------------- SQL types


@dataclass(frozen=True)
class SqlType:
    """A SQL Server data type: name plus length (characters or bytes, MAX), precision, scale."""

    name: str
    length: Optional[int] = None
    precision: Optional[int] = None
    scale: Optional[int] = None

    def __str__(self) -> str:
        if self.name in ("decimal", "numeric"):
            return f"{self.name}({self.precision},{self.scale})"
        if self.name in ("time", "datetime2", "datetimeoffset"):
            return f"{self.name}({self.scale})"
        if self.length is not None:
            return f"{self.name}({'max' if self.length == MAX else self.length})"
        return self.name

    @property
    def is_max(self) -> bool:
        return self.length == MAX

    @property
    def is_text(self) -> bool:
        return self.name in ("nvarchar", "varchar", "nchar", "char", "ntext", "text")

    @property
    def is_unicode(self) -> bool:
        return self.name in ("nvarchar", "nchar", "ntext")

    @property
    def is_binary(self) -> bool:
        return self.name in ("varbinary", "binary", "image")

    @property
    def is_large(self) -> bool:
        """Values of this type are cut to the session's TEXTSIZE."""
        return self.is_max or self.name in ("ntext", "text", "image")


_LENGTH_TYPES = {"nvarchar": 4000, "nchar": 4000, "varchar": 8000, "char": 8000,
                 "varbinary": 8000, "binary": 8000}
_PLAIN_TYPES = {"int", "bigint", "smallint", "tinyint", "bit", "float", "real", "money",
                "smallmoney", "datetime", "smalldatetime", "date", "ntext", "text", "image",
                "uniqueidentifier", "sql_variant", "xml"}
_TYPE_ALIASES = {"integer": "int", "double precision": "float", "dec": "decimal",
                 "national character varying": "nvarchar", "character varying": "varchar",
                 "sysname": "nvarchar(128)", "rowversion": "binary(8)",
                 "timestamp": "binary(8)"}


def parse_type(text: str) -> SqlType:
    """Parses a type as written in SQL ("nvarchar(4000)", "decimal(18, 4)", "float(53)")."""
    t = " ".join(text.strip().lower().replace("[", "").replace("]", "").split())
    t = _TYPE_ALIASES.get(t, t)
    m = re.fullmatch(r"([a-z_0-9 ]+?)\s*(?:\(\s*([^)]*)\))?", t)
    if not m:
        raise ValueError(f"unknown type {text!r}")
    name, args = m.group(1).strip(), m.group(2)
    name = _TYPE_ALIASES.get(name, name)
    if "(" in name:  # an alias that carries its own length
        return parse_type(name)
    parts = [p.strip() for p in args.split(",")] if args is not None else []
    if name in _LENGTH_TYPES:
        if not parts:
            n = 1
        elif parts[0] == "max":
            if name in ("nchar", "char", "binary"):
                raise ValueError(f"unknown type {text!r}")
            n = MAX
        else:
            n = int(parts[0])
            if not 1 <= n <= _LENGTH_TYPES[name]:
                raise ValueError(f"bad length in {text!r}")
        return SqlType(name, n)
    if name in ("decimal", "numeric"):
        p = int(parts[0]) if parts else 18
        s = int(parts[1]) if len(parts) > 1 else 0
        if not (1 <= p <= 38 and 0 <= s <= p):
            raise ValueError(f"bad precision in {text!r}")
        return SqlType(name, precision=p, scale=s)
    if name in ("time", "datetime2", "datetimeoffset"):
        s = int(parts[0]) if parts else 7
        if not 0 <= s <= 7:
            raise ValueError(f"bad scale in {text!r}")
        return SqlType(name, scale=s)
    if name == "float":
        n = int(parts[0]) if parts else 53
        return SqlType("real" if n <= 24 else "float")
    if name in _PLAIN_TYPES and not parts:
        return SqlType(name)
    raise ValueError(f"unknown type {text!r}")


# --------------------------------------------------------------------------- reading


class Reader:
    """Little-endian reader over one message body."""

    def __init__(self, data: bytes, pos: int = 0):
        self.data = data
        self.pos = pos

    def remaining(self) -> int:
        return len(self.data) - self.pos

    def take(self, n: int) -> bytes:
        if n < 0 or self.pos + n > len(self.data):
            raise ProtocolError("message ends inside a field")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self) -> int:
        return self.take(1)[0]

    def u16(self) -> int:
        return struct.unpack("<H", self.take(2))[0]

    def u32(self) -> int:
        return struct.unpack("<I", self.take(4))[0]

    def u64(self) -> int:
        return struct.unpack("<Q", self.take(8))[0]

    def b_varchar(self) -> str:
        return self.take(2 * self.u8()).decode("utf-16-le", "replace")

    def us_varchar(self) -> str:
        return self.take(2 * self.u16()).decode("utf-16-le", "replace")


@dataclass
class WireType:
    """TYPE_INFO of a parameter as the client sent it."""

    code: int
    size: int = 0          # declared max length (bytes) or fixed size
    precision: int = 0
    scale: int = 0
    collation: bytes = b""
    plp: bool = False


def read_type_info(r: Reader) -> WireType:
    code = r.u8()
    fixed = {T_NULL: 0, T_INT1: 1, T_BIT: 1, T_INT2: 2, T_INT4: 4, T_DATETIM4: 4, T_FLT4: 4,
             T_MONEY4: 4, T_MONEY: 8, T_DATETIME: 8, T_FLT8: 8, T_INT8: 8}
    if code in fixed:
        return WireType(code, fixed[code])
    if code in (T_INTN, T_BITN, T_FLTN, T_MONEYN, T_DATETIMN, T_GUID, T_VARBINARY, T_BINARY):
        return WireType(code, r.u8())
    if code in (T_VARCHAR, T_CHAR):
        size = r.u8()
        return WireType(code, size, collation=r.take(5))
    if code in (T_DECIMALN, T_NUMERICN, T_DECIMAL, T_NUMERIC):
        size = r.u8()
        return WireType(code, size, precision=r.u8(), scale=r.u8())
    if code == T_DATEN:
        return WireType(code, 3)
    if code in (T_TIMEN, T_DATETIME2N, T_DATETIMEOFFSETN):
        return WireType(code, 0, scale=r.u8())
    if code in (T_BIGVARCHAR, T_BIGCHAR, T_NVARCHAR, T_NCHAR):
        size = r.u16()
        return WireType(code, size, collation=r.take(5), plp=(size == 0xFFFF))
    if code in (T_BIGVARBINARY, T_BIGBINARY):
        size = r.u16()
        return WireType(code, size, plp=(size == 0xFFFF))
    if code in (T_TEXT, T_NTEXT):
        size = r.u32()
        return WireType(code, size, collation=r.take(5))
    if code == T_IMAGE:
        return WireType(code, r.u32())
    if code == T_XML:
        if r.u8():  # schema present
            r.b_varchar()
            r.b_varchar()
            r.us_varchar()
        return WireType(code, 0, plp=True)
    raise ProtocolError(f"unsupported parameter type 0x{code:02X}")


def _read_plp(r: Reader) -> Optional[bytes]:
    total = r.u64()
    if total == PLP_NULL:
        return None
    chunks = []
    while True:
        n = r.u32()
        if n == 0:
            break
        chunks.append(r.take(n))
    return b"".join(chunks)


def _int_type(size: int) -> SqlType:
    return SqlType({1: "tinyint", 2: "smallint", 4: "int", 8: "bigint"}[size])


def _decode_decimal(raw: bytes, scale: int) -> decimal.Decimal:
    n = int.from_bytes(raw[1:], "little")
    if raw[0] == 0:
        n = -n
    return decimal.Decimal(n).scaleb(-scale)


def _decode_datetime(raw: bytes) -> _dt.datetime:
    if len(raw) == 4:
        days, minutes = struct.unpack("<HH", raw)
        return _dt.datetime(1900, 1, 1) + _dt.timedelta(days=days, minutes=minutes)
    days, ticks = struct.unpack("<iI", raw)
    ms = (ticks * 10 + 1) // 3  # 1/300 s ticks, shown in whole milliseconds as the server does
    return _dt.datetime(1900, 1, 1) + _dt.timedelta(days=days, milliseconds=ms)


def _decode_time(raw: bytes, scale: int) -> _dt.time:
    units = int.from_bytes(raw, "little")
    us = units * 10 ** 6 // 10 ** scale if scale <= 6 else units // 10 ** (scale - 6)
    secs, us = divmod(us, 10 ** 6)
    h, rest = divmod(secs, 3600)
    return _dt.time(h % 24, rest // 60, rest % 60, us)


def _decode_date(raw: bytes) -> _dt.date:
    return _dt.date.fromordinal(int.from_bytes(raw, "little") + 1)


def _time_bytes(scale: int) -> int:
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


def read_value(r: Reader, w: WireType) -> tuple[SqlType, Any]:
    """Reads one parameter value; returns its SQL type and the Python value (None: NULL)."""
    c = w.code
    if c == T_NULL:
        return SqlType("int"), None
    if c in (T_INT1, T_INT2, T_INT4, T_INT8):
        fmt = {T_INT1: "<B", T_INT2: "<h", T_INT4: "<i", T_INT8: "<q"}[c]
        return _int_type(w.size), struct.unpack(fmt, r.take(w.size))[0]
    if c == T_INTN:
        n = r.u8()
        t = _int_type(w.size)
        if n == 0:
            return t, None
        fmt = {1: "<B", 2: "<h", 4: "<i", 8: "<q"}[n]
        return t, struct.unpack(fmt, r.take(n))[0]
    if c in (T_BIT, T_BITN):
        n = 1 if c == T_BIT else r.u8()
        return SqlType("bit"), (None if n == 0 else r.take(n)[0] != 0)
    if c in (T_FLT4, T_FLT8, T_FLTN):
        n = w.size if c != T_FLTN else r.u8()
        t = SqlType("real" if w.size == 4 else "float")
        if n == 0:
            return t, None
        return t, struct.unpack("<f" if n == 4 else "<d", r.take(n))[0]
    if c in (T_MONEY, T_MONEY4, T_MONEYN):
        n = w.size if c != T_MONEYN else r.u8()
        t = SqlType("smallmoney" if w.size == 4 else "money")
        if n == 0:
            return t, None
        if n == 4:
            v = struct.unpack("<i", r.take(4))[0]
        else:
            hi, lo = struct.unpack("<iI", r.take(8))
            v = (hi << 32) | lo
        return t, decimal.Decimal(v).scaleb(-4)
    if c in (T_DATETIME, T_DATETIM4, T_DATETIMN):
        n = w.size if c != T_DATETIMN else r.u8()
        t = SqlType("smalldatetime" if w.size == 4 else "datetime")
        return t, (None if n == 0 else _decode_datetime(r.take(n)))
    if c in (T_DECIMALN, T_NUMERICN, T_DECIMAL, T_NUMERIC):
        t = SqlType("numeric" if c in (T_NUMERICN, T_NUMERIC) else "decimal",
                    precision=w.precision, scale=w.scale)
        n = r.u8()
        return t, (None if n == 0 else _decode_decimal(r.take(n), w.scale))
    if c == T_DATEN:
        n = r.u8()
        return SqlType("date"), (None if n == 0 else _decode_date(r.take(n)))
    if c == T_TIMEN:
        n = r.u8()
        return SqlType("time", scale=w.scale), (None if n == 0 else _decode_time(r.take(n), w.scale))
    if c in (T_DATETIME2N, T_DATETIMEOFFSETN):
        n = r.u8()
        name = "datetime2" if c == T_DATETIME2N else "datetimeoffset"
        t = SqlType(name, scale=w.scale)
        if n == 0:
            return t, None
        raw = r.take(n)
        tb = _time_bytes(w.scale)
        tm = _decode_time(raw[:tb], w.scale)
        d = _decode_date(raw[tb:tb + 3])
        v = _dt.datetime.combine(d, tm)
        if c == T_DATETIMEOFFSETN:
            off = _dt.timedelta(minutes=struct.unpack("<h", raw[tb + 3:tb + 5])[0])
            v = (v + off).replace(tzinfo=_dt.timezone(off))
        return t, v
    if c == T_GUID:
        n = r.u8()
        return SqlType("uniqueidentifier"), (None if n == 0 else uuid.UUID(bytes_le=r.take(n)))
    if c in (T_BIGVARCHAR, T_BIGCHAR, T_NVARCHAR, T_NCHAR, T_BIGVARBINARY, T_BIGBINARY, T_XML):
        name = {T_BIGVARCHAR: "varchar", T_BIGCHAR: "char", T_NVARCHAR: "nvarchar",
                T_NCHAR: "nchar", T_BIGVARBINARY: "varbinary", T_BIGBINARY: "binary",
                T_XML: "nvarchar"}[c]
        if w.plp:
            raw = _read_plp(r)
            length = MAX
        else:
            n = r.u16()
            raw = None if n == 0xFFFF else r.take(n)
            length = w.size // 2 if name in ("nvarchar", "nchar") else w.size
            length = max(length, 1)
        return SqlType(name, length), _decode_bytes(name, raw)
    if c in (T_VARCHAR, T_CHAR, T_VARBINARY, T_BINARY):
        name = {T_VARCHAR: "varchar", T_CHAR: "char", T_VARBINARY: "varbinary",
                T_BINARY: "binary"}[c]
        n = r.u8()
        raw = None if n == 0xFF else r.take(n)
        return SqlType(name, max(w.size, 1)), _decode_bytes(name, raw)
    if c in (T_TEXT, T_NTEXT, T_IMAGE):
        name = {T_TEXT: "text", T_NTEXT: "ntext", T_IMAGE: "image"}[c]
        n = r.u32()
        raw = None if n == 0xFFFFFFFF else r.take(n)
        return SqlType(name), _decode_bytes(name, raw)
    raise ProtocolError(f"unsupported parameter type 0x{c:02X}")


def _decode_bytes(name: str, raw: Optional[bytes]) -> Any:
    if raw is None:
        return None
    if name in ("nvarchar", "nchar", "ntext"):
        return raw.decode("utf-16-le", "replace")
    if name in ("varchar", "char", "text"):
        return raw.decode(VARCHAR_CODEC, "replace")
    return bytes(raw)


# --------------------------------------------------------------------------- writing


def b_varchar(s: str) -> bytes:
    e = s.encode("utf-16-le")
    return bytes([len(e) // 2]) + e


def us_varchar(s: str) -> bytes:
    e = s.encode("utf-16-le")
    return struct.pack("<H", len(e) // 2) + e


def b_varbyte(b: bytes) -> bytes:
    return bytes([len(b)]) + b


def _money_int(v: decimal.Decimal) -> int:
    return int((decimal.Decimal(v) * 10000).to_integral_value(decimal.ROUND_HALF_UP))


def _decimal_size(precision: int) -> int:
    return 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17


def _encode_time_units(t: _dt.time, scale: int) -> int:
    secs = t.hour * 3600 + t.minute * 60 + t.second
    return secs * 10 ** scale + (t.microsecond * 10 ** scale) // 10 ** 6


class Column:
    """One result column: its name, SQL type, nullability and the table it comes from."""

    def __init__(self, name: str, sqltype: SqlType, nullable: bool = True,
                 table: tuple[str, ...] = ()):
        self.name = name
        self.type = sqltype
        self.nullable = nullable
        self.table = table


class ColumnCodec:
    """Writes the metadata and the values of one column for one protocol version."""

    def __init__(self, col: Column, version: int):
        self.col = col
        self.version = version
        t = col.type
        v72 = version >= TDS72
        v73 = version >= TDS73A
        self.kind = t.name
        # Types an older client does not know are sent as a client of that age expects.
        if t.name in ("date", "time", "datetime2", "datetimeoffset") and not v73:
            self.kind = "as_nvarchar"
        elif t.is_max and not v72:
            self.kind = {"nvarchar": "ntext", "varchar": "text", "varbinary": "image"}[t.name]
        self.plp = t.is_max and v72

    # metadata ---------------------------------------------------------------
    def metadata(self) -> bytes:
        usertype = struct.pack("<I" if self.version >= TDS72 else "<H", 0)
        flags = struct.pack("<H", 0x0001 if self.col.nullable else 0x0000)
        return usertype + flags + self.type_info() + b_varchar(self.col.name)

    def type_info(self) -> bytes:
        t, k = self.col.type, self.kind
        fixed_n = {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8}
        if k in fixed_n:
            return bytes([T_INTN, fixed_n[k]])
        if k == "bit":
            return bytes([T_BITN, 1])
        if k in ("float", "real"):
            return bytes([T_FLTN, 8 if k == "float" else 4])
        if k in ("money", "smallmoney"):
            return bytes([T_MONEYN, 8 if k == "money" else 4])
        if k in ("datetime", "smalldatetime"):
            return bytes([T_DATETIMN, 8 if k == "datetime" else 4])
        if k in ("decimal", "numeric"):
            code = T_DECIMALN if k == "decimal" else T_NUMERICN
            return bytes([code, _decimal_size(t.precision), t.precision, t.scale])
        if k == "date":
            return bytes([T_DATEN])
        if k in ("time", "datetime2", "datetimeoffset"):
            code = {"time": T_TIMEN, "datetime2": T_DATETIME2N,
                    "datetimeoffset": T_DATETIMEOFFSETN}[k]
            return bytes([code, t.scale])
        if k == "uniqueidentifier":
            return bytes([T_GUID, 16])
        if k == "as_nvarchar":
            return bytes([T_NVARCHAR]) + struct.pack("<H", 2 * 34) + COLLATION
        if k in ("nvarchar", "nchar", "varchar", "char"):
            code = {"nvarchar": T_NVARCHAR, "nchar": T_NCHAR, "varchar": T_BIGVARCHAR,
                    "char": T_BIGCHAR}[k]
            if self.plp:
                size = 0xFFFF
            else:
                size = t.length * (2 if k in ("nvarchar", "nchar") else 1)
            return bytes([code]) + struct.pack("<H", size) + COLLATION
        if k in ("varbinary", "binary"):
            code = T_BIGVARBINARY if k == "varbinary" else T_BIGBINARY
            return bytes([code]) + struct.pack("<H", 0xFFFF if self.plp else t.length)
        if k in ("ntext", "text", "image"):
            code = {"ntext": T_NTEXT, "text": T_TEXT, "image": T_IMAGE}[k]
            size = 0x7FFFFFFE if k == "ntext" else 0x7FFFFFFF
            out = bytes([code]) + struct.pack("<I", size)
            if k != "image":
                out += COLLATION
            if self.version >= TDS72:
                out += bytes([len(self.col.table)]) + b"".join(us_varchar(p) for p in self.col.table)
            else:
                out += us_varchar(".".join(self.col.table))
            return out
        raise ValueError(f"cannot send type {t}")

    # values -----------------------------------------------------------------
    def value(self, v: Any, textsize: Optional[int]) -> bytes:
        t, k = self.col.type, self.kind
        ints = {"tinyint": "<B", "smallint": "<h", "int": "<i", "bigint": "<q"}
        if k in ints:
            if v is None:
                return b"\x00"
            n = struct.calcsize(ints[k])
            return bytes([n]) + struct.pack(ints[k], int(v))
        if k == "bit":
            return b"\x00" if v is None else bytes([1, 1 if v else 0])
        if k in ("float", "real"):
            if v is None:
                return b"\x00"
            return b"\x08" + struct.pack("<d", v) if k == "float" else b"\x04" + struct.pack("<f", v)
        if k == "money":
            if v is None:
                return b"\x00"
            n = _money_int(v)
            return b"\x08" + struct.pack("<iI", n >> 32, n & 0xFFFFFFFF)
        if k == "smallmoney":
            return b"\x00" if v is None else b"\x04" + struct.pack("<i", _money_int(v))
        if k == "datetime":
            if v is None:
                return b"\x00"
            days = (v.date() - DAY0_DATETIME).days
            us = ((v.hour * 60 + v.minute) * 60 + v.second) * 10 ** 6 + v.microsecond
            ticks = (us * 3 + 5000) // 10000
            return b"\x08" + struct.pack("<iI", days, ticks)
        if k == "smalldatetime":
            if v is None:
                return b"\x00"
            return b"\x04" + struct.pack("<HH", (v.date() - DAY0_DATETIME).days,
                                         v.hour * 60 + v.minute)
        if k in ("decimal", "numeric"):
            if v is None:
                return b"\x00"
            size = _decimal_size(t.precision)
            n = int(decimal.Decimal(v).scaleb(t.scale).to_integral_value(decimal.ROUND_HALF_UP))
            return bytes([size, 1 if n >= 0 else 0]) + abs(n).to_bytes(size - 1, "little")
        if k == "date":
            if v is None:
                return b"\x00"
            return b"\x03" + (v.toordinal() - 1).to_bytes(3, "little")
        if k == "time":
            if v is None:
                return b"\x00"
            n = _time_bytes(t.scale)
            return bytes([n]) + _encode_time_units(v, t.scale).to_bytes(n, "little")
        if k in ("datetime2", "datetimeoffset"):
            if v is None:
                return b"\x00"
            n = _time_bytes(t.scale)
            off = b""
            if k == "datetimeoffset":
                delta = v.utcoffset() or _dt.timedelta(0)
                v = (v - delta).replace(tzinfo=None)
                off = struct.pack("<h", int(delta.total_seconds() // 60))
            body = (_encode_time_units(v.time(), t.scale).to_bytes(n, "little")
                    + (v.date().toordinal() - 1).to_bytes(3, "little") + off)
            return bytes([len(body)]) + body
        if k == "uniqueidentifier":
            return b"\x00" if v is None else b"\x10" + v.bytes_le
        if k == "as_nvarchar":
            if v is None:
                return b"\xff\xff"
            e = v.isoformat(sep=" ") if isinstance(v, _dt.datetime) else v.isoformat()
            e = e.encode("utf-16-le")
            return struct.pack("<H", len(e)) + e
        raw = None if v is None else self._raw(v)
        if raw is not None and textsize is not None and t.is_large and len(raw) > textsize:
            raw = raw[:textsize - (textsize % 2 if t.is_unicode else 0)]
        if k in ("ntext", "text", "image"):
            if raw is None:
                return b"\x00"
            return b"\x10" + TEXTPTR + TIMESTAMP + struct.pack("<I", len(raw)) + raw
        if self.plp:
            if raw is None:
                return struct.pack("<Q", PLP_NULL)
            out = [struct.pack("<Q", len(raw))]
            if raw:
                out.append(struct.pack("<I", len(raw)) + raw)
            out.append(b"\x00\x00\x00\x00")
            return b"".join(out)
        if raw is None:
            return b"\xff\xff"
        return struct.pack("<H", len(raw)) + raw

    def _raw(self, v: Any) -> bytes:
        t = self.col.type
        if t.is_unicode:
            raw = v.encode("utf-16-le", "surrogatepass")
        elif t.is_text:
            raw = v.encode(VARCHAR_CODEC, "replace")
        else:
            raw = bytes(v)
        if t.name in ("nchar", "char", "binary"):
            width = t.length * (2 if t.is_unicode else 1)
            pad = (" ".encode("utf-16-le") if t.is_unicode else b" ") if t.is_text else b"\x00"
            raw = (raw + pad * width)[:width]
        return raw


# --------------------------------------------------------------------------- tokens


def done_token(token: int, status: int, curcmd: int, rowcount: int, version: int) -> bytes:
    fmt = "<BHHQ" if version >= TDS72 else "<BHHI"
    return struct.pack(fmt, token, status, curcmd, rowcount)


def message_token(token: int, number: int, state: int, severity: int, text: str,
                  server: str, proc: str, line: int, version: int) -> bytes:
    body = (struct.pack("<iBB", number, state, severity) + us_varchar(text)
            + b_varchar(server) + b_varchar(proc)
            + struct.pack("<I" if version >= TDS72 else "<H", line))
    return struct.pack("<BH", token, len(body)) + body


def envchange_token(kind: int, new: bytes, old: bytes) -> bytes:
    body = bytes([kind]) + new + old
    return struct.pack("<BH", TOK_ENVCHANGE, len(body)) + body


def envchange_text(kind: int, new: str, old: str) -> bytes:
    return envchange_token(kind, b_varchar(new), b_varchar(old))


def loginack_token(version: int, prog_name: str, prog_version: tuple[int, int, int]) -> bytes:
    major, minor, build = prog_version
    body = (b"\x01" + struct.pack(">I", version) + b_varchar(prog_name)
            + struct.pack(">BBH", major, minor, build))
    return struct.pack("<BH", TOK_LOGINACK, len(body)) + body


def colmetadata_token(codecs: list[ColumnCodec]) -> bytes:
    return struct.pack("<BH", TOK_COLMETADATA, len(codecs)) + b"".join(c.metadata() for c in codecs)


def row_token(codecs: list[ColumnCodec], row: list, textsize: Optional[int]) -> bytes:
    return bytes([TOK_ROW]) + b"".join(c.value(v, textsize) for c, v in zip(codecs, row))


def returnstatus_token(value: int) -> bytes:
    return struct.pack("<Bi", TOK_RETURNSTATUS, value)


def returnvalue_token(ordinal: int, name: str, codec: ColumnCodec, value: Any,
                      textsize: Optional[int]) -> bytes:
    usertype = struct.pack("<I" if codec.version >= TDS72 else "<H", 0)
    return (struct.pack("<BH", TOK_RETURNVALUE, ordinal) + b_varchar(name) + b"\x01"
            + usertype + struct.pack("<H", 0x0001) + codec.type_info()
            + codec.value(value, textsize))


# --------------------------------------------------------------------------- PRELOGIN

PL_VERSION = 0x00
PL_ENCRYPTION = 0x01
PL_INSTOPT = 0x02
PL_THREADID = 0x03
PL_MARS = 0x04
PL_TERMINATOR = 0xFF
ENCRYPT_OFF = 0x00
ENCRYPT_ON = 0x01
ENCRYPT_NOT_SUP = 0x02
ENCRYPT_REQ = 0x03


def parse_prelogin(data: bytes) -> dict[int, bytes]:
    opts: dict[int, bytes] = {}
    pos = 0
    while True:
        if pos >= len(data):
            raise ProtocolError("PRELOGIN without terminator")
        tok = data[pos]
        if tok == PL_TERMINATOR:
            return opts
        if pos + 5 > len(data):
            raise ProtocolError("PRELOGIN option list cut short")
        off, ln = struct.unpack(">HH", data[pos + 1:pos + 5])
        if off + ln > len(data):
            raise ProtocolError("PRELOGIN option outside the message")
        opts[tok] = data[off:off + ln]
        pos += 5


def build_prelogin(version: tuple[int, int, int], encryption: int) -> bytes:
    major, minor, build = version
    options = [
        (PL_VERSION, struct.pack(">BBHH", major, minor, build, 0)),
        (PL_ENCRYPTION, bytes([encryption])),
        (PL_INSTOPT, b"\x00"),
        (PL_THREADID, b""),
        (PL_MARS, b"\x00"),
    ]
    head_len = 5 * len(options) + 1
    head, body = b"", b""
    for tok, val in options:
        head += struct.pack(">BHH", tok, head_len + len(body), len(val))
        body += val
    return head + b"\xff" + body


# --------------------------------------------------------------------------- LOGIN7


@dataclass
class Login7:
    tds_version: int
    packet_size: int
    option_flags2: int
    hostname: str
    username: str
    password: str
    appname: str
    servername: str
    library: str
    language: str
    database: str
    sspi: bool

    def __repr__(self) -> str:  # never show the password
        return (f"Login7(tds_version=0x{self.tds_version:08X}, user={self.username!r}, "
                f"database={self.database!r}, app={self.appname!r})")


def decode_password(raw: bytes) -> str:
    out = bytearray()
    for b in raw:
        b ^= 0xA5
        out.append(((b & 0x0F) << 4) | (b >> 4))
    return out.decode("utf-16-le", "replace")


def encode_password(pw: str) -> bytes:
    out = bytearray()
    for b in pw.encode("utf-16-le"):
        out.append((((b & 0x0F) << 4) | (b >> 4)) ^ 0xA5)
    return bytes(out)


def parse_login7(data: bytes) -> Login7:
    if len(data) < 82:
        raise ProtocolError("LOGIN7 record too short")
    _length, version, packet_size = struct.unpack("<III", data[0:12])
    option_flags2 = data[25]

    def field(index: int, password: bool = False) -> str:
        off, ln = struct.unpack("<HH", data[36 + 4 * index:40 + 4 * index])
        raw = data[off:off + 2 * ln]
        if len(raw) != 2 * ln:
            raise ProtocolError("LOGIN7 field outside the record")
        return decode_password(raw) if password else raw.decode("utf-16-le", "replace")

    sspi_len = struct.unpack("<H", data[80:82])[0]
    return Login7(tds_version=version, packet_size=packet_size, option_flags2=option_flags2,
                  hostname=field(0), username=field(1), password=field(2, True),
                  appname=field(3), servername=field(4), library=field(6),
                  language=field(7), database=field(8), sspi=sspi_len > 0)
