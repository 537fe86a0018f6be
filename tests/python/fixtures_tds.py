"""Fixtures around the SQL Server stand-in (devstack/tds_server.py).

The stand-in speaks TLS with a certificate for localhost and 127.0.0.1 from a CA made for this
run, and every test runs with QUORVEL_DB_CA_FILE pointing at that CA, so the client's default
(encryption required, certificate verified) is what the tests exercise.
"""
import atexit
import pathlib
import secrets
import shutil
import tempfile

import pytest

from tds_server import TdsServer
from tls_certs import TestPki

MODELS_DIR = pathlib.Path(__file__).resolve().parents[2] / "devstack" / "fixtures" / "models"
DB_USER = "sa"

_pki = None


def test_pki() -> TestPki:
    """The run's CA (made on first use, removed at exit)."""
    global _pki
    if _pki is None:
        directory = tempfile.mkdtemp(prefix="quorvel-test-pki-")
        atexit.register(shutil.rmtree, directory, True)
        _pki = TestPki(directory)
        _pki.standin = _pki.server_cert(["localhost", "127.0.0.1"])
    return _pki


test_pki.__test__ = False


def standin_tls():
    """(certificate, key) for a stand-in on loopback, signed by the run's CA."""
    return test_pki().standin


@pytest.fixture(scope="session", autouse=True)
def driver_settings_made():
    """The process keeps two descriptors for the driver's settings, in memory, from its first
    connection on (the settings file and the CA copy): made here, before any test counts the
    descriptors that its calls leave."""
    import socket

    import quorvel

    with socket.socket() as s:  # a port nothing listens on: the connect is refused at once
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("QUORVEL_DB_CA_FILE", str(test_pki().ca_file))
        mp.setenv("QUORVEL_DB_LOGIN_TIMEOUT", "5")
        with pytest.raises(quorvel.OperationalError):
            quorvel.MSSQL(f"127.0.0.1:{port}", DB_USER, "unused", "alert").ExecQuery("SELECT 1")


@pytest.fixture(autouse=True)
def db_tls_env(monkeypatch):
    """The client's own encryption defaults, with the run's CA as the trusted one."""
    monkeypatch.setenv("QUORVEL_DB_CA_FILE", str(test_pki().ca_file))
    monkeypatch.delenv("QUORVEL_DB_ENCRYPT", raising=False)
    monkeypatch.delenv("QUORVEL_DB_TRUST_SERVER_CERTIFICATE", raising=False)


@pytest.fixture
def tds_server():
    """A fresh stand-in per test, loaded with devstack/fixtures/models, on a free port, with TLS.

    The password is made up per server (`tds_server.password`); switches, counters and the
    request log start clean.
    """
    srv = TdsServer(user=DB_USER, password=secrets.token_urlsafe(12), models_dir=MODELS_DIR,
                    tls=standin_tls())
    srv.start()
    try:
        yield srv
    finally:
        srv.stop()


@pytest.fixture
def db_env(tds_server, monkeypatch):
    """Points the model-store settings at the stand-in; yields the server."""
    monkeypatch.setenv("QUORVEL_DB_HOST", f"127.0.0.1:{tds_server.port}")
    monkeypatch.setenv("QUORVEL_DB_USER", tds_server.user)
    monkeypatch.setenv("QUORVEL_DB_PASSWORD", tds_server.password)
    monkeypatch.setenv("QUORVEL_DB_NAME", "alert")
    return tds_server
