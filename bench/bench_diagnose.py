"""diagnose on a synthetic model of 50 correlated variables (10 latent factors, noise, each
variable in its own units; K = 10 fitted on 5000 rows): the accuracy table (a sensor bias of 3, 5
and 10 training standard deviations on one variable at a time, 1000 clean rows, pooled over the
variables); then, in the same run, diagnose's cost per row beside pca's per sample on the same
workload (the same rows with the same bias, injected by pca or handed to diagnose), and what the
contributions and their limits add to score's time, beside numpy computing the same.
BENCH_DIAG_ROWS sets the rows of the speed workload (default 20 000)."""
import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import quorvel  # noqa: E402
from quorvel.diagnosis import pooled_accuracy  # noqa: E402
from reference_diagnose import statistic_matrix  # noqa: E402

M, FACTORS, NOISE = 50, 10, 2.0
N = int(os.environ.get("BENCH_DIAG_ROWS", "20000"))
_PROCESS = np.random.default_rng(50)
MIX = _PROCESS.standard_normal((FACTORS, M))
UNITS = _PROCESS.uniform(0.5, 50.0, M)
OFFSETS = _PROCESS.uniform(-500.0, 500.0, M)


def rows(n, seed):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, FACTORS)) @ MIX + NOISE * rng.standard_normal((n, M))) * UNITS + OFFSETS


def accuracy_table(model):
    clean = rows(1000, 2)
    print(f"accuracy: {M} variables, K = {model['K']}, {len(clean)} clean rows, a bias on one variable at a time; "
          "shares of the alarmed rows (pooled over the variables)")
    print(f"  {'test':<5}{'sigma':>6}  {'method':<7}{'alarm %':>9}{'alone %':>9}{'has it %':>10}{'top RBC %':>11}")
    for test in ("SPE", "FAI", "T2"):
        for p in pooled_accuracy(quorvel.diagnosis_accuracy(model, clean, test)):
            print(f"  {test:<5}{p['sigma']:>6g}  {p['method']:<7}{100 * p['alarm_rate']:>9.1f}"
                  f"{100 * p['alone']:>9.1f}{100 * p['contains']:>10.1f}{100 * p['top_rbc']:>11.1f}")


def best(fn, repeat=7):
    t_best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        t_best = min(t_best, time.perf_counter() - t)
        del out
    return t_best


def numpy_greedy(model, Mm, x, limit):
    """A user's numpy loop for the rbc naming, vectorised over the alarmed rows: the statistic and
    the contributions, the variables ranked by contribution, then for k = 1, 2, ... the rows still
    above the limit reconstructed along their first k (a batched solve of M_SS f = (M y)_S), until
    each row's statistic after, q - (M y)_S . f, is below the limit."""
    y = (x - model["Train_X_mean"]) / np.asarray(model["Train_X_std"])
    my = y @ Mm
    q = np.einsum("ij,ij->i", y, my)
    rbc = my * my / np.diag(Mm)
    rows = np.flatnonzero(q >= limit)
    order = np.argsort(-rbc[rows], axis=1, kind="stable")
    named = np.zeros(len(rows), dtype=int)
    left = np.arange(len(rows))
    for k in range(1, Mm.shape[0] + 1):
        S = order[left, :k]
        b = np.take_along_axis(my[rows[left]], S, axis=1)
        f = np.linalg.solve(Mm[S[:, :, None], S[:, None, :]], b[..., None])[..., 0]
        done = q[rows[left]] - np.einsum("ij,ij->i", b, f) < limit
        named[left[done]] = k
        left = left[~done]
        if not len(left):
            break
    return q, rbc, named


