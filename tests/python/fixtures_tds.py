"""Fixtures around the SQL Server stand-in (devstack/tds_server.py)."""
import pathlib
import secrets

import pytest

from tds_server import TdsServer

MODELS_DIR = pathlib.Path(__file__).resolve().parents[2] / "devstack" / "fixtures" / "models"
DB_USER = "sa"


@pytest.fixture
def tds_server():
    """A fresh stand-in per test, loaded with devstack/fixtures/models, on a free port.

    The password is made up per server (`tds_server.password`); switches, counters and the
    request log start clean.
    """
    srv = TdsServer(user=DB_USER, password=secrets.token_urlsafe(12), models_dir=MODELS_DIR)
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
