"""Evaluations per second for a batch of 32 sample-sized requests against the stand-ins:
a serial loop of seeded cleanmain calls, the local pool at its default size, and a Dask
LocalCluster of 4 workers; and where one evaluation's time goes.

The stand-ins are single Python processes; their CPU time per evaluation is shown beside the
client's, since they bound what any number of workers can reach here.
"""
import json
import os
import pathlib
import statistics
import sys
import tempfile
import time
import types

import numpy as np

BATCH = int(os.environ.get("BENCH_BATCH", "32"))
CLUSTER_WORKERS = 4

# The module imports `config` when it loads. Workers, which import this file again, find the
# settings file main() writes; this process has none yet and makes one in memory.
try:
    import config
except ImportError:
    config = types.ModuleType("config")
    config._CLEAN_IP = "127.0.0.1:9"
    sys.modules["config"] = config

import quorvel  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import harness  # noqa: E402
from harness import Timed  # noqa: E402


def cores():
    return len(os.sched_getaffinity(0))


def one_evaluation(info, procs, runs=21):
    """Median split of one evaluation on one engine thread, and the stand-ins' CPU share."""
    lookup, engine = Timed("get_model_by_ID"), Timed("pca")
    os.environ["QUORVEL_THREADS"] = "1"
    rows, served = [], []
    try:
        for seed in range(runs):
            lookup.seconds = engine.seconds = 0.0
            cpu = harness.cpu_seconds(procs)
            np.random.seed(seed)
            t = time.perf_counter()
            quorvel.cleanmain(info)
            total = time.perf_counter() - t
            rows.append((total, lookup.seconds, engine.seconds))
            served.append([b - a for a, b in zip(cpu, harness.cpu_seconds(procs))])
    finally:
        del os.environ["QUORVEL_THREADS"]
        lookup.restore()
        engine.restore()
    n, m = engine.args[2].shape
    total, looked_up, engined = (statistics.median(c) for c in zip(*rows[1:]))
    # CPU clock ticks are coarse next to one evaluation: the mean over the runs
    db, plant = (sum(c) / (runs - 1) for c in zip(*served[1:]))
    print(f"one evaluation, {m} points x {n} samples, engine on 1 thread (median of {runs - 1} after a warm-up)")
    print(f"  model lookup     {looked_up * 1e3:8.1f} ms")
    print(f"  fetch + decode   {(total - looked_up - engined) * 1e3:8.1f} ms")
    print(f"  engine (pca)     {engined * 1e3:8.1f} ms")
    print(f"  total            {total * 1e3:8.1f} ms")
    print(f"  stand-ins' CPU: SQL Server {db * 1e3:.1f} ms, plant services {plant * 1e3:.1f} ms per evaluation "
          f"(one process each, mean of {runs - 1})")
    return total, max(db, plant)


def phases(request, seed):
    """One pool task, timed by parts inside the worker; the result comes back as a batch's does."""
    from quorvel._evaluation import evaluate_one

    lookup, engine = Timed("get_model_by_ID"), Timed("pca")
    t = time.perf_counter()
    try:
        result = evaluate_one(request, seed)
    finally:
        lookup.restore()
        engine.restore()
    return (time.perf_counter() - t, lookup.seconds, engine.seconds), result


def inside_the_pool(requests, procs, size):
    """The same batch on a started pool of `size` workers, each evaluation timed by parts
    where it runs; returns the evaluations per second of the started pool."""
    from quorvel._evaluation import unpacked
    from quorvel._local_pool import pool as started_pool

    pool = started_pool(size)
    try:
        list(pool.map(phases, requests[:size], range(size)))  # every worker started
        cpu = harness.cpu_seconds(procs)
        t = time.perf_counter()
        done = [(times, unpacked(result)) for times, result in pool.map(phases, requests, range(len(requests)))]
        rate = len(requests) / (time.perf_counter() - t)
        assert all(isinstance(result, dict) for _, result in done), "evaluations failed in the pool"
        db, plant = ((b - a) / len(requests) for a, b in zip(cpu, harness.cpu_seconds(procs)))
    finally:
        pool.shutdown()
    total, looked_up, engined = (statistics.median(c) for c in zip(*(times for times, _ in done)))
    print(f"  {f'local pool, {size} workers, started':<34} {rate:7.1f} evaluations/s   (the same batch, workers warmed)")
    print(f"    per evaluation there, median: model lookup {looked_up * 1e3:.1f} ms, "
          f"fetch + decode {(total - looked_up - engined) * 1e3:.1f} ms, engine {engined * 1e3:.1f} ms, "
          f"total {total * 1e3:.1f} ms")
    print(f"    waiting on the SQL Server stand-in: {looked_up / total:.0%} of each evaluation's time; it serves "
          f"every login on one Python process")
    print(f"    stand-ins' CPU per evaluation: SQL Server {db * 1e3:.1f} ms, plant services {plant * 1e3:.1f} ms")
    return rate, max(db, plant)


_engine_args = None


def engine_only(request, seed):
    """One pool task without the stand-ins: the engine on data this worker fetched once."""
    global _engine_args
    if _engine_args is None:
        engine = Timed("pca")
        try:
            quorvel.cleanmain(request)
        finally:
            engine.restore()
        _engine_args = engine.args
    np.random.seed(seed)
    quorvel.pca(*_engine_args)


