"""cleanmain end to end on 14 points x ~100 000 samples against the local stand-ins.

Splits the time into model lookup, fetch + decode of the cleaned data, and the engine, by
timing the store's and the engine's functions as cleanmain calls them. For comparison it
also times decoding the same answer with json.loads and numpy.array.
"""
import datetime
import json
import os
import pathlib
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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import Timed  # noqa: E402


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


def main():
    with harness.running() as (plant_address, _):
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


if __name__ == "__main__":
    main()
