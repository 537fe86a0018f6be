"""Encrypted connections to SQL Server, against the stand-in over loopback.

By default the client requires TLS and checks the server's certificate (against
QUORVEL_DB_CA_FILE here: the run's own CA); a failure says why and never sends the password.
"""
import contextlib
import json
import os
import subprocess
import sys
import textwrap

import pytest

import quorvel
import tds_protocol as P
from fixtures_tds import MODELS_DIR, standin_tls, test_pki
from tds_server import TdsServer
from tls_certs import TestPki

PASSWORD = "Tls-S3cret-pw"
MODEL_SQL = "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s"


@pytest.fixture(autouse=True)
def short_timeouts(monkeypatch):
    monkeypatch.setenv("QUORVEL_DB_LOGIN_TIMEOUT", "5")
    monkeypatch.setenv("QUORVEL_DB_TIMEOUT", "10")


@pytest.fixture(scope="module")
def other_ca(tmp_path_factory):
    """A CA nobody asked the client to trust."""
    return TestPki(tmp_path_factory.mktemp("other-ca"), name="unknown CA")


@contextlib.contextmanager
def standin(tls="default", encryption=None):
    tls = standin_tls() if tls == "default" else tls
    with TdsServer(user="sa", password=PASSWORD, models_dir=MODELS_DIR, tls=tls, encryption=encryption) as srv:
        yield srv


def mssql(srv, host="127.0.0.1"):
    return quorvel.MSSQL(f"{host}:{srv.port}", "sa", PASSWORD, "alert")


def password_on_the_wire(srv):
    """Whether the password ever crossed as the login's obfuscated form, readable by anyone."""
    secret = P.encode_password(PASSWORD)
    return any(secret in rec.raw for rec in srv.connection_log)


def expected_model():
    return (MODELS_DIR / "1953.json").read_text(encoding="utf-8")


@pytest.mark.parametrize("tds_version", ["", "7.1", "7.3"])
def test_require_logs_in_over_tls_and_queries(monkeypatch, tds_version):
    monkeypatch.setenv("QUORVEL_TDS_VERSION", tds_version)
    with standin() as srv:
        assert mssql(srv).ExecQuery(MODEL_SQL, ("1953",)) == [(expected_model(),)]
        for k, v in dict(QUORVEL_DB_HOST=f"localhost:{srv.port}", QUORVEL_DB_USER="sa",
                         QUORVEL_DB_PASSWORD=PASSWORD, QUORVEL_DB_NAME="alert").items():
            monkeypatch.setenv(k, v)
        assert quorvel.get_model_by_ID("1953") == json.loads(expected_model())
        assert srv.wait_closed()
    assert len(srv.connection_log) == 2 and all(lg.accepted for lg in srv.logins)
    for rec in srv.connection_log:
        assert (rec.client_encryption, rec.answer) == (P.ENCRYPT_ON, P.ENCRYPT_ON)
        assert rec.tls_version == "TLSv1.2"
        assert rec.login_encrypted and rec.session_encrypted
        # Neither the password nor the statement crossed in a form anyone could read.
        assert "Model_CFG".encode("utf-16-le") not in rec.raw
    assert not password_on_the_wire(srv)


def test_require_against_a_server_without_tls_fails_before_the_login():
    with standin(tls=None) as srv:
        with pytest.raises(quorvel.OperationalError) as e:
            mssql(srv).ExecQuery("SELECT 1")
        assert srv.wait_closed()
        address = srv.address
    text = str(e.value)
    assert "encryption was required" in text and "did not offer it" in text and address in text
    assert "the login was not sent" in text
    assert srv.logins == [] and not any(rec.login_received for rec in srv.connection_log)
    assert not password_on_the_wire(srv)
    assert PASSWORD not in text


@pytest.mark.parametrize("case, fragments", [
    ("wrong host", ["wrong host", "db.example", "'127.0.0.1'"]),
    ("unknown CA", ["unknown CA", "QUORVEL_DB_CA_FILE"]),
    ("expired", ["has expired", "valid until"]),
])
def test_a_certificate_that_fails_verification_says_why_and_no_password_is_sent(case, fragments, other_ca):
    if case == "wrong host":
        tls = test_pki().server_cert(["db.example"])
    elif case == "unknown CA":
        tls = other_ca.server_cert(["localhost", "127.0.0.1"])
    else:
        tls = test_pki().server_cert(["localhost", "127.0.0.1"], expired=True)
    with standin(tls=tls) as srv:
        with pytest.raises(quorvel.OperationalError) as e:
            mssql(srv).ExecQuery("SELECT 1")
        assert srv.wait_closed()
    text = str(e.value)
    for fragment in fragments:
        assert fragment in text, text
    assert "the login was not sent" in text
    assert srv.connection_log and srv.logins == []
    assert not any(rec.login_received for rec in srv.connection_log)
    # The driver gave up in the handshake; the explanation came from a handshake of its own.
    assert srv.connection_log[0].tls_error and srv.connection_log[0].tls_version is None
    assert not password_on_the_wire(srv)


def test_the_system_bundle_is_the_default_and_does_not_know_a_private_ca(monkeypatch):
    monkeypatch.delenv("QUORVEL_DB_CA_FILE")
    with standin() as srv:
        with pytest.raises(quorvel.OperationalError, match="unknown CA.*system's CA bundle.*set QUORVEL_DB_CA_FILE"):
            mssql(srv).ExecQuery("SELECT 1")
    assert srv.logins == [] and not password_on_the_wire(srv)


