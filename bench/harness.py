"""What the benchmarks share: the stand-ins as processes of their own, as the real services
would run (in the benchmark's process their Python threads would compete with the client for
the GIL), and timing of the core's functions as cleanmain calls them."""
import contextlib
import os
import pathlib
import secrets
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "devstack"))

import demo  # noqa: E402  (starts and stops the stand-ins as separate processes)


class Timed:
    """Wraps a module function (cleanmain looks its callees up on quorvel at each call)."""

    def __init__(self, name):
        import quorvel

        self.module = quorvel
        self.name, self.inner, self.seconds, self.args = name, getattr(quorvel, name), 0.0, None
        setattr(quorvel, name, self)

    def __call__(self, *args):
        self.args = args
        t = time.perf_counter()
        try:
            return self.inner(*args)
        finally:
            self.seconds += time.perf_counter() - t

    def restore(self):
        setattr(self.module, self.name, self.inner)


@contextlib.contextmanager
def running():
    """Starts both stand-ins, points this process's model-store settings at them and yields
    (plant address, [SQL Server stand-in process, plant stand-in process])."""
    password = secrets.token_urlsafe(18)
    env = dict(os.environ, QUORVEL_BENCH_DB_PASSWORD=password)
    procs = []
    try:
        tds, tds_port = demo.start("SQL Server", ["devstack/tds_server.py", "--port", "0", "--user", "sa",
                                                  "--password-env", "QUORVEL_BENCH_DB_PASSWORD", "--models",
                                                  str(ROOT / "devstack" / "fixtures" / "models")], env)
        procs.append(tds)
        plant, plant_port = demo.start("plant-service", ["devstack/plant_server.py", "--port", "0"], env)
        procs.append(plant)
        os.environ.update(QUORVEL_DB_HOST=f"127.0.0.1:{tds_port}", QUORVEL_DB_USER="sa",
                          QUORVEL_DB_PASSWORD=password, QUORVEL_DB_NAME="alert")
        yield f"127.0.0.1:{plant_port}", procs
    finally:
        for proc in reversed(procs):
            demo.stop(proc)


def cpu_seconds(procs):
    """User + system CPU time each process has used so far."""
    tick = os.sysconf("SC_CLK_TCK")
    used = []
    for proc in procs:
        fields = pathlib.Path(f"/proc/{proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        used.append((int(fields[11]) + int(fields[12])) / tick)
    return used
