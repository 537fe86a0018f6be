"""pca throughput for m = 14 on two workloads: the calibrated model (limits at the training
data's 99th percentiles) and the stale model (the same model, every limit divided by 20, so that
nearly every sample runs the whole LARS path and the backward search). For each test, at 1
thread and at all threads: samples per second, beside the same rows split over as many
single-thread processes as cores; the ratio to the numpy reference of the tests (timed on a
subset of the same rows) and to scikit-learn's lars_path. Then the stale "FAI" case at m = 14,
50 and 100, and the peak memory of a run with N = 1 000 000.
BENCH_ROWS sets the number of rows of the m = 14 workloads (default 100 000)."""
import os
import subprocess
import sys
import textwrap
import time
import warnings

# numpy's BLAS threads would keep spinning after the set-up's products and compete with the
# engine's workers; the engine does not use them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402


import quorvel  # noqa: E402
from reference_pca import pca_reference  # noqa: E402

M = 14
N = int(os.environ.get("BENCH_ROWS", "100000"))
K = 4
STALE = 20.0  # the stale model's limits are the calibrated ones divided by this
TESTS = ("FAI", "SPE", "T2")
FAULTED = [2, 7, 11]


def make_model(m, n_train=5000, seed=1):
    """A model trained on synthetic data, with its limits at the training data's 99th percentiles."""
    rng = np.random.default_rng(seed)
    A = rng.normal(size=(n_train, m)) @ rng.normal(size=(m, m)) + 50.0
    mean, std = A.mean(0), A.std(0)
    Z = (A - mean) / std
    w, V = np.linalg.eigh(np.cov(Z.T))
    order = np.argsort(w)[::-1]
    w, V = w[order], V[:, order]
    scores = Z @ V
    t2 = (scores[:, :K] ** 2 / (w[:K] + 1e-5)).sum(1)
    spe = (scores[:, K:] ** 2).sum(1)
    t2cul, qcul = np.percentile(t2, 99), np.percentile(spe, 99)
    limits = dict(T2=t2cul, SPE=qcul, FAI=np.percentile(t2 / t2cul + spe / qcul, 99))
    model = {"Train_X_mean": mean.tolist(), "Train_X_std": std.tolist(), "featValue": w.tolist(),
             "featVec": V.tolist(), "T2CUL_99": t2cul, "QCUL_99": qcul, "K": K}
    return model, mean, std, rng, limits


def make_data(n, mean, std, model, rng, chunk=100_000):
    """Rows from the model's own distribution, so that fault-free variables stay mostly in
    control; built in chunks so that the data itself is the only large allocation."""
    V = np.asarray(model["featVec"])
    sd = np.sqrt(np.maximum(np.asarray(model["featValue"]), 0))
    out = np.empty((n, len(sd)))
    for start in range(0, n, chunk):
        rows = min(chunk, n - start)
        out[start:start + rows] = ((rng.normal(size=(rows, len(sd))) * sd) @ V.T) * std + mean
    return out


def fault_bounds(std):
    low = np.zeros(len(std))
    high = np.zeros(len(std))
    low[FAULTED] = 3 * std[FAULTED]
    high[FAULTED] = 8 * std[FAULTED]
    return low.tolist(), high.tolist(), len(FAULTED)


class Workload:
    """The model, its rows and the pca arguments of each test."""

    def __init__(self, m, n, stale):
        self.model, self.mean, self.std, rng, limits = make_model(m)
        self.limits = {t: v / STALE if stale else v for t, v in limits.items()}
        self.data = make_data(n, self.mean, self.std, self.model, rng)
        self.low, self.high, self.nf = fault_bounds(self.std)
        self.m = m

    def args(self, test_type, rows=None):
        data = self.data if rows is None else np.ascontiguousarray(self.data[:rows])
        return (self.model, [], data, 0, self.nf, self.low, self.high, test_type, self.limits[test_type], K)

    def faulty(self, count):
        """The first `count` faulty samples the engine sees (seed 5), for lars_path."""
        np.random.seed(5)
        U = np.random.random_sample(len(self.data) * self.nf).reshape(len(self.data), self.nf)[:count]
        low, high = np.asarray(self.low) / self.std, np.asarray(self.high) / self.std
        out = (self.data[:count] - self.mean) / self.std
        out[:, FAULTED] += low[FAULTED] + (high[FAULTED] - low[FAULTED]) * U
        return out

    def factor(self, test_type):
        """The statistic's X factor from its definition (numpy, independent of the module)."""
        lam = np.asarray(self.model["featValue"]) + 1e-5
        V = np.asarray(self.model["featVec"])
        P = V[:, :K]
        if test_type == "SPE":
            return (np.eye(self.m) - P @ P.T).T
        if test_type == "T2":
            return (P @ np.diag(1 / np.sqrt(lam[:K]))).T
        II = lam.copy()
        II[:K] *= self.model["T2CUL_99"]
        II[K:] = self.model["QCUL_99"]
        return (V @ np.diag(1 / np.sqrt(II))).T


