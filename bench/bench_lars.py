"""Time of one Lars call (m = 14) against scikit-learn's lars_path on the same problems."""
import timeit
import warnings

import numpy as np
from sklearn.linear_model import lars_path

import quorvel

M_VARS = 14
rng = np.random.default_rng(20261222)

# A well-conditioned statistic of combined-index shape: D orthonormal, DIAG positive, X^T X = D DIAG D^T.
q, _ = np.linalg.qr(rng.normal(size=(M_VARS, M_VARS)))
D = q
DIAG = np.diag(rng.uniform(0.5, 4.0, size=M_VARS))
X = (D @ np.linalg.cholesky(DIAG)).T
# A faulty sample: noise plus faults of a few standard deviations on three variables.
Y = rng.normal(size=M_VARS)
Y[[2, 7, 11]] += [6.0, -5.0, 4.0]

_, full_mse = quorvel.Lars(X, Y, D, DIAG, 50000, -np.inf, [])
cases = {
    # the statistic falls below the limit after a few steps
    "limit after 3 steps": float(np.nextafter(full_mse[3], np.inf)),
    # never below the limit: the whole path
    "limit never reached": -np.inf,
}


def best_per_call(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=7)) / number


def us(seconds):
    return f"{seconds * 1e6:9.1f} us"


overhead = best_per_call(lambda: quorvel.Lars(X, Y, D, DIAG, 50000, np.inf, []), 20000)
print(f"Lars binding + factor set-up (stops at once): {us(overhead)}")
ratios = []
XY = X @ Y
for name, limit in cases.items():
    beta, mse = quorvel.Lars(X, Y, D, DIAG, 50000, limit, [])
    steps = beta.shape[0] - 1
    ours = best_per_call(lambda: quorvel.Lars(X, Y, D, DIAG, 50000, limit, []), 5000)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = best_per_call(lambda: lars_path(X, XY, method="lar", max_iter=steps), 500)
    ratios.append(theirs / ours)
    print(f"{name:22s} ({steps:2d} steps): Lars {us(ours)}   lars_path {us(theirs)}")
print(f"lars_path / Lars time ratio: {ratios[0]:.1f} (limit after 3 steps), {ratios[1]:.1f} (limit never reached)")
