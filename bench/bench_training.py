"""fit_model and score on long histories, each beside what a user would run instead, in the
same run: scikit-learn's PCA(n_components=K).fit (its default solver) and the numpy pipeline
(mean, std, covariance, eigh) for fit_model; numpy from the statistics' definitions for score.
Single-thread figures run pinned to one core; then every size on all threads, scikit-learn's
BLAS on as many threads and at its best thread count. A ratio above 1 means quorvel is faster."""
import os
import pathlib
import sys

# numpy's BLAS on one thread, as the single-thread figures compare one core with one core
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python" / "support"))
import quorvel  # noqa: E402
import timing  # noqa: E402

SIZES = ((1_000_000, 14), (100_000, 100), (10_000, 500), (1_000, 500), (10_000_000, 10))
TESTS = ("T2", "SPE", "FAI")
# scikit-learn's BLAS threads tried on all threads: its time there is the best of these (and of all the cores)
PEER_THREADS = (1, 2, 4, 8)


def best(fn, repeat=5):
    return timing.best(fn, repeat)


def numpy_fit(x):
    z = (x - x.mean(axis=0)) / x.std(axis=0, ddof=1)
    return np.linalg.eigh(z.T @ z / (len(x) - 1))


def numpy_score(model, x, test_type):
    k = model["K"]
    y = (x - model["Train_X_mean"]) / model["Train_X_std"]
    vec = np.array(model["featVec"])
    lam = np.array(model["featValue"]) + 1e-5
    if test_type == "SPE":
        p = vec[:, :k]
        r = y - y @ p @ p.T
        return (r * r).sum(axis=1)
    t = y @ (vec if test_type == "FAI" else vec[:, :k])
    t2 = (t[:, :k] ** 2 / lam[:k]).sum(axis=1)
    if test_type == "T2":
        return t2
    return t2 / model["T2CUL_99"] + (t[:, k:] ** 2).sum(axis=1) / model["QCUL_99"]


def with_threads(threads, fn):
    os.environ["QUORVEL_THREADS"] = str(threads)
    return fn()


def blas_setting():
    """How the peers' BLAS is set: each OpenBLAS loaded, its kernels and version, and the
    environment that chooses them."""
    from threadpoolctl import threadpool_info
    libs = [f"{pathlib.Path(i['filepath']).name} {i.get('version')} {i.get('architecture')}"
            for i in threadpool_info() if i.get("internal_api") == "openblas"]
    env = " ".join(f"{k}={os.environ[k]}" for k in sorted(os.environ) if k.startswith("OPENBLAS_"))
    return "; ".join(libs) + f" (environment: {env or 'none'})"