def timed_pca(args, threads, repeat=3):
    """Best time of the call (the result still held)."""
    os.environ["QUORVEL_THREADS"] = str(threads)
    best = float("inf")
    for _ in range(repeat):
        np.random.seed(5)
        t = time.perf_counter()
        result = quorvel.pca(*args)
        best = min(best, time.perf_counter() - t)
        del result
    return best


def reference_time(args, rows, repeat=2):
    """The numpy reference's time per sample on the first `rows` rows of the same data."""
    args = list(args)
    args[2] = np.ascontiguousarray(args[2][:rows])
    best = float("inf")
    for _ in range(repeat):
        np.random.seed(5)
        t = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pca_reference(*args)
        best = min(best, time.perf_counter() - t)
    return best / rows


_SHARE = {}  # the forked processes' work, set before they start


def _single_thread_share(part, parts, start, out):
    os.environ["QUORVEL_THREADS"] = "1"
    args = list(_SHARE["args"])
    n = len(args[2])
    args[2] = np.ascontiguousarray(args[2][part * n // parts:(part + 1) * n // parts])
    quorvel.pca(*args)  # warm
    start.wait()
    t = time.perf_counter()
    quorvel.pca(*args)
    out.put(time.perf_counter() - t)


def processes_throughput(args, processes, repeat=3):
    """Samples per second when the rows are split over `processes` independent processes,
    each a single-thread call, all started together: nothing is shared, so this is what the
    machine itself gives to as many cores."""
    import multiprocessing as mp
    ctx = mp.get_context("fork")
    _SHARE["args"] = args
    best = float("inf")
    for _ in range(repeat):
        start, out = ctx.Barrier(processes), ctx.Queue()
        procs = [ctx.Process(target=_single_thread_share, args=(i, processes, start, out))
                 for i in range(processes)]
        for p in procs:
            p.start()
        wall = max(out.get() for _ in procs)  # the last to finish ends the job
        for p in procs:
            p.join()
        best = min(best, wall)
    return len(args[2]) / best


def lars_path_time(X, faulty):
    from sklearn.linear_model import lars_path
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = time.perf_counter()
        for Y in faulty:
            lars_path(X, X @ Y, method="lar")
        return (time.perf_counter() - t) / len(faulty)


def peak_memory(original_data=False):
    code = textwrap.dedent(f"""
        import resource
        import numpy as np, quorvel
        from bench_pca import Workload
        w = Workload({M}, 1_000_000, False)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        r = quorvel.pca(*w.args("FAI")[:3], 1_000_000, *w.args("FAI")[4:], {original_data})
        assert len(r["error_data"]) == {M} and len(r["error_data"][0]) == 1_000_000
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(before, after)
    """)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]) / 1024, int(out[1]) / 1024


def isolation_flops(m):
    """Flops of one stale-model sample at its least: a LARS path over all m variables with the
    correlations updated from each step (a direction from the bordered factor, 3a^2, the active
    columns' products with the candidates, 2ma, the update and the step table, 8m, for a = 1..m),
    the sample's own correlations (2m^2) and the backward search's bordered factorisation of the
    ranking's leading blocks (m^3 / 3)."""
    return sum(3 * a * a + 2 * m * a + 8 * m for a in range(1, m + 1)) + 2 * m * m + m ** 3 / 3


