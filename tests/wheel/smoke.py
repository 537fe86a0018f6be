"""Smoke test of an installed wheel on a bare machine, with the real parts: the engine on a small
model, Lars, the model store against the SQL Server stand-in and a whole evaluation against both
stand-ins, all over loopback.

usage: python smoke.py DEVSTACK_DIR     (run by the venv's interpreter the wheel went into)

The SQL Server stand-in runs on the machine's own python3 (it needs nothing but the standard
library); the plant-service stand-in on this interpreter, whose numpy it uses.
"""
from __future__ import annotations

import ctypes.util
import glob
import importlib.metadata
import json
import os
import pathlib
import secrets
import subprocess
import sys
import tempfile

failures: list[str] = []


def check(what: str, ok: bool, detail: object = "") -> None:
    print(f"{'ok  ' if ok else 'FAIL'} {what}{f': {detail}' if detail != '' else ''}", flush=True)
    if not ok:
        failures.append(what)


def main() -> int:
    devstack = pathlib.Path(sys.argv[1]).resolve()
    sys.path.insert(0, str(devstack))
    from demo import start, stop  # the demo's way of running the stand-ins
    models = devstack / "fixtures" / "models"
    password = secrets.token_urlsafe(18)
    env = dict(os.environ, SMOKE_DB_PASSWORD=password)

    # Nothing of the build's system libraries is on this machine: the wheel must bring them.
    system_copies = [p for d in ("/usr/lib/*", "/usr/lib/*/odbc", "/usr/lib", "/usr/lib64", "/usr/local/lib")
                     for name in ("libtdsodbc*", "libodbc.so*", "libcurl.so*") for p in glob.glob(f"{d}/{name}")]
    check("no FreeTDS, unixODBC or libcurl on the machine", not system_copies
          and not ctypes.util.find_library("odbc") and not ctypes.util.find_library("curl"), system_copies or "")

    procs = []
    confdir = tempfile.mkdtemp(prefix="smoke-config-")
    try:
        tds, tds_port = start("SQL Server", ["devstack/tds_server.py", "--port", "0", "--user", "sa",
                                             "--password-env", "SMOKE_DB_PASSWORD", "--models", str(models)],
                              env, python="/usr/bin/python3")
        procs.append(tds)
        plant, plant_port = start("plant-service", ["devstack/plant_server.py", "--port", "0"], env)
        procs.append(plant)
        print(f"SQL Server stand-in on 127.0.0.1:{tds_port}, plant services on 127.0.0.1:{plant_port}")

        # The settings module the package reads when it loads, and the model store's settings.
        pathlib.Path(confdir, "config.py").write_text(f'_CLEAN_IP = "127.0.0.1:{plant_port}"\n')
        sys.path.insert(0, confdir)
        os.environ.update(QUORVEL_DB_HOST=f"127.0.0.1:{tds_port}", QUORVEL_DB_USER="sa",
                          QUORVEL_DB_PASSWORD=password, QUORVEL_DB_NAME="alert",
                          QUORVEL_DB_ENCRYPT="off")
        os.environ.pop("QUORVEL_TDS_DRIVER", None)

        import numpy
        import quorvel

        package = pathlib.Path(quorvel.__file__).parent
        version = importlib.metadata.version("quorvel")
        print(f"quorvel {version} from {package}, numpy {numpy.__version__}")
        check("quorvel.__version__ is the installed version", quorvel.__version__ == version, quorvel.__version__)
        run_checks(quorvel, numpy, package, models, confdir)
    finally:
        for proc in reversed(procs):
            stop(proc)
    print(f"smoke test: {'FAILED: ' + ', '.join(failures) if failures else 'all checks passed'}")
    return 1 if failures else 0


