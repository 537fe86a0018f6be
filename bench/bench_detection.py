"""False alarms on new runs of a plant and detection of its disturbances, per model and statistic.

One 25-hour run of normal operation of a closed-loop Tennessee Eastman plant (tep-studio),
sampled every 3 minutes (500 rows), trains every model; four new normal runs with other seeds
(48 hours, 960 rows each) give the false alarms, and one run per disturbance idv_01 ... idv_28
(36 hours, the disturbance on from hour 8) the detection and the delay, by
`quorvel.detection_accuracy` with the monitor's rule (an alarm opens after 3 rows at or above
the limit). Beside quorvel: scikit-learn's PCA with the textbook limits (F for T2,
Jackson-Mudholkar for SPE), and process-improve's PCA with its own limits.

BENCH_FAULTS=1,2,4 limits the disturbances (default all), for a quicker look.
"""
import os
import sys
import time
import warnings

import numpy as np

import plant_runs

TRAIN = (1, 25, 0, 0)
NORMAL = [(s, 48, 0, 0) for s in (2, 3, 4, 5)]
ONSET_HOURS = 8
TESTS = ("T2", "SPE", "FAI")
# A disturbance counts as detectable when some model, at the threshold that gives 1 % false alarms
# on the new normal runs, detects at least this share of its rows.
DETECTABLE = 0.10


def fault_specs(which):
    return {f"idv_{i:02d}": (100 + i, 36, i, ONSET_HOURS) for i in which}


def models(train):
    import quorvel

    plans = [
        ("K by variance 0.85, theoretical limits", {}),
        ('limits="cv"', dict(limits="cv")),
        ('limits="cv", folds=100', dict(limits="cv", folds=100)),
        ('K="parallel", limits="cv"', dict(K="parallel", limits="cv")),
        ("lags=2, theoretical limits", dict(lags=2)),
        ('lags=2, limits="cv"', dict(lags=2, limits="cv")),
        ('lags="auto", limits="cv"', dict(lags="auto", limits="cv")),
        ("filter=0.2", dict(filter=0.2)),
        ("filter=0.05", dict(filter=0.05)),
        ('filter=0.05, limits="cv"', dict(filter=0.05, limits="cv")),
        ("lags=2, filter=0.05", dict(lags=2, filter=0.05)),
        ('filter="auto", limits="cv"', dict(filter="auto", limits="cv")),
        ('filter=0.05, limits="cv", folds=100', dict(filter=0.05, limits="cv", folds=100)),
        ('lags=2, limits="cv", folds=100', dict(lags=2, limits="cv", folds=100)),
        ('lags=2, filter=0.05, limits="cv", folds=100', dict(lags=2, filter=0.05, limits="cv", folds=100)),
    ]
    out = []
    for label, kw in plans:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            m = quorvel.fit_model(train, **kw)
        if "filter_choice" in m:
            label += f" (chose {m['filter_choice']['filter']:g})"
        out.append((label, m, [str(w.message) for w in caught]))
    return out


class SklearnPca:
    """scikit-learn's PCA on standardised rows, K by variance 0.85, the textbook limits."""

    def __init__(self, train, variance=0.85, confidence=0.99):
        from scipy import stats
        from sklearn.decomposition import PCA

        self.mean, self.std = train.mean(0), train.std(0, ddof=1)
        z = (train - self.mean) / self.std
        full = PCA().fit(z)
        lam = full.explained_variance_
        K = int(np.searchsorted(np.cumsum(lam) / lam.sum(), variance) + 1)
        self.pca, self.K, n = PCA(n_components=K).fit(z), K, len(z)
        self.t2 = K * (n - 1) * (n + 1) / (n * (n - K)) * stats.f.ppf(confidence, K, n - K)
        th = [np.sum(lam[K:] ** p) for p in (1, 2, 3)]
        h0 = 1 - 2 * th[0] * th[2] / (3 * th[1] ** 2)
        zc = stats.norm.ppf(confidence)
        self.q = th[0] * (zc * np.sqrt(2 * th[1] * h0 ** 2) / th[0] + 1 + th[1] * h0 * (h0 - 1) / th[0] ** 2) ** (1 / h0)

    def alarms(self, rows, test):
        z = (rows - self.mean) / self.std
        t = self.pca.transform(z)
        if test == "T2":
            return (t ** 2 / self.pca.explained_variance_).sum(1) >= self.t2
        return ((z - self.pca.inverse_transform(t)) ** 2).sum(1) >= self.q