def pool_on_the_engine_alone(info, n):
    """The pool's own scaling: evaluations per second of the started pool on the engine alone,
    and one engine call's single-thread time in this process."""
    from quorvel._local_pool import pool as started_pool

    engine = Timed("pca")
    try:
        quorvel.cleanmain(info)
    finally:
        engine.restore()
    os.environ["QUORVEL_THREADS"] = "1"
    try:
        t = time.perf_counter()
        for seed in range(10):
            np.random.seed(seed)
            quorvel.pca(*engine.args)
        single = (time.perf_counter() - t) / 10
    finally:
        del os.environ["QUORVEL_THREADS"]
    pool = started_pool(cores())
    try:
        list(pool.map(engine_only, [info] * 2 * cores(), range(2 * cores())))  # every worker has its data
        t = time.perf_counter()
        list(pool.map(engine_only, [info] * n, range(n)))
        rate = n / (time.perf_counter() - t)
    finally:
        pool.shutdown()
    print(f"  {f'local pool, {cores()} workers, engine only':<34} {rate:7.1f} evaluations/s   ({n} engine calls on "
          f"data each worker fetched once; one call {single * 1e3:.1f} ms on 1 thread: "
          f"{rate * single / cores():.2f} of the cores)")


class Clock:
    """Times a batch, and its steady part: from the first entry done to the last."""

    def __init__(self):
        self.marks = []

    def __call__(self, done, total):
        self.marks.append(time.perf_counter())

    def line(self, name, started, n, entries=None):
        if entries is not None:
            failed = [e for e in entries if not isinstance(e, dict)]
            if failed:
                print(f"  {name}: {len(failed)} of {n} evaluations failed ({failed[0]!r}); no figure")
                return float("nan"), float("nan")
        wall = self.marks[-1] - started
        steady = (n - 1) / (self.marks[-1] - self.marks[0]) if n > 1 and self.marks[-1] > self.marks[0] else float("nan")
        print(f"  {name:<34} {n / wall:7.1f} evaluations/s   ({wall:6.2f} s; first to last entry {steady:7.1f}/s)")
        return n / wall, steady


def main():
    with harness.running() as (plant_address, procs), tempfile.TemporaryDirectory(prefix="quorvel-bench-") as settings:
        config._CLEAN_IP = plant_address
        # A Dask worker reads its own settings: a config module on its import path.
        pathlib.Path(settings, "config.py").write_text(f"_CLEAN_IP = {plant_address!r}\n")
        sys.path.insert(0, settings)
        info = json.loads(quorvel.info_str)
        requests = [info] * BATCH
        load = os.getloadavg()[0]

        single, served = one_evaluation(info, procs)
        n_cores = cores()
        print(f"batch of {BATCH} (the sample request, seeds 0..{BATCH - 1}), {n_cores} cores, "
              f"load average {load:.1f} at the start")

        clock, t = Clock(), time.perf_counter()
        for seed, request in enumerate(requests):
            np.random.seed(seed)
            quorvel.cleanmain(request)
            clock(seed + 1, BATCH)
        clock.line("serial (engine at default threads)", t, BATCH)

        clock, t = Clock(), time.perf_counter()
        entries = quorvel.evaluate_many(requests, progress=clock)
        clock.line(f"local pool ({n_cores} workers, start-up incl.)", t, BATCH, entries)
        started, loaded = inside_the_pool(requests, procs, n_cores)
        # as many workers as the cluster below: the pool's own cost apart from the stand-ins' load
        inside_the_pool(requests, procs, CLUSTER_WORKERS)
        pool_on_the_engine_alone(info, 10 * BATCH)

        try:
            import distributed
        except ImportError:
            print("  Dask LocalCluster: not measured (pip install 'quorvel[dask]')")
            distributed = None
        if distributed is not None:
            threads = str(max(1, n_cores // CLUSTER_WORKERS))
            with distributed.LocalCluster(n_workers=CLUSTER_WORKERS, threads_per_worker=1, processes=True,
                                          host="127.0.0.1", dashboard_address=None,
                                          scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                          env={"QUORVEL_THREADS": threads}, silence_logs=40) as cluster, \
                    distributed.Client(cluster) as client:
                quorvel.evaluate_many(requests[:CLUSTER_WORKERS], client=client, progress=False)  # warm-up
                clock, t = Clock(), time.perf_counter()
                entries = quorvel.evaluate_many(requests, client=client, progress=clock)
                clock.line(f"LocalCluster ({CLUSTER_WORKERS} workers x {threads} threads)", t, BATCH, entries)

        target = 0.6 * n_cores / single
        def bound(cpu):
            return f"{1 / cpu:.0f}/s" if cpu > 0 else "more than the clock ticks show"

        print(f"  target for the pool: 0.6 x {n_cores} cores / {single * 1e3:.1f} ms = {target:.0f}/s; the busier "
              f"stand-in's CPU allows about {bound(served)} to one client, {bound(loaded)} to the pool's")
        print(f"  the started pool against the target: {started / target:.2f}; "
              f"load average {os.getloadavg()[0]:.1f} at the end (the machine is shared)")


if __name__ == "__main__":
    main()
