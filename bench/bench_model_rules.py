"""Time of the rules behind fit_model (parallel analysis, element-wise cross-validation, held-out
limits, lagged rows) beside numpy doing the same work."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python" / "support"))
import quorvel  # noqa: E402
from timing import best  # noqa: E402

rng = np.random.default_rng(20261225)


def numpy_parallel(x, draws=100, seed=1965):
    n, m = x.shape
    lam = np.linalg.eigvalsh(np.corrcoef(x, rowvar=False))[::-1]
    rand = [np.linalg.eigvalsh(np.corrcoef(np.random.RandomState(seed + d).standard_normal((n, m)),
                                           rowvar=False))[::-1] for d in range(draws)]
    return lam, np.percentile(rand, 95, axis=0)


def numpy_fold(x):
    z = (x - x.mean(axis=0)) / x.std(axis=0, ddof=1)
    return np.linalg.eigh(z.T @ z / (len(x) - 1))


def numpy_press(x, folds=5):
    """PRESS by the same shortcut (residual / (1 - h)), one eigh per fold."""
    n, m = x.shape
    press = np.zeros(m)
    for f in range(folds):
        lo, hi = f * n // folds, (f + 1) * n // folds
        train = np.concatenate([x[:lo], x[hi:]])
        _, v = numpy_fold(train)
        v = v[:, ::-1]
        y = (x[lo:hi] - train.mean(axis=0)) / train.std(axis=0, ddof=1)
        for k in range(m):
            P = v[:, :k]
            r = y - y @ P @ P.T
            press[k] += ((r / (1 - (P ** 2).sum(axis=1))) ** 2).sum()
    return press


for n, m in ((20_000, 20), (100_000, 52)):
    x = rng.standard_normal((n, m)) @ rng.standard_normal((m, m)) + 50
    t_par = best(lambda: quorvel.select_k(x, "parallel"), repeat=1)
    t_np_par = best(lambda: numpy_parallel(x), repeat=1)
    t_cv = best(lambda: quorvel.select_k(x, "cv"))
    t_np_cv = best(lambda: numpy_press(x))
    t_held = best(lambda: quorvel.fit_model(x, K=5, limits="cv"))
    t_lag = best(lambda: quorvel.fit_model(x, K=5, lags=2))
    t_np_lag = best(lambda: numpy_fold(np.hstack([x[2 - d:n - d] for d in range(3)])))
    print(f"n = {n:>7,} m = {m:>2}: select_k parallel {t_par * 1e3:8.1f} ms (numpy {t_np_par * 1e3:8.1f} ms), "
          f"cv {t_cv * 1e3:7.1f} ms (numpy {t_np_cv * 1e3:7.1f} ms), fit limits='cv' {t_held * 1e3:7.1f} ms, "
          f"fit lags=2 {t_lag * 1e3:7.1f} ms (numpy eigh of the lagged rows {t_np_lag * 1e3:7.1f} ms)")
