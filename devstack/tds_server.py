"""A SQL Server stand-in for tests and the demo, speaking the real wire protocol over loopback.

It holds one in-memory table, [alert].[dbo].[Model_CFG] (model_id, Model_info), loaded from a
directory of JSON documents (<id>.json, the file's text is the Model_info value as it stands)
and from `add_model`.  Real, unmodified clients log in to it and query it.

Use from tests:

    with TdsServer(password="...", models_dir="devstack/fixtures/models") as srv:
        srv.port, srv.requests, srv.connections_opened, srv.connections_closed

Switches (plain attributes, take effect at the next request): `refuse_login` (answer every
login with error 18456 and close), `drop_mid_result` (True: cut the next reply that carries
a result set in the middle of its first row and close; a string: do that to any request
whose statement text contains it, "COMMIT" or "ROLLBACK" to the answer of that transaction
request, once it is done), `reset_instead_of` (as `drop_mid_result`, but the request is
answered by resetting the connection, TCP RST, with no byte of its answer), `delay` (seconds before each batch or RPC is answered;
an attention meanwhile cancels it), `login_delay`, `drip_result` (seconds: a reply that carries
a result set is sent one byte per that many seconds, attentions unheeded), `encryption`.

TLS: given a certificate (`tls=(cert_file, key_file)`), the server encrypts the way the real
one does.  `encryption` sets what it accepts: "not_supported" (no TLS; the default without a
certificate), "off" (the default with one: TLS for the login only, or for the whole session
when the client asks for that), "on" (the whole session whenever the client can do TLS) or
"required" (TLS for the whole session, also for a client that did not offer it).  The
pre-login answer is ENCRYPT_NOT_SUP, ENCRYPT_OFF, ENCRYPT_ON or ENCRYPT_REQ accordingly; the
TLS handshake then travels inside pre-login packets, and the stream is TLS up to the end of
the login (ENCRYPT_OFF) or to the end of the connection.

Observations: `connections_opened`, `connections_closed` (a connection counts as closed when
its socket closes), `open_connections`, `wait_closed()`, `requests` (kind, text, proc,
params as name / type / value / declared type), `statements`, `logins` (no passwords),
`attentions`, `transactions_committed`, `transactions_rolled_back`, `models`,
`connection_log` (one `ConnectionRecord` per connection: what the client offered and was
answered, whether the handshake, the login and the session were encrypted, and the first
bytes the client sent as they came over the wire).

What it understands: see tds_sql.  Sessions behave as on a real server where tests can
notice: case-insensitive comparison of text, TEXTSIZE 4096 unless the login is an ODBC one
or the client sets it, a transaction's changes undone on ROLLBACK or when the connection
ends without COMMIT, and the server's locks (devstack/tds_locks.py): a transaction's UPDLOCK /
HOLDLOCK read and its writes hold their ids (or the range) until it ends, so another writer of
them waits; a session waiting for a lock stops waiting when its client goes.

Use as a process (the demo):

    python3 devstack/tds_server.py --port 0 --user sa --password-env VAR --models DIR \
        [--tls-cert FILE --tls-key FILE] [--encryption off|on|required|not_supported]

prints the port once it listens, and runs until SIGINT / SIGTERM.
"""
from __future__ import annotations

import argparse
import decimal
import hmac
import os
import pathlib
import secrets
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Optional, Union

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tds_protocol as P  # noqa: E402
from tds_locks import LockWaitAbandoned  # noqa: E402
from tds_sql import (DATABASES, DEFAULT_TEXTSIZE, SERVER_NAME, UNLIMITED,  # noqa: E402
                     Done, Engine, EnvChange, Message, Result, Session, SqlError, convert,
                     split_declarations)

PROGRAM_NAME = "SQL Server"
PROGRAM_VERSION = (15, 0, 2000)
MAX_MESSAGE = 256 * 1024 * 1024

PROC_NAMES = {1: "sp_cursor", 2: "sp_cursoropen", 3: "sp_cursorprepare", 4: "sp_cursorexecute",
              5: "sp_cursorprepexec", 6: "sp_cursorunprepare", 7: "sp_cursorfetch",
              8: "sp_cursoroption", 9: "sp_cursorclose", 10: "sp_executesql",
              11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec", 14: "sp_prepexecrpc",
              15: "sp_unprepare"}


@dataclass
class LoggedParam:
    """One parameter value of a request, as the client sent it."""

    name: str
    type: str          # SQL type of the value on the wire, e.g. "nvarchar(4000)", "bigint"
    value: Any
    declared: Optional[str] = None  # type in the sp_executesql declaration, when there is one


@dataclass
class Request:
    """One request of a client: a SQL batch, an RPC, or a transaction-manager request."""

    kind: str                      # "batch", "rpc" or "tm"
    text: str                      # the statement text ("" for an RPC without one)
    proc: Optional[str] = None     # procedure name of an RPC
    params: list[LoggedParam] = field(default_factory=list)
    declaration: Optional[str] = None
    connection: int = 0            # connection number (1 for the first the server accepted)


