"""Rows with holes on a synthetic AR plant (tests/python/ar_plant.py: 16 points behind 4 latent
AR(1) factors, one sample a minute): the model fitted on 20 000 complete rows (K = 4), measured
on a new run of 60 000 rows.

- cost: score on a block of rows complete, with 10 % of the cells missing at random (nearly every
  row its own pattern) and with 5 points missing together (one pattern), beside each other;
- false alarms (new run, no fault) and detection of a 5 sd sensor bias on one point at a time
  (pooled over the points), complete, with 10 % missing at random, and with a block of 5 points
  missing for an hour every six hours (the rates over the rows of those hours);
- the estimator against an independent numpy version of it (tests/python/reference_missing.py);
- the fit on history with 10 % missing: its largest principal angle to the complete fit's
  retained subspace and its limits, beside NIPALS with missing data (numpy, below), and with
  process-improve's own PCA when it is installed (a development package of the bench only);
- limits from held-out rows (limits="cv"), a filter's limits (filter=0.1) and both, fitted on the
  history complete and with 10 % missing: their false-alarm rates on the new run, complete and
  with 10 % missing.
BENCH_MISSING_ROWS sets the new run's length (default 60 000)."""
import os
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.linalg import subspace_angles  # noqa: E402

import ar_plant  # noqa: E402
import quorvel  # noqa: E402
from reference_missing import scores_with_holes  # noqa: E402
from timing import best  # noqa: E402

N = int(os.environ.get("BENCH_MISSING_ROWS", "60000"))
K = 4
LIMIT_KEY = {"T2": "T2CUL_99", "SPE": "QCUL_99", "FAI": "FAICUL_99"}
HOUR, EVERY = 60, 360
BLOCK = [2, 5, 8, 11, 14]


def score(model, x, test):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        return quorvel.score(model, x, test)


def block_outage(x):
    """5 points missing together for an hour every six hours; the rows of those hours."""
    out = np.array(x, dtype=float)
    rows = np.concatenate([np.arange(a, min(a + HOUR, len(x))) for a in range(0, len(x), EVERY)])
    out[np.ix_(rows, BLOCK)] = np.nan
    return out, rows


def cost(model, new):
    holes = ar_plant.holes_at_random(new, 0.1, 31)
    block, _ = block_outage(new)
    every_row_block = np.array(new, dtype=float)
    every_row_block[:, BLOCK] = np.nan
    print(f"cost: score on {len(new)} rows x {new.shape[1]}, K = {K}, best of 5 (QUORVEL_THREADS="
          f"{os.environ.get('QUORVEL_THREADS', 'all')})")
    print(f"  {'test':<5}{'complete ms':>12}{'10 % at random':>16}{'ratio':>7}{'5 points, all rows':>20}{'ratio':>7}"
          f"{'5 points, 1 h in 6':>20}{'ratio':>7}")
    for test in ("T2", "SPE", "FAI"):
        t0 = best(lambda: score(model, new, test), 5)
        t1 = best(lambda: score(model, holes, test), 5)
        t2 = best(lambda: score(model, every_row_block, test), 5)
        t3 = best(lambda: score(model, block, test), 5)
        print(f"  {test:<5}{1e3 * t0:>12.2f}{1e3 * t1:>16.2f}{t1 / t0:>7.2f}{1e3 * t2:>20.2f}{t2 / t0:>7.2f}"
              f"{1e3 * t3:>20.2f}{t3 / t0:>7.2f}")
    patterns = len({r.tobytes() for r in np.isnan(holes)})
    print(f"  10 % at random: {patterns} patterns of missing cells among {len(new)} rows")


def rates(model, new):
    std = np.asarray(model["Train_X_std"])
    holes = ar_plant.holes_at_random(new, 0.1, 32)
    block, block_rows = block_outage(new)
    m = new.shape[1]
    print(f"rates: new run of {len(new)} rows; false alarms (no fault) and detection of a 5 sd bias on one point "
          "at a time (rows split among the points), %")
    print(f"  {'test':<5}{'case':<26}{'false alarm':>12}{'detection':>11}{'where the point is seen':>25}")
    # the bias: row i carries it on point i % m, wherever that point is observed
    target = np.arange(len(new)) % m
    for test in ("T2", "SPE", "FAI"):
        limit = model[LIMIT_KEY[test]]
        for name, x, rows in (("complete", new, slice(None)), ("10 % missing at random", holes, slice(None)),
                              ("same rows complete", new, block_rows),
                              ("5 points out, 1 h in 6", block, block_rows)):
            far = (score(model, x, test)[rows] >= limit).mean()
            faulty = np.array(x, dtype=float)
            faulty[np.arange(len(x)), target] += 5.0 * std[target]
            hit = score(model, faulty, test) >= limit
            seen = ~np.isnan(x[np.arange(len(x)), target])
            det, det_seen = hit[rows].mean(), hit[rows][seen[rows]].mean()
            print(f"  {test:<5}{name:<26}{100 * far:>12.2f}{100 * det:>11.2f}{100 * det_seen:>25.2f}")


def against_reference(model, new):
    holes = ar_plant.holes_at_random(new[:2000], 0.1, 33)
    worst = 0.0
    for test in ("T2", "SPE", "FAI"):
        got, ref = score(model, holes, test), scores_with_holes(model, holes, test)
        worst = max(worst, float(np.nanmax(np.abs(got - ref) / np.maximum(1.0, np.abs(ref)))))
    print(f"estimator: against the independent numpy version on 2000 rows with 10 % missing, all three statistics: "
          f"largest relative difference {worst:.2e}")