@pytest.mark.parametrize("setting, server, login_encrypted, session_encrypted", [
    ("request", "not_supported", False, False),  # the server cannot: plain, as asked
    ("request", "off", True, False),             # the server's default: the login only
    ("request", "required", True, True),         # a server that forces it: everything
    ("off", "required", True, True),             # ... even when the client would rather not
    ("require", "off", True, True),
    ("request", "on", True, True),               # a server that encrypts all it can
])
def test_what_each_setting_gets_from_each_kind_of_server(monkeypatch, setting, server, login_encrypted,
                                                         session_encrypted):
    monkeypatch.setenv("QUORVEL_DB_ENCRYPT", setting)
    with standin(tls=None if server == "not_supported" else "default", encryption=server) as srv:
        assert mssql(srv).ExecQuery(MODEL_SQL, ("1953",)) == [(expected_model(),)]
        assert srv.wait_closed()
    (rec,) = srv.connection_log
    assert (rec.login_encrypted, rec.session_encrypted) == (login_encrypted, session_encrypted)
    assert password_on_the_wire(srv) == (not login_encrypted)


def test_a_server_that_forces_tls_is_still_verified_with_encryption_off(monkeypatch):
    monkeypatch.setenv("QUORVEL_DB_ENCRYPT", "off")
    with standin(tls=test_pki().server_cert(["db.example"]), encryption="required") as srv:
        with pytest.raises(quorvel.OperationalError, match="wrong host: it names db.example"):
            mssql(srv).ExecQuery("SELECT 1")
    assert srv.logins == [] and not password_on_the_wire(srv)


def test_trusting_the_server_certificate_skips_the_check_and_warns_once_per_process(tmp_path, other_ca):
    script = textwrap.dedent("""
        import sys, warnings
        warnings.simplefilter("always")
        import quorvel
        db = quorvel.MSSQL(sys.argv[1], "sa", sys.argv[2], "alert")
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            for _ in range(3):
                assert db.ExecQuery("SELECT 1") == [(1,)]
        print(len(seen), seen[0].category.__name__, seen[0].message)
    """)
    (tmp_path / "config.py").write_text("")
    with standin(tls=other_ca.server_cert(["db.example"])) as srv:
        env = dict(os.environ, QUORVEL_DB_TRUST_SERVER_CERTIFICATE="yes",
                   PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
        done = subprocess.run([sys.executable, "-c", script, srv.address, PASSWORD], env=env, cwd=tmp_path,
                              capture_output=True, text=True, timeout=120)
        assert srv.wait_closed()
    assert done.returncode == 0, done.stderr
    count, category, message = done.stdout.split(" ", 2)
    assert (count, category) == ("1", "UserWarning")
    assert "QUORVEL_DB_TRUST_SERVER_CERTIFICATE=yes" in message and "not checked" in message
    assert len(srv.logins) == 3 and all(rec.session_encrypted for rec in srv.connection_log)
    assert not password_on_the_wire(srv)


def test_a_1_mb_model_document_round_trips_over_tls():
    doc = {"algorithm": "PCA", "name": "大模型 ünïcode", "rows": [[i * 0.5, -i, f"τ{i}"] for i in range(45000)]}
    text = json.dumps(doc, ensure_ascii=False)
    assert len(text.encode("utf-8")) > 1_000_000
    with standin() as srv:
        srv.add_model("big", text)
        assert mssql(srv).ExecQuery(MODEL_SQL, ("big",)) == [(text,)]
        assert srv.wait_closed()
    (rec,) = srv.connection_log
    assert rec.session_encrypted


@pytest.mark.parametrize("name, value", [
    ("QUORVEL_DB_ENCRYPT", "strict"),
    ("QUORVEL_DB_CA_FILE", "/nonexistent/ca.pem"),
    ("QUORVEL_DB_TRUST_SERVER_CERTIFICATE", "perhaps"),
])
def test_a_bad_setting_is_refused_before_connecting(monkeypatch, name, value):
    monkeypatch.setenv(name, value)
    with standin() as srv:
        with pytest.raises(quorvel.InterfaceError, match=name):
            mssql(srv).ExecQuery("SELECT 1")
    assert srv.connections_opened == 0


def test_other_freetds_users_in_the_process_keep_their_own_freetds_conf(monkeypatch, tmp_path):
    pymssql = pytest.importorskip("pymssql")
    conf = tmp_path / "theirs.conf"
    conf.write_text(f"[global]\n\tencryption = require\n\tca file = {test_pki().ca_file}\n"
                    "\tcheck certificate hostname = yes\n")
    monkeypatch.setenv("FREETDSCONF", str(conf))
    with standin() as srv:
        # The module takes FREETDSCONF over for a file of its own...
        assert mssql(srv).ExecQuery("SELECT 1") == [(1,)]
        # ... which starts with theirs: pymssql still asks for TLS as their file says.
        conn = pymssql.connect(host="localhost", port=srv.port, user="sa", password=PASSWORD,
                               database="alert", login_timeout=5)
        conn.close()
        assert srv.wait_closed()
    ours, theirs = srv.connection_log
    assert ours.session_encrypted
    assert theirs.client_encryption == P.ENCRYPT_ON and theirs.session_encrypted


def test_a_ca_file_anywhere_under_any_name_is_used(monkeypatch, tmp_path):
    # The driver's settings file cannot quote a path; the client hands it a copy instead.
    odd = tmp_path / "plant CA; #2 (ü).pem"
    odd.write_bytes(test_pki().ca_file.read_bytes())
    monkeypatch.setenv("QUORVEL_DB_CA_FILE", str(odd))
    with standin() as srv:
        assert mssql(srv).ExecQuery("SELECT 1") == [(1,)]
    assert srv.connection_log[0].session_encrypted
