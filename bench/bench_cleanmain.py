"""cleanmain end to end on 14 points x ~100 000 samples against the local stand-ins.

Splits the time into model lookup, fetch + decode of the cleaned data, and the engine, by
timing the store's and the engine's functions as cleanmain calls them. For comparison it
also times decoding the same answer with json.loads and numpy.array.
"""
import datetime
import json
import os
import pathlib
import secrets
import sys
import time
import types
import urllib.parse
import urllib.request

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]

SAMPLES = int(os.environ.get("BENCH_SAMPLES", "100000"))
PERIOD = datetime.timedelta(minutes=5)

# The module imports `config` when it loads; this run supplies its own.
config = types.ModuleType("config")
config._CLEAN_IP = "127.0.0.1:9"
sys.modules["config"] = config

import quorvel  # noqa: E402
import demo  # noqa: E402  (starts and stops the stand-ins as separate processes)


def request_for(samples):
    info = json.loads(quorvel.info_str)
    start = datetime.datetime(2019, 1, 1)
    # some samples fall to the condition: ask for a little more than needed
    end = start + PERIOD * int(samples * 1.15)
    fmt = "%Y-%m-%d %H:%M:%S"
    info["Test_Data"]["time"] = f"{start.strftime(fmt)},{end.strftime(fmt)}"
    return info


def cleaning_query(info):
    """The query cleanmain sends for this request (no limited point in the sample)."""
    points = info["Test_Data"]["points"].split(",")
    dead = info["dead"].split(",")
    items = [{"ItemName": p, "ClearDeadZone": "true" if dead[i] == "1" else "false"} for i, p in enumerate(points)]
    periods = [{"StartingTime": t.split(",")[0], "TerminalTime": t.split(",")[1]}
               for t in info["Test_Data"]["time"].split(";")]
    condition = info["condition"].replace("=", "==").replace(">=", ">").replace("<=", "<")
    constraint = ("1==1 and (" + condition + ")").replace("\n", " ")
    return urllib.parse.urlencode([("ItemsInfo", str(items)), ("SamplingTimePeriods", str(periods)),
                                   ("Constraint", constraint), ("SamplingPeriod", "300000"), ("DCount", "6")],
                                  quote_via=urllib.parse.quote)


class Timed:
    """Wraps a module function (cleanmain looks its callees up on quorvel at each call)."""

    def __init__(self, name):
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
        setattr(quorvel, self.name, self.inner)


def main():
    # The stand-ins run as processes of their own, as the real services would: in this
    # process their Python threads would compete with the client for the GIL.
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
        plant_address = f"127.0.0.1:{plant_port}"
        os.environ.update(QUORVEL_DB_HOST=f"127.0.0.1:{tds_port}", QUORVEL_DB_USER="sa",
                          QUORVEL_DB_PASSWORD=password, QUORVEL_DB_NAME="alert")
        config._CLEAN_IP = plant_address
        info = request_for(SAMPLES)
        # a first run warms the stand-in's answer for this request
        lookup, engine = Timed("get_model_by_ID"), Timed("pca")
        try:
            runs = []
            for _ in range(2):
                lookup.seconds = engine.seconds = 0.0
                np.random.seed(0)
                t = time.perf_counter()
                result = quorvel.cleanmain(info)
                runs.append((time.perf_counter() - t, lookup.seconds, engine.seconds))
        finally:
            lookup.restore()
            engine.restore()
        total, looked_up, engined = runs[-1]
        n, m = engine.args[2].shape
        print(f"cleanmain, {m} points x {n} samples (counts before/after cleaning: "
              f"{result['BeforeCleanSamNum']}/{result['AfterCleanSamNum']}), second of two runs")
        print(f"  model lookup     {looked_up * 1e3:9.1f} ms")
        print(f"  fetch + decode   {(total - looked_up - engined) * 1e3:9.1f} ms")
        print(f"  engine (pca)     {engined * 1e3:9.1f} ms")
        print(f"  total            {total * 1e3:9.1f} ms")

        # The same answer fetched and decoded the plain way, for comparison.
        target = "/kivwebapi/kivtime/GetCleaningData?" + cleaning_query(info)
        t = time.perf_counter()
        with urllib.request.urlopen(f"http://{plant_address}{target}") as r:
            body = r.read()
        fetched = time.perf_counter() - t
        t = time.perf_counter()
        doc = json.loads(body.decode("utf-8"))
        np.array(doc["ClearData"], dtype=np.float64).T
        plain = time.perf_counter() - t
        print(f"  for comparison, the {len(body) / 1e6:.1f} MB answer: fetched by urllib in {fetched * 1e3:.1f} ms, "
              f"json.loads + numpy.array {plain * 1e3:.1f} ms")
    finally:
        for proc in reversed(procs):
            demo.stop(proc)


if __name__ == "__main__":
    main()