@dataclass
class LoginRecord:
    connection: int
    user: str
    database: str
    app: str
    library: str
    tds_version: int
    accepted: bool


# How much of what each client sends is kept for the tests to search.
RAW_KEEP = 1024 * 1024
ENCRYPTION_MODES = ("not_supported", "off", "on", "required")


@dataclass
class ConnectionRecord:
    """How one connection went as far as encryption is concerned."""

    connection: int
    client_encryption: Optional[int] = None  # the client's pre-login ENCRYPT_* byte
    answer: Optional[int] = None             # the server's
    tls_version: Optional[str] = None        # once a handshake completed
    tls_error: Optional[str] = None          # why a handshake did not complete
    login_received: bool = False             # a LOGIN7 message came at all
    login_encrypted: bool = False            # ... inside TLS
    session_encrypted: bool = False          # the requests after the login travel inside TLS
    raw: bytearray = field(default_factory=bytearray, repr=False)  # bytes as received

    @property
    def encrypted(self) -> bool:
        return self.login_encrypted


class _Closed(Exception):
    """The peer closed the connection, or the server is stopping."""


class TdsServer:
    """The stand-in server; see the module's documentation."""

    def __init__(self, host: str = "127.0.0.1", port: int = 0, user: str = "sa",
                 password: Optional[str] = None, models_dir: Union[str, os.PathLike, None] = None,
                 tls: Optional[tuple] = None, encryption: Optional[str] = None):
        self.host = host
        self._tls_context: Optional[ssl.SSLContext] = None
        if tls is not None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            # Inside pre-login packets TLS goes up to 1.2, as with the real server.
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(str(tls[0]), str(tls[1]))
            self._tls_context = ctx
        self.encryption = encryption or ("off" if tls is not None else "not_supported")
        if self.encryption not in ENCRYPTION_MODES:
            raise ValueError(f"encryption must be one of {ENCRYPTION_MODES}, not {self.encryption!r}")
        if self.encryption != "not_supported" and tls is None:
            raise ValueError("encryption other than 'not_supported' needs a certificate (tls=)")
        self._requested_port = port
        self.user = user
        # No built-in password: without one the server makes up a random one.
        self.password = password if password is not None else secrets.token_urlsafe(18)
        self.engine = Engine()
        # Switches for tests.
        self.refuse_login = False
        self.drop_mid_result: Union[bool, str] = False
        self.reset_instead_of: Union[bool, str] = False
        self.delay = 0.0
        self.login_delay = 0.0
        self.drip_result = 0.0
        # Time limits that keep a silent or stuck peer from holding a thread forever.
        self.idle_timeout = 600.0
        self.io_timeout = 30.0
        # Observations.
        self.requests: list[Request] = []
        self.logins: list[LoginRecord] = []
        self.connection_log: list[ConnectionRecord] = []
        self.attentions = 0
        self._opened = 0
        self._closed = 0
        self._cond = threading.Condition()
        self._sock: Optional[socket.socket] = None
        self._thread: Optional[threading.Thread] = None
        self._stopping = threading.Event()
        self._conns: dict[int, "_Connection"] = {}
        self._threads: list[threading.Thread] = []
        if models_dir is not None:
            self.load_models(models_dir)

    def __repr__(self) -> str:
        return f"TdsServer(host={self.host!r}, port={self.port}, user={self.user!r})"

    # table -------------------------------------------------------------------
    def load_models(self, directory: Union[str, os.PathLike]) -> None:
        """Adds one row per <id>.json file of `directory`, in file-name order."""
        for path in sorted(pathlib.Path(directory).glob("*.json")):
            self.add_model(path.stem, path.read_bytes().decode("utf-8"))

    def add_model(self, model_id: str, text: Optional[str]) -> None:
        """Appends a row; a second row with the same id comes after the first."""
        with self.engine.lock:
            self.engine.table.rows.append([str(model_id), text])

    @property
    def models(self) -> list[tuple[str, Optional[str]]]:
        with self.engine.lock:
            return [(r[0], r[1]) for r in self.engine.table.rows]

    # lifecycle ----------------------------------------------------------------
    def start(self) -> "TdsServer":
        if self._sock is not None:
            raise RuntimeError("server already started")
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((self.host, self._requested_port))
        sock.listen(64)
        sock.settimeout(0.2)
        self._sock = sock
        self._stopping.clear()
        self._thread = threading.Thread(target=self._accept_loop, name="tds-accept", daemon=True)
        self._thread.start()
        return self

    @property
    def port(self) -> int:
        return self._sock.getsockname()[1] if self._sock is not None else self._requested_port

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"

    def stop(self, timeout: float = 5.0) -> None:
        if self._sock is None:
            return
        self._stopping.set()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)  # wakes the accept loop at once
        except OSError:
            pass
        if self._thread is not None:
            self._thread.join(timeout)
        try:
            self._sock.close()
        except OSError:
            pass
        with self._cond:
            conns = list(self._conns.values())
        for c in conns:
            c.abort()
        deadline = time.monotonic() + timeout
        for t in list(self._threads):
            t.join(max(0.0, deadline - time.monotonic()))
        self._sock = None

    def __enter__(self) -> "TdsServer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    # observations ---------------------------------------------------------------
    @property
    def connections_opened(self) -> int:
        with self._cond:
            return self._opened

    @property
    def connections_closed(self) -> int:
        with self._cond:
            return self._closed

    @property
    def open_connections(self) -> int:
        with self._cond:
            return self._opened - self._closed

    def wait_closed(self, timeout: float = 5.0) -> bool:
        """Waits until every connection opened so far has closed; True if they all did."""
        with self._cond:
            return self._cond.wait_for(lambda: self._opened == self._closed, timeout)

    def wait_opened(self, n: int, timeout: float = 5.0) -> bool:
        with self._cond:
            return self._cond.wait_for(lambda: self._opened >= n, timeout)

    @property
    def transactions_committed(self) -> int:
        return self.engine.commits

    @property
    def transactions_rolled_back(self) -> int:
        return self.engine.rollbacks

    @property
    def statements(self) -> list[str]:
        """The statement texts of all batches and RPCs, in arrival order."""
        with self._cond:
            return [r.text for r in self.requests if r.kind in ("batch", "rpc")]

    def clear_log(self) -> None:
        with self._cond:
            self.requests.clear()
            self.logins.clear()
            self.connection_log.clear()

    def encryption_answer(self, client: int) -> int:
        """The pre-login ENCRYPT_* answer to a client that offered `client`."""
        mode = self.encryption
        if mode == "not_supported" or self._tls_context is None:
            return P.ENCRYPT_NOT_SUP
        wants_all = client in (P.ENCRYPT_ON, P.ENCRYPT_REQ)
        if mode == "required":
            return P.ENCRYPT_ON if wants_all else P.ENCRYPT_REQ
        if client == P.ENCRYPT_NOT_SUP:
            return P.ENCRYPT_NOT_SUP
        if mode == "on" or wants_all:
            return P.ENCRYPT_ON
        return P.ENCRYPT_OFF

    def _log(self, item: Any) -> None:
        with self._cond:
            (self.logins if isinstance(item, LoginRecord) else self.requests).append(item)

    # accepting -----------------------------------------------------------------
    def _accept_loop(self) -> None:
        while not self._stopping.is_set():
            try:
                sock, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                if self._stopping.is_set():
                    return
                time.sleep(0.05)
                continue
            with self._cond:
                self._opened += 1
                number = self._opened
                conn = _Connection(self, sock, number)
                self._conns[number] = conn
                self.connection_log.append(conn.record)
                t = threading.Thread(target=conn.run, name=f"tds-conn-{number}", daemon=True)
                self._threads = [x for x in self._threads if x.is_alive()] + [t]
            t.start()

    def _connection_closed(self, number: int) -> None:
        with self._cond:
            self._conns.pop(number, None)
            self._closed += 1
            self._cond.notify_all()


