"""Runs of a closed-loop Tennessee Eastman plant (tep-studio), sampled every 3 minutes.

Each row is the plant's 41 measurements and 12 manipulated variables. A run is simulated once
per process and kept on disk under build/plant-runs (a run depends only on its seed, length and
disturbance), so the benchmark and the slow test pay for each simulation once per machine.
"""
import os
import pathlib
from concurrent.futures import ProcessPoolExecutor

import numpy as np

STEP_HOURS = 0.0005             # the simulator's control interval (1.8 s)
SAMPLE_EVERY = 100              # steps between rows: 3 minutes
ROWS_PER_HOUR = 20
DISTURBANCES = 28               # idv_01 ... idv_28
# The simulator's initial state is not its closed loop's steady state: from it every run, whatever
# its seed, goes through the same settling for about 25 hours (some variables 14 standard
# deviations of the settled plant away in the first 10 hours, 3 on the other side at 15 to 20).
# A run that kept it would share it with every other run; every run starts after this.
WARMUP_HOURS = 30.0

CACHE = pathlib.Path(__file__).resolve().parent.parent / "build" / "plant-runs"
_memory = {}


def _key(seed, hours, idv, onset):
    return f"s{seed}-w{WARMUP_HOURS:g}-h{hours:g}-idv{idv}-at{onset:g}"


class _Schedule:
    """Disturbance `idv` (1-based) switched on at `onset` hours; a class, so that it pickles."""

    def __init__(self, idv, onset):
        self.idv, self.onset = idv, onset

    def __call__(self, time):
        v = np.zeros(DISTURBANCES)
        if self.idv and time >= self.onset:
            v[self.idv - 1] = 1.0
        return v


def _simulate(seed, hours, idv, onset):
    from tep_studio import ClosedLoopSimulation

    r = ClosedLoopSimulation(horizon=WARMUP_HOURS + hours).run(
        seed=seed, disturbance_schedule=_Schedule(idv, WARMUP_HOURS + onset), record_every=SAMPLE_EVERY)
    rows = np.array([np.concatenate([a.measurements, a.implemented_action]) for a in r.results])
    # A plant that shut down keeps the rows it had (its last row is the shutdown's own).
    skip = int(round(WARMUP_HOURS * ROWS_PER_HOUR))
    return rows[skip: skip + int(round(hours * ROWS_PER_HOUR))]


def _cached(args):
    key = _key(*args)
    path = CACHE / f"{key}.npy"
    if path.exists():
        return np.load(path)
    rows = _simulate(*args)
    CACHE.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(f".{os.getpid()}.tmp.npy")
    np.save(tmp, rows)
    os.replace(tmp, path)
    return rows


def runs(specs, workers=None):
    """Rows of each (seed, hours, idv, onset) in `specs` (idv 0: normal operation; hours and onset
    counted after the warm-up), in order."""
    specs = [tuple(s) for s in specs]
    todo = [s for s in dict.fromkeys(specs) if s not in _memory]
    if todo:
        workers = workers or min(len(todo), max(1, min(4, (os.cpu_count() or 2) // 2)))
        if workers > 1:
            with ProcessPoolExecutor(workers) as pool:
                results = list(pool.map(_cached, todo))
        else:
            results = [_cached(s) for s in todo]
        _memory.update(zip(todo, results))
    return [_memory[s] for s in specs]


def names():
    """The points' names: the 41 measurements, then the 12 manipulated variables."""
    return [f"xmeas_{i:02d}" for i in range(1, 42)] + [f"xmv_{i:02d}" for i in range(1, 13)]
