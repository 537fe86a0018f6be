"""The sample evaluation end to end on this machine.

Starts the SQL Server stand-in (holding the fixture models) and the plant-service stand-in on
free loopback ports, supplies a `config` module and the database settings, and runs the sample
request with `python -m quorvel run`: it prints the summary table and writes demo-result.json and
demo-report.html at the top of the repository. The stand-ins are stopped whatever happens.
"""
import os
import pathlib
import re
import secrets
import subprocess
import sys
import tempfile
import threading

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
START_TIMEOUT = 60  # seconds for a stand-in to report its port
RESULT = ROOT / "demo-result.json"
REPORT = ROOT / "demo-report.html"
SEED = 0  # the fault sizes, and so the figures, repeat from run to run


def start(name, argv, env, python=sys.executable):
    """Starts a stand-in that prints its port on its first line of output; returns (process, port)."""
    proc = subprocess.Popen([python, *argv], stdout=subprocess.PIPE, env=env, text=True, cwd=ROOT)
    try:
        line = _first_line(proc)
        numbers = re.findall(r"\d+", line)
        if not numbers:
            raise RuntimeError(f"the {name} stand-in did not report its port (it printed {line!r})")
        return proc, int(numbers[-1])
    except BaseException:
        stop(proc)
        raise


def _first_line(proc):
    result = []
    reader = threading.Thread(target=lambda: result.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(START_TIMEOUT)
    if not result:
        raise RuntimeError(f"no port reported within {START_TIMEOUT} s")
    return result[0]


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    # A password for this run only; it reaches the stand-in and the client by environment.
    password = secrets.token_urlsafe(18)
    env = dict(os.environ, QUORVEL_DEMO_DB_PASSWORD=password)
    procs = []
    try:
        tds, tds_port = start(
            "SQL Server",
            ["devstack/tds_server.py", "--port", "0", "--user", "sa", "--password-env", "QUORVEL_DEMO_DB_PASSWORD",
             "--models", str(HERE / "fixtures" / "models")],
            env,
        )
        procs.append(tds)
        plant, plant_port = start("plant-service", ["devstack/plant_server.py", "--port", "0"], env)
        procs.append(plant)

        with tempfile.TemporaryDirectory(prefix="quorvel-demo-") as confdir:
            pathlib.Path(confdir, "config.py").write_text(f'_CLEAN_IP = "127.0.0.1:{plant_port}"\n')
            run_env = dict(os.environ)
            run_env.update(
                PYTHONPATH=os.pathsep.join(p for p in (confdir, os.environ.get("PYTHONPATH")) if p),
                QUORVEL_DB_HOST=f"127.0.0.1:{tds_port}",
                QUORVEL_DB_USER="sa",
                QUORVEL_DB_PASSWORD=password,
                QUORVEL_DB_NAME="alert",
            )
            print(f"SQL Server stand-in on 127.0.0.1:{tds_port}, plant services on 127.0.0.1:{plant_port}",
                  flush=True)
            argv = ["run", str(HERE / "sample_request.json"), "-o", str(RESULT), "--report", str(REPORT),
                    "--seed", str(SEED)]
            print("running the sample request: python -m quorvel " + " ".join(argv), flush=True)
            print(flush=True)
            # Run from the temporary directory so the installed package, not the source tree, is imported.
            done = subprocess.run([sys.executable, "-m", "quorvel", *argv], env=run_env, cwd=confdir)
        return done.returncode
    finally:
        for proc in reversed(procs):
            stop(proc)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
