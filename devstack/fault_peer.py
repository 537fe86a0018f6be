"""A TCP peer that misbehaves on purpose, for testing that clients neither hang nor leak.

Modes (each connection is served on its own thread, after reading nothing or whatever the
client sends):

- ``deaf``: accepts and never sends a byte; keeps the connection open until the client goes.
- ``garbage``: sends bytes that are no protocol's answer, then stays open and silent.
- ``drip``: sends `prefix`, then one byte every `drip_interval` seconds, for ever.
- ``cutoff``: sends `prefix` (the start of a packet) and closes mid-packet.
- ``huge``: sends `prefix`, then `huge_bytes` of filler as fast as the client reads.
- ``endless``: sends `prefix`, then filler as fast as the client reads, until the client goes.

`prefix` is what makes the client believe an answer has begun: a TDS packet header that
announces more than follows, or an HTTP status line and headers. Observations:
`connections_opened`, `connections_closed` (the client has closed its end or the peer's
mode ended), `open_connections`, `wait_closed(timeout)`.

    with FaultPeer("drip", prefix=b"HTTP/1.1 200 OK\\r\\n") as peer:
        ...  # point a client at peer.address
"""
from __future__ import annotations

import os
import select
import socket
import threading
import time

MODES = ("deaf", "garbage", "drip", "cutoff", "huge", "endless")

# A TDS reply packet (type 4) announcing 4096 bytes, followed by none of them.
TDS_PARTIAL_PACKET = bytes([0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00]) + b"\x00" * 8
# A TDS reply header that announces a full packet and keeps saying "more follows".
TDS_ENDLESS_HEADER = bytes([0x04, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00])
HTTP_PARTIAL_ANSWER = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{\"a\": "
# A header line that never ends, for the huge mode.
HTTP_ENDLESS_HEADER = b"HTTP/1.1 200 OK\r\nX-Filler: "
# The start of an answer whose body runs until the connection closes, for the endless mode.
HTTP_OPEN_BODY = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n[\"[[0, "


class FaultPeer:
    def __init__(self, mode: str, prefix: bytes = b"", host: str = "127.0.0.1",
                 drip_interval: float = 0.3, huge_bytes: int = 64 << 20, filler: bytes = b"A"):
        if mode not in MODES:
            raise ValueError(f"mode must be one of {MODES}, not {mode!r}")
        self.mode = mode
        self.prefix = prefix
        self.drip_interval = drip_interval
        self.huge_bytes = huge_bytes
        self.filler = filler
        self._listener = socket.create_server((host, 0), backlog=16)
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._opened = 0
        self._closed = 0
        self._threads: list[threading.Thread] = []
        self._accepter = threading.Thread(target=self._accept_loop, name=f"fault-peer-{mode}", daemon=True)

    # ---- life --------------------------------------------------------------------------------

    def start(self) -> "FaultPeer":
        self._accepter.start()
        return self

    def stop(self) -> None:
        self._stop.set()
        try:
            self._listener.close()
        except OSError:
            pass
        self._accepter.join(5)
        for t in list(self._threads):
            t.join(5)

    def __enter__(self) -> "FaultPeer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    @property
    def port(self) -> int:
        return self._listener.getsockname()[1]

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"

    # ---- observations -----------------------------------------------------------------------

    @property
    def connections_opened(self) -> int:
        with self._lock:
            return self._opened

    @property
    def connections_closed(self) -> int:
        with self._lock:
            return self._closed

    @property
    def open_connections(self) -> int:
        with self._lock:
            return self._opened - self._closed

    def wait_closed(self, timeout: float = 5.0) -> bool:
        """True once every connection so far has been closed."""
        end = time.monotonic() + timeout
        with self._changed:
            while self._opened != self._closed:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True

    # ---- serving ----------------------------------------------------------------------------

    def _accept_loop(self) -> None:
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self._listener], [], [], 0.1)
                if not ready:
                    continue
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._opened += 1
            t = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(t)
            t.start()

    def _client_gone(self, conn: socket.socket, timeout: float) -> bool:
        """Waits up to `timeout` for the client's end; reads (and drops) what it sends."""
        ready, _, _ = select.select([conn], [], [], timeout)
        if not ready:
            return False
        try:
            return conn.recv(65536) == b""
        except OSError:
            return True

    def _serve(self, conn: socket.socket) -> None:
        try:
            self._run_mode(conn)
        except OSError:
            pass  # the client went away mid-write
        finally:
            conn.close()
            with self._changed:
                self._closed += 1
                self._changed.notify_all()

    def _idle_until_gone(self, conn: socket.socket) -> None:
        while not self._stop.is_set() and not self._client_gone(conn, 0.1):
            pass

    def _run_mode(self, conn: socket.socket) -> None:
        # Let the client's first message arrive, so that an answer is an answer to it.
        self._client_gone(conn, 0.2)
        if self.mode == "deaf":
            self._idle_until_gone(conn)
        elif self.mode == "garbage":
            conn.sendall(os.urandom(8) + b"\xff\xfe not a protocol \x00\x01" * 8)
            self._idle_until_gone(conn)
        elif self.mode == "drip":
            conn.sendall(self.prefix)
            while not self._stop.is_set():
                if self._client_gone(conn, self.drip_interval):
                    return
                conn.sendall(self.filler[:1])
        elif self.mode == "cutoff":
            conn.sendall(self.prefix)
            time.sleep(0.05)
        elif self.mode in ("huge", "endless"):
            conn.sendall(self.prefix)
            chunk = (self.filler * (65536 // len(self.filler) + 1))[:65536]
            sent = 0
            limit = self.huge_bytes if self.mode == "huge" else float("inf")
            conn.settimeout(0.2)
            while sent < limit and not self._stop.is_set():
                try:
                    sent += conn.send(chunk)
                except socket.timeout:
                    if self._client_gone(conn, 0):
                        return
            self._idle_until_gone(conn)
