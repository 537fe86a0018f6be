"""score and diagnose on few rows under a prepared model (quorvel.prepare), beside numpy with
the statistic's matrices prepared once (what a user scoring a live loop would write), and beside
the same calls on the model dict, on rows that do not alarm. One thread, pinned to one core; the calls of each cell
alternate in one loop (best of each). A ratio above 1 means quorvel is faster."""
import os
import pathlib
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python" / "support"))
import quorvel  # noqa: E402
from timing import best_alternating  # noqa: E402

TESTS = ("T2", "SPE", "FAI")


class NumpyModel:
    """A model's matrices formed once in numpy: the scaling, and each statistic's factor or matrix."""

    def __init__(self, model):
        k = model["K"]
        self.mean = np.asarray(model["Train_X_mean"], dtype=float)
        self.std = np.asarray(model["Train_X_std"], dtype=float)
        v = np.asarray(model["featVec"], dtype=float)
        lam = np.asarray(model["featValue"], dtype=float) + 1e-5
        m = len(lam)
        p = v[:, :k]
        self.factor = {"T2": p / np.sqrt(lam[:k])}
        w = np.concatenate([1 / np.sqrt(lam[:k] * model["T2CUL_99"]), np.full(m - k, 1 / np.sqrt(model["QCUL_99"]))])
        self.factor["FAI"] = v * w
        self.p = p
        self.matrix = {"T2": p @ np.diag(1 / lam[:k]) @ p.T, "SPE": np.eye(m) - p @ p.T}
        self.matrix["FAI"] = self.matrix["T2"] / model["T2CUL_99"] + self.matrix["SPE"] / model["QCUL_99"]
        self.inv_diag = {t: 1 / np.diag(a) for t, a in self.matrix.items()}
        self.limit = {"T2": model["T2CUL_99"], "SPE": model["QCUL_99"], "FAI": model["FAICUL_99"]}
        # SPE from the retained loadings when they are few, else from the projector
        self.spe_by_loadings = 2 * k < m

    def score(self, x, test):
        y = (x - self.mean) / self.std
        if test == "SPE":
            r = y - (y @ self.p) @ self.p.T if self.spe_by_loadings else y @ self.matrix["SPE"]
            return np.einsum("ij,ij->i", r, r) if self.spe_by_loadings else np.einsum("ij,ij->i", r, y)
        t = y @ self.factor[test]
        return np.einsum("ij,ij->i", t, t)

    def diagnose(self, x, test):
        """The statistic, the alarms and every variable's contribution: diagnose's work on rows that do not alarm."""
        y = (x - self.mean) / self.std
        my = y @ self.matrix[test]
        q = np.einsum("ij,ij->i", my, y)
        return q, q >= self.limit[test], my * my * self.inv_diag[test]


def main():
    os.environ["QUORVEL_THREADS"] = "1"
    everything = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(everything)})
    rng = np.random.default_rng(20270103)
    print(f"{'call':9} {'vars':>4} {'rows':>4} {'test':4} {'prepared':>9} {'numpy':>9} {'ratio':>6} "
          f"{'dict':>9} {'dict/prepared':>13}")
    try:
        for m in (14, 50, 100):
            mix = rng.standard_normal((m, m))
            x = rng.standard_normal((20_000, m)) @ mix + 10
            model = quorvel.fit_model(x)
            pm, npm = quorvel.prepare(model), NumpyModel(model)
            # rows of the same process that alarm under no statistic: here diagnose's work is the
            # statistic and the contributions, as numpy's (an alarmed row is named besides)
            fresh = rng.standard_normal((2000, m)) @ mix + 10
            quiet = fresh[np.all([npm.score(fresh, t) < npm.limit[t] for t in TESTS], axis=0)]
            for rows in (1, 100):
                y = quiet[:rows].copy()
                for call in ("score", "diagnose"):
                    ours = getattr(quorvel, call)
                    for t in TESTS:
                        got = ours(pm, y, t)
                        ref = npm.score(y, t) if call == "score" else npm.diagnose(y, t)[0]
                        stat = got if call == "score" else got["statistic"]
                        assert np.allclose(stat, ref, rtol=1e-9, atol=1e-9 * np.abs(ref).max()), (call, m, rows, t)
                        b = best_alternating({
                            "prepared": lambda: ours(pm, y, t),
                            "numpy": (lambda: npm.score(y, t)) if call == "score" else (lambda: npm.diagnose(y, t)),
                            "dict": lambda: ours(model, y, t),
                        }, repeat=300 if m < 100 else 150)
                        print(f"{call:9} {m:4} {rows:4} {t:4} {b['prepared'] * 1e6:7.1f}us {b['numpy'] * 1e6:7.1f}us "
                              f"{b['numpy'] / b['prepared']:5.2f}x {b['dict'] * 1e6:7.1f}us "
                              f"{b['dict'] / b['prepared']:12.1f}x", flush=True)
    finally:
        os.sched_setaffinity(0, everything)
    print("one thread, pinned to one core; each cell's three calls alternate in one loop, best of each; numpy: the "
          "statistic's factor or matrix formed once (diagnose: the statistic, the alarms and the contributions); "
          "ratio: numpy / prepared; dict: the same call on the model dict")


if __name__ == "__main__":
    main()