def matvec_rate(m, seconds=0.2):
    """This core's matrix-vector rate at width m, in flop/s: numpy's stacked m x m products with
    a vector (one call for many, so that the interpreter's cost per call does not count)."""
    count = max(1, (1 << 17) // (m * m))
    a = np.random.default_rng(0).standard_normal((count, m, m))
    v = np.random.default_rng(1).standard_normal((count, m, 1))
    best, until = float("inf"), time.perf_counter() + seconds
    while time.perf_counter() < until:
        t = time.perf_counter()
        np.matmul(a, v)
        best = min(best, time.perf_counter() - t)
    return 2 * m * m * count / best


def workload_table(name, w, cores):
    print(f"{name} model: m = {w.m}, N = {len(w.data)}, k = {K}, faulted variables {FAULTED}, "
          "limits " + ", ".join(f"{t} {v:.3g}" for t, v in w.limits.items()))
    print(f"{'test':5} {'threads':>7} {'samples/s':>10} {'per sample':>11} {'numpy ref':>10} {'ratio':>7} "
          f"{'lars_path':>10} {'ratio':>7} {f'{cores} processes /s':>16} {'threads/proc':>12}")
    for test_type in TESTS:
        args = w.args(test_type)
        t1 = timed_pca(args, 1, repeat=5)
        tn = timed_pca(args, cores, repeat=9)  # short calls: more of them, as the machine is shared
        split = processes_throughput(args, cores)
        ref = reference_time(args, 300)
        theirs = lars_path_time(w.factor(test_type), w.faulty(1000))
        for threads, t in ((1, t1), (cores, tn)):
            ours = t / len(w.data)
            line = (f"{test_type:5} {threads:7} {1 / ours:10.0f} {ours * 1e6:9.2f}us {ref * 1e6:8.0f}us "
                    f"{ref / ours:6.0f}x {theirs * 1e6:8.1f}us {theirs / ours:6.0f}x")
            if threads == cores:
                line += f" {split:16.0f} {1 / ours / split:11.2f}x"
            print(line)


def main():
    cores = os.cpu_count() or 1
    for name, stale in (("calibrated", False), ("stale", True)):
        workload_table(name, Workload(M, N, stale), cores)
    print("threads/proc: all-thread throughput / that of the same rows split over "
          f"{cores} single-thread calls in {cores} processes started together (nothing shared: what "
          "the machine gives to that many cores);")
    print("ratio: the numpy reference's time per sample (first 300 rows, one thread) / ours; "
          "lars_path per sample (first 1000 faulty samples, one thread) / ours")

    print("stale model, FAI, 1 thread, by model width:")
    print(f"{'m':>4} {'rows':>6} {'per sample':>12} {'numpy ref':>11} {'ratio':>7} {'growth':>8} {'flops':>9} "
          f"{'matvec':>11} {'floor':>9} {'/floor':>7}")
    previous = None
    for m, rows, ref_rows in ((14, 20000, 200), (50, 2000, 20), (100, 200, 4)):
        w = Workload(m, rows, True)
        ours = timed_pca(w.args("FAI"), 1, repeat=3) / rows
        ref = reference_time(w.args("FAI"), ref_rows, repeat=1)
        growth = f"{ours / previous:7.1f}x" if previous else ""
        flops, rate = isolation_flops(m), matvec_rate(m)
        floor = flops / rate
        print(f"{m:4} {rows:6} {ours * 1e6:10.1f}us {ref * 1e6:9.0f}us {ref / ours:6.1f}x {growth:>8} {flops:9.0f} "
              f"{rate / 1e9:7.2f}GF/s {floor * 1e6:7.1f}us {ours / floor:6.1f}x")
        previous = ours
    print("growth: time per sample against the width before (m^3 from 50 to 100 is 8x); floor: the flops of "
          "a sample at its least (isolation_flops) / this core's matrix-vector rate at that width; "
          "/floor: our time over it")

    for original_data in (False, True):
        before, after = peak_memory(original_data)
        print(f"N = 1 000 000, m = {M}, FAI, original_data={original_data}: peak RSS {after:.0f} MB "
              f"(input data and interpreter alone {before:.0f} MB)")


if __name__ == "__main__":
    main()
