"""Time of fit_model and score on long histories, beside numpy doing the same algebra
(standardise, covariance, eigh; the statistic of every row)."""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python" / "support"))
import quorvel  # noqa: E402

rng = np.random.default_rng(20261223)


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def numpy_fit(x):
    z = (x - x.mean(axis=0)) / x.std(axis=0, ddof=1)
    return np.linalg.eigh(z.T @ z / (len(x) - 1))


def numpy_spe(model, x):
    k = model["K"]
    y = (x - model["Train_X_mean"]) / model["Train_X_std"]
    p = np.array(model["featVec"])[:, :k]
    r = y - y @ p @ p.T
    return (r * r).sum(axis=1)


for n, m in ((100_000, 14), (1_000_000, 14), (200_000, 60)):
    x = rng.standard_normal((n, m)) @ rng.standard_normal((m, m)) + 50
    model = quorvel.fit_model(x)
    t_fit = best(lambda: quorvel.fit_model(x))
    t_np = best(lambda: numpy_fit(x))
    t_score = best(lambda: quorvel.score(model, x, "SPE"))
    t_np_score = best(lambda: numpy_spe(model, x))
    print(f"n = {n:>9,} m = {m:>3}: fit_model {t_fit * 1e3:8.1f} ms (numpy {t_np * 1e3:8.1f} ms), "
          f"score SPE {t_score * 1e3:8.1f} ms = {n / t_score / 1e6:6.2f} M rows/s (numpy {t_np_score * 1e3:8.1f} ms)")