def main():
    from sklearn.decomposition import PCA
    from threadpoolctl import threadpool_limits
    from quorvel import _core
    rng = np.random.default_rng(20261223)
    everything = os.sched_getaffinity(0)
    one_core = {max(everything)}  # the last: the first often carries the machine's other work here
    cores = len(everything)
    os.sched_setaffinity(0, one_core)
    peak = max(_core._fma_peak(256), _core._fma_peak(512))
    os.sched_setaffinity(0, everything)
    print(f"{'rows x vars':>14} {'':10} {'quorvel':>9} {'numpy':>9} {'ratio':>6} {'sklearn':>9} {'ratio':>6}"
          f" | {cores} threads {'speed-up':>8} | sklearn {cores} thr  ratio | sklearn best   ratio")
    for n, m in SIZES:
        x = rng.standard_normal((n, m)) @ rng.standard_normal((m, m)) + 50
        model = quorvel.fit_model(x)
        K = model["K"]
        big = n * m > 50_000_000
        os.sched_setaffinity(0, one_core)
        try:
            # the fits compared take turns in one loop, so that the load of a shared machine falls on all alike
            one = with_threads(1, lambda: timing.best_alternating({
                "ours": lambda: quorvel.fit_model(x), "numpy": lambda: numpy_fit(x),
                "sklearn": lambda: PCA(n_components=K).fit(x)}, repeat=3 if big else 5))
            ours, theirs, sk = one["ours"], one["numpy"], one["sklearn"]
            score1 = {t: with_threads(1, lambda: best(lambda: quorvel.score(model, x, t), 3 if big else 5))
                      for t in TESTS}
            score_np = {t: best(lambda: numpy_score(model, x, t), 3 if big else 5) for t in TESTS}
        finally:
            os.sched_setaffinity(0, everything)
        # all threads: quorvel on as many workers as cores, scikit-learn's BLAS on as many threads
        # and on each of PEER_THREADS (its best is the fairer peer: many BLAS threads can be slower)
        peers = {}
        with threadpool_limits(cores):
            every = with_threads(cores, lambda: timing.best_alternating({
                "ours": lambda: quorvel.fit_model(x), "sklearn": lambda: PCA(n_components=K).fit(x)},
                repeat=3 if big else 9))
        fit_all, peers[cores] = every["ours"], every["sklearn"]
        for t in PEER_THREADS:
            with threadpool_limits(t):
                peers[t] = best(lambda: PCA(n_components=K).fit(x), 3 if big else 5)
        sk_all = peers[cores]
        best_t = min(peers, key=peers.get)
        score_all = {t: with_threads(cores, lambda: best(lambda: quorvel.score(model, x, t), 3 if big else 9))
                     for t in TESTS}
        size = f"{n:,} x {m}"
        product = n * m * (m + 1)  # the flops of the lower triangle of the cross products
        print(f"{size:>14} {'fit_model':10} {ours * 1e3:7.1f}ms {theirs * 1e3:7.1f}ms {theirs / ours:5.1f}x "
              f"{sk * 1e3:7.1f}ms {sk / ours:5.1f}x | {fit_all * 1e3:7.1f}ms {ours / fit_all:7.1f}x   "
              f"| {sk_all * 1e3:8.1f}ms {sk_all / fit_all:5.1f}x | {peers[best_t] * 1e3:6.1f}ms ({best_t:>2}) "
              f"{peers[best_t] / fit_all:5.1f}x   (K = {K}; the whole fit at "
              f"{product / ours / 1e9:.0f} GF/s of its product, {100 * product / ours / peak:.0f} % of the peak)")
        for t in TESTS:
            print(f"{'':>14} {'score ' + t:10} {score1[t] * 1e3:7.1f}ms {score_np[t] * 1e3:7.1f}ms "
                  f"{score_np[t] / score1[t]:5.1f}x {'':9} {'':6} | {score_all[t] * 1e3:7.1f}ms "
                  f"{score1[t] / score_all[t]:7.1f}x")
        del x
    print("quorvel, numpy and sklearn columns: one thread pinned to one core, the three fits alternating (best of 5); "
          f"ratio: theirs / ours; speed-up: quorvel on one thread / on {cores}; then sklearn with its BLAS on {cores} "
          f"threads (threadpoolctl) and at its best of {', '.join(map(str, PEER_THREADS))} and {cores} threads "
          f"(the count in brackets), each ratio to quorvel on {cores}; the peak: this core's widest FMA peak "
          "(bench_kernels)")
    print(f"BLAS: {blas_setting()}; load average {os.getloadavg()[0]:.1f} at the end")
    few_rows(rng, one_core, everything)


def few_rows(rng, one_core, everything):
    """score on a few rows, where reading the model and preparing its factors is most of the
    call: a model as fit_model returns it (lists), scored as a notebook or a live loop would."""
    print(f"\n{'vars':>5} {'rows':>5} " + " ".join(f"{t + ' quorvel':>12} {'numpy':>8} {'ratio':>5}" for t in TESTS))
    os.sched_setaffinity(0, one_core)
    try:
        for m in (14, 50, 100):
            x = rng.standard_normal((20_000, m)) @ rng.standard_normal((m, m))
            model = quorvel.fit_model(x)
            for rows in (1, 100):
                y = x[:rows].copy()
                cells = []
                for t in TESTS:
                    ours = with_threads(1, lambda: best(lambda: quorvel.score(model, y, t), repeat=200))
                    theirs = best(lambda: numpy_score(model, y, t), repeat=200)
                    cells.append(f"{ours * 1e6:10.1f}us {theirs * 1e6:6.1f}us {theirs / ours:4.1f}x")
                print(f"{m:>5} {rows:>5} " + " ".join(cells))
    finally:
        os.sched_setaffinity(0, everything)
    print("one thread pinned to one core; numpy reads the model's lists too (np.array(featVec)); ratio: numpy / quorvel")


if __name__ == "__main__":
    main()
