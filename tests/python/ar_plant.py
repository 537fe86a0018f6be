"""A synthetic plant: a few latent AR(1) factors behind m measured points in their own units,
each point with its own noise. Runs with other seeds are new runs of the same plant."""
import numpy as np

M = 16
FACTORS = 4
_PLANT = np.random.default_rng(34)
MIX = _PLANT.standard_normal((FACTORS, M))
UNITS = _PLANT.uniform(0.5, 20.0, M)
OFFSETS = _PLANT.uniform(-100.0, 100.0, M)
PHI = np.array([0.9, 0.7, 0.5, 0.3])


def run(seed, n, noise=0.4):
    """n consecutive samples of the plant."""
    rng = np.random.default_rng(seed)
    shocks = rng.standard_normal((n + 200, FACTORS)) * np.sqrt(1 - PHI ** 2)
    f = np.zeros_like(shocks)
    for t in range(1, len(f)):
        f[t] = PHI * f[t - 1] + shocks[t]
    x = f[200:] @ MIX + noise * rng.standard_normal((n, M))
    return x * UNITS + OFFSETS


def holes_at_random(data, share, seed):
    """A copy with each cell missing (NaN) with probability `share`."""
    out = np.array(data, dtype=float)
    out[np.random.default_rng(seed).random(out.shape) < share] = np.nan
    return out
