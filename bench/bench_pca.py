"""pca throughput (samples per second) for m = 14, N = 100 000 at 1 thread and at all threads,
against scikit-learn's lars_path on the same faulty samples; and the peak memory of a run with
N = 1 000 000."""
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

M = 14
N = 100_000
K = 4
LIMITS = {}  # control limit of each test, set with the model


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
    LIMITS.update(T2=t2cul, SPE=qcul, FAI=np.percentile(t2 / t2cul + spe / qcul, 99))
    model = {"Train_X_mean": mean.tolist(), "Train_X_std": std.tolist(), "featValue": w.tolist(),
             "featVec": V.tolist(), "T2CUL_99": t2cul, "QCUL_99": qcul, "K": K}
    return model, mean, std, rng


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
    low = np.zeros(M)
    high = np.zeros(M)
    faulted = [2, 7, 11]
    low[faulted] = 3 * std[faulted]
    high[faulted] = 8 * std[faulted]
    return low.tolist(), high.tolist(), len(faulted)


def factors(model, test_type):
    """The statistic's X factor from its definition (numpy, independent of the module)."""
    lam = np.asarray(model["featValue"]) + 1e-5
    V = np.asarray(model["featVec"])
    P = V[:, :K]
    if test_type == "SPE":
        return (np.eye(M) - P @ P.T).T
    if test_type == "T2":
        return (P @ np.diag(1 / np.sqrt(lam[:K]))).T
    II = lam.copy()
    II[:K] *= model["T2CUL_99"]
    II[K:] = model["QCUL_99"]
    return (V @ np.diag(1 / np.sqrt(II))).T


def timed_pca(args, threads, repeat=3):
    """Best time of the call (the result still held), and of dropping the result afterwards."""
    os.environ["QUORVEL_THREADS"] = str(threads)
    best = drop = float("inf")
    for _ in range(repeat):
        np.random.seed(5)
        t = time.perf_counter()
        result = quorvel.pca(*args)
        returned = time.perf_counter()
        del result
        best = min(best, returned - t)
        drop = min(drop, time.perf_counter() - returned)
    return best, drop


def _single_thread_share(test_type, part, parts, start, out):
    os.environ["QUORVEL_THREADS"] = "1"
    model, mean, std, rng = make_model(M)
    data = make_data(N, mean, std, model, rng)
    rows = np.ascontiguousarray(data[part * N // parts:(part + 1) * N // parts])
    low, high, nf = fault_bounds(std)
    args = (model, [], rows, 0, nf, low, high, test_type, LIMITS[test_type], K)
    quorvel.pca(*args)  # warm
    start.wait()
    t = time.perf_counter()
    quorvel.pca(*args)
    out.put(time.perf_counter() - t)


def processes_throughput(test_type, processes, repeat=3):
    """Samples per second when the N rows are split over `processes` independent processes,
    each a single-thread call, all started together: nothing is shared, so this is what the
    machine itself gives to as many cores."""
    import multiprocessing as mp
    ctx = mp.get_context("fork")
    best = float("inf")
    for _ in range(repeat):
        start, out = ctx.Barrier(processes), ctx.Queue()
        procs = [ctx.Process(target=_single_thread_share, args=(test_type, i, processes, start, out))
                 for i in range(processes)]
        for p in procs:
            p.start()
        wall = max(out.get() for _ in procs)  # the last to finish ends the job
        for p in procs:
            p.join()
        best = min(best, wall)
    return N / best


def lars_path_time(X, faulty, count):
    from sklearn.linear_model import lars_path
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        t = time.perf_counter()
        for Y in faulty[:count]:
            lars_path(X, X @ Y, method="lar")
        return (time.perf_counter() - t) / count


def peak_memory(original_data=False):
    code = textwrap.dedent(f"""
        import resource
        import numpy as np, quorvel
        from bench_pca import make_model, make_data, fault_bounds, LIMITS
        model, mean, std, rng = make_model({M})
        data = make_data(1_000_000, mean, std, model, rng)
        low, high, nf = fault_bounds(std)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        r = quorvel.pca(model, [], data, 1_000_000, nf, low, high, "FAI", LIMITS["FAI"], {K}, {original_data})
        assert len(r["error_data"]) == {M} and len(r["error_data"][0]) == 1_000_000
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print(before, after)
    """)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]) / 1024, int(out[1]) / 1024


def main():
    cores = os.cpu_count() or 1
    model, mean, std, rng = make_model(M)
    data = make_data(N, mean, std, model, rng)
    low, high, nf = fault_bounds(std)
    # the faulty samples the engine sees, for lars_path
    np.random.seed(5)
    U = np.random.random_sample(N * nf).reshape(N, nf)
    scaled_low, scaled_high = np.asarray(low) / std, np.asarray(high) / std
    faulted = np.nonzero(scaled_low)[0]
    faulty = (data - mean) / std
    faulty[:, faulted] += scaled_low[faulted] + (scaled_high[faulted] - scaled_low[faulted]) * U

    print(f"m = {M}, N = {N}, k = {K}, faulted variables {faulted.tolist()}, cores {cores}, "
          f"limits " + ", ".join(f"{t} {v:.2f}" for t, v in LIMITS.items()))
    print(f"{'test':5} {'1 thread /s':>12} {f'{cores} threads /s':>14} {'scaling':>8} "
          f"{f'{cores} processes /s':>16} {'per sample':>11} {'lars_path':>10} {'ratio':>7} {'drop result':>12}")
    for test_type in ("FAI", "SPE", "T2"):
        args = (model, [], data, 0, nf, low, high, test_type, LIMITS[test_type], K)
        t1, _ = timed_pca(args, 1, repeat=5)
        tn, drop = timed_pca(args, cores, repeat=7)  # short calls: more of them, as the machine is shared
        split = processes_throughput(test_type, cores)
        ours = t1 / N
        theirs = lars_path_time(factors(model, test_type), faulty, 2000)
        print(f"{test_type:5} {N / t1:12.0f} {N / tn:14.0f} {t1 / tn / cores:7.2f}x {split:16.0f} "
              f"{ours * 1e6:9.2f}us {theirs * 1e6:8.1f}us {theirs / ours:6.0f}x {drop * 1e3:10.1f}ms")
    print("scaling: all-thread throughput / (cores x single-thread);")
    print(f"processes: the same rows split over {cores} single-thread calls in {cores} processes started "
          "together (nothing shared: what the machine gives to that many cores);")
    print("ratio: lars_path per sample / ours; drop result: freeing the returned lists afterwards "
          "(not in the call's time)")
    for original_data in (False, True):
        before, after = peak_memory(original_data)
        print(f"N = 1 000 000, m = {M}, FAI, original_data={original_data}: peak RSS {after:.0f} MB "
              f"(input data and interpreter alone {before:.0f} MB)")


if __name__ == "__main__":
    main()