def nipals_missing(x, k, iterations=500, tol=1e-10):
    """PCA by NIPALS on the scaled history, each missing cell left out of every regression: the
    loadings (m x k) and the column means and standard deviations over the observed cells."""
    mean, sd = np.nanmean(x, axis=0), np.nanstd(x, axis=0, ddof=1)
    z = (x - mean) / sd
    seen = ~np.isnan(z)
    e = np.where(seen, z, 0.0)
    loads = []
    for _ in range(k):
        t = e[:, np.argmax((e ** 2).sum(axis=0))].copy()
        for _ in range(iterations):
            p = (e.T @ t) / (seen.T @ (t * t))
            p /= np.linalg.norm(p)
            t_new = (e @ p) / (seen @ (p * p))
            if np.linalg.norm(t_new - t) <= tol * np.linalg.norm(t_new):
                t = t_new
                break
            t = t_new
        loads.append(p)
        e = np.where(seen, e - np.outer(t, p), 0.0)
    return np.column_stack(loads), mean, sd


def fit_accuracy(history):
    full = quorvel.fit_model(history, K=K)
    holes = ar_plant.holes_at_random(history, 0.1, 34)
    fitted = quorvel.fit_model(holes, K=K)
    P0 = np.asarray(full["featVec"])[:, :K]
    angle = np.degrees(subspace_angles(P0, np.asarray(fitted["featVec"])[:, :K])).max()
    P_n, _, _ = nipals_missing(holes, K)
    angle_n = np.degrees(subspace_angles(P0, P_n)).max()
    print(f"fit: {len(history)} rows with 10 % of the cells missing against the same rows complete (K = {K})")
    print(f"  largest principal angle of the retained loadings: {angle:.3f} deg (iterative imputation by trimmed score regression, "
          f"{fitted['imputation_refits']} refits), NIPALS with missing data (numpy): {angle_n:.3f} deg")
    sd0, sd = np.asarray(full["Train_X_std"]), np.asarray(fitted["Train_X_std"])
    worst = np.abs(sd / sd0 - 1).argmax()
    print(f"  Train_X_std against the complete fit's: worst column {worst} {100 * (sd[worst] / sd0[worst] - 1):+.2f} %, "
          f"mean |error| {100 * np.abs(sd / sd0 - 1).mean():.2f} %")
    print("  limits, complete / with holes: " + ", ".join(
        f"{key} {full[key]:.4g} / {fitted[key]:.4g}" for key in ("T2CUL_99", "QCUL_99", "FAICUL_99")))
    return full, holes


def held_out_rates(history, new):
    holes = ar_plant.holes_at_random(history, 0.1, 34)
    new_holes = ar_plant.holes_at_random(new, 0.1, 36)
    print("limits from held-out rows, fitted on the history complete / with 10 % missing: false alarms % on the new run")
    for rules in (dict(limits="cv"), dict(filter=0.1), dict(limits="cv", filter=0.1)):
        fits = [quorvel.fit_model(h, K=K, **rules) for h in (history, holes)]
        for name, rows in (("complete", new), ("10 % missing", new_holes)):
            cells = []
            for test in LIMIT_KEY:
                pair = []
                for f in fits:
                    limit = f["filter_limits"][test] if "filter" in rules else f[LIMIT_KEY[test]]
                    pair.append(100 * (score(f, rows, test) >= limit).mean())
                cells.append(f"{test} {pair[0]:.2f} / {pair[1]:.2f}")
            label = ", ".join(f"{k}={v!r}" for k, v in rules.items())
            print(f"  {label:24s} new run {name:12s} " + "  ".join(cells))


def against_process_improve(model, full, holes, history, new):
    try:
        import pandas as pd
        from process_improve.multivariate.methods import PCA
    except ImportError:
        print("process-improve: not installed; skipped")
        return
    import importlib.metadata

    from reference_missing import estimated_scores

    version = importlib.metadata.version("process-improve")
    mean, sd = np.asarray(model["Train_X_mean"]), np.asarray(model["Train_X_std"])
    # The same model, where its API allows: its PCA of the same scaled complete history, whose
    # loadings are ours up to their signs; then its TSR on the same rows with holes.
    theirs = PCA(n_components=K, algorithm="svd").fit(pd.DataFrame((history - mean) / sd))
    rows = ar_plant.holes_at_random(new[:2000], 0.1, 35)
    projected = np.asarray(theirs.project(pd.DataFrame((rows - mean) / sd), method="tsr").scores)
    ours = np.array([estimated_scores(model, r) for r in rows])
    sign = np.sign(np.sum(np.asarray(theirs.loadings_) * np.asarray(model["featVec"])[:, :K], axis=0))
    gap = np.abs(projected * sign - ours).max() / np.abs(ours).max()
    print(f"process-improve {version}: its TSR scores on the same model and 2000 rows with 10 % missing against ours: "
          f"largest difference {gap:.2e} of the largest score")
    own = PCA(n_components=K, algorithm="tsr").fit(pd.DataFrame((holes - np.nanmean(holes, axis=0))
                                                                / np.nanstd(holes, axis=0, ddof=1)))
    angle = np.degrees(subspace_angles(np.asarray(full["featVec"])[:, :K], np.asarray(own.loadings_))).max()
    print(f"  its own fit (algorithm='tsr') on the history with 10 % missing: largest principal angle to the "
          f"complete fit {angle:.3f} deg")


def main():
    history = ar_plant.run(1, 20000)
    model = quorvel.fit_model(history, K=K)
    new = ar_plant.run(2, N)
    cost(model, new)
    rates(model, new)
    against_reference(model, new)
    full, holes = fit_accuracy(history)
    held_out_rates(history, new)
    against_process_improve(model, full, holes, history, new)


if __name__ == "__main__":
    main()