class ProcessImprovePca:
    """process-improve's PCA on standardised rows, K by variance 0.85, its own limits (F for T2,
    a moments-matched chi-square of the training SPE for SPE)."""

    def __init__(self, train, variance=0.85, confidence=0.99):
        from process_improve.multivariate._limits import hotellings_t2_limit, spe_limit
        from process_improve.multivariate.methods import PCA

        self.mean, self.std = train.mean(0), train.std(0, ddof=1)
        z = (train - self.mean) / self.std
        lam = np.linalg.eigvalsh(np.cov(z.T))[::-1]
        self.K = int(np.searchsorted(np.cumsum(lam) / lam.sum(), variance) + 1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            self.pca = PCA(n_components=self.K).fit(z)
        self.t2 = hotellings_t2_limit(conf_level=confidence, n_components=self.K, n_rows=len(z))
        self.q = spe_limit(self.pca, conf_level=confidence)

    def alarms(self, rows, test):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            d = self.pca.diagnose((rows - self.mean) / self.std)
        if test == "T2":
            return np.asarray(d.hotellings_t2)[:, -1] >= self.t2
        return np.asarray(d.spe) >= self.q


def peer_rates(peer, normal, faults):
    rows = {}
    for test in ("T2", "SPE"):
        far = float(np.mean(np.concatenate([peer.alarms(r, test) for r in normal])))
        det = {name: float(np.mean(peer.alarms(r, test)[start:])) for name, (r, start) in faults.items()}
        rows[test] = (far, det)
    return rows


def mewma_rows(model, rows, lam):
    """The rows' own exponentially weighted moving average (from the training mean), in engineering
    units, so that the model's T2 and SPE of it are the multivariate EWMA's statistics."""
    mean = np.asarray(model["Train_X_mean"])
    out, f = np.empty_like(rows), mean.copy()
    for i, r in enumerate(rows):
        f = lam * r + (1 - lam) * f
        out[i] = f
    return out


def mewma_yardstick(model, normal, faults, lam=0.05):
    """Detection at 1 % false alarms on the new runs of the model's T2 and SPE of the filtered rows."""
    import quorvel

    out = {}
    for test in ("T2", "SPE", "FAI"):
        s_new = np.concatenate([quorvel.score(model, mewma_rows(model, r, lam), test) for r in normal])
        threshold = np.nanquantile(s_new, 0.99)
        out[test] = {name: float(np.nanmean(quorvel.score(model, mewma_rows(model, r, lam), test)[start:] >= threshold))
                     for name, (r, start) in faults.items()}
    return out


def naming_on_filtered_alarms(train, normal_rows, lam=0.05, sigmas=5.0):
    """A bias of `sigmas` training standard deviations on one variable at a time from row 100 of
    a new run, under a filtered model: over the rows the filter alarms on, how often the named set
    (the filtered row's) holds the variable, and how often the row's own largest contribution and
    the filtered row's are it; the same named set of a record without the filtered row's limits,
    which names on the current row."""
    import quorvel

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = quorvel.fit_model(train, filter=lam)
    std = np.asarray(model["Train_X_std"])
    older = {k: v for k, v in model.items() if k != "filter_row_limits"}
    named, own, smoothed, current = [], [], [], []
    for j in range(train.shape[1]):
        x = normal_rows[:400].copy()
        x[100:, j] += sigmas * std[j]
        d = quorvel.diagnose(model, x, "SPE", method="rbc")
        alarmed = d["alarm"] & (np.arange(len(x)) >= 100)
        if not alarmed.any():
            continue
        named.append(d["isolated"][alarmed, j].mean())
        own.append(np.mean(np.argmax(d["rbc"][alarmed], axis=1) == j))
        smoothed.append(np.mean(np.argmax(d["filtered_rbc"][alarmed], axis=1) == j))
        o = quorvel.diagnose(older, x, "SPE", method="rbc")
        current.append(o["isolated"][alarmed, j].mean())
    return (len(named), float(np.mean(named)), float(np.mean(own)), float(np.mean(smoothed)),
            float(np.mean(current)))


def first_opening(alarm, start, after=3):
    run = 0
    for i, a in enumerate(alarm):
        run = run + 1 if a else 0
        if i >= start and run >= after:
            return i - start
    return None


def main():
    import quorvel

    which = [int(x) for x in os.environ.get("BENCH_FAULTS", "").split(",") if x] or list(range(1, 29))
    specs = fault_specs(which)
    t0 = time.perf_counter()
    train, *normal = plant_runs.runs([TRAIN] + NORMAL)
    fault_rows = dict(zip(specs, plant_runs.runs(list(specs.values()))))
    print(f"simulated (or read back) {1 + len(NORMAL) + len(specs)} runs in {time.perf_counter() - t0:.1f} s")
    keep = train.std(axis=0) > 1e-9 * (1 + np.abs(train.mean(axis=0)))
    train = train[:, keep]
    normal = [r[:, keep] for r in normal]
    start = ONSET_HOURS * plant_runs.ROWS_PER_HOUR
    faults = {name: (r[:, keep], start) for name, r in fault_rows.items() if len(r) > start}
    print(f"{train.shape[0]} training rows of {train.shape[1]} variables (of {keep.size}: "
          f"{keep.size - keep.sum()} without spread); {len(normal)} new normal runs of "
          f"{normal[0].shape[0]} rows; {len(faults)} disturbance runs")

    t0 = time.perf_counter()
    fitted = models(train)
    print(f"fitted {len(fitted)} models in {time.perf_counter() - t0:.1f} s")
    results = {}
    for label, m, _ in fitted:
        for test in TESTS:
            # each run on its own: a lagged or filtered statistic must not run across two runs
            per_run = [quorvel.detection_accuracy(m, r, {}, test)["normal"]["false_alarm_rate"] for r in normal]
            d = quorvel.detection_accuracy(m, normal[0], faults, test)
            # The yardstick: detection at the threshold that gives 1 % false alarms on the new runs
            # themselves (known only after the fact; not a way to set a limit).
            s_new = np.concatenate([quorvel.score(m, r, test) for r in normal])
            threshold = np.nanquantile(s_new, 0.99)
            at_1 = {name: float(np.nanmean(quorvel.score(m, r, test)[start:] >= threshold))
                    for name, (r, start) in faults.items()}
            results[label, test] = (float(np.mean(per_run)), per_run, d, at_1)
    peers = [("scikit-learn PCA, textbook limits", SklearnPca(train))]
    try:
        peers.append(("process-improve PCA, its own limits", ProcessImprovePca(train)))
    except ImportError:
        print("process-improve: not installed")
    peer_results = [(label, peer, peer_rates(peer, normal, faults)) for label, peer in peers]

    detectable = []
    for name in faults:
        best = max(results[label, test][3][name] for label, _, _ in fitted for test in TESTS)
        if best >= DETECTABLE:
            detectable.append(name)
    print(f"detectable (some model detects at least {100 * DETECTABLE:g} % of the rows at 1 % false alarms on the "
          "new runs): "
          f"{len(detectable)} of {len(faults)}: {', '.join(detectable)}")

    print()
    print("| model | K | test | false alarms on new runs (each run) | mean detection | median delay "
          "| detection at 1 % on the new runs |")
    print("|---|---|---|---|---|---|---|")
    for label, m, _ in fitted:
        for test in TESTS:
            far, per_run, d, at_1 = results[label, test]
            det = [e["detection_rate"] for e in d["faults"] if e["name"] in detectable]
            delays = [e["delay_rows"] for e in d["faults"] if e["name"] in detectable and e["delay_rows"] is not None]
            never = sum(1 for e in d["faults"] if e["name"] in detectable and e["delay_rows"] is None)
            each = " / ".join(f"{100 * r:.1f}" for r in per_run)
            delay = f"{np.median(delays) * 3:.0f} min" if delays else "-"
            delay += f" ({never} never)" if never else ""
            yard = 100 * np.mean([at_1[n] for n in detectable])
            print(f"| {label} | {m['K']} | {test} | {100 * far:.2f} % ({each}) | {100 * np.mean(det):.1f} % | {delay} "
                  f"| {yard:.1f} % |")
    static = next(m for label, m, _ in fitted if label == 'limits="cv"')
    mewma = mewma_yardstick(static, normal, faults)
    print("| MEWMA of the rows (λ = 0.05), the model's statistics of the filtered row | "
          f"{static['K']} | T2 / SPE / FAI | - | - | - | " +
          " / ".join(f"{100 * np.mean([mewma[t][n] for n in detectable]):.1f}" for t in TESTS) + " % |")
    for label, peer, rates in peer_results:
        for test in ("T2", "SPE"):
            far, det = rates[test]
            print(f"| {label} | {peer.K} | {test} | {100 * far:.2f} % | "
                  f"{100 * np.mean([det[n] for n in detectable]):.1f} % | - | - |")

    count, named, own, smoothed, current = naming_on_filtered_alarms(train, normal[0])
    print()
    print(f"naming on a filtered model's alarms (filter=0.05, SPE, rbc; a 5-sigma bias on one variable at a time, "
          f"{count} of {train.shape[1]} variables alarmed): the named set (on the filtered row) holds it on "
          f"{100 * named:.1f} % of the alarmed rows (named on the current row instead: {100 * current:.1f} %); the "
          f"largest contribution is it on {100 * own:.1f} % of the rows, {100 * smoothed:.1f} % of the filtered rows")
    print()
    print("warnings of the fits:")
    for label, _, caught in fitted:
        for w in caught:
            print(f"  {label}: {w}")
    print()
    print("effective held-out rows (of the rows, over the autocorrelation time of the rows above their 0.9 "
          "quantile):")
    for label, m, _ in fitted:
        for key in ("heldout_effective_rows", "filter_effective_rows"):
            if key in m:
                print(f"  {label} {key}: " + ", ".join(f"{t} {m[key][t]:.0f}" for t in TESTS))
    print("expected false alarms on new data (held-out rows above the limit in force) and range:")
    for label, m, _ in fitted:
        for key in ("expected_alarm_rate", "filter_expected_alarm_rate"):
            if key in m:
                r = m[key]
                print(f"  {label} {key}: " + ", ".join(
                    f"{t} {100 * r[t]['rate']:.2f} % ({100 * r[t]['low']:.2f}-{100 * r[t]['high']:.2f})" for t in TESTS))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
