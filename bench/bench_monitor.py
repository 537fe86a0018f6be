"""Monitor.update: rows per second, and a live cycle's cost against its interval at 1 s sampling
and 100 variables, beside a user's own loop in numpy (the combined index and the contributions
of every row, then the same run rule)."""
import os
import pathlib
import sys

# numpy at one BLAS thread, as in every benchmark (bench/run.py): idle BLAS threads that spin would
# take the cores the monitor's threads run on
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python" / "support"))
import quorvel  # noqa: E402
from timing import best_alternating  # noqa: E402

rng = np.random.default_rng(20261225)
M = 100
CORES = len(os.sched_getaffinity(0))


def numpy_monitor(model, x, alarm_after=3):
    """What a user writes without the module: FAI and its RBC per row, runs counted in Python."""
    k = model["K"]
    p, lam = np.asarray(model["featVec"]), np.asarray(model["featValue"])
    pk = p[:, :k]
    m_fai = pk @ np.diag(1 / lam[:k]) @ pk.T / model["T2CUL_99"] + (np.eye(M) - pk @ pk.T) / model["QCUL_99"]
    y = (x - model["Train_X_mean"]) / model["Train_X_std"]
    my = y @ m_fai
    stat = (my * y).sum(axis=1)
    rbc = my ** 2 / np.diag(m_fai)
    run, opened = 0, 0
    for v in stat >= model["FAICUL_99"]:
        run = run + 1 if v else 0
        opened += run == alarm_after
    return stat, rbc.argmax(axis=1), opened


mix = rng.standard_normal((12, M))
model = quorvel.fit_model(rng.standard_normal((20_000, 12)) @ mix + 0.3 * rng.standard_normal((20_000, M)))
# A plant's stream: normal rows from the same process, with a sensor bias on 2 % of them.
x = rng.standard_normal((36_000, 12)) @ mix + 0.3 * rng.standard_normal((36_000, M))
for start in range(500, 36_000, 5000):
    x[start:start + 100, start % M] += 5 * np.asarray(model["Train_X_std"])[start % M]

for rows_per_update in (1, 60, 3600):
    updates = x[: max(600, rows_per_update * 5)]
    times = list(range(len(updates)))

    def run_monitor(threads):
        # A live monitor is made once and updated for as long as it runs: each thread count's
        # monitor shares one preparation of the model (its matrices and worker threads, made
        # before the timing), so that the time is the updates' own.
        mon = quorvel.Monitor(prepared[threads], "FAI", method="rbc")
        for a in range(0, len(updates), rows_per_update):
            mon.update(updates[a:a + rows_per_update], times[a:a + rows_per_update])

    def run_numpy():
        for a in range(0, len(updates), rows_per_update):
            numpy_monitor(model, updates[a:a + rows_per_update])

    def on(threads):
        def run():
            os.environ["QUORVEL_THREADS"] = str(threads)
            run_monitor(threads)
        return run

    prepared = {1: quorvel.prepare(model), CORES: quorvel.prepare(model)}
    # the calls compared take turns in one loop: the machine may be shared
    t = best_alternating({"one": on(1), "all": on(CORES), "numpy": run_numpy}, repeat=5)
    n = len(updates)
    for label, t_mon in ((f"1 thread  ", t["one"]), (f"{CORES} threads", t["all"])):
        cycle = t_mon / (n / rows_per_update)
        print(f"Monitor.update, {M} variables, {rows_per_update:>4} rows per update, {label}: {n / t_mon:10,.0f} rows/s "
              f"(numpy loop without isolation {n / t['numpy']:10,.0f} rows/s, {t['numpy'] / t_mon:.2f}x); one cycle "
              f"{cycle * 1e3:7.3f} ms" + (f" = {cycle * 100:.3f} % of a 1 s interval" if rows_per_update == 1 else ""))
    print(f"  {CORES} threads against one: {t['one'] / t['all']:.2f}x")