def run_checks(quorvel, numpy, package: pathlib.Path, models: pathlib.Path, confdir: str) -> None:
    # Lars, traced by hand: identity factors, the sample (3, 1, 0.5).
    eye = numpy.eye(3)
    beta, mse = quorvel.Lars(eye, numpy.array([3.0, 1.0, 0.5]), eye, eye, 50000, 0.1, [])
    check("Lars on the hand-traced identity case", mse == [10.25, 2.25, 0.25]
          and numpy.allclose(beta, [[0, 0, 0], [2, 0, 0], [3, 1, 0]], rtol=0, atol=1e-15), mse)

    # pca on a three-variable model whose loadings are the identity, checked by hand:
    # T2 = y0^2 / 4 with k = 1; variable 0 gets exactly 3 (6 / std 2) in every row.
    model = {"Train_X_mean": [10.0, 20.0, 30.0], "Train_X_std": [2.0, 1.0, 0.5],
             "featValue": [4.0, 1.0, 0.25], "featVec": eye.tolist(), "T2CUL_99": 10.0, "QCUL_99": 2.0, "K": 1}
    data = [[12.0, 20.0, 30.0], [9.0, 21.0, 30.5], [10.0, 19.0, 29.0], [4.0, 20.0, 30.0]]
    r = quorvel.pca(model, [], data, 0, 1, [6.0, 0, 0], [6.0, 0, 0], "T2", 1.0, 1)
    check("pca on a small model", r["fdr_variable"] == [0.75, 0.0, 0.0] and r["far_variable"] == [0.0] * 3
          and r["Reconstruction_precision"] == [2.25, 0.0, 0.0]
          and r["error_data"] == [[2.0, -1.0, 0.0, -6.0], [0.0] * 4, [0.0] * 4],
          {k: r[k] for k in ("fdr_variable", "far_variable", "Reconstruction_precision")})

    notices = package / "_vendor_licenses"
    check("license notices of the bundled libraries", (notices / "README.txt").is_file()
          and (notices / "tdsodbc.copyright").is_file() and (notices / "libcurl4.copyright").is_file(),
          f"{len(list(notices.glob('*.copyright')))} notices")

    # The model store over the bundled driver, found inside the package.
    bundled = package / "_odbc" / "libtdsodbc.so"
    check("the driver ships inside the package", bundled.is_file(), bundled)
    stored = json.loads((models / "1953.json").read_text(encoding="utf-8"))
    doc = quorvel.get_model_by_ID("1953")
    check("get_model_by_ID against the SQL Server stand-in (bundled driver)", doc == stored,
          f"{doc.get('modelName')!r}, {len(doc.get('pointInfo', []))} points")
    os.environ["QUORVEL_TDS_DRIVER"] = str(bundled)
    check("QUORVEL_TDS_DRIVER naming the driver", quorvel.get_model_by_ID(1953) == stored)
    os.environ["QUORVEL_TDS_DRIVER"] = "/nonexistent/libtdsodbc.so"
    try:
        quorvel.get_model_by_ID("1953")
        check("QUORVEL_TDS_DRIVER overrides the bundled driver", False, "no error")
    except quorvel.InterfaceError as e:
        check("QUORVEL_TDS_DRIVER overrides the bundled driver", "QUORVEL_TDS_DRIVER" in str(e), e)
    del os.environ["QUORVEL_TDS_DRIVER"]

    # One whole evaluation: the model from SQL Server, history from the cleaning service. The
    # sample faults the second variable by 100 units.
    info = json.loads(quorvel.info_str)
    info["Test_Data"]["time"] = "2019-10-31 20:17:47,2019-11-04 09:42:15"
    results = []
    for threads in ("1", "2"):
        os.environ["QUORVEL_THREADS"] = threads
        numpy.random.seed(0)
        results.append(quorvel.cleanmain(info))
    del os.environ["QUORVEL_THREADS"]
    result = results[0]
    fdr, far = result["fdr_variable"], result["far_variable"]
    check("cleanmain against both stand-ins", fdr[1] > 0.9 and max(far) < 0.1,
          f"fdr_variable {fdr}, far_variable {far}, AfterCleanSamNum {result['AfterCleanSamNum']}")
    check("cleanmain gives the same result on 1 and 2 threads", results[0] == results[1])

    # The command line runs the built-in sample the same way.
    env = dict(os.environ, PYTHONPATH=confdir)
    done = subprocess.run([sys.executable, "-m", "quorvel"], env=env, cwd=confdir, capture_output=True,
                          text=True, timeout=600)
    check("python -m quorvel", done.returncode == 0 and "fdr_variable" in done.stdout,
          (done.stdout.strip() or done.stderr.strip())[:300])


if __name__ == "__main__":
    sys.exit(main())