def greedy_against_numpy(model, biased):
    """diagnose's rbc naming on rows that all alarm beside the numpy loop that does the same, one
    thread pinned to one core, the two taken in turn (best of each)."""
    from timing import best_alternating
    os.environ["QUORVEL_THREADS"] = "1"
    everything = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(everything)})
    try:
        print("\nevery row alarmed, method rbc beside a numpy loop that ranks and isolates greedily (vectorised over "
              "the rows; 1 thread on the last core, taken in turn), per row in microseconds")
        for test in ("SPE", "FAI"):
            limit = model[{"SPE": "QCUL_99", "FAI": "FAICUL_99"}[test]]
            Mm = statistic_matrix(model, test)
            ours = quorvel.diagnose(model, biased, test, method="rbc")
            _, _, named = numpy_greedy(model, Mm, biased, limit)
            agree = np.mean(ours["isolated"][ours["alarm"]].sum(axis=1) == named)
            t = best_alternating({"ours": lambda: quorvel.diagnose(model, biased, test, method="rbc"),
                                  "numpy": lambda: numpy_greedy(model, Mm, biased, limit)}, repeat=5)
            print(f"  {test:<4} diagnose rbc {t['ours'] / len(biased) * 1e6:7.3f}   numpy greedy "
                  f"{t['numpy'] / len(biased) * 1e6:7.3f} ({t['numpy'] / t['ours']:.2f}x diagnose; the same count "
                  f"named on {100 * agree:.1f} % of the rows)")
    finally:
        os.sched_setaffinity(0, everything)


def speed(model):
    std = np.asarray(model["Train_X_std"])
    data = rows(N, 3)
    v, sigma = 17, 5.0
    biased = data.copy()
    biased[:, v] += sigma * std[v]
    low = [0.0] * M
    low[v] = sigma * std[v]
    cores = os.cpu_count() or 1
    print(f"\nspeed: {N} rows, a bias of {sigma:g} sigma on variable {v} (every row alarms), per row in microseconds")
    for test in ("SPE", "FAI"):
        limit = model[{"SPE": "QCUL_99", "FAI": "FAICUL_99"}[test]]
        for threads in sorted({1, cores}):
            os.environ["QUORVEL_THREADS"] = str(threads)

            def pca():
                np.random.seed(0)
                return quorvel.pca(model, [], data, 0, 1, low, low, test, limit, model["K"])

            t_pca = best(pca) / N * 1e6
            line = f"  {test:<4}{threads:>3} thread{'s' if threads > 1 else ' '}  pca {t_pca:8.2f}"
            for method in ("engine", "rbc"):
                t = best(lambda: quorvel.diagnose(model, biased, test, method=method)) / N * 1e6
                line += f"   diagnose {method} {t:8.2f} ({t / t_pca:.2f}x pca)"
            print(line)

    greedy_against_numpy(model, biased)

    print("\nwhat the contributions and their limits add to score (1 thread on the last core; no row alarms, "
          "limit=1e300; the two taken in turn, best of each), per row in microseconds")
    os.environ["QUORVEL_THREADS"] = "1"
    everything = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {max(everything)})  # as bench_training: the first cores carry the machine's other work
    try:
        for test in ("T2", "SPE", "FAI"):
            t_score = t_diag = float("inf")
            for _ in range(5):
                t_score = min(t_score, best(lambda: quorvel.score(model, data, test), 3))
                t_diag = min(t_diag, best(lambda: quorvel.diagnose(model, data, test, limit=1e300), 3))
            t_score, t_diag = t_score / N * 1e6, t_diag / N * 1e6
            Mm = statistic_matrix(model, test)

            def numpy_rbc():
                x = (data - model["Train_X_mean"]) / std
                mx = x @ Mm
                return np.einsum("ij,ij->i", x, mx), mx ** 2 / np.diag(Mm)

            t_np = best(numpy_rbc) / N * 1e6
            print(f"  {test:<4} score {t_score:7.3f}   diagnose {t_diag:7.3f} (+{100 * (t_diag / t_score - 1):.0f} %)"
                  f"   numpy statistic and RBC {t_np:7.3f} ({t_np / t_diag:.1f}x diagnose)")
    finally:
        os.sched_setaffinity(0, everything)


if __name__ == "__main__":
    model = quorvel.fit_model(rows(5000, 1), K=FACTORS)
    accuracy_table(model)
    speed(model)