class _Connection:
    """One client connection, served on its own thread."""

    def __init__(self, server: TdsServer, sock: socket.socket, number: int):
        self.server = server
        self.sock = sock
        self.number = number
        self.version = P.TDS74
        self.packet_size = 4096
        self.packet_id = 1
        self.session = Session(spid=51 + number % 30000, abandoned=self._gone)
        self.prepared: dict[int, tuple[str, str]] = {}
        self._aborted = False
        self.record = ConnectionRecord(number)
        self._rbuf = bytearray()  # received (and decrypted) bytes not yet taken
        self._eof = False
        self._tls: Optional[ssl.SSLObject] = None
        self._tls_in = ssl.MemoryBIO()
        self._tls_out = ssl.MemoryBIO()

    def abort(self) -> None:
        self._aborted = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _gone(self) -> bool:
        """True once the server stops or the client has closed its end (a session waiting for
        a lock then stops waiting)."""
        if self.server._stopping.is_set() or self._aborted or self._eof:
            return True
        try:
            # A socket with a time-out would wait in recv for data first; select does not.
            readable, _, _ = select.select([self.sock], [], [], 0)
            return bool(readable) and self.sock.recv(1, socket.MSG_PEEK) == b""
        except (OSError, ValueError):
            return True

    # lifecycle -------------------------------------------------------------
    def run(self) -> None:
        # NUMERIC(38) needs more digits than the default context keeps.
        decimal.setcontext(decimal.Context(prec=80))
        try:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.sock.settimeout(self.server.io_timeout)
            self._serve()
        except (_Closed, OSError, P.ProtocolError, LockWaitAbandoned):
            pass
        finally:
            self.server.engine.disconnect(self.session)
            try:
                self.sock.close()
            except OSError:
                pass
            self.server._connection_closed(self.number)

    def _serve(self) -> None:
        rec = self.record
        ptype, _, data = self.read_message(self.server.io_timeout)
        answer = P.ENCRYPT_NOT_SUP
        if ptype == P.PKT_PRELOGIN:
            offered = P.parse_prelogin(data).get(P.PL_ENCRYPTION, b"")
            rec.client_encryption = offered[0] if offered else P.ENCRYPT_NOT_SUP
            answer = self.server.encryption_answer(rec.client_encryption)
            rec.answer = answer
            self.send(P.build_prelogin(PROGRAM_VERSION, answer), P.PKT_REPLY)
            if answer != P.ENCRYPT_NOT_SUP:
                self._handshake()
            ptype, _, data = self.read_message(self.server.io_timeout)
        if ptype != P.PKT_LOGIN7:
            return
        rec.login_received = True
        rec.login_encrypted = self._tls is not None
        if answer == P.ENCRYPT_OFF:
            # Only the login was to be encrypted; the client continues in the clear.
            self._tls = None
        rec.session_encrypted = self._tls is not None
        if not self.login(data):
            return
        while True:
            ptype, status, data = self.read_message(self.server.idle_timeout)
            if status & P.ST_IGNORE:
                continue
            if status & (P.ST_RESET | P.ST_RESET_SKIPTRAN):
                self._reset()
            if ptype == P.PKT_ATTENTION:
                self.send(self._attention_done())
            elif ptype == P.PKT_SQL_BATCH:
                self.sql_batch(data)
            elif ptype == P.PKT_RPC:
                self.rpc(data)
            elif ptype == P.PKT_TRANSACTION:
                self.transaction(data)
            else:
                self.send_events_error(SqlError(0, 20, f"Unsupported request type {ptype}."))

    def _reset(self) -> None:
        self.server.engine.disconnect(self.session)
        db, login, spid = self.session.database, self.session.login, self.session.spid
        textsize = self.session.textsize
        self.session = Session(database=db, login=login, spid=spid, textsize=textsize,
                               abandoned=self._gone)

    # TLS -------------------------------------------------------------------
    def _handshake(self) -> None:
        """Runs the server side of the TLS handshake, whose records travel inside pre-login
        packets; afterwards everything goes as TLS records straight over the socket."""
        tls = self.server._tls_context.wrap_bio(self._tls_in, self._tls_out, server_side=True)
        while True:
            try:
                tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            except ssl.SSLError as e:
                self.record.tls_error = e.reason or str(e)
                out = self._tls_out.read()
                if out:
                    self.send(out, P.PKT_PRELOGIN)
                raise _Closed() from None
            out = self._tls_out.read()
            if out:
                self.send(out, P.PKT_PRELOGIN)
            if done:
                break
            try:
                ptype, _, data = self.read_message(self.server.io_timeout)
            except _Closed:
                self.record.tls_error = "the client closed the connection during the handshake"
                raise
            if ptype != P.PKT_PRELOGIN:
                self.record.tls_error = f"the client sent a packet of type {ptype} instead of its handshake"
                if ptype == P.PKT_LOGIN7:
                    self.record.login_received = True
                raise _Closed()
            self._tls_in.write(data)
        self.record.tls_version = tls.version()
        self._tls = tls

    def _take_decrypted(self) -> None:
        while True:
            try:
                chunk = self._tls.read(65536)
            except ssl.SSLWantReadError:
                return
            except (ssl.SSLZeroReturnError, ssl.SSLError):
                self._eof = True
                return
            if not chunk:
                self._eof = True
                return
            self._rbuf += chunk

    # reading ---------------------------------------------------------------
    def _receive(self) -> None:
        """Takes what the socket has (it must be readable) into the read buffer."""
        raw = self.sock.recv(65536)
        if not raw:
            self._eof = True
            return
        keep = RAW_KEEP - len(self.record.raw)
        if keep > 0:
            self.record.raw += raw[:keep]
        if self._tls is None:
            self._rbuf += raw
        else:
            self._tls_in.write(raw)
            self._take_decrypted()

    def _receive_nowait(self) -> None:
        """Takes what has already arrived, without waiting."""
        if self._eof:
            return
        try:
            r, _, _ = select.select([self.sock], [], [], 0)
            if r:
                self._receive()
        except OSError:
            self._eof = True

    def _wait_readable(self, timeout: float) -> None:
        deadline = time.monotonic() + timeout
        while True:
            if self.server._stopping.is_set() or self._aborted:
                raise _Closed()
            left = deadline - time.monotonic()
            if left <= 0:
                raise _Closed()
            r, _, _ = select.select([self.sock], [], [], min(left, 0.25))
            if r:
                return

    def _recv_exact(self, n: int, timeout: float) -> bytes:
        while len(self._rbuf) < n:
            if self._eof:
                raise _Closed()
            self._wait_readable(timeout)
            self._receive()
            if self._rbuf:
                timeout = self.server.io_timeout  # the rest of a started packet must come soon
        out = bytes(self._rbuf[:n])
        del self._rbuf[:n]
        return out

    def read_message(self, timeout: float) -> tuple[int, int, bytes]:
        """Reads packets up to the end of one message; returns (type, status, body)."""
        body = bytearray()
        first_type = None
        status = 0
        while True:
            head = self._recv_exact(8, timeout)
            ptype, pstatus, length = struct.unpack(">BBH", head[:4])
            if length < 8:
                raise P.ProtocolError("packet length below header size")
            data = self._recv_exact(length - 8, self.server.io_timeout) if length > 8 else b""
            if first_type is None:
                first_type = ptype
                status = pstatus
            elif ptype == P.PKT_ATTENTION:
                # The client gave up on a request it had not finished sending.
                return ptype, pstatus, b""
            body += data
            if len(body) > MAX_MESSAGE:
                raise P.ProtocolError("message too large")
            if pstatus & P.ST_EOM:
                return first_type, status | (pstatus & P.ST_IGNORE), bytes(body)
            timeout = self.server.io_timeout

    def _attention_pending(self) -> bool:
        """True (and consumes it) if the client's next packet is an attention."""
        if len(self._rbuf) < 8:
            self._receive_nowait()
        head = bytes(self._rbuf[:8])
        if len(head) < 8 or head[0] != P.PKT_ATTENTION:
            return False
        length = struct.unpack(">H", head[2:4])[0]
        self._recv_exact(max(length, 8), self.server.io_timeout)
        return True

    # writing ---------------------------------------------------------------
    def send(self, payload: bytes, ptype: int = P.PKT_REPLY, eom: bool = True) -> None:
        size = self.packet_size - 8
        view = memoryview(payload)
        pos = 0
        while True:
            part = view[pos:pos + size]
            pos += len(part)
            last = pos >= len(payload)
            status = P.ST_EOM if (last and eom) else 0
            head = struct.pack(">BBHHBB", ptype, status, 8 + len(part), self.session.spid,
                               self.packet_id, 0)
            self.packet_id = (self.packet_id + 1) % 256
            self._write(head + part)
            if last:
                return

    def _write(self, data: bytes) -> None:
        if self._tls is None:
            self.sock.sendall(data)
            return
        self._tls.write(data)
        self.sock.sendall(self._tls_out.read())

    def _attention_done(self) -> bytes:
        """Counts an attention and gives the DONE that acknowledges it."""
        with self.server._cond:
            self.server.attentions += 1
        return P.done_token(P.TOK_DONE, P.DONE_ATTN, 0, 0, self.version)

    def respond(self, chunks: list[tuple[str, bytes]], text: str) -> None:
        """Sends a response made of token chunks, honouring the drop switch and attentions."""
        if self.server.drip_result > 0 and any(k == "meta" for k, _ in chunks):
            self._send_dripped(b"".join(d for _, d in chunks), self.server.drip_result)
        reset = self.server.reset_instead_of
        if reset is True or isinstance(reset, str) and reset and reset.lower() in text.lower():
            self._send_reset()
        drop = self.server.drop_mid_result
        if drop and (drop is True and any(k == "meta" for k, _ in chunks)
                     or isinstance(drop, str) and drop.lower() in text.lower()):
            self._send_cut(chunks)
        buf = bytearray()
        limit = self.packet_size - 8
        for kind, data in chunks:
            if self._attention_pending():
                # Cut at a token boundary: the client throws away everything up to this DONE.
                self.send(bytes(buf) + self._attention_done())
                return
            buf += data
            if len(buf) > limit:
                cut = len(buf) - len(buf) % limit
                if cut == len(buf):
                    cut -= limit
                self.send(bytes(buf[:cut]), eom=False)
                del buf[:cut]
        self.send(bytes(buf))

    def _send_dripped(self, payload: bytes, interval: float) -> None:
        """Sends one packet of `payload` a byte at a time until it is out or the client goes."""
        head = struct.pack(">BBHHBB", P.PKT_REPLY, P.ST_EOM, 8 + len(payload), self.session.spid,
                           self.packet_id, 0)
        for b in head + payload:
            if self.server._stopping.is_set() or self._aborted:
                raise _Closed()
            r, _, _ = select.select([self.sock], [], [], interval)
            if r:
                self._receive()
                if self._eof:
                    raise _Closed()
                self._rbuf.clear()  # an attention, unheeded
            # Inside TLS each byte goes as a record of its own, so it too arrives a byte at a time.
            self._write(bytes([b]))
        self.abort()
        raise _Closed()

    def _send_reset(self) -> None:
        """Resets the connection (TCP RST) where the answer was due."""
        self._aborted = True
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.sock.close()
        raise _Closed()

    def _send_cut(self, chunks: list[tuple[str, bytes]]) -> None:
        out = bytearray()
        if any(k == "meta" for k, _ in chunks):
            for kind, data in chunks:
                if kind == "row":
                    out += data[:max(1, len(data) // 2)]
                    break
                out += data
                if kind == "meta" and not any(k == "row" for k, _ in chunks):
                    break
        else:
            whole = b"".join(d for _, d in chunks)
            out += whole[:max(1, len(whole) // 2)]
        try:
            self.send(bytes(out), eom=False)
        finally:
            self.abort()
        raise _Closed()

    def _delay(self) -> bool:
        """Waits the configured delay; False if the client sent an attention meanwhile."""
        delay = self.server.delay
        if delay <= 0:
            return True
        deadline = time.monotonic() + delay
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return True
            if self.server._stopping.is_set() or self._aborted:
                raise _Closed()
            if not self._rbuf and not self._eof:
                r, _, _ = select.select([self.sock], [], [], min(left, 0.05))
                if r:
                    self._receive()
            if self._attention_pending():
                self.send(self._attention_done())
                return False
            if self._eof and not self._rbuf:
                raise _Closed()
            if self._rbuf:
                time.sleep(min(left, 0.05))

    # login -----------------------------------------------------------------
    def login(self, data: bytes) -> bool:
        srv = self.server
        lg = P.parse_login7(data)
        if srv.login_delay > 0:
            end = time.monotonic() + srv.login_delay
            while time.monotonic() < end:
                if srv._stopping.is_set() or self._aborted:
                    raise _Closed()
                time.sleep(0.02)
        if lg.tds_version < P.TDS71:
            self.version = P.TDS71
            self._refuse(18456, 14, f"Login failed for user '{lg.username}'. The client's protocol version is not supported.")
            return False
        self.version = min(lg.tds_version, P.TDS74) if lg.tds_version <= 0x7FFFFFFF else P.TDS74
        if lg.packet_size:
            self.packet_size = max(512, min(lg.packet_size, 32767))
        ok = (not srv.refuse_login and not lg.sspi
              and lg.username.casefold() == srv.user.casefold()
              and hmac.compare_digest(lg.password.encode("utf-8"), srv.password.encode("utf-8")))
        srv._log(LoginRecord(self.number, lg.username, lg.database, lg.appname, lg.library,
                             lg.tds_version, ok))
        if not ok:
            self._refuse(18456, 14, f"Login failed for user '{lg.username}'.")
            return False
        database = lg.database or "master"
        match = [d for d in DATABASES if d.lower() == database.lower()]
        if not match:
            self._refuse(4060, 11, f'Cannot open database "{database}" requested by the login. The login failed.')
            return False
        s = self.session
        s.database = match[0]
        s.login = lg.username
        # An ODBC login gets an unlimited TEXTSIZE from the start; others get the default.
        s.textsize = UNLIMITED if lg.option_flags2 & 0x02 else DEFAULT_TEXTSIZE
        v = self.version
        tokens = [
            P.envchange_text(P.ENV_DATABASE, s.database, "master"),
            P.message_token(P.TOK_INFO, 5701, 2, 0, f"Changed database context to '{s.database}'.",
                            SERVER_NAME, "", 1, v),
            P.envchange_token(P.ENV_COLLATION, P.b_varbyte(P.COLLATION), b"\x00"),
            P.envchange_text(P.ENV_LANGUAGE, "us_english", ""),
            P.message_token(P.TOK_INFO, 5703, 1, 0, "Changed language setting to us_english.",
                            SERVER_NAME, "", 1, v),
            P.loginack_token(v, PROGRAM_NAME, PROGRAM_VERSION),
            P.envchange_text(P.ENV_PACKETSIZE, str(self.packet_size), str(self.packet_size)),
        ]
        if v >= P.TDS74 and len(data) > 27 and data[27] & 0x10:
            tokens.append(b"\xae\xff")  # FEATUREEXTACK: no optional feature taken up
        tokens.append(P.done_token(P.TOK_DONE, P.DONE_FINAL, 0, 0, v))
        self.send(b"".join(tokens))
        return True

    def _refuse(self, number: int, severity: int, text: str) -> None:
        payload = (P.message_token(P.TOK_ERROR, number, 1, severity, text, SERVER_NAME, "", 1,
                                   self.version)
                   + P.done_token(P.TOK_DONE, P.DONE_ERROR, 0, 0, self.version))
        self.send(payload)

    # requests --------------------------------------------------------------
    def _skip_headers(self, r: P.Reader) -> None:
        if self.version >= P.TDS72 and r.remaining() >= 4:
            total = struct.unpack("<I", r.data[r.pos:r.pos + 4])[0]
            if 4 <= total <= r.remaining():
                r.pos += total

    def sql_batch(self, data: bytes) -> None:
        r = P.Reader(data)
        self._skip_headers(r)
        text = r.take(r.remaining()).decode("utf-16-le", "replace")
        self.server._log(Request("batch", text, connection=self.number))
        if not self._delay():
            return
        events = self.server.engine.run(self.session, text)
        self.respond(self.encode(events, in_proc=False), text)

    def send_events_error(self, e: SqlError) -> None:
        events = [Message(e.number, e.severity, e.message, e.state), Done(0, error=True)]
        self.respond(self.encode(events, in_proc=False), "")

    def transaction(self, data: bytes) -> None:
        r = P.Reader(data)
        self._skip_headers(r)
        kind = r.u16()
        names = {5: "BEGIN", 7: "COMMIT", 8: "ROLLBACK", 9: "SAVE"}
        self.server._log(Request("tm", names.get(kind, str(kind)), connection=self.number))
        eng, s = self.server.engine, self.session
        events: list = []
        try:
            if kind == 5:
                eng.begin(s, events)
            elif kind in (7, 8):
                r.b_varchar()
                again = r.remaining() and r.u8() & 0x01
                (eng.commit if kind == 7 else eng.rollback)(s, events)
                if again:
                    eng.begin(s, events)
            elif kind != 9:
                raise SqlError(0, 16, f"Unsupported transaction request {kind}.")
        except SqlError as e:
            events += [Message(e.number, e.severity, e.message, e.state), Done(0, error=True)]
        # Named for `drop_mid_result`: "COMMIT" cuts the connection once the commit is done.
        self.respond(self.encode(events, in_proc=False), names.get(kind, ""))

    def rpc(self, data: bytes) -> None:
        try:
            calls = self._parse_rpc(data)
        except P.ProtocolError as e:
            # The whole message is in; answer it and go on with the next one.
            self.server._log(Request("rpc", "", connection=self.number))
            self.send_events_error(SqlError(8016, 16, "The incoming tabular data stream (TDS) "
                                            f"remote procedure call (RPC) protocol stream is incorrect. {e}"))
            return
        if not self._delay():
            return
        chunks: list[tuple[str, bytes]] = []
        texts = []
        for i, (proc, params) in enumerate(calls):
            part, text = self._run_proc(proc, params, last=(i == len(calls) - 1))
            chunks += part
            texts.append(text)
        self.respond(chunks, "\n".join(texts))

    def _parse_rpc(self, data: bytes) -> list:
        r = P.Reader(data)
        self._skip_headers(r)
        calls = []
        separators = (0xFF, 0xFE) if self.version >= P.TDS72 else (0x80,)
        while r.remaining():
            n = r.u16()
            proc = PROC_NAMES.get(r.u16(), "?") if n == 0xFFFF else r.take(2 * n).decode("utf-16-le", "replace")
            r.u16()  # option flags
            params = []
            while r.remaining() and r.data[r.pos] not in separators:
                name = r.b_varchar()
                status = r.u8()
                wire = P.read_type_info(r)
                sqltype, value = P.read_value(r, wire)
                params.append((name, sqltype, value, bool(status & 0x01)))
            calls.append((proc, params))
            if r.remaining():
                r.u8()
        return calls

    def _run_proc(self, proc: str, params: list, last: bool) -> tuple[list[tuple[str, bytes]], str]:
        short = proc.split(".")[-1].strip("[]").lower()
        values = [(n, t, v) for n, t, v, _ in params]
        stmt, decl, binds, handle_out = "", None, values, None
        events: list = []
        error: Optional[SqlError] = None
        try:
            if short == "sp_executesql":
                if not values:
                    raise SqlError(201, 16, "Procedure or function 'sp_executesql' expects parameter '@statement', which was not supplied.")
                stmt = _text(values[0])
                decl = _text(values[1]) if len(values) > 1 else None
                binds = values[2:]
            elif short in ("sp_prepexec", "sp_prepare"):
                if len(values) < 3:
                    raise SqlError(201, 16, f"Procedure or function '{short}' expects parameter '@stmt', which was not supplied.")
                decl, stmt = _text(values[1]), _text(values[2])
                binds = values[3:] if short == "sp_prepexec" else []
                handle_out = len(self.prepared) + 1
                while handle_out in self.prepared:
                    handle_out += 1
                self.prepared[handle_out] = (stmt, decl)
            elif short == "sp_execute":
                handle = values[0][2] if values else None
                if handle not in self.prepared:
                    raise SqlError(8179, 16, f"Could not find prepared statement with handle {handle}.")
                stmt, decl = self.prepared[handle]
                binds = values[1:]
            elif short == "sp_unprepare":
                if values:
                    self.prepared.pop(values[0][2], None)
                binds = []
            else:
                raise SqlError(2812, 16, f"Could not find stored procedure '{proc}'.")
        except SqlError as e:
            error = e
        self._log_rpc(short if short in PROC_NAMES.values() else proc, stmt, decl, binds)
        if error is None and stmt and short != "sp_prepare":
            try:
                bound = self._bind(stmt, decl, binds)
            except SqlError as e:
                error = e
            else:
                events = self.server.engine.run(self.session, stmt, bound)
        if error is not None:
            events.append(Message(error.number, error.severity, error.message, error.state))
        failed = any(isinstance(e, Message) and e.is_error for e in events)
        chunks = self.encode(events, in_proc=True)
        if not failed:
            chunks.append(("other", P.returnstatus_token(0)))
            if handle_out is not None:
                codec = P.ColumnCodec(P.Column("", P.SqlType("int")), self.version)
                chunks.append(("other", P.returnvalue_token(0, "", codec, handle_out,
                                                            self.session.textsize)))
        status = (P.DONE_ERROR if failed else 0) | (0 if last else P.DONE_MORE)
        chunks.append(("other", P.done_token(P.TOK_DONEPROC, status, 0xE0, 0, self.version)))
        return chunks, stmt

    def _log_rpc(self, proc: str, stmt: str, decl: Optional[str], binds: list) -> None:
        try:
            decls = split_declarations(decl or "")
        except SqlError:
            decls = []
        params = []
        for i, (n, t, v) in enumerate(binds):
            d = decls[i] if i < len(decls) else None
            name = n or (d[0] if d else "")
            params.append(LoggedParam(name, str(t), v, str(d[1]) if d else None))
        self.server._log(Request("rpc", stmt, proc, params, decl, self.number))

    def _bind(self, stmt: str, decl: Optional[str], binds: list) -> dict:
        decls = split_declarations(decl or "")
        bound: dict[str, tuple] = {}
        by_name = {d[0].lower(): d for d in decls}
        for i, (n, t, v) in enumerate(binds):
            if n:
                d = by_name.get(n.lower())
                if d is None:
                    raise SqlError(8145, 16, f"{n} is not a parameter for procedure sp_executesql.")
            else:
                if i >= len(decls):
                    raise SqlError(8144, 16, "Procedure or function sp_executesql has too many arguments specified.")
                d = decls[i]
            bound[d[0].lower()] = (d[1], convert(v, t, d[1]))
        for name, t, _ in decls:
            if name.lower() not in bound:
                raise SqlError(8178, 16, f"The parameterized query '({decl}){stmt[:60]}' expects the parameter '{name}', which was not supplied.")
        return bound

    # encoding --------------------------------------------------------------
    def encode(self, events: list, in_proc: bool) -> list[tuple[str, bytes]]:
        v = self.version
        items = list(events)
        if not in_proc and (not items or not isinstance(items[-1], Done)):
            items.append(Done(0))
        last_done = max((i for i, e in enumerate(items) if isinstance(e, Done)), default=-1)
        chunks: list[tuple[str, bytes]] = []
        textsize = self.session.textsize
        for i, e in enumerate(items):
            if isinstance(e, Result):
                codecs = [P.ColumnCodec(c, v) for c in e.columns]
                chunks.append(("meta", P.colmetadata_token(codecs)))
                for row in e.rows:
                    chunks.append(("row", P.row_token(codecs, row, textsize)))
            elif isinstance(e, Done):
                status = (P.DONE_COUNT if e.count is not None else 0) | (P.DONE_ERROR if e.error else 0)
                if in_proc or i != last_done:
                    status |= P.DONE_MORE
                tok = P.TOK_DONEINPROC if in_proc else P.TOK_DONE
                chunks.append(("other", P.done_token(tok, status, e.cmd, e.count or 0, v)))
            elif isinstance(e, Message):
                tok = P.TOK_ERROR if e.is_error else P.TOK_INFO
                chunks.append(("other", P.message_token(tok, e.number, e.state, e.severity, e.text,
                                                        SERVER_NAME, "", e.line, v)))
            elif isinstance(e, EnvChange):
                if e.kind == "database":
                    chunks.append(("other", P.envchange_text(P.ENV_DATABASE, e.new, e.old)))
                elif v >= P.TDS72:
                    kind = {"begin": P.ENV_BEGINTRAN, "commit": P.ENV_COMMITTRAN,
                            "rollback": P.ENV_ROLLBACKTRAN}[e.kind]
                    new = P.b_varbyte(e.new) if e.new else b"\x00"
                    old = P.b_varbyte(e.old) if e.old else b"\x00"
                    chunks.append(("other", P.envchange_token(kind, new, old)))
        return chunks


def _text(p: tuple) -> str:
    v = p[2]
    if v is None:
        return ""
    return v if isinstance(v, str) else bytes(v).decode("utf-16-le", "replace")


# --------------------------------------------------------------------------- command line

def main(argv: Optional[list[str]] = None) -> int:
    ap = argparse.ArgumentParser(description="SQL Server stand-in on loopback")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0 picks a free port")
    ap.add_argument("--user", default="sa")
    ap.add_argument("--password-env", required=True,
                    help="name of the environment variable that holds the password")
    ap.add_argument("--models", help="directory of <id>.json model documents")
    ap.add_argument("--tls-cert", help="PEM certificate the server presents (with --tls-key)")
    ap.add_argument("--tls-key", help="PEM private key of --tls-cert")
    ap.add_argument("--encryption", choices=ENCRYPTION_MODES,
                    help="what the server accepts (default: off with a certificate, else not_supported)")
    args = ap.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        print("tds_server: --tls-cert and --tls-key go together", file=sys.stderr)
        return 2
    password = os.environ.get(args.password_env)
    if not password:
        print(f"tds_server: environment variable {args.password_env} is not set", file=sys.stderr)
        return 2
    # Many clients at once wait on each other's turn at the GIL; a short switch interval keeps
    # the stand-in's answer times close to one client's when a batch logs in from every core.
    sys.setswitchinterval(0.0005)
    tls = (args.tls_cert, args.tls_key) if args.tls_cert else None
    srv = TdsServer(args.host, args.port, args.user, password, args.models, tls=tls,
                    encryption=args.encryption)
    srv.start()
    print(srv.port, flush=True)
    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass
    srv.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
