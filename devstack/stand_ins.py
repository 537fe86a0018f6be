"""The stand-ins for trying quorvel by hand, in the foreground until Ctrl-C (`make stand-ins`).

Starts the SQL Server stand-in (the fixture models, TLS with a certificate from a CA made for
this run, a password made up for it) and the plant stand-in (the data-cleaning service and the
historian) on loopback, writes a `config` module for them in the working directory, and prints
the lines that point a shell at them. Ctrl-C (or SIGTERM) stops both and removes what it wrote.

    python3 devstack/stand_ins.py [--dir DIR] [--db-port N] [--plant-port N]
"""
from __future__ import annotations

import argparse
import os
import pathlib
import secrets
import shlex
import shutil
import signal
import sys
import tempfile
import threading

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from plant_server import PlantServer  # noqa: E402
from tds_server import TdsServer  # noqa: E402
from tls_certs import TestPki  # noqa: E402

MODELS = HERE / "fixtures" / "models"
# The first line of a config.py this program wrote: only such a file is replaced or removed.
MARK = "# written by devstack/stand_ins.py for its stand-ins; removed when they stop"


def write_config(directory: pathlib.Path, clean_ip: str) -> pathlib.Path | None:
    """config.py for the plant stand-in, unless the directory holds one of the user's own."""
    path = directory / "config.py"
    if path.exists() and not path.read_text(encoding="utf-8", errors="replace").startswith(MARK):
        return None
    path.write_text(f"{MARK}\n_CLEAN_IP = {clean_ip!r}\n", encoding="utf-8")
    return path


def remove_config(path: pathlib.Path | None) -> None:
    try:
        if path is not None and path.read_text(encoding="utf-8").startswith(MARK):
            path.unlink()
    except OSError:
        pass


def shell_lines(db_port: int, password: str, ca_file: pathlib.Path, plant_port: int, directory: pathlib.Path) -> list[str]:
    settings = {
        "QUORVEL_DB_HOST": f"127.0.0.1:{db_port}",
        "QUORVEL_DB_USER": "sa",
        "QUORVEL_DB_PASSWORD": password,
        "QUORVEL_DB_CA_FILE": str(ca_file),
        "QUORVEL_HISTORIAN_HOST": "127.0.0.1",
        "QUORVEL_HISTORIAN_PORT": str(plant_port),
    }
    lines = []
    if sys.prefix != sys.base_prefix:  # run from a venv: the shell needs it for `quorvel` and python3
        lines.append(". " + shlex.quote(str(pathlib.Path(sys.prefix) / "bin" / "activate")))
    lines.append("export " + " ".join(f"{k}={shlex.quote(v)}" for k, v in settings.items()))
    lines.append("cd " + shlex.quote(str(directory)))
    return lines


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description="The SQL Server and plant stand-ins on loopback, until Ctrl-C.")
    ap.add_argument("--dir", type=pathlib.Path, default=pathlib.Path.cwd(),
                    help="where to write config.py (default: the working directory)")
    ap.add_argument("--db-port", type=int, default=0, help="the SQL Server stand-in's port (default: a free one)")
    ap.add_argument("--plant-port", type=int, default=0, help="the plant stand-in's port (default: a free one)")
    args = ap.parse_args(argv)
    directory = args.dir.resolve()

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):  # set here: a shell may have started us with SIGINT ignored
        signal.signal(sig, lambda *_: stop.set())

    pki_dir = pathlib.Path(tempfile.mkdtemp(prefix="quorvel-stand-ins-"))
    config = None
    try:
        pki = TestPki(pki_dir, name="quorvel stand-ins")
        tls = pki.server_cert(["127.0.0.1", "localhost"])
        password = secrets.token_urlsafe(18)  # this run's only; the stand-in is gone with it
        with TdsServer(port=args.db_port, user="sa", password=password, models_dir=MODELS, tls=tls) as db, \
                PlantServer(port=args.plant_port) as plant:
            config = write_config(directory, plant.address)
            print(f"SQL Server stand-in on 127.0.0.1:{db.port}: TLS, a certificate from the CA in {pki.ca_file}; "
                  f"the models of {MODELS} (id 1953 among them), and any `quorvel fit --store` adds")
            print(f"plant stand-in (the data-cleaning service and the historian) on {plant.address}")
            if config is None:
                print(f"{directory / 'config.py'} is your own and was left as it is: for these stand-ins it "
                      f"needs _CLEAN_IP = {plant.address!r}")
            else:
                print(f"wrote {config}: _CLEAN_IP = {plant.address!r}")
            print("\nIn another shell, paste:\n")
            for line in shell_lines(db.port, password, pki.ca_file, plant.port, directory):
                print("    " + line)
            print("\nCtrl-C here stops the stand-ins.", flush=True)
            while not stop.wait(0.5):
                pass
    finally:
        remove_config(config)
        shutil.rmtree(pki_dir, ignore_errors=True)
    print("stand-ins stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
