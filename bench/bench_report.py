"""Time to build the HTML report of a result with N = 1,000,000 rows, and the page's size.

The result is made here, shaped as the engine makes it (14 variables, errors rounded to 3 places);
the figure covers what `quorvel report` does after reading the file: quorvel.report(result, request).
"""
import os
import sys
import time
import types

import numpy as np

ROWS = int(os.environ.get("BENCH_REPORT_ROWS", "1000000"))
VARIABLES = 14

# The module imports `config` when it loads; this run supplies its own.
config = types.ModuleType("config")
config._CLEAN_IP = "127.0.0.1:9"
sys.modules["config"] = config

import quorvel  # noqa: E402


def result_and_request(faulted):
    rng = np.random.default_rng(0)
    errors = np.zeros((VARIABLES, ROWS))
    for v in faulted:
        errors[v] = rng.normal(0.0, 5.0, size=ROWS)
    rates = [0.95 if v in faulted else 0 for v in range(VARIABLES)]
    result = {"k": 2, "fdr_variable": rates, "far_variable": [0.01 if r else 0 for r in rates],
              "Reconstruction_precision": list(np.abs(errors).mean(axis=1).round(3)),
              "error_data": np.round(errors, 3).tolist(), "time": "2020-01-01 00:00:00",
              "BeforeCleanSamNum": ROWS, "AfterCleanSamNum": ROWS, "CleanOrNot": True}
    request = {"Model_id": "bench", "Test_Type": "FAI", "Limit_Value": 1.3, "K": 2,
               "Test_Data": {"points": ",".join(f"P{i}" for i in range(VARIABLES)), "time": "a,b"},
               "low_f": ",".join("100" if v in faulted else "0" for v in range(VARIABLES))}
    request["high_f"] = request["low_f"]
    return result, request


for label, faulted in (("1 faulted variable", [1]), ("every variable faulted", list(range(VARIABLES)))):
    result, request = result_and_request(faulted)
    quorvel.report(result, request)  # first call pays for importing matplotlib
    start = time.perf_counter()
    page = quorvel.report(result, request)
    took = time.perf_counter() - start
    print(f"report of {ROWS} rows x {VARIABLES} variables, {label}: {took:.2f} s, "
          f"{len(page.encode('utf-8')) / 1e6:.3f} MB", flush=True)
    del result
